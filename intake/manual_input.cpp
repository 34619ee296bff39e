/*
 * Builds the manual entry page and turns its two buttons into signals carrying the input. Both
 * paths follow the same order: read the fields, stop if they hold nothing usable, emit, then
 * clear. Changes in the range fields run validate_range(), which decides whether the range button
 * can be pressed, so clearing them after an emission disables it again. The text field's font is
 * refitted on text changes, resizes and style changes; input_font_px_ remembers the size last put
 * in the style sheet and keeps that refitting from repeating itself.
 */
#include "intake/manual_input.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace km {

namespace {

constexpr int INPUT_FONT_PX = 24;
constexpr int SMALLEST_PLACEHOLDER_PX = 8;
// QLineEdit's own margin on each side of its text inside the contents rectangle.
constexpr int LINE_EDIT_TEXT_MARGIN = 2;

QString input_sheet(int font_px)
{
    return QStringLiteral("font-size: %1px; padding: 5px;").arg(font_px);
}

// The largest size up to INPUT_FONT_PX at which `text` is at most `room` pixels wide, or the
// smallest size when none above it is. A text's width grows with its size in near proportion,
// so the size is estimated from the width at the full size and then moved a pixel at a time
// while the next size still fits (or until one fits): two or three sizes are measured rather
// than every one from the top, and each size measured keeps a font engine in Qt's font cache.
int fitting_font_px(QFont font, const QString &text, int room)
{
    const auto width_at = [&](int px) {
        font.setPixelSize(px);
        return QFontMetrics(font).horizontalAdvance(text);
    };
    const int full_width = width_at(INPUT_FONT_PX);
    if (full_width <= room) {
        return INPUT_FONT_PX;
    }
    // With a full width of 300 and a room of 200 the estimate is 24 * 200 / 300 = 16. The upper
    // bound is 23 because 24 has just been found too wide, and max() turns a negative room into 0.
    int px = std::clamp(INPUT_FONT_PX * std::max(room, 0) / full_width, SMALLEST_PLACEHOLDER_PX,
                        INPUT_FONT_PX - 1);
    if (width_at(px) <= room) {
        while (px + 1 < INPUT_FONT_PX && width_at(px + 1) <= room) {
            ++px;
        }
    } else {
        // The size is lowered before it is measured, so px is the size just tested when the loop
        // ends: from 16, if 15 fits, 15 is returned. At 8 the loop ends whether or not the text
        // fits.
        while (px > SMALLEST_PLACEHOLDER_PX && width_at(--px) > room) {
        }
    }
    return px;
}

// Gives no value for empty text, text that is not a whole number and numbers outside the range of
// int. Leading zeros have no special meaning in base 10: 0010 is 10.
std::optional<int> read_number(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

SharedManualInput::SharedManualInput(QWidget *parent)
    : QFrame(parent)
{
    setFrameStyle(QFrame::Box | QFrame::Sunken);
    setStyleSheet(QStringLiteral("padding: 10px;"));
    auto *layout = new QVBoxLayout(this);

    title_ = new QLabel(QStringLiteral("РУЧНОЙ ВВОД"), this);
    title_->setObjectName(QStringLiteral("title"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));

    auto *text_validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral(".*")), this);
    input_field_ = new QLineEdit(this);
    input_field_->setObjectName(QStringLiteral("input_field"));
    input_field_->setAlignment(Qt::AlignCenter);
    input_field_->setMaxLength(100);
    input_field_->setValidator(text_validator);
    input_field_->setPlaceholderText(QStringLiteral("Для переноса строки используйте |"));
    input_field_->setStyleSheet(input_sheet(INPUT_FONT_PX));
    // Must match the sheet set just above, since fit_input_font() sets a new sheet only when its
    // size differs from this.
    input_font_px_ = INPUT_FONT_PX;
    // The field keeps the height of its 24 px text while the placeholder is smaller.
    input_field_->ensurePolished();
    input_field_->setMinimumHeight(input_field_->sizeHint().height());
    input_field_->installEventFilter(this);
    connect(input_field_, &QLineEdit::textChanged, this, &SharedManualInput::fit_input_font);

    split_checkbox_ = new QCheckBox(QStringLiteral("Разделить на две строки"), this);
    split_checkbox_->setObjectName(QStringLiteral("split_checkbox"));
    split_checkbox_->setChecked(false);
    split_checkbox_->setStyleSheet(QStringLiteral("font-size: 14px;"));

    auto *copies_layout = new QHBoxLayout;
    auto *copies_label = new QLabel(QStringLiteral("Количество копий:"), this);
    copies_label->setStyleSheet(QStringLiteral("font-size: 14px;"));
    copies_field_ = new QSpinBox(this);
    copies_field_->setObjectName(QStringLiteral("copies_field"));
    copies_field_->setRange(1, 99);
    copies_field_->setValue(1);
    copies_field_->setStyleSheet(
        QStringLiteral("QSpinBox { font-size: 14px; padding: 3px; } QSpinBox::up-button, "
                       "QSpinBox::down-button { width: 20px; height: 15px; }"));
    copies_layout->addWidget(copies_label);
    copies_layout->addWidget(copies_field_);
    copies_layout->addStretch();

