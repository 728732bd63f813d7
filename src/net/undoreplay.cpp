/*
 * Replays the undo journal, routes before resolver, into one list of dropped entries;
 * reportDropped formats each entry as what, "not put back:" and why, logs it as a warning and
 * appends it only when a list is given.
 */
#include "net/undoreplay.h"

#include <QDebug>

#include "net/dnscontrol.h"
#include "net/routecontrol.h"

namespace dz::net {

QStringList replayUndoJournal() {
    QStringList dropped;
    undoJournalRoutes(&dropped);
    undoJournalResolver(&dropped);
    return dropped;
}

void reportDropped(const QString& what, const QString& why, QStringList* dropped) {
    const QString line = what + QStringLiteral(" not put back: ") + why;
    qWarning().noquote() << "undo journal:" << line;
    if (dropped) *dropped << line;
}

}  // namespace dz::net
