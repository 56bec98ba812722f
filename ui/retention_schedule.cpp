// RetentionSchedule: the main window's deletion of old recordings at start and once an hour.
#include "ui/retention_schedule.h"

#include <algorithm>
#include <cmath>

#include "ui/status_panel.h"

namespace lx::ui {

namespace {
constexpr double kHourMs = 3600.0 * 1000.0;
}

RetentionSchedule::RetentionSchedule(const Clock& clock, std::function<void()> run,
                                     StatusPanel* status, QObject* parent)
    : QObject(parent), run_(std::move(run)), status_(status) {
    // An hour of the engine's clock, which may run faster than real time.
    timer_.setInterval(int(std::max(1.0, std::round(kHourMs / clock.speed()))));
    connect(&timer_, &QTimer::timeout, this, &RetentionSchedule::runNow);
}

void RetentionSchedule::start() {
    runNow();
    timer_.start();
}

void RetentionSchedule::runNow() {
    run_();
    status_->showDeletedRecordings();
}

}  // namespace lx::ui
