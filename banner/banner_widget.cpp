/*
 * Shows one banner at a time, scaled to the widget, and moves on by the clock. refresh() starts a
 * loader; its result reaches on_loaded(), which stores the items, sets the timer for the next load
 * and picks the item for the current time. show_item() sets the index, update_image() chooses and
 * draws the file as a still or an animation, and update_arrows() then places the buttons over it.
 * A failed load leaves the present banner on screen and still schedules the next try.
 */
#include "banner/banner_widget.h"

#include "banner/km_banner.h"
#include "banner/web_address.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace km {

namespace {

const QString KEY_BIG = QStringLiteral("big");
const QString KEY_STRIP = QStringLiteral("strip");
const QString KEY_URL = QStringLiteral("url");
const QString KEY_TOOLTIP = QStringLiteral("tooltip");
const QString MODE_ALWAYS = QStringLiteral("always");
const QString MODE_HOVER = QStringLiteral("hover");

const char *const ARROW_STYLE =
    "QToolButton { border: none; border-radius: 6px; color: white; font-size: 22px; "
    "font-weight: bold; background-color: rgba(0, 0, 0, 90); }"
    "QToolButton:hover { background-color: rgba(0, 0, 0, 160); }";

// Division rounding toward minus infinity, as the arrow placement needs for pictures lower
// than the arrows.
int floor_div(int a, int b)
{
    // C++ division truncates toward zero: -3 / 2 is -1, and the correction makes it -2.
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A picture field of a record: set when present and not empty.
std::optional<QString> picture_field(const QVariantMap &record, const QString &key)
{
    const QString value = record.value(key).toString();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

} // namespace

BannerWidget::BannerWidget(const QString &app_name,
                           const std::function<QString(const QString &)> &get_path_func,
                           QWidget *parent)
    : QLabel(parent)
    , app_name_(app_name)
    , cache_dir_(get_path_func(QStringLiteral("banner_cache")))
    , interval_(DEFAULT_INTERVAL_MIN)
    , arrows_mode_(MODE_ALWAYS)
    , epoch_clock_(epoch_seconds_now)
{
    // image_rect() computes the picture's place from this alignment, so the two must change
    // together.
    setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("border: none;"));
    // A label otherwise asks for the size of its pixmap. As the pixmap is scaled to the label,
    // that would feed back into the layout and keep the window from shrinking.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumHeight(STRIP_HEIGHT);

    prev_button_ = make_arrow(QString(QChar(0x2039)), -1);
    prev_button_->setObjectName(QStringLiteral("prev_button"));
    next_button_ = make_arrow(QString(QChar(0x203A)), 1);
    next_button_->setObjectName(QStringLiteral("next_button"));

    // Stays hidden until a load brings at least one item.
    hide();

    refresh_timer_ = new QTimer(this);
    refresh_timer_->setObjectName(QStringLiteral("refresh_timer"));
    refresh_timer_->setSingleShot(true);
    // Precise: a coarse timer may fire up to 5 % early, which for the next load could be
    // before the schedule's boundary, showing the old banner and costing a second load.
    refresh_timer_->setTimerType(Qt::PreciseTimer);
    connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });

    QTimer::singleShot(FIRST_LOAD_DELAY_MS, Qt::PreciseTimer, this, [this] { refresh(); });
}

BannerWidget::~BannerWidget()
{
    // A load may be waiting on the network for seconds: cut it short rather than leave its
    // thread running past the widget.
    if (loader_ != nullptr && loader_->isRunning()) {
        loader_->abort();
        loader_->wait();
    }
}

void BannerWidget::set_epoch_clock(EpochClock clock)
{
    epoch_clock_ = clock ? std::move(clock) : EpochClock(epoch_seconds_now);
}

// Used from the next refresh() on; a load already running keeps its own. An empty function makes
// the loader use the network.
void BannerWidget::set_fetcher(BannerFetcher fetch)
{
    fetch_ = std::move(fetch);
}

// An index outside the list gives an empty map, whose lookups read as empty text, so callers need
// no check of their own.
QVariantMap BannerWidget::data() const
{
    if (index_ >= 0 && index_ < items_.size()) {
        return items_.at(index_).toMap();
    }
    return QVariantMap();
}

