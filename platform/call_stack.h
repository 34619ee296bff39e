#pragma once

// The calls that led to a point of the program, and their names: the return addresses of the
// stack, and for each the function, source line and module the system's symbol tables and
// debug information give. The crash report is written from them.
//
// Contract:
// - walk() and name() may be called from any thread, also while the process is short of
//   memory: walk() never allocates once prepare() has run, and a namer that cannot be had
//   names nothing (every frame then stays an address).
// - The texts of a FrameName belong to the namer that gave them and are valid while it lives.

#include <cstdint>
#include <memory>
#include <vector>

namespace km::platform {

struct FrameName
{
    const char *function = nullptr; // the symbol as the binary has it (mangled), or null
    const char *file = nullptr;     // the source file, where debug information has it
    int line = 0;
    const char *module = nullptr; // the path of the binary or library holding the address
    std::uintptr_t offset = 0;    // of the address from the module's start
};

// Names the frames of one walk through the modules loaded when it was made.
class FrameNamer
{
public:
    virtual ~FrameNamer();
    // The name of the frame returning to `address`; false when no module holds it.
    virtual bool name(void *address, FrameName &out) const = 0;
};

class CallStack
{
public:
    virtual ~CallStack();
    // Once at start-up: readies the unwinder, whose first use would allocate. Walks no frames.
    virtual void prepare() = 0;
    // The return addresses of the calling function and its callers, innermost first (this
    // call's own frame is not among them), at most `capacity`; returns how many.
    virtual int walk(void **frames, int capacity) = 0;
    // A namer for the frames of a walk; null when the frames cannot be named.
    virtual std::unique_ptr<FrameNamer> namer() = 0;
};

// The process's call stack: the system's own unless a test has set another.
CallStack &call_stack();
// Tests: `stack` answers in its place until it is set back with null.
void set_call_stack(CallStack *stack);

// Tests: gives the programmed frames and names those it was told to know.
class SimulatedCallStack final : public CallStack
{
public:
    struct Frame
    {
        void *address = nullptr;
        bool known = false; // a module holds it; `name` is given for it
        FrameName name;
    };
    std::vector<Frame> frames; // innermost first
    bool can_name = true;      // false: namer() gives null
    int prepared = 0;          // how often prepare() ran

    void prepare() override;
    int walk(void **out, int capacity) override;
    std::unique_ptr<FrameNamer> namer() override;
};

} // namespace km::platform
