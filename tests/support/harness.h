#pragma once

// The dial session on the main window's controls (without the window),
// against the stand-in service and line stand-ins on loopback. Route and DNS
// steps are recorded instead of run, so nothing touches this machine.
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "core/intervals.h"
#include "core/session.h"
#include "dialup/dialsession.h"
#include "lines/inidocument.h"
#include "platform/clock.h"
#include "platform/ras.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "standins.h"
#include "system/codecs.h"
#include "testenv.h"

namespace dz::test {

// Selects the line with this address (area and name) in the selectors of
// `c`, from the session's catalogue.
inline bool selectLine(MainControls& c, const QString& address) {
    const IniDocument& ini = *state().comm.lineini;
    for (const QString& area : ini.sections()) {
        if (c.AreaTxt2->findText(area) < 0) c.AreaTxt2->addItem(area);
        for (const QString& key : ini.keys(area))
            if (decodeaddr(splitfields(ini.value(area, key), ",", 5).value(0)) == address) {
                c.AreaTxt2->setCurrentText(area);
                c.IPAddrTxt->clear();
                c.IPAddrTxt->addItems(ini.keys(area));
                c.IPAddrTxt->setCurrentText(key);
                return true;
            }
    }
    return false;
}

// Route and DNS steps that only note their calls in `calls`.
inline net::Steps recordingSteps(QStringList& calls) {
    net::Steps s;
    s.routesbeforedial = [&calls](const QString& a) { calls << "routesbeforedial " + a; };
    s.routesafterdisconnect = [&calls] { calls << "routesafterdisconnect"; };
    s.dnsafterconnect = [&calls] { calls << "dnsafterconnect"; };
    s.restoredns = [&calls] { calls << "restoredns"; };
    s.routesatexit = [&calls] { calls << "routesatexit"; };
    s.getlocaldns = [&calls] {
        calls << "getlocaldns";
        return true;
    };
    return s;
}

class DialupHarness {
  public:
    explicit DialupHarness(StandIns& lines, double scale = 1.0) : lines_(lines) {
        clock::setScale(scale);
        controls = MainControls::build(&client, &client);
        auto timer = [this](const char* name, int ms) { return namedTimer(&client, name, ms); };
        timers.Timer2 = timer("Timer2", intervals::Timer2);
        timers.statuscheck = timer("statuscheck", intervals::statuscheck);
        timers.datecheck = timer("datecheck", intervals::datecheck);
        timers.autodialstatus = timer("autodialstatus", intervals::autodialstatus);
        timers.autochangeline = timer("autochangeline", intervals::autochangeline);
        engine = std::make_unique<DialSession>(controls, timers);
        timers.dialupstatus = engine->dialupstatus;
        timers.dialupcheck = engine->dialupcheck;
        timers.rast12 = engine->rast12;
        engine->steps = recordingSteps(calls);
        auto real = engine->credentialrequest;
        engine->credentialrequest = [this, real](const QString& a) {
            ++requests;
            return answerFilter ? answerFilter(real(a)) : real(a);
        };
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
        controls.rb_pptp->setChecked(true);  // L2TP is the default choice
        login("demo", "demo123");
        Session& st = state();
        st.comm.lineini = std::make_shared<IniDocument>(lines.store.catalogue(server::Lang::Zh));
        for (const QString& s : st.comm.lineini->sections()) controls.AreaTxt2->addItem(s);
    }
    ~DialupHarness() {
        engine.reset();
        msgbox::setHandler({});
        clock::setScale(1.0);
    }

    void login(const QString& user, const QString& pass) {
        Session& st = state();
        st.comm.userid = user;
        st.comm.userpass = pass;
        st.mainfrm.svrhost = lines_.host();
        st.mainfrm.checkpart1 =
            service::makeCheckpart1(service::makeUserdigest(user), service::makePassdigest(pass));
        st.mainfrm.checkpart2 = service::makeCheckpart2(st.mainfrm.checkpart1);
    }

    // Selects the line with this address (area and name) in the selectors.
    bool selectLine(const QString& address) { return test::selectLine(controls, address); }

    // Waits for the dial to reach a final state, then runs one status tick.
    int settle(int ms = 5000) {
        RasConnection& con = engine->rascon();
        (void)QTest::qWaitFor(
            [&] {
                const int s = con.ConnectState();
                return s == ras::RASCS_Connected || (s > 600 && s < 8192);
            },
            ms);
        const int s = con.ConnectState();
        engine->dialupstatusTimer();
        return s;
    }

    QString status() const { return controls.statuslabel->text(); }

    // Every timer a dial starts and stops, by its designed name.
    struct Timers : DialTimers {
        QTimer* dialupstatus = nullptr;
        QTimer* dialupcheck = nullptr;
        QTimer* rast12 = nullptr;
    };

    QStringList calls, boxes;
    QWidget client;
    MainControls controls;
    Timers timers;
    std::unique_ptr<DialSession> engine;
    int requests = 0;
    std::function<QString(const QString&)> answerFilter;

  private:
    StandIns& lines_;
};

}  // namespace dz::test