    print_button_ = new QPushButton(QStringLiteral("Печать"), this);
    print_button_->setObjectName(QStringLiteral("print_button"));
    print_button_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));

    auto *range_title = new QLabel(QStringLiteral("ПЕЧАТЬ ДИАПАЗОНА"), this);
    range_title->setAlignment(Qt::AlignCenter);
    range_title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));

    auto *range_layout = new QHBoxLayout;
    // Lets in at most four digits, so typed bounds lie between 0 and 9999, and still allows an
    // empty field.
    auto *range_validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^[0-9]{0,4}$")), this);
    range_start_ = new QLineEdit(this);
    range_start_->setObjectName(QStringLiteral("range_start"));
    range_end_ = new QLineEdit(this);
    range_end_->setObjectName(QStringLiteral("range_end"));
    const std::pair<QLineEdit *, QString> range_fields[] = {{range_start_, QStringLiteral("От")},
                                                            {range_end_, QStringLiteral("До")}};
    for (const auto &[field, placeholder] : range_fields) {
        field->setValidator(range_validator);
        field->setPlaceholderText(placeholder);
        field->setAlignment(Qt::AlignCenter);
        field->setStyleSheet(QStringLiteral("font-size: 18px; padding: 5px;"));
        range_layout->addWidget(field);
    }

    print_range_button_ = new QPushButton(QStringLiteral("Печать диапазона"), this);
    print_range_button_->setObjectName(QStringLiteral("print_range_button"));
    print_range_button_->setEnabled(false);
    print_range_button_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));

    layout->addWidget(title_);
    layout->addWidget(input_field_);
    layout->addWidget(split_checkbox_);
    layout->addSpacing(10);
    layout->addLayout(copies_layout);
    layout->addWidget(print_button_);
    layout->addSpacing(30);
    layout->addWidget(range_title);
    layout->addLayout(range_layout);
    layout->addWidget(print_range_button_);

    connect(print_button_, &QPushButton::clicked, this, &SharedManualInput::on_print_clicked);
    connect(print_range_button_, &QPushButton::clicked, this,
            &SharedManualInput::on_print_range_clicked);
    connect(range_start_, &QLineEdit::textChanged, this, &SharedManualInput::validate_range);
    connect(range_end_, &QLineEdit::textChanged, this, &SharedManualInput::validate_range);
}

bool SharedManualInput::eventFilter(QObject *watched, QEvent *event)
{
    // A resize changes the room, and a style change may alter the font or padding. The event is
    // only observed here; the base class decides what is returned.
    if (watched == input_field_
        && (event->type() == QEvent::Resize || event->type() == QEvent::StyleChange)) {
        fit_input_font();
    }
    return QFrame::eventFilter(watched, event);
}

void SharedManualInput::fit_input_font()
{
    int px = INPUT_FONT_PX;
    if (input_field_->text().isEmpty()) {
        // The room QLineEdit gives its text: the style's contents rectangle (border and
        // padding of the sheet taken off), less its margins.
        QStyleOptionFrame option;
        // Filled by hand because QLineEdit::initStyleOption() is protected. With a contents
        // rectangle 300 wide and no text margins the room comes to 300 - 2 * 2 = 296.
        option.initFrom(input_field_);
        option.rect = input_field_->rect();
        option.lineWidth =
            input_field_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, input_field_);
        const QMargins text_margins = input_field_->textMargins();
        const int room = input_field_->style()
                             ->subElementRect(QStyle::SE_LineEditContents, &option, input_field_)
                             .width()
                         - 2 * LINE_EDIT_TEXT_MARGIN - text_margins.left() - text_margins.right();
        // The size of the font passed in does not matter, as it is replaced for each measurement;
        // a placeholder already shrunk can therefore grow again when the field widens.
        px = fitting_font_px(input_field_->font(), input_field_->placeholderText(), room);
    }
    if (px != input_font_px_) {
        // Stored before the sheet is set, because setStyleSheet() leads to a StyleChange event
        // that comes back here through eventFilter(). That inner call finds the same size and
        // stops; in the other order it would set the sheet again.
        input_font_px_ = px;
        input_field_->setStyleSheet(input_sheet(px));
    }
}

void SharedManualInput::validate_range()
{
    const QString start_text = range_start_->text();
    const QString end_text = range_end_->text();
    if (start_text.isEmpty() || end_text.isEmpty()) {
        print_range_button_->setEnabled(false);
        return;
    }
    const std::optional<int> start_num = read_number(start_text);
    const std::optional<int> end_num = read_number(end_text);
    // Compared as numbers, not as text: 9 to 10 is accepted although "9" sorts after "10". Equal
    // bounds such as 5 and 5 leave the button disabled.
    print_range_button_->setEnabled(start_num && end_num && *start_num < *end_num);
}

void SharedManualInput::on_print_clicked()
{
    // Blanks alone count as no text: nothing is emitted and the field is left as it is.
    const QString text = input_field_->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    emit print_requested(text, copies_field_->value(), split_checkbox_->isChecked());
    // Emptying the field brings back the placeholder and, through textChanged, its fitted size.
    // The number of copies and the split choice stay for the next text.
    input_field_->clear();
}

void SharedManualInput::on_print_range_clicked()
{
    // Read again because this is a public slot and can be called without the button that
    // validate_range() controls.
    const std::optional<int> start_num = read_number(range_start_->text());
    const std::optional<int> end_num = read_number(range_end_->text());
    if (!start_num || !end_num) {
        // Names the start field when neither can be read; an empty field shows as empty quotes.
        const QString bad = start_num ? range_end_->text() : range_start_->text();
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Ошибка: «") + bad
                                 + QStringLiteral("» не является целым числом"));
        return;
    }
    emit print_range_requested(*start_num, *end_num);
    range_start_->clear();
    range_end_->clear();
}

} // namespace km
