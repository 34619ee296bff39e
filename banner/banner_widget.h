#pragma once

// The banner area of the main window: one of the maker's banners at a time, the big picture
// when the widget is high enough for it and the narrow strip otherwise, animated when it is a
// GIF. A left click on the picture opens the banner's link; two arrows step through the
// banners. Loads run in the background (BannerLoader): the first 3 s after construction, then
// 5 s after each boundary of the shared schedule, at most MAX_REFRESH_MIN apart. Hidden while
// there is nothing to show. A failed load changes nothing on screen.
//
// GUI thread only. The destructor aborts a running load and waits for its thread.

#include "banner/banner_loader.h"

#include <QLabel>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QMovie;
class QTimer;
class QToolButton;

namespace km {

class BannerWidget final : public QLabel
{
    Q_OBJECT

public:
    // Seconds since the Unix epoch, with the fraction: the clock of the schedule.
    using EpochClock = std::function<double()>;

    static constexpr int FIRST_LOAD_DELAY_MS = 3000;

    // `get_path_func` is called once, with "banner_cache"; it need not make the folder.
    BannerWidget(const QString &app_name,
                 const std::function<QString(const QString &)> &get_path_func,
                 QWidget *parent = nullptr);
    ~BannerWidget() override;
    Q_DISABLE_COPY_MOVE(BannerWidget)

    // The record on screen; an empty record when there is none.
    QVariantMap data() const;
    std::optional<QString> choose_path() const;
    bool fits(const QString &path) const;
    void update_image();
    QRect image_rect() const;
    void stop_movie();
    // `hovered` empty: whether the mouse is over the widget now.
    void update_arrows(std::optional<bool> hovered = std::nullopt);
    void show_item(int index);
    void refresh();
    void on_loaded(const QVariantMap &result);
    void schedule_refresh();

    // Read-only views of the state, for the tests and the window.
    int index() const { return index_; }
    int interval() const { return interval_; }
    const QString &arrows_mode() const { return arrows_mode_; }
    const QVariantList &items() const { return items_; }
    const std::optional<QString> &current_path() const { return current_path_; }
    QMovie *movie() const { return movie_; }
    const BannerLoader *loader() const { return loader_; }
    const QString &cache_dir() const { return cache_dir_; }

    // Test seams: the schedule's clock and the loaders' downloads (empty: the defaults).
    void set_epoch_clock(EpochClock clock);
    void set_fetcher(BannerFetcher fetch);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QToolButton *make_arrow(const QString &text, int step);
    void open_link(const QVariant &url);

    const QString app_name_;
    const QString cache_dir_;
    QVariantList items_;
    int index_ = 0;
    int interval_;
    QString arrows_mode_;
    QMovie *movie_ = nullptr;
    std::optional<QString> current_path_;
    QPointer<BannerLoader> loader_;
    QToolButton *prev_button_ = nullptr;
    QToolButton *next_button_ = nullptr;
    QTimer *refresh_timer_ = nullptr;
    EpochClock epoch_clock_;
    BannerFetcher fetch_;
};

} // namespace km
