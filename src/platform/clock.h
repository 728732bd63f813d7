#pragma once

#include <QtGlobal>
#include <functional>

namespace dz {

// The one source of time and of waits. The product uses the wall clock and
// the real intervals; tests install a fake clock and a time scale so that no
// test sleeps through a real interval.
namespace clock {

// Milliseconds since the epoch.
qint64 nowMs();
// The date-time form the session keeps: days since 1899-12-30, local time,
// fraction = time of day.
double nowDays();
// A real interval in milliseconds, scaled for tests (never below 1 ms when
// the interval itself is positive).
int scaled(int ms);

void setNow(std::function<qint64()> now);  // empty restores the wall clock
void setScale(double factor);              // 1.0 in the product

}  // namespace clock
}  // namespace dz
