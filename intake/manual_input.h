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
    // The controls carry their members' names without the trailing underscore ("input_field",
    // "copies_field", "print_button", "range_start", ...).
    explicit SharedManualInput(QWidget *parent = nullptr);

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

    QLabel *title_ = nullptr;
    QLineEdit *input_field_ = nullptr;
    QCheckBox *split_checkbox_ = nullptr;
    QSpinBox *copies_field_ = nullptr;
    QPushButton *print_button_ = nullptr;
    QLineEdit *range_start_ = nullptr;
    QLineEdit *range_end_ = nullptr;
    QPushButton *print_range_button_ = nullptr;
    int input_font_px_ = 0;
};

} // namespace km
