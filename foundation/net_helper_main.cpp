// kmzd-net: the network process. The program starts one for each HTTP request and hands it the
// request over the socket on its channel (net_wire.h); this carries it out with Qt Network and
// TLS and writes back the head, the body in pieces and the end or the error, then exits.

#include "foundation/net_direct.h"
#include "foundation/net_wire.h"

#include "platform/child_process.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <exception>

using namespace km::net;
namespace child = km::platform::child_side;

namespace {

// A write to a program that has gone ends this process.
void write_frame(wire::FrameType type, const QByteArray &payload)
{
    if (!child::write_channel(wire::frame(type, payload))) {
        child::quick_exit(3);
    }
}

std::optional<wire::Request> read_request()
{
    const std::optional<QByteArray> payload = wire::read_request_payload(&child::read_channel);
    if (!payload) {
        return std::nullopt;
    }
    return wire::decode_request(*payload);
}

} // namespace

int main(int argc, char **argv)
{
    // Never outlive the program that asked.
    child::end_with_parent();
    // Started: the program's patience with a silent process runs from here.
    write_frame(wire::FrameType::Alive, QByteArray());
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
        // The program takes a long silence for a process that has stopped.
        QTimer alive;
        alive.setInterval(wire::alive_interval_ms(options.wait_timeout_ms));
        QObject::connect(&alive, &QTimer::timeout,
                         [] { write_frame(wire::FrameType::Alive, QByteArray()); });
        alive.start();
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
    child::quick_exit(0);
}
