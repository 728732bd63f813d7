/*
 * Reads the kernel's routing, address, neighbour and link tables through the netlink wrappers and
 * turns them into row structures and fixed-width text lines. Kernel codes are mapped to small
 * numbers that index the name tables below, so the text functions only look names up. Every public
 * function first passes loadiphlpapi, which succeeds once netlink is usable. The *text functions
 * clear the caller's list and fill it with one line per row, or with a single error or "no
 * entries." line. Routes can also be added and removed from rows, and a row read from the system
 * keeps its kernel route so it can be deleted exactly.
 */
#include "platform/iphelper.h"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/resolver.h"

namespace dz {

namespace {

// Indexed by typeOfKernel's 1–4; entry 0 is blank and stands in for out-of-range values in
// routerow.
const char* const kRouteTypes[] = {"", "other", "invalid", "local", "remote"};
// Indexed by protoOfKernel's numbers, 0–18.
const char* const kRouteProtos[] = {
    "",      "OTHER", "LOCAL", "NETMGMT", "ICMP", "EGP",   "GGP",       "HELO",   "RIP",    "IS_IS",
    "ES_IS", "CISCO", "BBN",   "OSPF",    "BGP",  "BOOTP", "AUTO_STAT", "STATIC", "NOT_DOD"};
// Indexed by arpTypeOfState's 1–4.
const char* const kArpTypes[] = {"", "Other", "Invalid", "Dynamic", "Static"};
// adaptertypename reads entry type − 1, so type 1 is the first entry.
const char* const kAdapterTypes[] = {
    "Other",     "Reg_1822",  "HDH_1822",  "DDN_X25",   "RFC877X25", "Ethernet",  "ISO88023",
    "ISO88024",  "TokenRing", "ISO88026",  "StarLan",   "Proteon10", "Proteon80", "HyperChnl",
    "FDDI",      "LAP_B",     "SDLC",      "DS1",       "E1",        "BasicISDN", "PrimISDN",
    "Prop_P2P",  "PPP",       "Loopback",  "EON",       "Eth_3MB",   "NSIP",      "SLIP",
    "Ultra",     "DS3",       "SIP",       "FrameRly",  "RS232",     "Para",      "Arcnet",
    "Arcnet+",   "ATM",       "MIO_X25",   "Sonet",     "X25_PLE",   "ISO88022",  "LocalTalk",
    "SMDS_DXI",  "FrmRlySrv", "V35",       "HSSI",      "HIPPI",     "Modem",     "AAL5",
    "SonetPath", "Sonet_VT",  "SMDS_ICIP", "Prop_Virt", "Prop_Mux",  "IEEE80212", "FibreChnl",
    "HIPPIifce", "FrmRlyIcn", "ALanE8023", "ALanE8025", "CCT_Emul",  "FastEther", "ISDN",
    "V11",       "V36",       "G703_64K",  "G703_2MB",  "QLLC",      "FastEthFX", "Channel",
    "IEEE80211", "IBM370",    "Escon",     "DSLW",      "ISDN_S",    "ISDN_U",    "LAP_D",
    "IPSwitch",  "RSRB",      "ATM_Logic", "DSO",       "DOSBundle", "BSC",       "Async",
    "CNR",       "ISO88025",  "EPLRS",     "ARAP",      "Prop_CNLS", "HostPad",   "TermPad",
    "FrmRlyMPI", "X213",      "ADSL",      "RADSL",     "SDSL",      "VDSL",      "ISO88025",
    "Myrinet",   "Voice_EM",  "Voice_FX0", "Voice_FXS", "Voice_Cap", "VOIP",      "ATM_DXI",
    "ATM_FUNI",  "ATM_IMA",   "PPPMulti",  "IpOvCDLC",  "IpOvCLAW",  "Stck2Stck", "VirtIPAdr",
    "MPC",       "IpOv_ATM",  "88025Fibr", "TDLC",      "GigaBit",   "HDLC",      "LAP_F",
    "V37",       "X25_MLP",   "X25_Hunt",  "TransHDLC", "InterLeav", "Fast",      "IP",
    "CATV_MACL", "CATV_DwnS", "CATV_UpSt", "A12MPP_Sw", "Tunnel",    "Coffee",    "CES",
    "ATM_SubIF", "L2_VLAN",   "L3_IPVLAN", "L3_IPXVLN", "PowerLine", "MedaiMail", "DTM",
    "DCN",       "IPForward", "MSDSL",     "IEEE1394",  "TV_RcvOly"};
static_assert(sizeof(kAdapterTypes) / sizeof(kAdapterTypes[0]) == 145);

// Each value v names kAdapterTypes[v − 1]: 6 gives "Ethernet", 24 gives "Loopback".
constexpr quint32 kTypeOther = 1, kTypeEthernet = 6, kTypeFddi = 15, kTypePpp = 23,
                  kTypeLoopback = 24, kTypeSlip = 28, kTypeAtm = 37, kTypeWifi = 71,
                  kTypeHdlc = 118, kTypeTunnel = 131, kTypeVlan = 135, kTypeIeee1394 = 144;

// Route protocol names by the kernel's protocol numbers.
quint32 protoOfKernel(quint8 p) {
    // Kernel protocols not listed map to 1.
    switch (p) {
        case RTPROT_REDIRECT:
            return 4;  // ICMP
        case RTPROT_KERNEL:
            return 2;  // LOCAL
        case RTPROT_BOOT:
            return 3;  // NETMGMT
        case RTPROT_STATIC:
            return 17;  // STATIC
        case RTPROT_DHCP:
            return 15;  // BOOTP
        case RTPROT_RIP:
            return 8;
        case RTPROT_ISIS:
            return 9;
        case RTPROT_OSPF:
            return 13;
        case RTPROT_BGP:
            return 14;
        default:
            return 1;  // OTHER
    }
}

// A unicast route with a gateway is 4 ("remote"), without one 3 ("local"); rejecting types are 2
// ("invalid"), anything else 1.
quint32 typeOfKernel(const netlink::Route& r) {
    switch (r.type) {
        case RTN_UNICAST:
            return r.gateway ? 4 : 3;
        case RTN_BLACKHOLE:
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
            return 2;
        default:
            return 1;
    }
}

// Groups are tested in order, so a state with bits from several groups takes the first match;
// PERMANENT gives 4 ("Static").
quint32 arpTypeOfState(int state) {
    if (state & (NUD_PERMANENT | NUD_NOARP)) return 4;
    if (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE)) return 3;
    if (state & (NUD_INCOMPLETE | NUD_FAILED)) return 2;
    return 1;
}

quint32 adapterTypeOf(const netlink::Link& l) {
    // Tested before the hardware type so it takes precedence; an Ethernet link splits on its
    // wireless flag.
    if (l.kind == "vlan") return kTypeVlan;
    switch (l.arptype) {
        case ARPHRD_ETHER:
            return l.wireless ? kTypeWifi : kTypeEthernet;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return kTypeWifi;
        case ARPHRD_PPP:
            return kTypePpp;
        case ARPHRD_LOOPBACK:
            return kTypeLoopback;
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
            return kTypeSlip;
        case ARPHRD_FDDI:
            return kTypeFddi;
        case ARPHRD_ATM:
            return kTypeAtm;
        case ARPHRD_HDLC:
            return kTypeHdlc;
        case ARPHRD_IEEE1394:
            return kTypeIeee1394;
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_IPGRE:
        case ARPHRD_SIT:
        case ARPHRD_IP6GRE:
            return kTypeTunnel;
        default:
            return kTypeOther;
    }
}

// Dotted order: first octet most significant.
quint32 hostOrder(quint32 v) {
    return (v & 0xFF) << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | (v >> 24 & 0xFF);
}

QString padLeft(const QString& s, int width) {
    return s.rightJustified(width, ' ');
}
QString padRight(const QString& s, int width) {
    return s.leftJustified(width, ' ');
}
QString hexUpper(quint32 v, int minDigits, QChar fill) {
    return QString::number(v, 16).toUpper().rightJustified(minDigits, fill);
}
QString dec(quint32 v, int minDigits) {
    return QString::number(v).rightJustified(minDigits, '0');
}

// Like the platform's string-to-integer conversion: leading blanks, an
// optional sign, decimal or "$"/"0x" hexadecimal, 32-bit range.
bool toInt(const QString& text, qint32* out) {
    // Only spaces count as blanks.
    int i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing after the sign or prefix fails: "", "-" and "0x" are rejected.
    if (i >= text.size()) return false;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        // Only ASCII digits count; hex letters may be either case.
        const int d = QChar(text[i]).isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                      : (base == 16 && text[i].toLower() >= 'a' && text[i].toLower() <= 'f')
                          ? text[i].toLower().unicode() - 'a' + 10
                          : -1;
        if (d < 0 || d >= base) return false;
        v = v * base + d;
        // Checked after each digit, so the 64-bit value never overflows.
        if (v > 0xFFFFFFFFLL) return false;
    }
    if (neg) v = -v;
    // Decimal must fit a signed 32-bit value ("2147483648" fails), while hex up to 0xFFFFFFFF
    // wraps: "0xFFFFFFFF" gives −1.
    if (base == 10 && (v > 0x7FFFFFFFLL || v < -0x80000000LL)) return false;
    *out = static_cast<qint32>(static_cast<quint32>(v));
    return true;
}

