#pragma once

#include <QString>
#include <QStringList>

// Start-up repair after a run that was killed: before the login, every route
// and resolver change that the undo journal still holds is put back (routes
// the client added are deleted, routes it deleted are added again, the
// resolver gets its original setting). Safe to call when there is nothing to
// undo; without the rights to change the system, the journal is kept for a
// later run.
//
// The next start may come days later on another network. So only what still
// shows the client's own change is put back: the resolver file (or the
// resolved link) still holds exactly what the client wrote; a route the
// client deleted is still missing (no route to its destination is there) and
// its gateway is still reachable on its link. Any other entry is dropped, and
// why is logged.
namespace dz::net {

// Returns one line per dropped entry: what it was and why it was dropped.
QStringList replayUndoJournal();

// Logs an undo entry that is dropped instead of put back, and adds the line
// to `dropped` when given.
void reportDropped(const QString& what, const QString& why, QStringList* dropped);

}  // namespace dz::net
