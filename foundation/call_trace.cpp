#include "foundation/call_trace.h"

#include "platform/library_function.h"

#include <QString>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace km {

namespace {

constexpr int MAX_FRAMES = 64;
constexpr std::size_t RESERVE_BYTES = 4 * 1024 * 1024;

// Given back to the allocator when a trace is named; taken again afterwards when it can be.
std::atomic<char *> reserve{nullptr};

void release_reserve()
{
    delete[] reserve.exchange(nullptr);
}

void take_reserve()
{
    if (reserve.load() == nullptr) {
        char *block = new (std::nothrow) char[RESERVE_BYTES];
        char *expected = nullptr;
        if (block != nullptr && !reserve.compare_exchange_strong(expected, block)) {
            delete[] block;
        }
    }
}

// A bare frame, formatted without the heap: the address alone.
QString bare_frame(void *address)
{
    char line[64];
    std::snprintf(line, sizeof line, "  at %p", address);
    return QString::fromLatin1(line);
}

// elfutils' libdw, opened when a trace is first named rather than with the program: the
// program would carry it and the libraries it brings (a third of a megabyte resident) for a
// report it may never write. The memory reserve is given back before, so the library loads
// also when the trace follows a failed allocation; a load that fails is tried again with the
// next trace.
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
        void *handle = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return nullptr;
        }
        DwLibrary found;
        bool complete = true;
#define KM_DW_RESOLVE(name)                                                                        \
    found.name = platform::library_function<decltype(::name)>(handle, #name);                      \
    complete = complete && found.name != nullptr;
        KM_DW_FUNCTIONS(KM_DW_RESOLVE)
#undef KM_DW_RESOLVE
        if (!complete) {
            dlclose(handle);
            return nullptr;
        }
        library = found;
        loaded = true;
    }
    return &library;
}

// Names the frames through the process's own modules and their debug information (libdw).
class Symbolizer
{
public:
    Symbolizer()
        : dw_(dw_library())
    {
        if (dw_ == nullptr) {
            return;
        }
        static char *debuginfo_path = nullptr;
        callbacks_.find_elf = dw_->dwfl_linux_proc_find_elf;
        callbacks_.find_debuginfo = dw_->dwfl_standard_find_debuginfo;
        callbacks_.debuginfo_path = &debuginfo_path;
        dwfl_ = dw_->dwfl_begin(&callbacks_);
        if (dwfl_ != nullptr) {
            dw_->dwfl_report_begin(dwfl_);
            const bool reported = dw_->dwfl_linux_proc_report(dwfl_, ::getpid()) == 0;
            if (dw_->dwfl_report_end(dwfl_, nullptr, nullptr) != 0 || !reported) {
                dw_->dwfl_end(dwfl_);
                dwfl_ = nullptr;
            }
        }
    }
    ~Symbolizer()
    {
        if (dwfl_ != nullptr) {
            dw_->dwfl_end(dwfl_);
        }
    }
    Symbolizer(const Symbolizer &) = delete;
    Symbolizer &operator=(const Symbolizer &) = delete;

    // `address` is a return address: the call itself is the byte before it.
    QString frame(void *address) const
    {
        const auto pc = reinterpret_cast<Dwarf_Addr>(address);
        const Dwarf_Addr lookup = pc - 1;
        Dwfl_Module *module = dwfl_ != nullptr ? dw_->dwfl_addrmodule(dwfl_, lookup) : nullptr;
        if (module == nullptr) {
            return bare_frame(address);
        }
        Dwarf_Addr start = 0;
        const char *module_name = dw_->dwfl_module_info(module, nullptr, &start, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
        const char *symbol = dw_->dwfl_module_addrname(module, lookup);
        QString out = QStringLiteral("  in ")
                      + (symbol != nullptr ? demangled(symbol) : QStringLiteral("??"));
        int line = 0;
        Dwfl_Line *source = dw_->dwfl_module_getsrc(module, lookup);
        const char *file = source != nullptr ? dw_->dwfl_lineinfo(source, nullptr, &line, nullptr,
                                                                  nullptr, nullptr)
                                             : nullptr;
        if (file != nullptr && line > 0) {
            out += QStringLiteral(" at ") + QString::fromUtf8(file) + QLatin1Char(':')
                   + QString::number(line);
        } else {
            const QString name = QString::fromUtf8(module_name != nullptr ? module_name : "??");
            out += QStringLiteral(" (") + name.section(QLatin1Char('/'), -1) + QStringLiteral("+0x")
                   + QString::number(pc - start, 16) + QLatin1Char(')');
        }
        return out;
    }

private:
    const DwLibrary *dw_;
    Dwfl_Callbacks callbacks_{};
    Dwfl *dwfl_ = nullptr;
};

} // namespace

void prepare_call_trace()
{
    take_reserve();
    // The first backtrace loads the unwinder; done here, a trace taken later (after a failed
    // allocation, say) needs no load. Asked for no frames, it walks none: walking would read
    // the unwind tables of the idle program's own code for nothing.
    std::array<void *, 1> warm_up{};
    backtrace(warm_up.data(), 0);
}

QString demangled(const char *name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString out = QString::fromUtf8(status == 0 && plain != nullptr ? plain : name);
    std::free(plain);
    return out;
}

QStringList current_call_trace(int skip)
{
    std::array<void *, MAX_FRAMES> frames{};
    const int count = backtrace(frames.data(), MAX_FRAMES);
    release_reserve();
    QStringList lines;
    try {
        const Symbolizer symbolizer;
        // Outermost first, as the report reads; this function's own frame is left out.
        for (int i = count - 1; i >= 1 + skip; --i) {
            lines << symbolizer.frame(frames[static_cast<std::size_t>(i)]);
        }
    } catch (const std::bad_alloc &) {
        lines.clear();
        for (int i = count - 1; i >= 1 + skip; --i) {
            lines << bare_frame(frames[static_cast<std::size_t>(i)]);
        }
    }
    take_reserve();
    return lines;
}

} // namespace km