// Set once netlink is found usable and never cleared.
std::atomic<bool> gLoaded{false};

}  // namespace

// A failure is not remembered, so later calls probe netlink again.
bool loadiphlpapi() {
    if (gLoaded.load()) return true;
    if (!netlink::usable()) return false;
    gLoaded.store(true);
    return true;
}

quint32 strtoip(const QString& text) {
    quint32 result = 0;
    QString rest = text;
    for (int pass = 0; pass < 4; ++pass) {
        QString octet;
        const qsizetype dot = rest.indexOf('.');
        // Without another dot the rest is the last part; with fewer than four parts, the missing
        // octets are empty and fail.
        if (dot < 0) {
            octet = rest;
            rest.clear();
        } else {
            octet = rest.left(dot);
            rest = rest.mid(dot + 1);
        }
        qint32 v = 0;
        // A bad octet clears what was gathered, but later octets still shift in: "10.x.0.1" ends
        // as 0x01000000.
        if (!toInt(octet, &v)) {
            result = 0;
            continue;
        }
        result = (result >> 8) | (static_cast<quint32>(v) << 24);
    }
    return result;
}

// Reads the low byte first, the reverse of strtoip, and pads each octet to three places with
// spaces: 0x0100000A gives " 10.  0.  0.  1".
QString iptostr(quint32 address) {
    QString s;
    for (int i = 0; i < 4; ++i) {
        s += padLeft(QString::number(address & 0xFF), 3) + '.';
        address >>= 8;
    }
    s.chop(1);
    return s;
}

