#include "net/undoreplay.h"

#include "net/dnscontrol.h"
#include "net/routecontrol.h"

namespace dz::net {

void replayUndoJournal() {
    undoJournalRoutes();
    undoJournalResolver();
}

}  // namespace dz::net
