#pragma once

// One wait of the intake's serving loop over everything that can move: the stop, the
// hand-off's room, new callers, and the open connections. The first three have named slots,
// each watched or not for the next wait; the connections follow them in the order they were
// added. The slots are set anew before every wait; what a wait found stays readable until
// the next one.
//
// Threads: the intake thread only.

#include "platform/loopback_socket.h"

#include <cstddef>
#include <vector>

namespace km {

class WatchSet final
{
public:
    enum class Slot { Stop, Room, Callers };

    WatchSet();

    // The slot's descriptor for the next wait; with `watched` false the wait leaves it out.
    void set(Slot slot, int handle, bool watched)
    {
        watches_[index(slot)] = {handle, watched, false};
    }
    // Drops the connections of the last wait.
    void clear_connections() { watches_.resize(SLOTS); }
    // Adds a connection's descriptor; its number (from 0, in the order added) for
    // connection_ready().
    std::size_t add_connection(int handle)
    {
        watches_.push_back({handle, true, false});
        return watches_.size() - SLOTS - 1;
    }
    std::size_t connections() const { return watches_.size() - SLOTS; }

    // Waits until something is ready or `timeout_ms` has passed (-1: no time limit). Throws
    // platform::SocketError when the wait itself fails.
    void wait(int timeout_ms);
    // Looks without waiting; true when something is ready.
    bool poll();

    // After a wait: whether the slot, or the connection of that number, has something to read
    // (or has closed).
    bool ready(Slot slot) const { return watches_[index(slot)].readable; }
    bool connection_ready(std::size_t number) const { return watches_[SLOTS + number].readable; }

private:
    static constexpr std::size_t SLOTS = 3;
    static std::size_t index(Slot slot) { return static_cast<std::size_t>(slot); }

    std::vector<platform::Watch> watches_;
};

} // namespace km
