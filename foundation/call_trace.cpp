#include "foundation/call_trace.h"

#include "platform/call_stack.h"

#include <QString>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// One frame as the report reads: its function and its source line, or without debug
// information its module and offset there.
QString named_frame(void *address, const platform::FrameNamer *namer)
{
    platform::FrameName name;
    if (namer == nullptr || !namer->name(address, name)) {
        return bare_frame(address);
    }
    QString out = QStringLiteral("  in ")
                  + (name.function != nullptr ? demangled(name.function) : QStringLiteral("??"));
    if (name.file != nullptr && name.line > 0) {
        out += QStringLiteral(" at ") + QString::fromUtf8(name.file) + QLatin1Char(':')
               + QString::number(name.line);
    } else {
        const QString module = QString::fromUtf8(name.module != nullptr ? name.module : "??");
        out += QStringLiteral(" (") + module.section(QLatin1Char('/'), -1) + QStringLiteral("+0x")
               + QString::number(qulonglong(name.offset), 16) + QLatin1Char(')');
    }
    return out;
}

} // namespace

void prepare_call_trace()
{
    take_reserve();
    platform::call_stack().prepare();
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
    platform::CallStack &stack = platform::call_stack();
    const int count = stack.walk(frames.data(), MAX_FRAMES);
    release_reserve();
    QStringList lines;
    try {
        // The system's symbol tables are read when a trace is first named, not before; the
        // memory reserve has been given back, so that they load also after a failed
        // allocation.
        const std::unique_ptr<platform::FrameNamer> namer = stack.namer();
        // Outermost first, as the report reads; this function's own frame is left out.
        for (int i = count - 1; i >= 1 + skip; --i) {
            lines << named_frame(frames[static_cast<std::size_t>(i)], namer.get());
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
