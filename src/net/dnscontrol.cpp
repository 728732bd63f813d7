/*
 * Keeps DNS servers in step with the connection on two levels. One is the per-interface NameServer
 * and DhcpNameServer values under the registry key; the other is the resolver, either a file or
 * per-link servers in resolved mode. Before each resolver write, an undo journal records the
 * original and the text about to be written. This lets undoJournalResolver restore the original
 * only while the client's own write is still in force. getlocaldns finds the gateway's interface
 * and saves its servers in session state; the set functions switch servers and mark dnsstate "2",
 * and restoredns reverses that from the saved source.
 */
#include "net/dnscontrol.h"

#include "core/session.h"
#include "net/undoreplay.h"
#include "platform/iphelper.h"
#include "platform/registry.h"
#include "platform/resolver.h"
#include "platform/undojournal.h"
#include "system/codecs.h"

namespace dz::net {

const char kInterfacesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

namespace {

// Marker list: it stores an empty NameServer, and setlocaldns then applies the DHCP-supplied
// servers instead.
constexpr char kEmptyList[] = "aa";

// The interface found by getlocaldns; it is empty before that call and after resetdnscontrol.
QString gDnsInterface;
std::function<QString()> gVpnAddress;

QString keyOf(const QString& iface) {
    // An empty name gives the parent Interfaces key itself.
    return iface.isEmpty() ? QString::fromLatin1(kInterfacesKey)
                           : QString::fromLatin1(kInterfacesKey) + '\\' + iface;
}

// Interface names come from the kernel; one that would make a deeper key path
// is not written.
bool usableName(const QString& iface) {
    return !iface.contains('\\');
}

void writeNameServer(const QString& iface, const QString& list) {
    if (!usableName(iface)) return;
    Registry reg(RegRoot::LocalMachine);
    // The marker clears the value rather than being stored as text.
    if (reg.openKey(keyOf(iface), true))
        reg.writeString("NameServer", list == kEmptyList ? QString() : list);
}

QString readValue(const QString& iface, const QString& name) {
    if (!usableName(iface)) return QString();
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(keyOf(iface), false)) return QString();
    // A missing value reads as empty, the same as an unreadable key.
    return reg.readString(name).value_or(QString());
}

// The servers the machine had before the client changed anything: the
// journal's record of the resolver, else the resolver as it is now.
QStringList machineServers(const QString& link) {
    // A journal record counts only when it matches the current target: the same file path, or the
    // same link in resolved mode.
    if (const auto rec = undo::load().resolver) {
        if (rec->mode == "file" && rec->path == resolver::confPath())
            return resolver::parseServers(rec->original);
        if (rec->mode == "resolved" && rec->link == link) return rec->servers;
    }
    return resolver::currentServers(link);
}

// The interface key mirrors what the system knows: a DHCP-configured link's
// servers go to DhcpNameServer (blank-separated), others to NameServer.
void seedInterfaceKey(const QString& iface, bool dhcp) {
    if (!usableName(iface)) return;
    const QStringList servers = machineServers(iface);
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(keyOf(iface), true)) return;
    // Example: servers A and B give NameServer "A,B" on a static link, or DhcpNameServer "A B" on
    // a DHCP link, with the other value emptied.
    reg.writeString("NameServer", dhcp ? QString() : servers.join(','));
    reg.writeString("DhcpNameServer", dhcp ? servers.join(' ') : QString());
}

