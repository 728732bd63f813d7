#include "net/routecontrol.h"

#include <QRegularExpression>
#include <algorithm>

#include "net/undoreplay.h"
#include "platform/iphelper.h"
#include "platform/tunnel.h"
#include "platform/undojournal.h"
#include "system/codecs.h"
#include "system/identity.h"

namespace dz::net {

namespace {

constexpr char kHostMask[] = "255.255.255.255";
constexpr char kAnyAddress[] = "0.0.0.0";

Tmyrouters& ensureSized(Tmyrouters& list) {
    if (list.size() < size_t(kRouteListSize)) list.resize(kRouteListSize);
    return list;
}

void freeEntries(Tmyrouters& list) {
    for (Tmyrouter& r : ensureSized(list)) r = Tmyrouter{};
}

// Adds one route, journalled first; the entry goes again when the system
// refuses the route (it was not added, or it was there before). A route the
// journal cannot hold (store unwritable, disk full) is not added: a crash
// would leave it behind.
void addJournalled(const MIB_IPFORWARDROW& row) {
    const netlink::Route k = kernelRouteOf(row);
    if (k.prefixLen < 0) {
        CreateIpForwardEntry(row);  // refused: the mask is not contiguous
        return;
    }
    if (!undo::recordAdded(k)) return;
    if (CreateIpForwardEntry(row) != netlink::Change::Done) undo::forgetAdded(k);
}

// Deletes one system route. A route the client added leaves the journal once
// it is gone; any other route is journalled as deleted before the delete, and
// stays when the journal cannot hold it: nothing could ever put it back.
void deleteJournalled(const MIB_IPFORWARDROW& row) {
    const netlink::Route k = row.fromSystem ? row.kernel : kernelRouteOf(row);
    bool ours = false;
    for (const auto& a : undo::load().added) ours = ours || netlink::sameRoute(a, k);
    const bool journalled = !ours && k.prefixLen >= 0 && undo::recordDeleted(k);
    if (!ours && !journalled) return;
    const netlink::Change c = DeleteIpForwardEntry(row);
    if (ours) {
        if (c == netlink::Change::Done || c == netlink::Change::NotFound) undo::forgetAdded(k);
    } else if (c != netlink::Change::Done && journalled) {
        undo::forgetDeleted(k);
    }
}

// Installs the entries of a list (template: the first system route). With
// `ifindex` empty the interface is looked up from entry 0's gateway; with
// `typeProto3` the rows carry type 3 and protocol 3, else the template's.
bool installList(const Tmyrouters& list, std::optional<quint32> ifindex, bool typeProto3) {
    const ForwardTable t = GetIpForwardTable();
    if (!t.readable) return false;
    MIB_IPFORWARDROW tmpl = t.rows.empty() ? MIB_IPFORWARDROW{} : t.rows.front();
    tmpl.fromSystem = false;
    tmpl.kernel = {};
    if (list.empty() || list.front().destionation.isEmpty()) return true;
    const quint32 index = ifindex ? *ifindex : detectifindex(list.front().gateway);
    for (const Tmyrouter& e : list) {
        if (e.destionation.isEmpty()) continue;
        MIB_IPFORWARDROW row = tmpl;
        row.dwForwardDest = strtoip(e.destionation);
        row.dwForwardMask = strtoip(e.mask);
        row.dwForwardNextHop = strtoip(e.gateway);
        row.dwForwardIfIndex = index;
        if (typeProto3) {
            row.dwForwardType = 3;
            row.dwForwardProto = 3;
        }
        addJournalled(row);
    }
    return true;
}

// Removes every system route whose destination is a destination of the list.
bool removeList(const Tmyrouters& list) {
    const ForwardTable t = GetIpForwardTable();
    if (!t.readable) return false;
    std::vector<quint32> dests;
    for (const Tmyrouter& e : list)
        if (!e.destionation.isEmpty()) dests.push_back(strtoip(e.destionation));
    for (MIB_IPFORWARDROW row : t.rows) {
        if (row.dwForwardType > 4) row.dwForwardType = 0;
        if (row.dwForwardProto > 18) row.dwForwardProto = 0;
        for (quint32 d : dests)
            if (d == row.dwForwardDest) deleteJournalled(row);
    }
    return true;
}

DnsRoutes gDnsRoutes;

}  // namespace

DnsRoutes& dnsroutes() {
    return gDnsRoutes;
}

void resetroutecontrol() {
    gDnsRoutes = DnsRoutes{};
}

void sizeroutelists() {
    auto& f = state().frm;
    for (Tmyrouters* l :
         {&f.routerlist2, &f.routerlistdef, &f.routerlistdef2, &f.routerlistip, &f.routerlistdns})
        l->assign(kRouteListSize, Tmyrouter{});
}

bool detectgateway(QString* gateway) {
    QStringList rows;
    routetext(&rows);
    if (rows.isEmpty()) return false;
    *gateway = delspaces(splitfields(rows.first(), "|", 10).at(2));
    return true;
}

namespace {

// An interface index column (hexadecimal); 65540 when it is not one.
quint32 indexOfColumn(const QString& column) {
    const QString hex = delspaces(column);
    bool ok = false;
    const quint32 v = hex.toUInt(&ok, 16);
    return ok && !hex.isEmpty() && hex.size() <= 8 ? v : kNoInterface;
}

// The interface of the route the gateway is reached by: the most specific
// row of the route table whose destination and mask hold the gateway (the
// first such row of the sorted table among equally specific ones).
quint32 routeInterfaceOf(const QString& gateway) {
    const quint32 gw = strtoip(gateway);
    if (gateway.isEmpty() || gw == 0) return kNoInterface;
    QStringList rows;
    routetext(&rows);
    int best = -1;
    quint32 index = kNoInterface;
    for (const QString& row : rows) {
        const QStringList cols = splitfields(row, "|", 10);
        const QString mask = delspaces(cols.at(1));
        if (mask.isEmpty() || cols.at(3).isEmpty()) continue;  // an error or "no entries." row
        const quint32 m = strtoip(mask);
        const int prefix = netlink::prefixOfMask(m);
        if (prefix <= best || (strtoip(delspaces(cols.at(0))) & m) != (gw & m)) continue;
        best = prefix;
        index = indexOfColumn(cols.at(3));
    }
    return index;
}

}  // namespace

quint32 detectifindex(const QString& gateway) {
    auto& f = state().frm;
    f.ifindexdef = kNoInterface;
    QStringList rows;
    arptext(&rows);
    for (const QString& row : rows) {
        const QStringList cols = splitfields(row, "|", 5);
        if (delspaces(cols.at(2)) != gateway) continue;
        f.ifindexdef = indexOfColumn(cols.at(0));
        return f.ifindexdef;
    }
    // No neighbour entry yet (an idle machine, a network just brought up):
    // the interface of the route that reaches the gateway.
    f.ifindexdef = routeInterfaceOf(gateway);
    return f.ifindexdef;
}

bool makerouterlist2() {
    auto& f = state().frm;
    freeEntries(f.routerlist2);
    QString gw;
    if (!detectgateway(&gw)) return false;
    f.routergwdef = gw;
    f.routerlist2[0] = {state().login.bypassip, kHostMask, f.routergwdef};
    detectifindex(f.routergwdef);
    return true;
}

bool makerouterlistdef() {
    auto& f = state().frm;
    freeEntries(f.routerlistdef);
    QString gw;
    if (!detectgateway(&gw)) return false;
    f.routergwdef = gw;
    f.routerlistdef[0] = {kAnyAddress, kAnyAddress, gw};
    detectifindex(f.routergwdef);
    return true;
}

void makerouterlistdef2() {
    auto& f = state().frm;
    freeEntries(f.routerlistdef2);
    f.routerlistdef2[0] = {kAnyAddress, kAnyAddress, f.routergwdef};
}

void makerouterlistip(const QString& address) {
    auto& f = state().frm;
    freeEntries(f.routerlistip);
    f.routerlistip[0] = {address, kHostMask, f.routergwdef};
}

void makerouterlistdns(const QString& serverList) {
    auto& f = state().frm;
    freeEntries(f.routerlistdns);
    if (!serverList.isEmpty()) {
        // Saved lists come with "," (static) or blanks (DHCP-supplied).
        static const QRegularExpression sep("[,\\s]+");
        const QStringList pieces = serverList.split(sep, Qt::SkipEmptyParts);
        gDnsRoutes.dnsroute1 = pieces.value(0);
        gDnsRoutes.dnsroute2 = pieces.value(1);
    }
    f.routerlistdns[0] = {gDnsRoutes.dnsroute1, kHostMask, f.routergwdef};
    f.routerlistdns[1] = {gDnsRoutes.dnsroute2, kHostMask, f.routergwdef};
}

bool addrouterlist2() {
    return installList(state().frm.routerlist2, std::nullopt, false);
}

namespace {

// The ifindexes of the connection adapters ("dzvpn<N>") among `links`.
std::vector<quint32> adapterIndexes(const std::vector<netlink::Link>& links) {
    std::vector<quint32> out;
    for (const netlink::Link& l : links)
        if (TunnelAdapter::isAdapterName(l.name)) out.push_back(l.ifindex);
    return out;
}

bool onAdapter(const netlink::Route& r, const std::vector<quint32>& adapters) {
    return std::find(adapters.begin(), adapters.end(), r.ifindex) != adapters.end();
}

// Whether the route that keeps `r` out is the default route of a connection's
// adapter (same destination, prefix and metric): it goes with the
// connection, so `r` belongs behind it.
bool heldByAdapter(const netlink::Route& r) {
    const auto routes = netlink::routes();
    const auto links = netlink::links();
    if (!routes.ok || !links.ok) return false;
    const std::vector<quint32> adapters = adapterIndexes(links.rows);
    for (const netlink::Route& t : routes.rows)
        if (t.dst == r.dst && t.prefixLen == r.prefixLen && t.metric == r.metric &&
            t.table == r.table && onAdapter(t, adapters))
            return true;
    return false;
}

}  // namespace

bool addrouterlistdef2() {
    // The default routes the stop-local cut deleted are in the journal with
    // their gateway, interface, metric and protocol: put those very routes
    // back. Without such a record, install the rebuilt default route.
    if (!GetIpForwardTable().readable) return false;
    bool restored = false;
    for (const netlink::Route& r : undo::load().deleted) {
        if (r.prefixLen != 0) continue;
        netlink::Change c = netlink::addRoute(r);
        // Closing while connected: the connection's default route has the
        // same metric; the local one goes in beside it and stays after the
        // hang-up.
        if (c == netlink::Change::Exists && heldByAdapter(r)) c = netlink::prependRoute(r);
        if (c == netlink::Change::Done || c == netlink::Change::Exists) {
            undo::forgetDeleted(r);
            restored = true;
        }
    }
    if (restored) return true;
    return installList(state().frm.routerlistdef2, state().frm.ifindexdef, true);
}

bool addrouterlistip() {
    return installList(state().frm.routerlistip, state().frm.ifindexdef, true);
}

bool addrouterlistdns() {
    return installList(state().frm.routerlistdns, state().frm.ifindexdef, true);
}

bool delrouterlist2() {
    return removeList(ensureSized(state().frm.routerlist2));
}
bool delrouterlistdef() {
    return removeList(ensureSized(state().frm.routerlistdef));
}
bool delrouterlistip() {
    return removeList(ensureSized(state().frm.routerlistip));
}
bool delrouterlistdns() {
    return removeList(ensureSized(state().frm.routerlistdns));
}

namespace {

// Each step below runs only while its flag says the change is in force, and
// clears the flag with it.
void dropiproutes() {
    auto& c = state().comm;
    if (!c.routerlistipadded) return;
    delrouterlistip();
    c.routerlistipadded = false;
}

void dropdnsroutes() {
    auto& c = state().comm;
    if (!c.routerlistdnsadded) return;
    delrouterlistdns();
    c.routerlistdnsadded = false;
}

void restoredefault() {
    auto& c = state().comm;
    if (!c.defroutereplaced) return;
    makerouterlistdef2();
    addrouterlistdef2();
    c.defroutereplaced = false;
}

}  // namespace

void routesbeforedial(const QString& lineAddress) {
    auto& c = state().comm;
    const QString& option = state().mainfrm.opt_stoplocalcheck;

    // The selector of the acceleration mode holds only global acceleration.
    if (!c.routerlist2added) {
        if (makerouterlist2() && addrouterlist2()) c.routerlist2added = true;
    }

    if (option == "2") {
        if (!c.defroutereplaced) {
            if (makerouterlistdef()) delrouterlistdef();
            c.defroutereplaced = true;
        }
        // The DNS host routes go in before the line's name is resolved: the
        // default route is already gone.
        if (!c.routerlistdnsadded) {
            makerouterlistdns(state().mainfrm.localdns);
            addrouterlistdns();
            c.routerlistdnsadded = true;
        }
        if (!c.routerlistipadded) {
            QString address;
            if (lineAddress.trimmed().isEmpty() || !gethostip(lineAddress.trimmed(), address))
                address.clear();
            makerouterlistip(address);
            addrouterlistip();
            c.routerlistipadded = true;
        }
    } else if (option == "1") {
        restoredefault();
        dropdnsroutes();
        dropiproutes();
    }
}

void routesafterdisconnect() {
    dropiproutes();
    dropdnsroutes();
}

void routesatexit() {
    auto& c = state().comm;
    if (c.routerlist2added) {
        delrouterlist2();
        c.routerlist2added = false;
    }
    dropiproutes();
    dropdnsroutes();
    restoredefault();
    // Whatever the steps above did not put back (a route of the user's own
    // to the line or a DNS server, a refused restore) the journal still holds.
    undoJournalRoutes();
}

namespace {

QString dotted(quint32 address) {
    return delspaces(iptostr(address));
}

QString describe(const netlink::Route& r) {
    QString text = QStringLiteral("route %1/%2").arg(dotted(r.dst)).arg(r.prefixLen);
    if (r.gateway != 0) text += QStringLiteral(" via ") + dotted(r.gateway);
    return text + QStringLiteral(" on interface %1").arg(r.ifindex);
}

// Why a route the client deleted must not be added again now; empty when it
// still can be. `now` is the table before anything is added back.
QString staleReason(const netlink::Route& r, const std::vector<netlink::Route>& now,
                    const std::vector<netlink::Address>& addresses,
                    const std::vector<netlink::Link>& links) {
    // A connection's adapter and its routes go with the connection.
    const std::vector<quint32> adapters = adapterIndexes(links);
    for (const netlink::Route& t : now)
        if (t.dst == r.dst && t.prefixLen == r.prefixLen && t.table == r.table &&
            !onAdapter(t, adapters))
            return QStringLiteral("a route to %1/%2 is there again")
                .arg(dotted(r.dst))
                .arg(r.prefixLen);
    bool linkThere = r.ifindex == 0;
    for (const netlink::Link& l : links) linkThere = linkThere || l.ifindex == r.ifindex;
    if (!linkThere) return QStringLiteral("interface %1 is gone").arg(r.ifindex);
    if (r.gateway == 0) return QString();
    for (const netlink::Address& a : addresses) {
        if (r.ifindex != 0 && a.ifindex != r.ifindex) continue;
        const quint32 m = netlink::maskOfPrefix(a.prefixLen);
        if ((a.local & m) == (r.gateway & m)) return QString();
    }
    return QStringLiteral("gateway %1 is no longer on that link").arg(dotted(r.gateway));
}

}  // namespace

void undoJournalRoutes(QStringList* dropped) {
    if (!loadiphlpapi()) return;
    const undo::Journal j = undo::load();
    for (const netlink::Route& r : j.added) {
        netlink::Route any = r;
        const netlink::Change c = netlink::deleteRoute(any);
        if (c != netlink::Change::Denied) undo::forgetAdded(r);
    }
    if (j.deleted.empty()) return;
    const auto now = netlink::routes();
    const auto addresses = netlink::addresses();
    const auto links = netlink::links();
    if (!now.ok || !addresses.ok || !links.ok) return;  // kept for a later run
    for (const netlink::Route& r : j.deleted) {
        const QString why = staleReason(r, now.rows, addresses.rows, links.rows);
        if (!why.isEmpty()) {
            reportDropped(describe(r), why, dropped);
            undo::forgetDeleted(r);
            continue;
        }
        netlink::Change c = netlink::addRoute(r);
        if (c == netlink::Change::Exists && heldByAdapter(r)) c = netlink::prependRoute(r);
        if (c != netlink::Change::Denied) undo::forgetDeleted(r);
    }
}

}  // namespace dz::net
