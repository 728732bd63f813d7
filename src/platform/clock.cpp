/*
 * Supplies time readings and wait lengths from two swappable settings: a function that replaces
 * the wall clock when set, and an atomic factor applied to waits.
 */
#include "platform/clock.h"

#include <QDateTime>
#include <QTimeZone>
#include <atomic>
#include <cmath>

namespace dz::clock {

namespace {
std::function<qint64()>& nowFn() {
    static std::function<qint64()> f;
    return f;
}
std::atomic<double> g_scale{1.0};
}  // namespace

qint64 nowMs() {
    return nowFn() ? nowFn()() : QDateTime::currentMSecsSinceEpoch();
}

double nowDays() {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(nowMs());
    const QDateTime base(QDate(1899, 12, 30), QTime(0, 0), t.timeZone());
    const qint64 localMs = base.msecsTo(t);
    return static_cast<double>(localMs) / 86400000.0;
}

int scaled(int ms) {
    if (ms <= 0) return ms;
    // Rounds, then keeps positive waits positive: with factor 0.001, 200 ms gives 0.2, which
    // rounds to 0, and 1 is returned.
    const double v = std::round(ms * g_scale.load());
    return v < 1.0 ? 1 : static_cast<int>(v);
}

void setNow(std::function<qint64()> now) {
    nowFn() = std::move(now);
}
void setScale(double factor) {
    g_scale.store(factor > 0 ? factor : 1.0);
}

}  // namespace dz::clock
