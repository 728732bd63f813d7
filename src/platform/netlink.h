#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

// The kernel's IPv4 routing state over rtnetlink (libnl-route-3): the main
// route table, the neighbour (ARP) cache, links and addresses of the network
// namespace the calling thread is in. Every call opens its own socket, so a
// thread that has entered another namespace sees that namespace.
//
// IPv4 addresses travel as 32-bit values holding the octets in memory order:
// the first octet is the lowest byte (the value inet_addr gives).
namespace dz::netlink {

// One IPv4 route with the attributes the kernel needs to find it again.
struct Route {
    quint32 dst = 0;
    int prefixLen = 0;
    quint32 gateway = 0;  // 0: the destination is on the link
    quint32 ifindex = 0;  // 0: the kernel picks the interface
    quint32 metric = 0;   // the kernel's route priority
    quint8 protocol = 0;  // RTPROT_* (who installed it)
    quint8 type = 1;      // RTN_* (1 unicast)
    quint8 scope = 0;     // RT_SCOPE_*
    quint32 table = 254;  // RT_TABLE_MAIN
    quint32 prefsrc = 0;
};

// True when both name the same kernel route (destination, prefix, next hop,
// interface, metric and table).
bool sameRoute(const Route& a, const Route& b);

struct Neighbour {
    quint32 ifindex = 0;
    quint32 address = 0;
    QByteArray lladdr;  // empty while unresolved
    int state = 0;      // NUD_*
};

struct Link {
    quint32 ifindex = 0;
    QString name;
    QString alias;
    QString kind;  // "veth", "dummy", ... (empty for hardware)
    QByteArray lladdr;
    unsigned arptype = 0;  // ARPHRD_*
    unsigned flags = 0;    // IFF_*
    bool wireless = false;
};

struct Address {
    quint32 ifindex = 0;
    quint32 local = 0;
    int prefixLen = 0;
    quint32 broadcast = 0;
    unsigned flags = 0;  // IFA_F_*
};

// A table read: `ok` with the rows, or the error code and its text.
template <class T>
struct Table {
    bool ok = false;
    int error = 0;
    QString errorText;
    std::vector<T> rows;
};

// Whether a route socket can be opened and connected in the current namespace.
bool usable();

Table<Route> routes();          // main table, IPv4; a multipath route gives one row per next hop
Table<Neighbour> neighbours();  // IPv4 neighbours, kernel order
Table<Link> links();            // every link, kernel order
Table<Address> addresses();     // IPv4 addresses, kernel order

// Outcome of a route change.
enum class Change { Done, Exists, NotFound, Denied, Failed };
Change addRoute(const Route& r);     // refuses to replace an existing route
Change deleteRoute(const Route& r);  // any protocol; the other attributes must match
// Adds the route ahead of an existing one with the same destination, prefix
// and metric, so that it is the one the kernel uses.
Change prependRoute(const Route& r);

// The IPv4 address `local`/`prefixLen` on a link.
Change addAddress(quint32 ifindex, quint32 local, int prefixLen);
// Brings a link up.
Change setLinkUp(quint32 ifindex);

// Prefix length of a contiguous mask (first octet in the lowest byte); -1 when
// the mask is not contiguous.
int prefixOfMask(quint32 mask);
quint32 maskOfPrefix(int prefixLen);

}  // namespace dz::netlink
