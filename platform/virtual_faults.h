#pragma once

// The fault rules of one virtual printer (see VirtualFaults): which of its calls fail, how
// slow it is, which capabilities it does not report. Safe to use from several threads.

#include "platform/virtual_printer.h"

#include <mutex>

namespace km::platform {

class VirtualFaultRules
{
public:
    explicit VirtualFaultRules(const VirtualFaults &faults = {});

    // New rules; the call counts start again.
    void set(const VirtualFaults &faults);

    bool missing() const;
    bool unreported(int cap_index) const;
    int delay_ms() const;

    // Counts one call of the operation; throws the device failure when it is the n-th that
    // the rules name.
    enum Call { StartDoc, StartPage, EndPage, EndDoc };
    void count(Call call);

private:
    mutable std::mutex mutex_;
    VirtualFaults faults_;
    int counts_[4] = {};
};

} // namespace km::platform
