#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/netlink.h"

// The undo journal: what the client has changed in the system's routes and
// resolver and not yet put back. The session flags die with the process; the
// journal does not, so a run that was killed can be undone at the next start.
//
// One small JSON file, `undo-journal.json` in the local-machine store folder
// (Registry::storeDir(RegRoot::LocalMachine)), written to a temporary file and
// renamed into place; no journal file means nothing to undo. A file that
// cannot be parsed is set aside as `undo-journal.json.bad` and read as empty.
namespace dz::undo {

// The resolver as it was before the client's first change, and what the
// client last put in its place (so that a later run can tell whether the
// change is still there or someone has changed the setting since).
struct ResolverRecord {
    QString mode;                // "file" or "resolved"
    QString path;                // file mode: the resolver file written
    QByteArray original;         // file mode: its exact bytes
    QString link;                // resolved mode: the link whose servers were set
    QStringList servers;         // resolved mode: the link's servers
    QByteArray written;          // file mode: the bytes the client last wrote
    QStringList writtenServers;  // resolved mode: the servers the client last set
};

struct Journal {
    std::vector<netlink::Route> added;    // routes the client added
    std::vector<netlink::Route> deleted;  // routes the client deleted
    std::optional<ResolverRecord> resolver;

    bool empty() const { return added.empty() && deleted.empty() && !resolver; }
};

QString path();
// Another journal file in place of the default one (empty: the default again).
// The helper keeps one journal per client this way.
void setPathOverride(const QString& file);
Journal load();
// Writes atomically; an empty journal removes the file. False when the file
// cannot be written.
bool save(const Journal& j);

// Read-modify-write helpers, one journal write each.
bool recordAdded(const netlink::Route& r);
bool recordDeleted(const netlink::Route& r);
void forgetAdded(const netlink::Route& r);
void forgetDeleted(const netlink::Route& r);
// A first record is taken whole; with a record there already, only what the
// client wrote is replaced (the original setting stays the first one).
bool recordResolver(const ResolverRecord& rec);
void forgetResolver();

QByteArray toJson(const Journal& j);
// One route as the journal writes it, and back (nothing when malformed).
QJsonObject routeToJson(const netlink::Route& r);
std::optional<netlink::Route> routeFromJson(const QJsonValue& v);
// Nothing when the text is not a journal.
std::optional<Journal> fromJson(const QByteArray& text);

}  // namespace dz::undo
