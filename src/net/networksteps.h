#pragma once

#include <QString>
#include <functional>

namespace dz::net {

// The steps that change this machine's routes and resolver, in the order the
// client runs them around a connection and at exit. Real by default; tests
// replace the ones they must not run.
struct Steps {
    // Host routes for the line (and the stop-local cut) before the dial.
    std::function<void(const QString& lineAddress)> routesbeforedial;
    // Those routes removed again after a disconnect.
    std::function<void()> routesafterdisconnect;
    // The line's DNS servers once the connection is up.
    std::function<void()> dnsafterconnect;
    // The local DNS servers back.
    std::function<void()> restoredns;
    // Every route change of the run undone (the close sequence).
    std::function<void()> routesatexit;
    // The local DNS servers saved at the first showing; false when nothing
    // could be read.
    std::function<bool()> getlocaldns;

    // The steps of the route and DNS control.
    static Steps real();
};

}  // namespace dz::net
