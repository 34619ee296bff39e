#include "platform/call_stack.h"

#include "platform/library_function.h"

#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace km::platform {

FrameNamer::~FrameNamer() = default;
CallStack::~CallStack() = default;

namespace {

// elfutils' libdw, opened when a trace is first named rather than with the program: the
// program would carry it and the libraries it brings (a third of a megabyte resident) for a
// report it may never write. A load that fails is tried again with the next trace.
#define KM_DW_FUNCTIONS(X)                                                                         \
    X(dwfl_addrmodule)                                                                             \
    X(dwfl_begin)                                                                                  \
    X(dwfl_end)                                                                                    \
    X(dwfl_lineinfo)                                                                               \
    X(dwfl_linux_proc_find_elf)                                                                    \
    X(dwfl_linux_proc_report)                                                                      \
    X(dwfl_module_addrname)                                                                        \
    X(dwfl_module_getsrc)                                                                          \
    X(dwfl_module_info)                                                                            \
    X(dwfl_report_begin)                                                                           \
    X(dwfl_report_end)                                                                             \
    X(dwfl_standard_find_debuginfo)

struct DwLibrary
{
#define KM_DW_POINTER(name) decltype(&::name) name = nullptr;
    KM_DW_FUNCTIONS(KM_DW_POINTER)
#undef KM_DW_POINTER
};

// The loaded library, or null when it cannot be had. Once loaded it is never closed.
const DwLibrary *dw_library()
{
    static std::mutex mutex;
    static DwLibrary library;
    static bool loaded = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) {
        void *handle = open_library("libdw.so.1");
        if (handle == nullptr) {
            return nullptr;
        }
        DwLibrary found;
        bool complete = true;
#define KM_DW_RESOLVE(name)                                                                        \
    found.name = library_function<decltype(::name)>(handle, #name);                                \
    complete = complete && found.name != nullptr;
        KM_DW_FUNCTIONS(KM_DW_RESOLVE)
#undef KM_DW_RESOLVE
        if (!complete) {
            close_library(handle);
            return nullptr;
        }
        library = found;
        loaded = true;
    }
    return &library;
}

// Names the frames through the process's own modules and their debug information (libdw).
class DwflNamer final : public FrameNamer
{
public:
    explicit DwflNamer(const DwLibrary &dw)
        : dw_(dw)
    {
        static char *debuginfo_path = nullptr;
        callbacks_.find_elf = dw_.dwfl_linux_proc_find_elf;
        callbacks_.find_debuginfo = dw_.dwfl_standard_find_debuginfo;
        callbacks_.debuginfo_path = &debuginfo_path;
        dwfl_ = dw_.dwfl_begin(&callbacks_);
        if (dwfl_ != nullptr) {
            dw_.dwfl_report_begin(dwfl_);
            const bool reported = dw_.dwfl_linux_proc_report(dwfl_, ::getpid()) == 0;
            if (dw_.dwfl_report_end(dwfl_, nullptr, nullptr) != 0 || !reported) {
                dw_.dwfl_end(dwfl_);
                dwfl_ = nullptr;
            }
        }
    }
    ~DwflNamer() override
    {
        if (dwfl_ != nullptr) {
            dw_.dwfl_end(dwfl_);
        }
    }
    DwflNamer(const DwflNamer &) = delete;
    DwflNamer &operator=(const DwflNamer &) = delete;

    // Whether the process's modules could be read.
    bool ready() const { return dwfl_ != nullptr; }

    bool name(void *address, FrameName &out) const override
    {
        // `address` is a return address: the call itself is the byte before it.
        const auto pc = reinterpret_cast<Dwarf_Addr>(address);
        const Dwarf_Addr lookup = pc - 1;
        Dwfl_Module *module = dw_.dwfl_addrmodule(dwfl_, lookup);
        if (module == nullptr) {
            return false;
        }
        Dwarf_Addr start = 0;
        out.module = dw_.dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
        out.offset = pc - start;
        out.function = dw_.dwfl_module_addrname(module, lookup);
        Dwfl_Line *source = dw_.dwfl_module_getsrc(module, lookup);
        out.line = 0;
        out.file = source != nullptr
                       ? dw_.dwfl_lineinfo(source, nullptr, &out.line, nullptr, nullptr, nullptr)
                       : nullptr;
        return true;
    }

private:
    const DwLibrary &dw_;
    Dwfl_Callbacks callbacks_{};
    Dwfl *dwfl_ = nullptr;
};

class SystemCallStack final : public CallStack
{
public:
    void prepare() override
    {
        // The first backtrace loads the unwinder; done here, a walk taken later (after a
        // failed allocation, say) needs no load. Asked for no frames, it walks none: walking
        // would read the unwind tables of the idle program's own code for nothing.
        std::array<void *, 1> warm_up{};
        backtrace(warm_up.data(), 0);
    }

    [[gnu::noinline]] int walk(void **frames, int capacity) override
    {
        if (capacity <= 0) {
            return 0;
        }
        // One more than asked for, this function's own frame being left out.
        std::array<void *, 257> taken{};
        const int wanted = capacity + 1 < int(taken.size()) ? capacity + 1 : int(taken.size());
        const int count = backtrace(taken.data(), wanted);
        if (count <= 1) {
            return 0;
        }
        std::memcpy(frames, taken.data() + 1, sizeof(void *) * std::size_t(count - 1));
        return count - 1;
    }

    std::unique_ptr<FrameNamer> namer() override
    {
        const DwLibrary *dw = dw_library();
        if (dw == nullptr) {
            return nullptr;
        }
        auto namer = std::make_unique<DwflNamer>(*dw);
        if (!namer->ready()) {
            return nullptr;
        }
        return namer;
    }
};

std::atomic<CallStack *> replacement{nullptr};

} // namespace

CallStack &call_stack()
{
    static SystemCallStack system;
    CallStack *set = replacement.load();
    return set != nullptr ? *set : system;
}

void set_call_stack(CallStack *stack)
{
    replacement.store(stack);
}

void SimulatedCallStack::prepare()
{
    ++prepared;
}

int SimulatedCallStack::walk(void **out, int capacity)
{
    int count = 0;
    for (const Frame &frame : frames) {
        if (count == capacity) {
            break;
        }
        out[count++] = frame.address;
    }
    return count;
}

namespace {

class SimulatedNamer final : public FrameNamer
{
public:
    explicit SimulatedNamer(const std::vector<SimulatedCallStack::Frame> &frames)
        : frames_(frames)
    {
    }
    bool name(void *address, FrameName &out) const override
    {
        for (const SimulatedCallStack::Frame &frame : frames_) {
            if (frame.address == address && frame.known) {
                out = frame.name;
                return true;
            }
        }
        return false;
    }

private:
    std::vector<SimulatedCallStack::Frame> frames_;
};

} // namespace

std::unique_ptr<FrameNamer> SimulatedCallStack::namer()
{
    if (!can_name) {
        return nullptr;
    }
    return std::make_unique<SimulatedNamer>(frames);
}

} // namespace km::platform
