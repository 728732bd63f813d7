/*
 * Reads the kernel's IPv4 routes, neighbours, links and addresses into the plain structs of the
 * header, and makes route, address and link changes, all through libnl-route. Every public call
 * opens its own route socket with `openSocket`, and the unique_ptr deleters free sockets, caches
 * and libnl objects on every return path. `v4` and `makeAddr` convert between libnl addresses and
 * the 32-bit values whose first octet is the lowest byte. Table reads report a failure as a
 * `Table` holding the libnl code and its text, while changes map libnl codes to `Change` through
 * `changeOf`. When the privileged layer is forwarding, route adds and deletes are passed to it and
 * the other changes are refused with `Denied`.
 */
#include "platform/netlink.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <QFile>
#include <QFileInfo>
#include <memory>

#include "platform/privileged.h"

namespace dz::netlink {

namespace {

// The deleters let each early return in this file drop its socket, cache or address without
// explicit cleanup.
struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

// A connected route socket, or null with `err` set.
Sock openSocket(int* err) {
    Sock s(nl_socket_alloc());
    // Errors follow libnl's convention of negative codes, so this matches what `nl_connect`
    // returns below and what `changeOf` and `failed` expect.
    if (!s) {
        *err = -NLE_NOMEM;
        return nullptr;
    }
    // The socket is bound to the namespace of the calling thread when it connects, which is why
    // the calls never share a socket.
    const int rc = nl_connect(s.get(), NETLINK_ROUTE);
    if (rc < 0) {
        *err = rc;
        return nullptr;
    }
    return s;
}

quint32 v4(nl_addr* a) {
    if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4) return 0;
    const auto* b = static_cast<const unsigned char*>(nl_addr_get_binary_addr(a));
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

struct AddrDeleter {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;

// The inverse of `v4`: 0x0201A8C0 becomes the bytes c0 a8 01 02. The result is null when libnl
// cannot allocate the address, and callers treat that as failure.
Addr makeAddr(quint32 value, int prefixLen) {
    const unsigned char b[4] = {static_cast<unsigned char>(value & 0xFF),
                                static_cast<unsigned char>((value >> 8) & 0xFF),
                                static_cast<unsigned char>((value >> 16) & 0xFF),
                                static_cast<unsigned char>((value >> 24) & 0xFF)};
    Addr a(nl_addr_build(AF_INET, b, 4));
    if (a) nl_addr_set_prefixlen(a.get(), prefixLen);
    return a;
}

QString nlText(int err) {
    return QString::fromUtf8(nl_geterror(err));
}

// Gives a table that keeps `ok` false and has no rows, so any rows collected before the error are
// dropped.
template <class T>
Table<T> failed(int err) {
    Table<T> t;
    t.error = err;
    t.errorText = nlText(err);
    return t;
}

// Any non-negative code is success. A negative code is matched on its magnitude, e.g. -NLE_EXIST
// gives Exists, and both a missing object and a missing address give NotFound.
Change changeOf(int rc) {
    if (rc >= 0) return Change::Done;
    switch (-rc) {
        case NLE_EXIST:
            return Change::Exists;
        case NLE_OBJ_NOTFOUND:
        case NLE_NOADDR:
            return Change::NotFound;
        case NLE_PERM:
            return Change::Denied;
        default:
            return Change::Failed;
    }
}

struct RouteDeleter {
    void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};

// A route object for a change request; null when an address cannot be built.
std::unique_ptr<rtnl_route, RouteDeleter> buildRoute(const Route& r, bool forDelete) {
    std::unique_ptr<rtnl_route, RouteDeleter> route(rtnl_route_alloc());
    if (!route) return nullptr;
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), r.table);
    rtnl_route_set_type(route.get(), r.type);
    rtnl_route_set_priority(route.get(), r.metric);
    // A delete request with protocol 0 matches whoever installed the route.
    rtnl_route_set_protocol(route.get(), forDelete ? 0 : r.protocol);
    rtnl_route_set_scope(route.get(), r.scope);
    Addr dst = makeAddr(r.dst, r.prefixLen);
    if (!dst) return nullptr;
    if (rtnl_route_set_dst(route.get(), dst.get()) < 0) return nullptr;
    // The preferred source is left out of a delete, so removing a route does not depend on it.
    if (r.prefsrc && !forDelete) {
        Addr src = makeAddr(r.prefsrc, 32);
        if (src) rtnl_route_set_pref_src(route.get(), src.get());
    }
    // A next hop is built only when a gateway or an interface is given; otherwise the route
    // carries none.
    if (r.gateway || r.ifindex) {
        rtnl_nexthop* nh = rtnl_route_nh_alloc();
        if (!nh) return nullptr;
        if (r.ifindex) rtnl_route_nh_set_ifindex(nh, static_cast<int>(r.ifindex));
        if (r.gateway) {
            Addr gw = makeAddr(r.gateway, 32);
            if (!gw) {
                // The next hop is not yet attached to the route, so it must be freed here or it
                // would leak.
                rtnl_route_nh_free(nh);
                return nullptr;
            }
            rtnl_route_nh_set_gateway(nh, gw.get());
        }
        rtnl_route_add_nexthop(route.get(), nh);  // the route owns it now
    }
    return route;
}

// A name holding '/' is rejected so the path built below cannot leave /sys/class/net. The link is
// wireless when a `wireless` entry exists under its directory.
bool isWireless(const QString& name, quint32 ifindex) {
    // /sys shows the namespace it was mounted in; trust it only when the
    // interface index there is the one the kernel just gave us.
    if (name.isEmpty() || name.contains('/')) return false;
    const QString base = "/sys/class/net/" + name;
    QFile idx(base + "/ifindex");
    if (!idx.open(QIODevice::ReadOnly)) return false;
    if (idx.readAll().trimmed().toUInt() != ifindex) return false;
    return QFileInfo::exists(base + "/wireless");
}

}  // namespace