QString mactostr(const unsigned char* bytes, int length) {
    // A null pointer or zero length gives six zero pairs; otherwise every byte becomes two
    // uppercase hex digits, joined by '-'.
    if (length <= 0 || !bytes) return QStringLiteral("00-00-00-00-00-00");
    QString s;
    for (int i = 0; i < length; ++i) s += hexUpper(bytes[i], 2, '0') + '-';
    s.chop(1);
    return s;
}

QString mactostr(const QByteArray& bytes) {
    return mactostr(reinterpret_cast<const unsigned char*>(bytes.constData()),
                    static_cast<int>(bytes.size()));
}

QString routerow(const MIB_IPFORWARDROW& r) {
    // Out-of-range codes use entry 0, the blank name, so the column stays empty.
    const quint32 type = r.dwForwardType > 4 ? 0 : r.dwForwardType;
    const quint32 proto = r.dwForwardProto > 18 ? 0 : r.dwForwardProto;
    return padLeft(iptostr(r.dwForwardDest), 15) + '|' + padLeft(iptostr(r.dwForwardMask), 15) +
           '|' + padLeft(iptostr(r.dwForwardNextHop), 15) + '|' +
           hexUpper(r.dwForwardIfIndex, 8, '0') + '|' + padLeft(kRouteTypes[type], 7) + "|   " +
           dec(r.dwForwardNextHopAS, 5) + "|    " + padLeft(kRouteProtos[proto], 7) + "|        " +
           dec(r.dwForwardMetric1, 2);
}

