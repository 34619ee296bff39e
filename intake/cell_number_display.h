#pragma once

// The browser-mode cell display: Start runs a new HTTP intake thread for the browser's
// numbers and a new keyboard hook for the scanner's four status labels; each number is
// filtered by the start number, shown and put on the print queue.

#include "intake/cell_display.h"
#include "platform/file_stamp.h"

#include <optional>

namespace km {

namespace test {
class CellDisplayProbe;
}

class CellNumberDisplay final : public BaseCellDisplay
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CellNumberDisplay)

public:
    explicit CellNumberDisplay(QWidget *parent = nullptr, QLabel *counter_label = nullptr);

    // Starts listening; does nothing while listening is already on.
    void start_listening();

private:
    friend class test::CellDisplayProbe;

    void connect_signals();
    void on_browser_number_received(const QString &number, const QString &barcode = QString());
    void show_error_and_stop(const QString &error_message);

    // start_print_number as settings.ini holds it now: the file is read again only when its
    // stamp (modification time, size, inode) has changed since the last number, so that a
    // change by hand or by the dialog applies from the next number on without a parse per
    // number.
    int start_print_number();

    struct StartNumber
    {
        QString path;
        platform::FileStamp stamp;
        int value = 1;
    };
    std::optional<StartNumber> start_number_;
    // The port each start's intake thread listens on.
    int web_server_port_ = WEB_SERVER_PORT;
};

} // namespace km
