#pragma once

#include <QObject>

#include "lines/latencytester.h"
#include "lines/linecatalogue.h"
#include "lines/linetree.h"

class QWidget;

namespace dz {

struct MainControls;

// The line subsystem of the main window in one piece: the line list, the
// catalogue listing and the latency tests, wired to the window's controls.
class LinesController : public QObject {
    Q_OBJECT
  public:
    // `window` is the main window (owner and anchor of the speed-test window).
    LinesController(MainControls& c, QWidget* window, QObject* parent = nullptr);

    LineTree& tree() { return tree_; }
    LineCatalogue& catalogue() { return catalogue_; }
    LatencyTester& latency() { return latency_; }

    // First showing of the main window: list the restored area and line and
    // set `linelabel`.
    void startup() { catalogue_.startup(); }
    // Close sequence: save the area and line selection (after a login only).
    void saveSelection() { catalogue_.saveSelection(); }
    // The "connected" announcement and the close sequence end a batch test.
    void stopBatch() { latency_.stopBatch(); }
    // Captions after a language change (list header, batch button).
    void retranslate();

  signals:
    // Enter on the list or the pop-up's "启动连接".
    void connectRequested();

  private:
    LineTree tree_;
    LineCatalogue catalogue_;
    LatencyTester latency_;
};

}  // namespace dz
