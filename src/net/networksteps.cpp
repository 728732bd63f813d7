/*
 * Fills a Steps table whose every member simply forwards to the route or DNS control function of
 * the same name, so callers and tests share one replaceable set of system changes.
 */
#include "net/networksteps.h"

#include "net/dnscontrol.h"
#include "net/routecontrol.h"

namespace dz::net {

Steps Steps::real() {
    Steps s;
    s.routesbeforedial = [](const QString& address) { net::routesbeforedial(address); };
    s.routesafterdisconnect = [] { net::routesafterdisconnect(); };
    s.dnsafterconnect = [] { net::dnsafterconnect(); };
    s.restoredns = [] { net::restoredns(); };
    s.routesatexit = [] { net::routesatexit(); };
    s.getlocaldns = [] { return net::getlocaldns(); };
    return s;
}

}  // namespace dz::net
