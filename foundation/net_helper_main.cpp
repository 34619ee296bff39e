// kmzd-net: the network process. The program starts one for each HTTP request and hands it the
// request over the socket on fd 3 (net_wire.h); this carries it out with Qt Network and TLS
// and writes back the head, the body in pieces and the end or the error, then exits.

#include "foundation/net_direct.h"
#include "foundation/net_wire.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cerrno>
#include <csignal>
#include <exception>

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace km::net;

namespace {

bool read_exact(char *data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(wire::CHANNEL_FD, data + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// A write to a program that has gone ends this process (SIGPIPE is at its default).
void write_frame(wire::FrameType type, const QByteArray &payload)
{
    const QByteArray data = wire::frame(type, payload);
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n =
            ::write(wire::CHANNEL_FD, data.constData() + sent, size_t(data.size() - sent));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(3);
        }
        sent += n;
    }
}

std::optional<wire::Request> read_request()
{
    char length_bytes[4];
    if (!read_exact(length_bytes, sizeof length_bytes)) {
        return std::nullopt;
    }
    const auto byte = [&](int i) {
        return static_cast<quint32>(static_cast<unsigned char>(length_bytes[i]));
    };
    const quint32 length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length > wire::MAX_FRAME) {
        return std::nullopt;
    }
    QByteArray payload(qsizetype(length), Qt::Uninitialized);
    if (!read_exact(payload.data(), length)) {
        return std::nullopt;
    }
    return wire::decode_request(payload);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef __linux__
    // Never outlive the program that asked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    QCoreApplication app(argc, argv);
    // Qt's own error texts in Russian, as the program shows them.
    QTranslator qt_translator;
    if (qt_translator.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                           QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qt_translator);
    }

    try {
        const std::optional<wire::Request> request = read_request();
        if (!request) {
            return 2; // no program on the other end, or not one speaking this protocol
        }
        RequestOptions options = request->options;
        options.on_head = [](const Response &head) {
            write_frame(wire::FrameType::Head, wire::encode_head(head));
        };
        options.on_data = [](const QByteArray &piece) {
            write_frame(wire::FrameType::Data, piece);
        };
        const Response done = direct::perform(request->url, request->method, request->payload,
                                              request->content_type, options);
        write_frame(wire::FrameType::End, wire::encode_head(done));
    } catch (const NetError &e) {
        write_frame(wire::FrameType::Error,
                    wire::encode_error(e.kind(), QString::fromUtf8(e.what())));
    } catch (const std::exception &e) {
        write_frame(wire::FrameType::Error,
                    wire::encode_error(ErrorKind::Network, QString::fromUtf8(e.what())));
    }
    // The answer is out; nothing here needs tearing down.
    _exit(0);
}