QString ipaddrrow(const IpAddrEntry& e) {
    return hexUpper(e.index, 8, '0') + '|' + padLeft(iptostr(e.addr), 15) + '|' +
           padLeft(iptostr(e.mask), 15) + '|' + padLeft(iptostr(e.bcast), 15) + '|' +
           dec(e.reasmSize, 8);
}

QString arprow(const ArpEntry& e) {
    const quint32 type = e.type > 4 ? 0 : e.type;
    // The interface index is unpadded hex, then right-aligned in eight columns.
    return padLeft(hexUpper(e.index, 1, '0'), 8) + " | " + padLeft(mactostr(e.physAddr), 12) +
           " | " + padLeft(iptostr(e.addr), 16) + "| " + padLeft(kArpTypes[type], 10);
}

QString adaptertypename(quint32 type) {
    // Only 1–145 have names, matching the table size the static_assert keeps.
    if (type >= 1 && type <= 145) return QString::fromLatin1(kAdapterTypes[type - 1]);
    return QStringLiteral("Unknown");
}

// Gives a name row and a field row, then an address row when there are addresses, then a blank "
// " row as separator. Only the first gateway and server of each list is shown, and the status
// column is fixed text.
QStringList adapterrows(const AdapterInfo& a) {
    QStringList rows;
    rows << a.adapterName + '|' + a.description + '|' + a.friendlyName;
    auto first = [](const QStringList& l) { return l.isEmpty() ? QString() : l.first(); };
    rows << hexUpper(a.index, 8, '0') + '|' + padRight(adaptertypename(a.type), 6) + '|' +
                padLeft(a.hardwareAddress, 16) + '|' + padLeft(a.dhcpEnabled ? "1" : "0", 2) + '|' +
                padLeft(first(a.gateways), 16) + '|' + padLeft(first(a.dhcpServers), 16) + '|' +
                padLeft(first(a.winsServers), 16) + '|' + padLeft(first(a.dnsServers), 16) + '|' +
                padRight("IF_OPER_STATUS_NONE", 30);
    if (!a.ipAddresses.isEmpty()) {
        QString row = QString::number(a.ipAddresses.size()) + " IP Addresse(s): ";
        for (const auto& [addr, mask] : a.ipAddresses) row += addr + '/' + mask + " | ";
        rows << row;
    }
    rows << QStringLiteral("  ");
    return rows;
}

// Keeps the kernel route and sets fromSystem so that DeleteIpForwardEntry can hand back exactly
// the route that was read.
MIB_IPFORWARDROW forwardRowOf(const netlink::Route& r) {
    MIB_IPFORWARDROW row;
    row.dwForwardDest = r.dst;
    row.dwForwardMask = netlink::maskOfPrefix(r.prefixLen);
    row.dwForwardNextHop = r.gateway;
    row.dwForwardIfIndex = r.ifindex;
    row.dwForwardType = typeOfKernel(r);
    row.dwForwardProto = protoOfKernel(r.protocol);
    row.dwForwardMetric1 = r.metric;
    row.fromSystem = true;
    row.kernel = r;
    return row;
}

