#include "app/supervisionwiring.h"

#include <QAction>
#include <QTimer>

#include "app/mainwindow.h"
#include "app/session.h"
#include "app/tray.h"
#include "dialup/dialup.h"
#include "platform/ras.h"
#include "supervision/dialcontrol.h"
#include "supervision/supervisor.h"

namespace dz {

namespace {

// The dial session as the supervision sees it, over the dial-up engine and
// its monitoring timers.
class EngineDial : public DialControl {
  public:
    EngineDial(DialupEngine& e, const DialupTimers& t) : e_(e), t_(t) {}

    // A dial is in progress from the start of a connect sequence until the
    // monitoring finds it up or failed (its handle is then gone).
    DialState dialState() const override {
        const Session& st = state();
        if (connecting_ > 0) return DialState::Dialling;
        if (st.comm.vpnconnected) return DialState::Connected;
        if (st.comm.connhandle != 0 && (t_.dialupstatus->isActive() || t_.dialupcheck->isActive()))
            return DialState::Dialling;
        return DialState::Idle;
    }

    bool ownAccountDial() const override { return state().comm.ownaccountdial; }

    LinkReading readLink() override {
        const Session& st = state();
        LinkReading r;
        RasConnection& con = e_.rascon();
        con.CurrentStatusEx(st.comm.connhandle, 0);
        e_.rasper().bind(1, st.comm.connhandle);
        if (con.ConnectState() != ras::RASCS_Connected) return r;
        r.up = true;
        e_.rasper().GetPerfStats();
        r.xmit = e_.rasper().PerfXmitCur[0];
        r.recv = e_.rasper().PerfRecvCur[0];
        if (con.GetProtocolEx(st.comm.connhandle, &r.clientip) != 0) r.clientip.clear();
        r.entryRead = con.GetEntryProperties(st.mainfrm.rasentryname, &r.entryPhone) == 0;
        return r;
    }

    void connectLine() override {
        Connecting c(connecting_);
        e_.btn_connClick();
    }
    void connectSelected() override {
        Connecting c(connecting_);
        e_.btn_conn2Click();
    }
    void disconnect() override { e_.btn_disconnClick(); }
    void disconnectForChange() override { e_.btn_disconn2Click(); }
    void teardownAfterDrop() override {
        // The line-change disconnect, which also stops the redial timer:
        // the redial keeps watching.
        const bool watching = t_.autodialstatus->isActive();
        e_.btn_disconn2Click();
        if (watching) t_.autodialstatus->start();
    }

    // Counts a connect sequence while it runs.
    struct Connecting {
        explicit Connecting(int& n) : n_(n) { ++n_; }
        ~Connecting() { --n_; }
        int& n_;
    };
    int connecting_ = 0;

  private:
    DialupEngine& e_;
    DialupTimers t_;
};

}  // namespace

std::unique_ptr<DialControl> makeEngineDial(DialupEngine& engine, const DialupTimers& timers) {
    return std::make_unique<EngineDial>(engine, timers);
}

void hookEngine(DialupEngine& e, Supervisor& s) {
    Supervisor* sup = &s;
    // Today's engine starts and stops the connection's timers itself; the
    // supervision adds the current-IP thread and the line change.
    e.startipshowthread = [sup] { return sup->startIpShow(); };
    e.autochangelineTimer = [sup] { sup->autochangelineTimer(); };
}

Supervisor* wireSupervision(MainWindow& w, DialupEngine& e) {
    DialupTimers dt;
    dt.dialupstatus = w.dialupstatus;
    dt.dialupcheck = w.dialupcheck;
    dt.autodialstatus = w.autodialstatus;
    auto* dial = static_cast<EngineDial*>(makeEngineDial(e, dt).release());
    dial->setParent(&w);
    SupervisionTimers t;
    t.statuscheck = w.statuscheck;
    t.datecheck = w.datecheck;
    t.autodialstatus = w.autodialstatus;
    t.autochangeline = w.autochangeline;
    t.onechangetime = w.onechangetime;
    auto* sup = new Supervisor(w.controls(), *dial, t, &w);
    sup->balloon = [&w](const QString& title, const QString& text, int ms) {
        w.tray().showBalloon(title, text, ms);
    };
    auto guarded = [](auto f) {
        return [f] {
            try {
                f();
            } catch (...) {
            }
        };
    };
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
    QObject::connect(&w, &MainWindow::closedForGood, sup, [sup] { sup->releaseHotKey(); });
    hookEngine(e, *sup);
    // A connect the user starts is a dial in progress as well.
    auto connect = std::move(w.onConnect);
    w.onConnect = [dial, connect] {
        EngineDial::Connecting c(dial->connecting_);
        if (connect) connect();
    };
    return sup;
}

}  // namespace dz
