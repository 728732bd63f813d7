#pragma once

namespace dz::intervals {

// The main window's timers, in milliseconds. Every timer is created disabled
// with these intervals; tests drive the handlers directly or scale time.
constexpr int mainshow = 1000;
constexpr int Timer2 = 1000;
constexpr int Timer1 = 2000;
constexpr int dialupstatus = 1000;
constexpr int dialupcheck = 14000;
constexpr int rast12 = 4000;
constexpr int statuscheck = 218000;
constexpr int datecheck = 900000;
constexpr int vercheck = 15000;
constexpr int autodialstatus = 20000;
constexpr int autochangeline = 30000;
constexpr int onechangetime = 15000;

// Tray balloons stay up this long.
constexpr int balloon = 10000;

}  // namespace dz::intervals