bool applyFile(const QStringList& servers) {
    const QString path = resolver::confPath();
    const auto rec = undo::load().resolver;
    // When a record exists, its original stays the baseline even though the file now holds the
    // client's text.
    const bool recorded = rec && rec->mode == "file" && rec->path == path;
    QByteArray original;
    if (recorded) {
        original = rec->original;
    } else {
        const auto cur = resolver::readFile(path);
        if (!cur) return false;
        original = *cur;
    }
    // An empty list, or the original's own servers, means restore: the original is written back
    // only if a record shows the client changed it.
    if (servers.isEmpty() || servers == resolver::parseServers(original)) {
        if (!recorded) return true;  // the machine's own setting is in force
        if (!resolver::writeFile(path, original)) return false;
        undo::forgetResolver();
        return true;
    }
    const QByteArray target = resolver::withServers(original, servers);
    // Already in the wanted state, so neither the journal nor the file is written.
    if (resolver::readFile(path) == target) return true;
    // The journal holds what is about to be written before it is written.
    if (!undo::recordResolver({"file", path, original, {}, {}, target, {}})) return false;
    const bool ok = resolver::writeFile(path, target);
    // After a failed write, the journal goes back to the previous record, or is forgotten if there
    // was none, so it matches what was last written.
    if (!ok) {
        if (recorded)
            undo::recordResolver({"file", path, original, {}, {}, rec->written, {}});
        else
            undo::forgetResolver();
    }
    return ok;
}

bool applyResolved(const QString& link, const QStringList& servers) {
    // Resolved mode needs a link name, and an empty one fails.
    if (link.isEmpty()) return false;
    const auto rec = undo::load().resolver;
    const bool recorded = rec && rec->mode == "resolved" && rec->link == link;
    QStringList original;
    if (recorded) {
        original = rec->servers;
    } else {
        const auto cur = resolver::linkServers(link);
        if (!cur) return false;
        original = *cur;
    }
    if (servers.isEmpty() || servers == original) {
        if (!recorded) return true;
        if (!resolver::setLinkServers(link, original)) return false;
        undo::forgetResolver();
        return true;
    }
    // Compared with the live servers, not the original, so repeating a call with the same list
    // writes nothing.
    if (resolver::linkServers(link) == servers) return true;
    if (!undo::recordResolver({"resolved", QString(), {}, link, original, {}, servers}))
        return false;
    const bool ok = resolver::setLinkServers(link, servers);
    if (!ok) {
        if (recorded)
            undo::recordResolver(
                {"resolved", QString(), {}, link, original, {}, rec->writtenServers});
        else
            undo::forgetResolver();
    }
    return ok;
}

}  // namespace

// Returned by reference, so callers can read or set the interface directly.
QString& dnsinterface() {
    return gDnsInterface;
}

void resetdnscontrol() {
    gDnsInterface.clear();
    gVpnAddress = nullptr;
}

void setvpnaddresssource(std::function<QString()> source) {
    gVpnAddress = std::move(source);
}

// In file mode the link is ignored; only the server list matters.
bool applyresolver(const QString& link, const QStringList& servers) {
    return resolver::mode() == resolver::Mode::Resolved ? applyResolved(link, servers)
                                                        : applyFile(servers);
}

// Returns false only when a restoring write fails, and the record is then kept for a later try.
// Otherwise the record is forgotten, and a setting that was changed since or cannot be read is
// reported through reportDropped.
bool undoJournalResolver(QStringList* dropped) {
    const auto rec = undo::load().resolver;
    if (!rec) return true;
    // Put back only over the client's own change: the setting must still be
    // exactly what the client wrote. Anything else is someone else's newer
    // setting (the network manager, another network), and stays.
    const bool file = rec->mode == "file";
    QString why;
    if (file) {
        const auto now = resolver::readFile(rec->path);
        if (!now) {
            why = QStringLiteral("the resolver file %1 cannot be read").arg(rec->path);
        } else if (*now != rec->original) {
            if (*now != rec->written)
                why = QStringLiteral("the resolver file %1 was rewritten since").arg(rec->path);
            else if (!resolver::writeFile(rec->path, rec->original))
                return false;
        }
    } else {
        const auto now = resolver::linkServers(rec->link);
        if (!now) {
            why = QStringLiteral("the servers of link %1 cannot be read").arg(rec->link);
        } else if (*now != rec->servers) {
            if (*now != rec->writtenServers)
                why = QStringLiteral("the servers of link %1 were changed since").arg(rec->link);
            else if (!resolver::setLinkServers(rec->link, rec->servers))
                return false;
        }
    }
    if (!why.isEmpty()) reportDropped(QStringLiteral("resolver setting"), why, dropped);
    undo::forgetResolver();
    return true;
}

