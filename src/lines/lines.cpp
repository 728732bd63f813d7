/*
 * Builds the list first, since the catalogue and latency tester both take it, and re-emits the
 * list's connect request as its own.
 */
#include "lines/lines.h"

namespace dz {

LinesController::LinesController(MainControls& c, QWidget* window, QObject* parent)
    : QObject(parent), tree_(c), catalogue_(c, tree_), latency_(c, tree_, window) {
    connect(&tree_, &LineTree::connectRequested, this, &LinesController::connectRequested);
}

void LinesController::retranslate() {
    tree_.retranslate();
    latency_.retranslate();
}

}  // namespace dz
