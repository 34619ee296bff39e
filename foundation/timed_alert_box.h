#pragma once

// An always-on-top alert: a message in large red bold type above one OK button. With its
// countdown enabled the button reads "OK (N)", counting down once a second, and the dialog
// accepts itself when the count is spent. It deletes itself once closed (WA_DeleteOnClose),
// so callers keep it in a QPointer. GUI thread only.
//
// A countdown of zero or fewer seconds accepts the dialog inside the constructor; such a
// dialog refuses to be shown and is deleted at the next turn of the event loop.

#include <QDialog>
#include <QString>

class QCloseEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace km {

class TimedAlertBox final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TimedAlertBox)

public:
    TimedAlertBox(const QString &title,
                  const QString &message,
                  QWidget *parent = nullptr,
                  bool timer_enabled = false,
                  int timer_seconds = 15);

    void accept() override;
    void reject() override;

    // One countdown tick: shows the count on the button and lowers it, or, once the count is
    // spent, stops the timer and accepts the dialog. Driven by the 1000 ms timer.
    void update_timer();

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void stop_timer_safely();

    bool timer_enabled_ = false;
    int countdown_ = 0;
    QTimer *timer_ = nullptr;
    QLabel *message_label_ = nullptr;
    QPushButton *ok_button_ = nullptr;
    bool constructing_ = true;
    bool finished_while_constructing_ = false;
};

} // namespace km