// Builds a route from a row the caller made: boot protocol, unicast, main table, link scope when
// there is no gateway. A negative prefixLen from prefixOfMask is left for callers to reject.
netlink::Route kernelRouteOf(const MIB_IPFORWARDROW& row) {
    netlink::Route r;
    r.dst = row.dwForwardDest;
    r.prefixLen = netlink::prefixOfMask(row.dwForwardMask);
    r.gateway = row.dwForwardNextHop;
    r.ifindex = row.dwForwardIfIndex;
    r.metric = row.dwForwardMetric1;
    r.protocol = RTPROT_BOOT;
    r.type = RTN_UNICAST;
    r.scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    r.table = RT_TABLE_MAIN;
    return r;
}

ForwardTable GetIpForwardTable() {
    ForwardTable t;
    // When netlink is unusable the table stays unreadable with empty errorText.
    if (!loadiphlpapi()) return t;
    const auto k = netlink::routes();
    if (!k.ok) {
        t.errorText = k.errorText;
        return t;
    }
    t.readable = true;
    for (const auto& r : k.rows) t.rows.push_back(forwardRowOf(r));
    // Sorted by destination, mask, metric, next hop and interface index, addresses in dotted
    // order; the stable sort keeps kernel order for equal keys.
    std::stable_sort(t.rows.begin(), t.rows.end(),
                     [](const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
                         const auto key = [](const MIB_IPFORWARDROW& r) {
                             return std::tuple(hostOrder(r.dwForwardDest),
                                               hostOrder(r.dwForwardMask), r.dwForwardMetric1,
                                               hostOrder(r.dwForwardNextHop), r.dwForwardIfIndex);
                         };
                         return key(a) < key(b);
                     });
    return t;
}

netlink::Change CreateIpForwardEntry(const MIB_IPFORWARDROW& row) {
    if (!loadiphlpapi()) return netlink::Change::Failed;
    const netlink::Route r = kernelRouteOf(row);
    if (r.prefixLen < 0) return netlink::Change::Failed;
    return netlink::addRoute(r);
}

netlink::Change DeleteIpForwardEntry(const MIB_IPFORWARDROW& row) {
    if (!loadiphlpapi()) return netlink::Change::Failed;
    netlink::Route r;
    if (row.fromSystem) {
        r = row.kernel;
    } else {
        r = kernelRouteOf(row);
        if (r.prefixLen < 0) return netlink::Change::Failed;
        r.scope = RT_SCOPE_NOWHERE;  // any scope
    }
    return netlink::deleteRoute(r);
}

// A null list or unusable netlink leaves the list untouched, not cleared.
void routetext(QStringList* list) {
    if (!list || !loadiphlpapi()) return;
    list->clear();
    const ForwardTable t = GetIpForwardTable();
    if (!t.readable) {
        *list << t.errorText;
        return;
    }
    if (t.rows.empty()) {
        *list << QStringLiteral("no entries.");
        return;
    }
    for (const auto& r : t.rows) *list << routerow(r);
}

void ipaddrtext(QStringList* list) {
    if (!list || !loadiphlpapi()) return;
    list->clear();
    const auto k = netlink::addresses();
    if (!k.ok) {
        *list << k.errorText;
        return;
    }
    std::vector<IpAddrEntry> rows;
    for (const auto& a : k.rows) {
        IpAddrEntry e;
        e.index = a.ifindex;
        e.addr = a.local;
        e.mask = netlink::maskOfPrefix(a.prefixLen);
        e.bcast = a.broadcast;
        rows.push_back(e);
    }
    // Addresses are sorted in dotted order; reasmSize keeps its default.
    std::stable_sort(rows.begin(), rows.end(), [](const IpAddrEntry& a, const IpAddrEntry& b) {
        return hostOrder(a.addr) < hostOrder(b.addr);
    });
    if (rows.empty()) {
        *list << QStringLiteral("no entries.");
        return;
    }
    for (const auto& e : rows) *list << ipaddrrow(e);
}

