#pragma once

// The manual page: a free text with copies and an optional split, or a range of whole numbers.
// It only collects input and emits; the main window's slots (connected directly, GUI thread)
// put the jobs on the print queue before the emission returns, and the page clears its fields
// after that.

#include <QFrame>

class QCheckBox;
class QLineEdit;
class QLabel;
class QPushButton;
class QSpinBox;

namespace km {

class SharedManualInput final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SharedManualInput)

public:
    explicit SharedManualInput(QWidget *parent = nullptr);

    QLabel *title = nullptr;
    QLineEdit *input_field = nullptr;
    QCheckBox *split_checkbox = nullptr;
    QSpinBox *copies_field = nullptr;
    QPushButton *print_button = nullptr;
    QLineEdit *range_start = nullptr;
    QLineEdit *range_end = nullptr;
    QPushButton *print_range_button = nullptr;

signals:
    void print_requested(const QString &text, int copies, bool split_mode);
    void print_range_requested(int start_num, int end_num);

public slots:
    void validate_range();
    void on_print_clicked();
    void on_print_range_clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The text field's font: the page's 24 px for typed text; while the field is empty, the
    // largest size up to that at which the whole placeholder fits the field's width.
    void fit_input_font();

    int input_font_px_ = 0;
};

} // namespace km
