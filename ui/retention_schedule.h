// When the main window has old recordings deleted: at start-up (after the folder is set; a run
// that falls while the folder is being repaired follows the repair) and once an hour of clock
// time while the program runs. The recorder deletes them itself at every new file. Each run
// ends with the status line counting what went.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

#include "platform/clock.h"

namespace lx::ui {

class StatusPanel;

class RetentionSchedule : public QObject {
    Q_OBJECT
public:
    // run: one run of the recorder's retention (the host may hold it back while the folder is
    // being repaired). status: where deletions are counted.
    RetentionSchedule(const Clock& clock, std::function<void()> run, StatusPanel* status,
                      QObject* parent);

    // Runs the retention now, then every hour of clock time.
    void start();
    void stop() { timer_.stop(); }
    // One run: the recorder's retention with its current folder and keep-days, then the count.
    void runNow();
    // Replaces the hour (tests).
    void setIntervalMs(int ms) { timer_.setInterval(ms); }
    int intervalMs() const { return timer_.interval(); }

private:
    std::function<void()> run_;
    StatusPanel* status_;
    QTimer timer_;
};

}  // namespace lx::ui