// The big picture wins when it fits or has no strip beside it; otherwise the strip is taken. The
// result is empty only when the record has neither.
std::optional<QString> BannerWidget::choose_path() const
{
    const QVariantMap record = data();
    const std::optional<QString> big = picture_field(record, KEY_BIG);
    const std::optional<QString> strip = picture_field(record, KEY_STRIP);
    if (big && (!strip || fits(*big))) {
        return big;
    }
    return strip ? strip : big;
}

bool BannerWidget::fits(const QString &path) const
{
    // The header only: choosing between the two pictures decodes nothing.
    const QSize size = QImageReader(path).size();
    if (size.width() <= 0 || size.height() <= 0 || width() <= 0) {
        return false;
    }
    // Height the picture needs at the widget's full width, with a tenth of tolerance. Example:
    // 800x400 in a widget 400 wide needs 200, so a height of 185 passes and 170 does not.
    const double needed = double(size.height()) * width() / size.width();
    return height() >= needed * 0.9;
}

void BannerWidget::update_image()
{
    const std::optional<QString> path = choose_path();
    if (!path || path->isEmpty()) {
        return;
    }
    bool new_movie = false;
    // A resize usually keeps the path, and then a running animation is left alone. show_item()
    // clears current_path_ to force this branch.
    if (path != current_path_) {
        current_path_ = path;
        stop_movie();
        if (path->endsWith(QLatin1String(".gif"), Qt::CaseInsensitive)) {
            movie_ = new QMovie(*path, QByteArray(), this);
            setMovie(movie_);
            new_movie = true;
        }
    }
    if (movie_ != nullptr) {
        // A resize only rescales the running animation; it goes on where it is.
        const QSize natural = QImageReader(*path).size();
        if (!natural.isEmpty()) {
            movie_->setScaledSize(natural.scaled(size(), Qt::KeepAspectRatio));
        }
        // Started once scaled, so that its first frame is not shown at the file's own size.
        if (new_movie) {
            movie_->start();
        }
    } else {
        // Read from the file each time, so that repeated resizes scale the original and not an
        // already scaled copy.
        const QPixmap picture(*path);
        if (!picture.isNull()) {
            setPixmap(picture.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    }
    // Comes after the picture is set, because the arrows are placed by image_rect().
    update_arrows();
}

void BannerWidget::stop_movie()
{
    if (movie_ != nullptr) {
        movie_->stop();
        delete movie_;
        // A null pointer tells update_image() and image_rect() that no animation is shown.
        movie_ = nullptr;
    }
}

// The area the picture covers, in widget coordinates: 300 wide in a widget of 400 starts at x =
// 50. With nothing shown it is the whole widget.
QRect BannerWidget::image_rect() const
{
    QSize size;
    if (movie_ != nullptr) {
        size = movie_->scaledSize();
    } else if (const QPixmap shown = pixmap(); !shown.isNull()) {
        size = shown.size();
    }
    if (size.width() <= 0 || size.height() <= 0) {
        return rect();
    }
    return QRect(floor_div(width() - size.width(), 2), 0, size.width(), size.height());
}

QToolButton *BannerWidget::make_arrow(const QString &text, int step)
{
    auto *button = new QToolButton(this);
    button->setText(text);
    button->setToolTip(step < 0 ? QStringLiteral("Предыдущий баннер")
                                : QStringLiteral("Следующий баннер"));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QString::fromLatin1(ARROW_STYLE));
    // index_ is read at the moment of the click, and show_item() wraps a step past either end.
    connect(button, &QToolButton::clicked, this, [this, step] { show_item(index_ + step); });
    button->hide();
    return button;
}

// Enter and leave events pass the hover state in; other callers let underMouse() decide. A mode
// other than the two known ones keeps the arrows hidden.
void BannerWidget::update_arrows(std::optional<bool> hovered)
{
    const bool over = hovered.value_or(underMouse());
    const bool visible =
        items_.size() > 1 && (arrows_mode_ == MODE_ALWAYS || (arrows_mode_ == MODE_HOVER && over));
    const QRect picture = image_rect();
    // Example: a picture 50 high gives arrows of 42 at y = 4. One 20 high gives the minimum of 32
    // at y = -6, so the arrow stays centred and overhangs.
    const int height = std::max(32, std::min(56, picture.height() - 8));
    const int y = picture.top() + floor_div(picture.height() - height, 2);
    prev_button_->setGeometry(picture.left() + 2, y, ARROW_WIDTH, height);
    // QRect::right() is the last pixel inside, so the extra 1 leaves the same gap of 2 pixels as
    // on the left.
    next_button_->setGeometry(picture.right() - ARROW_WIDTH - 1, y, ARROW_WIDTH, height);
    prev_button_->setVisible(visible);
    next_button_->setVisible(visible);
}

void BannerWidget::show_item(int index)
{
    if (items_.isEmpty()) {
        return;
    }
    const int count = int(items_.size());
    // The remainder keeps the sign of the index, hence the added count. With 3 items, -1 becomes 2
    // and 3 becomes 0.
    index_ = ((index % count) + count) % count;
    setToolTip(data().value(KEY_TOOLTIP).toString());
    // Set up afresh: a GIF starts again from its first frame, also on the same file.
    current_path_.reset();
    update_image();
}

void BannerWidget::refresh()
{
    // The load in progress will report to on_loaded(), which sets the timer again, so returning
    // here does not end the cycle.
    if (loader_ != nullptr && loader_->isRunning()) {
        return;
    }
    if (loader_ != nullptr) {
        loader_->deleteLater(); // finished; only the newest loader is kept
    }
    loader_ = new BannerLoader(app_name_, cache_dir_, this, fetch_);
    connect(loader_, &BannerLoader::loaded, this, &BannerWidget::on_loaded);
    loader_->start();
}

void BannerWidget::on_loaded(const QVariantMap &result)
{
    const bool error = result.value(QStringLiteral("error")).toBool();
    if (!error) {
        // At least 1, since schedule_refresh() divides by it; a value that is not a number
        // converts to 0 and is raised as well.
        interval_ =
            std::max(1, result.value(QStringLiteral("interval"), DEFAULT_INTERVAL_MIN).toInt());
        arrows_mode_ = result.value(QStringLiteral("arrows"), MODE_ALWAYS).toString();
        items_ = result.value(QStringLiteral("items")).toList();
    }
    // Before the error return, so that a failed load is followed by another try.
    schedule_refresh();
    if (error) {
        return;
    }
    if (items_.isEmpty()) {
        stop_movie();
        current_path_.reset();
        update_arrows();
        hide();
        return;
    }
    show();
    // The clock decides here even if the user had moved to another item with the arrows.
    show_item(index_by_time(int(items_.size()), interval_, epoch_clock_()));
}

// Example: with an interval of 10 minutes and a clock of 1230 s, into_slot is 30 and the wait is
// 600 - 30 + 5 = 575 s, unless the cap is lower. The 5 s put the load after the boundary and not
// on it.
void BannerWidget::schedule_refresh()
{
    const double interval_sec = double(interval_) * 60.0;
    double into_slot = std::fmod(epoch_clock_(), interval_sec);
    // fmod() keeps the sign of the clock, so a time before the epoch needs this shift.
    if (into_slot < 0) {
        into_slot += interval_sec;
    }
    const double until_change = interval_sec - into_slot + 5.0;
    const double wait_sec = std::min(until_change, double(MAX_REFRESH_MIN) * 60.0);
    refresh_timer_->start(static_cast<int>(wait_sec * 1000.0));
}

void BannerWidget::enterEvent(QEnterEvent *event)
{
    QLabel::enterEvent(event);
    update_arrows(true);
}

void BannerWidget::leaveEvent(QEvent *event)
{
    QLabel::leaveEvent(event);
    update_arrows(false);
}

void BannerWidget::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // The new size can change which of the two pictures fits, so the choice is made again along
    // with the scaling.
    if (!items_.isEmpty()) {
        update_image();
    }
}

void BannerWidget::mousePressEvent(QMouseEvent *event)
{
    const QVariant url = data().value(KEY_URL);
    // A press on the empty area beside or below the picture does not open the link.
    if (event->button() == Qt::LeftButton && !url.toString().isEmpty()
        && image_rect().contains(event->position().toPoint())) {
        open_link(url);
    }
    QLabel::mousePressEvent(event);
}

void BannerWidget::open_link(const QVariant &url)
{
    const QString address = url.toString();
    // The loader passes the link on unchecked, so it is tested here, before the desktop gets it.
    // The type is tested too, because toString() would also turn a number into text.
    if (url.typeId() != QMetaType::QString || !is_web_address(address)) {
        log_refused_address(
            QStringLiteral("BANNER: Ссылка баннера не открыта (допускаются только http и https): "),
            address);
        return;
    }
    QDesktopServices::openUrl(QUrl(address));
}

} // namespace km
