/*
 * Builds the main window's controls on a bare widget and wires a Supervisor to them, to a FakeDial
 * and to the five named timers. The supervisor's wait, balloon and cleaning hooks and the global
 * message-box handler are replaced with recorders. FakeDial answers state and link queries from
 * its public fields and logs each dial command as a string; the selected-line command also carries
 * the selector's current text. Tests set the fake's fields and the fixture's lines, call one
 * supervisor handler, then compare the recorded calls, waits, balloons and boxes. The destructor
 * clears the global handler so it cannot outlive the fixture it writes into.
 */
#pragma once

// The supervision on the main window's controls (without the window), with a
// dial session that records what it is asked to do.
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <memory>

#include "core/intervals.h"
#include "core/session.h"
#include "lines/linetreemodel.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "supervision/dialcontrol.h"
#include "supervision/supervisor.h"
#include "testenv.h"

namespace dz::test {

class FakeDial : public DialControl {
  public:
    DialState dialState() const override { return state_; }
    bool ownAccountDial() const override { return own; }
    // Each read is counted in linkReads, so a test can see how often the supervisor polled the
    // link.
    LinkReading readLink() override {
        ++linkReads;
        return link;
    }
    void connectLine() override {
        calls << "connectLine";
        // onConnect runs inside the connect, so a test can change the dial state or throw from
        // there, as the redial tests do.
        if (onConnect) onConnect();
    }
    // The selector's text is read when the call happens, so the log shows which line was chosen.
    // The selector must be set first, which the fixture constructor does.
    void connectSelected() override { calls << "connectSelected:" + selector->currentText(); }
    void disconnect() override { calls << "disconnect"; }
    void disconnectForChange() override { calls << "disconnectForChange"; }
    void teardownAfterDrop() override { calls << "teardownAfterDrop"; }

    // Starts as Connected, so a link that is down reads as a drop and not as a dial in progress,
    // unless a test sets Dialling.
    DialState state_ = DialState::Connected;
    bool own = false;
    LinkReading link;
    int linkReads = 0;
    QStringList calls;
    QComboBox* selector = nullptr;
    std::function<void()> onConnect;
};

class SupervisionFixture {
  public:
    SupervisionFixture() {
        controls = MainControls::build(&client, &client);
        // Each timer is created on the client widget under its name, with its interval taken from
        // intervals.
        auto timer = [this](const char* name, int ms) { return namedTimer(&client, name, ms); };
        timers.statuscheck = timer("statuscheck", intervals::statuscheck);
        timers.datecheck = timer("datecheck", intervals::datecheck);
        timers.autodialstatus = timer("autodialstatus", intervals::autodialstatus);
        timers.autochangeline = timer("autochangeline", intervals::autochangeline);
        timers.onechangetime = timer("onechangetime", intervals::onechangetime);
        dial.selector = controls.IPAddrTxt;
        sup = std::make_unique<Supervisor>(controls, dial, timers);
        // Waits return at once and are logged in order, in milliseconds, so the tests run without
        // real delays.
        sup->waitms = [this](int ms) { waits << ms; };
        sup->balloon = [this](const QString& title, const QString& text, int ms) {
            balloons << title + "|" + text + "|" + QString::number(ms);
        };
        // cleanResult decides what every cleaning returns. With false, the line-change tests see
        // the change stop early.
        sup->clean = [this] {
            ++cleanings;
            return cleanResult;
        };
        // Every message box is recorded and answered with Ok, without being shown.
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b;
            return msgbox::Answer::Ok;
        });
        model = new LineTreeModel(&client);
        controls.vt1->setModel(model);
    }
    ~SupervisionFixture() {
        sup.reset();
        msgbox::setHandler({});
    }

    // Fills the line list and the line selector with these names, in order.
    void setLines(const QStringList& names) {
        // Both are cleared and refilled together, so the list and the selector hold the same names
        // in the same order. The line-change tests look up a list row's name in the selector.
        model->clear();
        controls.IPAddrTxt->clear();
        for (const QString& n : names) {
            ps p;
            p.name = n;
            model->addRow(p);
            controls.IPAddrTxt->addItem(n);
        }
    }
    void focusRow(int row) {
        controls.vt1->setCurrentIndex(model->index(row, 0));
        // Sets both the view's current row and the session's changenode, so whichever starting
        // point a handler reads sees the same row.
        state().mainfrm.changenode = QPersistentModelIndex(model->index(row, 0));
    }

    TempStores stores;
    QWidget client;
    MainControls controls;
    SupervisionTimers timers;
    FakeDial dial;
    std::unique_ptr<Supervisor> sup;
    LineTreeModel* model = nullptr;
    QList<int> waits;
    QStringList balloons;
    QList<msgbox::Box> boxes;
    int cleanings = 0;
    bool cleanResult = true;
};

}  // namespace dz::test