// Protocol, type, scope and preferred source are not compared, so routes that differ only in these
// count as the same.
bool sameRoute(const Route& a, const Route& b) {
    return a.dst == b.dst && a.prefixLen == b.prefixLen && a.gateway == b.gateway &&
           a.ifindex == b.ifindex && a.metric == b.metric && a.table == b.table;
}

int prefixOfMask(quint32 mask) {
    // Host order: first octet in the high byte.
    const quint32 h =
        (mask & 0xFF) << 24 | (mask & 0xFF00) << 8 | (mask >> 8 & 0xFF00) | (mask >> 24 & 0xFF);
    int len = 0;
    while (len < 32 && (h & (0x80000000u >> len))) ++len;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const quint32 expect = len == 0 ? 0 : ~quint32(0) << (32 - len);
    return h == expect ? len : -1;
}

// Lengths up to 0 give 0 (avoiding a shift by 32), and lengths over 32 are clamped. For 24, h is
// 0xFFFFFF00, which is swapped to 0x00FFFFFF.
quint32 maskOfPrefix(int prefixLen) {
    if (prefixLen <= 0) return 0;
    if (prefixLen > 32) prefixLen = 32;
    const quint32 h = ~quint32(0) << (32 - prefixLen);
    return (h >> 24 & 0xFF) | (h >> 8 & 0xFF00) | (h & 0xFF00) << 8 | (h & 0xFF) << 24;
}

// The socket is opened only as a probe and is freed on return.
bool usable() {
    int err = 0;
    return openSocket(&err) != nullptr;
}

namespace {

// The rows of one route as the kernel sent it: one per next hop.
void appendRoute(rtnl_route* r, std::vector<Route>* rows) {
    // IPv4 routes of other tables are skipped, even though the request already asked for IPv4.
    if (rtnl_route_get_family(r) != AF_INET || rtnl_route_get_table(r) != RT_TABLE_MAIN) return;
    Route base;
    nl_addr* dst = rtnl_route_get_dst(r);
    base.dst = v4(dst);
    base.prefixLen = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
    base.metric = rtnl_route_get_priority(r);
    base.protocol = rtnl_route_get_protocol(r);
    base.type = rtnl_route_get_type(r);
    base.scope = rtnl_route_get_scope(r);
    base.table = rtnl_route_get_table(r);
    base.prefsrc = v4(rtnl_route_get_pref_src(r));
    const int n = rtnl_route_get_nnexthops(r);
    // A route without next hops, such as a blackhole route, still gives one row with gateway and
    // interface 0.
    if (n <= 0) {
        rows->push_back(base);
        return;
    }
    for (int i = 0; i < n; ++i) {
        rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
        Route row = base;
        if (nh) {
            row.gateway = v4(rtnl_route_nh_get_gateway(nh));
            const int oif = rtnl_route_nh_get_ifindex(nh);
            // A missing or negative interface index is stored as 0, the value that means no
            // interface.
            row.ifindex = oif > 0 ? static_cast<quint32>(oif) : 0;
        }
        rows->push_back(row);
    }
}

// Runs for each valid message of the dump. A message that fails to parse is skipped, and returning
// NL_OK keeps the receive loop going. The parse hands back a reference, which is released after
// copying.
int onRouteMessage(nl_msg* msg, void* arg) {
    rtnl_route* r = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(msg), &r) >= 0 && r) {
        appendRoute(r, static_cast<std::vector<Route>*>(arg));
        rtnl_route_put(r);
    }
    return NL_OK;
}

}  // namespace

