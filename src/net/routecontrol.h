#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "core/session.h"

// Route control around connect, disconnect and exit, on the session's route
// lists and flags (dz::state()). Every route change is written to the undo
// journal first (platform/undojournal.h), and the journal entry is dropped
// again when the system refuses the change or when the change is undone.
namespace dz::net {

constexpr int kRouteListSize = 20000;
constexpr quint32 kNoInterface = 65540;

// The line's DNS host route addresses, kept between connects (main-window
// state of this module).
struct DnsRoutes {
    QString dnsroute1;
    QString dnsroute2;
};
DnsRoutes& dnsroutes();
void resetroutecontrol();  // tests: back to the start values

// Sizes the five route lists to 20000 free entries (main window creation).
void sizeroutelists();

// The local default gateway: the next hop of the first route row, blanks
// removed. False when the route table gives no row at all.
bool detectgateway(QString* gateway);
// `ifindexdef` from the ARP row of `gateway`; without one, from the most
// specific route that holds `gateway`; 65540 when neither gives one.
quint32 detectifindex(const QString& gateway);

// Building blocks. The make steps return false when detection fails; the
// install and remove steps return false when the route table cannot be read
// (a change the system refuses is not a failure).
bool makerouterlist2();
bool makerouterlistdef();
void makerouterlistdef2();
void makerouterlistip(const QString& address);
void makerouterlistdns(const QString& serverList);
bool addrouterlist2();
bool addrouterlistdef2();
bool addrouterlistip();
bool addrouterlistdns();
bool delrouterlist2();
bool delrouterlistdef();
bool delrouterlistip();
bool delrouterlistdns();

// Composite steps. `lineAddress` is the line's decoded address (a name or a
// dotted quad); it is resolved here only when the host route needs it.
void routesbeforedial(const QString& lineAddress);
void routesafterdisconnect();
void routesatexit();

// Puts back whatever route change the journal still holds: deletes the
// routes the client added and re-adds the routes it deleted, as long as such
// a route is still missing (no route to its destination is there) and its
// gateway is still on its link; otherwise the entry is dropped and why is
// logged (and added to `dropped`). Entries that are done (or can never be
// done) leave the journal; a refusal for lack of rights keeps them for a
// later run.
void undoJournalRoutes(QStringList* dropped = nullptr);

}  // namespace dz::net