void arptext(QStringList* list) {
    if (!list || !loadiphlpapi()) return;
    list->clear();
    const auto k = netlink::neighbours();
    if (!k.ok) {
        *list << k.errorText;
        return;
    }
    if (k.rows.empty()) {
        *list << QStringLiteral(" ARP-cache empty.");
        return;
    }
    // Neighbours keep the kernel's order.
    for (const auto& n : k.rows) {
        ArpEntry e;
        e.index = n.ifindex;
        e.physAddr = n.lladdr;
        e.addr = n.address;
        e.type = arpTypeOfState(n.state);
        *list << arprow(e);
    }
}

// out is cleared first. Only a failed link dump is fatal; if the address or route dump fails,
// addresses, gateways and DHCP hints are just missing.
bool gatheradapters(std::vector<AdapterInfo>* out, QString* errorText) {
    out->clear();
    if (!loadiphlpapi()) {
        // Queried only to choose the error text.
        const auto probe = netlink::links();
        *errorText = probe.ok ? QStringLiteral("netlink unavailable") : probe.errorText;
        return false;
    }
    const auto links = netlink::links();
    if (!links.ok) {
        *errorText = links.errorText;
        return false;
    }
    const auto addrs = netlink::addresses();
    const auto routes = netlink::routes();

    // Default routes per link, lowest metric first; and links a DHCP client
    // configured (a route it added, or an address with a lease lifetime).
    std::map<quint32, std::vector<const netlink::Route*>> defaults;
    std::map<quint32, bool> dhcp;
    if (routes.ok) {
        for (const auto& r : routes.rows) {
            // The map serves as a set of interface indexes.
            if (r.protocol == RTPROT_DHCP) dhcp[r.ifindex] = true;
            // A default route has prefix length 0, is unicast and has a gateway.
            if (r.prefixLen == 0 && r.type == RTN_UNICAST && r.gateway)
                defaults[r.ifindex].push_back(&r);
        }
        // Equal metrics keep kernel order; the stored pointers point into routes.rows, which lives
        // until this function returns.
        for (auto& [idx, v] : defaults)
            std::stable_sort(v.begin(), v.end(),
                             [](auto* a, auto* b) { return a->metric < b->metric; });
    }
    if (addrs.ok)
        for (const auto& a : addrs.rows)
            if (!(a.flags & IFA_F_PERMANENT)) dhcp[a.ifindex] = true;

    for (const auto& l : links.rows) {
        // Loopback links are skipped, whether known by flag or by hardware type.
        if ((l.flags & IFF_LOOPBACK) || l.arptype == ARPHRD_LOOPBACK) continue;
        AdapterInfo a;
        a.adapterName = l.name.trimmed();
        a.description = (l.alias.isEmpty() ? l.name : l.alias).trimmed();
        a.hardwareAddress = mactostr(l.lladdr);
        a.index = l.ifindex;
        a.type = adapterTypeOf(l);
        a.dhcpEnabled = dhcp.count(l.ifindex) > 0;
        if (addrs.ok)
            for (const auto& ad : addrs.rows)
                if (ad.ifindex == l.ifindex)
                    a.ipAddresses.append(
                        {QString(iptostr(ad.local)).remove(' '),
                         QString(iptostr(netlink::maskOfPrefix(ad.prefixLen))).remove(' ')});
        if (auto it = defaults.find(l.ifindex); it != defaults.end())
            for (const auto* r : it->second) a.gateways << QString(iptostr(r->gateway)).remove(' ');
        // The resolver's servers belong to the links that carry a default route.
        if (!a.gateways.isEmpty()) a.dnsServers = resolver::currentServers(l.name);
        out->push_back(a);
    }
    return true;
}

// Unlike the other *text functions, this one clears a non-null list even when netlink is unusable,
// and writes gatheradapters' error text instead.
void adaptertext(QStringList* list) {
    if (!list) return;
    list->clear();
    std::vector<AdapterInfo> adapters;
    QString err;
    if (!gatheradapters(&adapters, &err)) {
        *list << err;
        return;
    }
    if (adapters.empty()) {
        *list << QStringLiteral("no entries.");
        return;
    }
    for (const auto& a : adapters) *list << adapterrows(a);
}

}  // namespace dz