Table<Route> routes() {
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return failed<Route>(err);
    // Read from the dump itself, not a cache: a cache keeps one object per
    // destination, prefix and metric, and two routes of the same kind (one
    // put ahead of the other) would show as one.
    Table<Route> t;
    // The callback writes straight into `t.rows`, so `t` must be the table that is returned.
    err = nl_socket_modify_cb(s.get(), NL_CB_VALID, NL_CB_CUSTOM, onRouteMessage, &t.rows);
    if (err < 0) return failed<Route>(err);
    rtmsg request{};
    request.rtm_family = AF_INET;
    // A dump request with the IPv4 family. The reply arrives as a series of route messages, which
    // the callback above collects.
    err = nl_send_simple(s.get(), RTM_GETROUTE, NLM_F_DUMP, &request, sizeof request);
    if (err < 0) return failed<Route>(err);
    // Reads until the dump ends. An error here discards every row gathered so far.
    err = nl_recvmsgs_default(s.get());
    if (err < 0) return failed<Route>(err);
    t.ok = true;
    return t;
}

Table<Neighbour> neighbours() {
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return failed<Neighbour>(err);
    nl_cache* raw = nullptr;
    // Unlike routes, neighbours are read through a cache. The loop casts each object to a
    // neighbour because the cache holds only that type.
    err = rtnl_neigh_alloc_cache(s.get(), &raw);
    if (err < 0) return failed<Neighbour>(err);
    Cache cache(raw);
    Table<Neighbour> t;
    t.ok = true;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* n = reinterpret_cast<rtnl_neigh*>(o);
        if (rtnl_neigh_get_family(n) != AF_INET) continue;
        Neighbour row;
        const int idx = rtnl_neigh_get_ifindex(n);
        row.ifindex = idx > 0 ? static_cast<quint32>(idx) : 0;
        row.address = v4(rtnl_neigh_get_dst(n));
        if (nl_addr* ll = rtnl_neigh_get_lladdr(n)) {
            row.lladdr = QByteArray(static_cast<const char*>(nl_addr_get_binary_addr(ll)),
                                    static_cast<int>(nl_addr_get_len(ll)));
        }
        row.state = rtnl_neigh_get_state(n);
        t.rows.push_back(row);
    }
    return t;
}

Table<Link> links() {
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return failed<Link>(err);
    nl_cache* raw = nullptr;
    // AF_UNSPEC asks for every link. Each link costs a look into /sys through `isWireless`.
    err = rtnl_link_alloc_cache(s.get(), AF_UNSPEC, &raw);
    if (err < 0) return failed<Link>(err);
    Cache cache(raw);
    Table<Link> t;
    t.ok = true;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* l = reinterpret_cast<rtnl_link*>(o);
        Link row;
        const int idx = rtnl_link_get_ifindex(l);
        row.ifindex = idx > 0 ? static_cast<quint32>(idx) : 0;
        if (const char* name = rtnl_link_get_name(l)) row.name = QString::fromUtf8(name);
        if (const char* alias = rtnl_link_get_ifalias(l)) row.alias = QString::fromUtf8(alias);
        if (const char* kind = rtnl_link_get_type(l)) row.kind = QString::fromUtf8(kind);
        if (nl_addr* ll = rtnl_link_get_addr(l)) {
            row.lladdr = QByteArray(static_cast<const char*>(nl_addr_get_binary_addr(ll)),
                                    static_cast<int>(nl_addr_get_len(ll)));
        }
        row.arptype = rtnl_link_get_arptype(l);
        row.flags = rtnl_link_get_flags(l);
        row.wireless = isWireless(row.name, row.ifindex);
        t.rows.push_back(row);
    }
    return t;
}

