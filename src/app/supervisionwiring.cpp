/*
 * Adapts the dial session to the supervision's DialControl interface and ties a Supervisor to the
 * main window. wireSupervision builds the adapter and parents it to the window. It gathers five of
 * the window's timers into SupervisionTimers and creates the Supervisor as a child of the window.
 * It routes balloons to the window's tray and connects each of those timers, and the line-change
 * action, to the matching supervisor step. It calls hookSession last, so the session can call back
 * into the supervisor. hookSession and hotKeysOf capture the supervisor by raw pointer, so the
 * supervisor must outlive the session and the settings that hold those callbacks.
 */
#include "app/supervisionwiring.h"

#include <QAction>
#include <QKeySequence>
#include <QTimer>

#include "app/mainwindow.h"
#include "app/tray.h"
#include "core/guard.h"
#include "core/session.h"
#include "dialup/dialsession.h"
#include "platform/hotkey.h"
#include "platform/ras.h"
#include "supervision/dialcontrol.h"
#include "supervision/supervisor.h"

namespace dz {

namespace {

// The dial session as the supervision sees it. The session starts and stops
// the connection's timers itself; the supervision's steps reach it through
// hookSession, so no state change is forwarded here.
class SessionDial : public DialControl {
  public:
    // The redial timer pointer may be null; teardownAfterDrop checks it before use.
    SessionDial(DialSession& s, QTimer* autodialstatus) : s_(s), redial_(autodialstatus) {}

    // Maps the session's three states onto the supervision's; an Idle session ends at the
    // DialState::Idle return after the switch.
    DialState dialState() const override {
        switch (s_.state()) {
            case DialSession::State::Dialling:
                return DialState::Dialling;
            case DialSession::State::Connected:
                return DialState::Connected;
            case DialSession::State::Idle:
                break;
        }
        return DialState::Idle;
    }

    // Reads the flag that the session's credentials step sets: false only when the service handed
    // out a separate account for the line.
    bool ownAccountDial() const override { return state().comm.ownaccountdial; }

    // Refreshes the status of the connection held in the session's connhandle and rebinds the
    // statistics to that handle. A default reading, with up false, is returned unless the
    // connection reports connected; only then are the traffic counters, client IP and entry phone
    // filled.
    LinkReading readLink() override {
        const Session& st = state();
        LinkReading r;
        RasConnection& con = s_.rascon();
        con.CurrentStatusEx(st.comm.connhandle, 0);
        s_.rasper().bind(1, st.comm.connhandle);
        if (con.ConnectState() != ras::RASCS_Connected) return r;
        r.up = true;
        s_.rasper().GetPerfStats();
        r.xmit = s_.rasper().PerfXmitCur[0];
        r.recv = s_.rasper().PerfRecvCur[0];
        // A failed protocol query leaves the client IP empty rather than partly filled.
        if (con.GetProtocolEx(st.comm.connhandle, &r.clientip) != 0) r.clientip.clear();
        // entryRead is true only when reading the entry's properties returned 0.
        r.entryRead = con.GetEntryProperties(st.mainfrm.rasentryname, &r.entryPhone) == 0;
        return r;
    }

    void connectLine() override { s_.btn_connClick(); }
    void connectSelected() override { s_.btn_conn2Click(); }
    void disconnect() override { s_.btn_disconnClick(); }
    void disconnectForChange() override { s_.btn_disconn2Click(); }
    void teardownAfterDrop() override {
        // The line-change disconnect, which also stops the redial timer:
        // the redial keeps watching.
        const bool watching = redial_ && redial_->isActive();
        // The timer state is sampled before this call, because the call may stop the timer.
        s_.btn_disconn2Click();
        if (watching) redial_->start();
    }

  private:
    DialSession& s_;
    QTimer* redial_;
};

}  // namespace

// The caller owns the result; wireSupervision releases it and hands ownership to the window.
std::unique_ptr<DialControl> makeSessionDial(DialSession& session, QTimer* autodialstatus) {
    return std::make_unique<SessionDial>(session, autodialstatus);
}

// The session calls these after a connect (the IP-show start) and when a monitored drop restarts
// the automatic line change.
void hookSession(DialSession& session, Supervisor& s) {
    Supervisor* sup = &s;
    session.startipshowthread = [sup] { return sup->startIpShow(); };
    session.autochangelineTimer = [sup] { sup->autochangelineTimer(); };
}

prefs::HotKeyControl hotKeysOf(Supervisor& s) {
    Supervisor* sup = &s;
    prefs::HotKeyControl h;
    // The settings name keys as Qt keys ("F9", "Home", "End").
    h.SetHotKeyClick = [sup](int key) {
        // The Qt key code becomes its key-sequence text, for example "F9", and virtualKeyOf turns
        // that text into the key the supervisor registers.
        sup->SetHotKeyClick(virtualKeyOf(QKeySequence(key).toString()));
    };
    h.release = [sup] { sup->releaseHotKey(); };
    return h;
}

Supervisor* wireSupervision(MainWindow& w, DialSession& session) {
    // Released from its unique_ptr and parented to the window, so the window's object tree deletes
    // it; the Supervisor only receives a reference.
    auto* dial = makeSessionDial(session, w.autodialstatus).release();
    dial->setParent(&w);
    SupervisionTimers t;
    t.statuscheck = w.statuscheck;
    t.datecheck = w.datecheck;
    t.autodialstatus = w.autodialstatus;
    t.autochangeline = w.autochangeline;
    t.onechangetime = w.onechangetime;
    // Parented to the window, so it is destroyed with the window.
    auto* sup = new Supervisor(w.controls(), *dial, t, &w);
    sup->balloon = [&w](const QString& title, const QString& text, int ms) {
        w.tray().showBalloon(title, text, ms);
    };
    // Each connection uses the supervisor as context, so it goes away when the supervisor does;
    // guarded swallows any exception a step throws, so nothing escapes into the event loop.
    QObject::connect(w.statuscheck, &QTimer::timeout, sup,
                     guarded([sup] { sup->statuscheckTimer(); }));
    QObject::connect(w.datecheck, &QTimer::timeout, sup, guarded([sup] { sup->datecheckTimer(); }));
    QObject::connect(w.autodialstatus, &QTimer::timeout, sup,
                     guarded([sup] { sup->autodialstatusTimer(); }));
    QObject::connect(w.autochangeline, &QTimer::timeout, sup,
                     guarded([sup] { sup->autochangelineTimer(); }));
    QObject::connect(w.onechangetime, &QTimer::timeout, sup,
                     guarded([sup] { sup->onechangetimeTimer(); }));
    QObject::connect(w.controls().onechangeline, &QAction::triggered, sup,
                     guarded([sup] { sup->onechangelineClick(); }));
    // Releases the hot key once the window is closed for good.
    QObject::connect(&w, &MainWindow::closedForGood, sup, [sup] { sup->releaseHotKey(); });
    // Run after all connections exist, so the session's callbacks reach a fully wired supervisor.
    hookSession(session, *sup);
    return sup;
}

}  // namespace dz
