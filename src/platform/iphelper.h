#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

#include "platform/netlink.h"

// The IP helper tables of the client: the route table, the IPv4 address
// table, the ARP cache and the adapter list of the machine as `|`-separated
// text rows with fixed column widths, and the route rows that route control
// hands to the system. The rows come from the kernel over rtnetlink.
//
// How the kernel's routes map onto the table's type and protocol names:
//   type  "local"   unicast route on the link (no next hop)
//         "remote"  unicast route via a gateway
//         "invalid" blackhole, unreachable and prohibit routes
//         "other"   any other route type
//   proto "LOCAL"   the kernel added it for an address on the link
//         "NETMGMT" a program added it (ip route's default, and every route
//                   this client adds)
//         "STATIC"  an administrator's static route (proto static)
//         "BOOTP"   a DHCP client added it
//         "ICMP"    learnt from an ICMP redirect
//         "RIP", "IS_IS", "OSPF", "BGP" from the routing daemons' protocols
//         "OTHER"   anything else
// Only the main table is read. Linux keeps no route type of its own for
// unicast routes, so a route added with type 3 reads back as "remote" when it
// has a next hop.
namespace dz {

// A route row as the route logic exchanges it with the system. Addresses hold
// the first octet in the lowest byte (the value `strtoip` gives).
struct MIB_IPFORWARDROW {
    quint32 dwForwardDest = 0;
    quint32 dwForwardMask = 0;
    quint32 dwForwardPolicy = 0;
    quint32 dwForwardNextHop = 0;
    quint32 dwForwardIfIndex = 0;
    quint32 dwForwardType = 0;
    quint32 dwForwardProto = 0;
    quint32 dwForwardAge = 0;
    quint32 dwForwardNextHopAS = 0;
    quint32 dwForwardMetric1 = 0;
    quint32 dwForwardMetric2 = 0xFFFFFFFF;
    quint32 dwForwardMetric3 = 0xFFFFFFFF;
    quint32 dwForwardMetric4 = 0xFFFFFFFF;
    quint32 dwForwardMetric5 = 0xFFFFFFFF;
    // The kernel's own description of a row read from the system, so that a
    // delete removes exactly that route. Rows built by the client leave it unset.
    bool fromSystem = false;
    netlink::Route kernel;
};

// The adapter record gathered for each adapter before its rows are printed.
struct AdapterInfo {
    QString adapterName;
    QString description;
    QString friendlyName;  // always empty
    QString hardwareAddress;
    quint32 index = 0;
    quint32 type = 0;
    bool dhcpEnabled = false;
    QList<QPair<QString, QString>> ipAddresses;  // address, mask (unpadded)
    QStringList gateways, dhcpServers, winsServers, dnsServers;
    int operStatus = 0;
};

struct ArpEntry {
    quint32 index = 0;
    QByteArray physAddr;
    quint32 addr = 0;
    quint32 type = 0;  // 1 other, 2 invalid, 3 dynamic, 4 static
};

struct IpAddrEntry {
    quint32 index = 0;
    quint32 addr = 0;
    quint32 mask = 0;
    quint32 bcast = 0;
    quint32 reasmSize = 65535;
};

// Whether the netlink layer is usable. Succeeds once and then answers true at
// once; a failure is tried again at the next call.
bool loadiphlpapi();

quint32 strtoip(const QString& text);
QString iptostr(quint32 address);
QString mactostr(const unsigned char* bytes, int length);
QString mactostr(const QByteArray& bytes);

void routetext(QStringList* list);
void ipaddrtext(QStringList* list);
void arptext(QStringList* list);
void adaptertext(QStringList* list);

// The rows of one entry, as the tables print them.
QString routerow(const MIB_IPFORWARDROW& row);
QString ipaddrrow(const IpAddrEntry& e);
QString arprow(const ArpEntry& e);
QStringList adapterrows(const AdapterInfo& a);
QString adaptertypename(quint32 type);

// The system forwarding table, sorted by destination, mask, metric, next hop
// and interface (addresses compared in dotted order). `readable` is false when
// the table could not be read at all.
struct ForwardTable {
    bool readable = false;
    QString errorText;
    std::vector<MIB_IPFORWARDROW> rows;
};
ForwardTable GetIpForwardTable();
// Route changes. Every route the client adds is installed with the kernel
// protocol "boot" (shown as NETMGMT); the row's type and protocol fields do not
// reach the kernel. A row whose mask is not contiguous is refused.
netlink::Change CreateIpForwardEntry(const MIB_IPFORWARDROW& row);
netlink::Change DeleteIpForwardEntry(const MIB_IPFORWARDROW& row);
// The kernel route a row stands for (what a create installs, or what a delete
// removes).
netlink::Route kernelRouteOf(const MIB_IPFORWARDROW& row);
MIB_IPFORWARDROW forwardRowOf(const netlink::Route& r);

// The adapters (loopback excluded), in kernel order; false when the links
// could not be read (`errorText` then holds the reason).
bool gatheradapters(std::vector<AdapterInfo>* out, QString* errorText);

}  // namespace dz