Table<Address> addresses() {
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return failed<Address>(err);
    nl_cache* raw = nullptr;
    err = rtnl_addr_alloc_cache(s.get(), &raw);
    if (err < 0) return failed<Address>(err);
    Cache cache(raw);
    Table<Address> t;
    t.ok = true;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(a) != AF_INET) continue;
        Address row;
        const int idx = rtnl_addr_get_ifindex(a);
        row.ifindex = idx > 0 ? static_cast<quint32>(idx) : 0;
        row.local = v4(rtnl_addr_get_local(a));
        // The prefix length is taken from the address object, not from the local address.
        row.prefixLen = rtnl_addr_get_prefixlen(a);
        row.broadcast = v4(rtnl_addr_get_broadcast(a));
        row.flags = rtnl_addr_get_flags(a);
        t.rows.push_back(row);
    }
    return t;
}

Change addRoute(const Route& r) {
    if (privileged::forwarding()) return privileged::forwardRoute("route.add", r);
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return changeOf(err);
    auto route = buildRoute(r, false);
    if (!route) return Change::Failed;
    // NLE_EXIST from NLM_F_EXCL becomes Exists, so an equal route is never replaced. A permission
    // refusal is also reported to the privileged layer.
    const Change c = changeOf(rtnl_route_add(s.get(), route.get(), NLM_F_EXCL));
    if (c == Change::Denied) privileged::refusedHere();
    return c;
}

Change prependRoute(const Route& r) {
    // With forwarding on, the change is refused at once, without opening a socket.
    if (privileged::forwarding()) return Change::Denied;  // adapters are the helper's
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return changeOf(err);
    auto route = buildRoute(r, false);
    if (!route) return Change::Failed;
    // Neither exclusive nor appended: the kernel puts it first of its kind.
    return changeOf(rtnl_route_add(s.get(), route.get(), 0));
}

Change addAddress(quint32 ifindex, quint32 local, int prefixLen) {
    if (privileged::forwarding()) return Change::Denied;  // adapters are the helper's
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return changeOf(err);
    std::unique_ptr<rtnl_addr, void (*)(rtnl_addr*)> a(rtnl_addr_alloc(), rtnl_addr_put);
    Addr address = makeAddr(local, prefixLen);
    if (!a || !address) return Change::Failed;
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(ifindex));
    rtnl_addr_set_family(a.get(), AF_INET);
    if (rtnl_addr_set_local(a.get(), address.get()) < 0) return Change::Failed;
    // The prefix is set on the address object as well as on `local`, the form the kernel reads.
    rtnl_addr_set_prefixlen(a.get(), prefixLen);
    return changeOf(rtnl_addr_add(s.get(), a.get(), 0));
}

Change setLinkUp(quint32 ifindex) {
    if (privileged::forwarding()) return Change::Denied;  // adapters are the helper's
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return changeOf(err);
    rtnl_link* raw = nullptr;
    // The current link is fetched because `rtnl_link_change` needs the original to compare
    // against.
    err = rtnl_link_get_kernel(s.get(), static_cast<int>(ifindex), nullptr, &raw);
    if (err < 0) return changeOf(err);
    std::unique_ptr<rtnl_link, void (*)(rtnl_link*)> orig(raw, rtnl_link_put);
    std::unique_ptr<rtnl_link, void (*)(rtnl_link*)> change(rtnl_link_alloc(), rtnl_link_put);
    if (!change) return Change::Failed;
    // The change object sets only IFF_UP, so the link's other flags are left as they are.
    rtnl_link_set_flags(change.get(), IFF_UP);
    return changeOf(rtnl_link_change(s.get(), orig.get(), change.get(), 0));
}

Change deleteRoute(const Route& r) {
    if (privileged::forwarding()) return privileged::forwardRoute("route.delete", r);
    int err = 0;
    Sock s = openSocket(&err);
    if (!s) return changeOf(err);
    // Built for a delete: protocol 0 and no preferred source, so destination, prefix, gateway,
    // interface, metric, type, scope and table decide the match. An absent route gives NotFound.
    auto route = buildRoute(r, true);
    if (!route) return Change::Failed;
    const Change c = changeOf(rtnl_route_delete(s.get(), route.get(), 0));
    if (c == Change::Denied) privileged::refusedHere();
    return c;
}

}  // namespace dz::netlink