bool getlocaldns() {
    auto& s = state();
    QStringList routes;
    routetext(&routes);
    if (routes.isEmpty()) return false;
    // Field 2 of the first route line, with spaces removed, is the gateway matched against the
    // adapters below.
    s.frm.gwipdef = delspaces(splitfields(routes.first(), "|", 10).at(2));
    // Without a gateway the first header row would match, and it has no row
    // above it.
    if (s.frm.gwipdef.isEmpty()) return false;

    QStringList adapters;
    adaptertext(&adapters);
    // The adapter row whose field 4 equals the gateway is the match. The interface name is in
    // field 0 of the row above it, and field 3 equal to "1" selects the DHCP seeding.
    for (int i = 0; i < adapters.size(); ++i) {
        const QStringList cols = splitfields(adapters[i], "|", 10);
        if (delspaces(cols.at(4)) != s.frm.gwipdef) continue;
        if (i == 0) return false;
        gDnsInterface = splitfields(adapters[i - 1], "|", 10).at(0);
        seedInterfaceKey(gDnsInterface, delspaces(cols.at(3)) == "1");
        // dnssource records where the saved list came from, "2" for NameServer or "3" for the DHCP
        // fallback, and restoredns chooses by it.
        s.mainfrm.localdns = readValue(gDnsInterface, "NameServer");
        s.mainfrm.dnssource = "2";
        if (s.mainfrm.localdns.isEmpty()) {
            s.mainfrm.localdns = readValue(gDnsInterface, "DhcpNameServer");
            s.mainfrm.dnssource = "3";
        }
        break;
    }
    // Also true when no adapter matched; the interface and the saved servers are then left as they
    // were.
    return true;
}

void setlocaldns(const QString& list) {
    // An empty list does nothing, not even set dnsstate.
    if (list.isEmpty()) return;
    writeNameServer(gDnsInterface, list);
    if (!gDnsInterface.isEmpty() && usableName(gDnsInterface)) {
        // The effective list: NameServer, else what DHCP supplied.
        const QString effective =
            list == kEmptyList ? readValue(gDnsInterface, "DhcpNameServer") : list;
        // The same list is also applied to the resolver for this interface as a link.
        applyresolver(gDnsInterface, resolver::splitServerList(effective));
    }
    // Marks that something may need restoring, even when neither write took place.
    state().mainfrm.dnsstate = "2";
}

void setvpndns(const QString& list) {
    if (list.isEmpty()) return;
    // The VPN address picks an adapter row, and the interface named two rows above it gets the
    // list.
    const QString search = gVpnAddress ? gVpnAddress() : QString();
    if (!search.isEmpty()) {
        QStringList adapters;
        adaptertext(&adapters);
        for (int i = 0; i < adapters.size(); ++i) {
            const QString col0 = delspaces(splitfields(adapters[i], "|", 10).at(0));
            if (!col0.contains(search, Qt::CaseInsensitive)) continue;
            // A match in row 0 or 1 has no row two above it, so nothing is written.
            if (i >= 2) writeNameServer(splitfields(adapters[i - 2], "|", 10).at(0), list);
            break;
        }
    }
    state().mainfrm.dnsstate = "2";
}

void dnsafterconnect() {
    auto& m = state().mainfrm;
    // Runs only in state "1" with VPN servers known. Afterwards the state is "2", so a second call
    // does nothing.
    if (m.dnsstate == "1" && !m.vpndns.isEmpty()) {
        setlocaldns(m.vpndns);
        setvpndns(m.vpndns);
    }
}

void restoredns() {
    auto& m = state().mainfrm;
    if (m.dnsstate != "2") return;
    // Source "3", or any source other than "2", restores with the marker: NameServer is emptied
    // and the DHCP servers are applied.
    if (m.dnssource == "2")
        setlocaldns(m.localdns);
    else
        setlocaldns(kEmptyList);
    m.dnsstate = "1";
}

}  // namespace dz::net
