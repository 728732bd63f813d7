#include "net/routecontrol.h"

#include <QRegularExpression>

#include "platform/iphelper.h"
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
// refuses the route (it was not added, or it was there before).
void addJournalled(const MIB_IPFORWARDROW& row) {
    const netlink::Route k = kernelRouteOf(row);
    const bool journalled = k.prefixLen >= 0 && undo::recordAdded(k);
    if (CreateIpForwardEntry(row) != netlink::Change::Done && journalled) undo::forgetAdded(k);
}

// Deletes one system route. A route the client added leaves the journal once
// it is gone; any other route is journalled as deleted before the delete.
void deleteJournalled(const MIB_IPFORWARDROW& row) {
    const netlink::Route k = row.fromSystem ? row.kernel : kernelRouteOf(row);
    bool ours = false;
    for (const auto& a : undo::load().added) ours = ours || netlink::sameRoute(a, k);
    const bool journalled = !ours && k.prefixLen >= 0 && undo::recordDeleted(k);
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

quint32 detectifindex(const QString& gateway) {
    auto& f = state().frm;
    f.ifindexdef = kNoInterface;
    QStringList rows;
    arptext(&rows);
    for (const QString& row : rows) {
        const QStringList cols = splitfields(row, "|", 5);
        if (delspaces(cols.at(2)) != gateway) continue;
        const QString hex = delspaces(cols.at(0));
        bool ok = false;
        const quint32 v = hex.toUInt(&ok, 16);
        f.ifindexdef = ok && !hex.isEmpty() && hex.size() <= 8 ? v : kNoInterface;
        break;
    }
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

bool addrouterlistdef2() {
    // The default routes the stop-local cut deleted are in the journal with
    // their gateway, interface, metric and protocol: put those very routes
    // back. Without such a record, install the rebuilt default route.
    if (!GetIpForwardTable().readable) return false;
    bool restored = false;
    for (const netlink::Route& r : undo::load().deleted) {
        if (r.prefixLen != 0) continue;
        const netlink::Change c = netlink::addRoute(r);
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

void undoJournalRoutes() {
    if (!loadiphlpapi()) return;
    const undo::Journal j = undo::load();
    for (const netlink::Route& r : j.added) {
        netlink::Route any = r;
        const netlink::Change c = netlink::deleteRoute(any);
        if (c != netlink::Change::Denied) undo::forgetAdded(r);
    }
    for (const netlink::Route& r : j.deleted) {
        const netlink::Change c = netlink::addRoute(r);
        if (c != netlink::Change::Denied) undo::forgetDeleted(r);
    }
}

}  // namespace dz::net
