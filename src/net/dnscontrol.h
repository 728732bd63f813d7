#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// DNS control: the `NameServer` and `DhcpNameServer` values of the interface
// keys in the local-machine registry store, and the system resolver that
// follows the local interface's effective list (its `NameServer`, else its
// `DhcpNameServer`). Acts on dz::state() (localdns, dnssource, dnsstate,
// vpndns, gwipdef).
namespace dz::net {

// Key of the interface keys; an interface's key is this key, "\" and its name.
extern const char kInterfacesKey[];

// The local interface found by getlocaldns (empty when none was found).
QString& dnsinterface();
void resetdnscontrol();  // tests: back to the start values

// Finds the local interface and saves its DNS setting into localdns and
// dnssource; seeds the interface key from the system resolver first. False
// when the route or adapter table gives nothing to go by.
bool getlocaldns();
// Writes the local interface's NameServer ("aa" writes an empty value) and
// applies its effective list to the system resolver; dnsstate := "2". An empty
// list does nothing.
void setlocaldns(const QString& list);
// Writes the NameServer of the VPN interface (the adapter that carries the
// line's client address); dnsstate := "2". An empty list does nothing.
void setvpndns(const QString& list);
// At connection: if dnsstate is "1" and vpndns is set, both of the above.
void dnsafterconnect();
// If dnsstate is "2": the saved local setting goes back; dnsstate := "1".
void restoredns();

// Where setvpndns learns the client address the line assigned to this
// computer (the connection's projection). Unset or empty: no VPN interface.
void setvpnaddresssource(std::function<QString()> source);

// The resolver of the machine: applies `servers` for the local interface
// `link`, journalled first. An empty list, or the list the machine had before
// the client's first change, puts the machine's own setting back exactly.
bool applyresolver(const QString& link, const QStringList& servers);
// Puts back the resolver setting the journal holds, if any, but only while
// the resolver still holds exactly what the client wrote; otherwise the entry
// is dropped and why is logged (and added to `dropped`). False when the
// setting could not be written back (the entry stays for a later run).
bool undoJournalResolver(QStringList* dropped = nullptr);

}  // namespace dz::net
