/*
 * Turns termination signals into bytes in a pipe: the handler writes the signal number, the read
 * end becomes readable for the event loop, and each take() removes one byte and names it. The pipe
 * and the previous dispositions are file-wide because a signal handler receives no object pointer,
 * so two instances would overwrite each other's state.
 */
#include "platform/termination_signals.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace km::platform {

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
int pipe_fds[2] = {-1, -1};
struct sigaction previous[3];

extern "C" void on_signal(int number)
{
    // Only async-signal-safe calls here: one byte into the pipe, errno kept.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals()
{
    // The pipe comes before the handlers because a signal may arrive as soon as one is installed.
    // O_NONBLOCK keeps a full pipe from hanging the handler.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    struct sigaction action = {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(SIGNALS); ++i) {
        ::sigaction(SIGNALS[i], &action, &previous[i]);
    }
}

TerminationSignals::~TerminationSignals()
{
    // Dispositions are restored before the pipe closes, so that on_signal does not write to a
    // closed descriptor.
    for (size_t i = 0; i < std::size(SIGNALS); ++i) {
        ::sigaction(SIGNALS[i], &previous[i], nullptr);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
}

int TerminationSignals::handle() const
{
    return pipe_fds[0];
}

QString TerminationSignals::take()
{
    unsigned char byte = 0;
    if (::read(pipe_fds[0], &byte, 1) != 1) {
        return QString();
    }
    switch (byte) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal ") + QString::number(byte);
    }
}

} // namespace km::platform
