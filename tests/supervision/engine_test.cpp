// The supervision on the dial session, through the application's
// adapter, against the stand-in service and line stand-ins on loopback: a
// line drops the session, and the redial (or its absence) follows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "app/supervisionwiring.h"
#include "harness.h"
#include "supervision/dialcontrol.h"
#include "supervision/supervisor.h"

using namespace dz;
using namespace dz::test;

namespace {

class DropOnEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lines.ok());
        h = std::make_unique<DialupHarness>(lines);
        dial = makeSessionDial(*h->engine, h->timers.autodialstatus);
        SupervisionTimers t;
        t.statuscheck = h->timers.statuscheck;
        t.datecheck = h->timers.datecheck;
        t.autodialstatus = h->timers.autodialstatus;
        t.autochangeline = h->timers.autochangeline;
        t.onechangetime = new QTimer(&h->client);
        sup = std::make_unique<Supervisor>(h->controls, *dial, t);
        sup->waitms = [](int) {};
        sup->balloon = [this](const QString& title, const QString& text, int) {
            balloons << title + "|" + text;
        };
        hookSession(*h->engine, *sup);
        // The current-IP thread asks the stand-in service, not a real host.
        state().mainfrm.ipshowhost = lines.host();
    }
    void TearDown() override {
        sup.reset();
        dial.reset();
        h.reset();
    }

    // Connects the line and waits until the engine has it up.
    void connectUp(const QString& address) {
        ASSERT_TRUE(h->selectLine(address));
        h->engine->btn_connClick();
        ASSERT_EQ(h->settle(), ras::RASCS_Connected) << h->status().toStdString();
        ASSERT_TRUE(state().comm.vpnconnected);
        EXPECT_EQ(dial->dialState(), DialState::Connected);
        EXPECT_TRUE(h->timers.autodialstatus->isActive());
    }
    void dropLine(const QString& address) {
        ASSERT_EQ(lines.lines->command("drop " + address), "ok 1");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dial->readLink().up; }, 3000));
    }

    TempStores stores;
    StandIns lines;
    std::unique_ptr<DialupHarness> h;
    std::unique_ptr<DialControl> dial;
    std::unique_ptr<Supervisor> sup;
    QStringList balloons;
};

TEST_F(DropOnEngine, WithRedialOnTheDropIsNoticedAtOneTickAndDialledAgain) {
    state().mainfrm.opt_redialcheck = "2";
    state().mainfrm.opt_redialtime = "30";
    connectUp("127.0.0.12");
    // Up and well: a tick changes nothing.
    sup->autodialstatusTimer();
    EXPECT_EQ(sup->autodialticks(), 0);

    dropLine("127.0.0.12");
    h->calls.clear();
    sup->autodialstatusTimer();
    EXPECT_EQ(sup->autodialticks(), 1);
    EXPECT_EQ(balloons, QStringList{"断开提示|已经断开连接"});
    // The drop was torn down before the new dial: routes and DNS went back.
    EXPECT_TRUE(h->calls.contains("routesafterdisconnect"));
    EXPECT_TRUE(h->calls.contains("restoredns"));
    EXPECT_TRUE(h->calls.contains("routesbeforedial 127.0.0.12"));
    // The new dial is in progress: the next tick is not a drop.
    EXPECT_EQ(dial->dialState(), DialState::Dialling);
    sup->autodialstatusTimer();
    EXPECT_EQ(sup->autodialticks(), 1);
    EXPECT_EQ(balloons.size(), 1);
    EXPECT_TRUE(h->timers.autodialstatus->isActive());
    EXPECT_EQ(h->timers.autodialstatus->interval(), 30000);

    ASSERT_EQ(h->settle(), ras::RASCS_Connected);
    EXPECT_TRUE(state().comm.vpnconnected);
    EXPECT_EQ(state().login.remindcount, 0);
    h->engine->btn_disconnClick();
}

TEST_F(DropOnEngine, WithRedialOffTheWindowShowsTheDisconnectedState) {
    state().mainfrm.opt_redialcheck = "1";
    connectUp("127.0.0.12");
    dropLine("127.0.0.12");
    sup->autodialstatusTimer();
    const MainControls& c = h->controls;
    EXPECT_EQ(h->status(), "已断开连接");
    EXPECT_TRUE(c.btn_conn->isEnabled());
    EXPECT_TRUE(c.IPAddrTxt->isEnabled());
    EXPECT_TRUE(c.vt1->isEnabled());
    EXPECT_TRUE(c.sCheckBox1->isEnabled());
    EXPECT_FALSE(c.btn_disconn->isEnabled());
    EXPECT_FALSE(state().comm.vpnconnected);
    EXPECT_EQ(state().comm.connhandle, 0);
    EXPECT_FALSE(h->timers.statuscheck->isActive());
    EXPECT_FALSE(h->timers.datecheck->isActive());
    EXPECT_FALSE(h->timers.rast12->isActive());
    // The redial timer keeps watching, as the drop handling repeats.
    EXPECT_TRUE(h->timers.autodialstatus->isActive());
    EXPECT_TRUE(ras::activeConnections().empty());
    EXPECT_EQ(sup->autodialticks(), 0);
    EXPECT_EQ(dial->dialState(), DialState::Idle);
}

TEST_F(DropOnEngine, TheStatusReportOfANegotiatedDialReachesTheService) {
    connectUp("127.0.0.12");  // type 2: the service issues the credentials
    ASSERT_FALSE(state().comm.ownaccountdial);
    const LinkReading link = dial->readLink();
    EXPECT_TRUE(link.up);
    EXPECT_FALSE(link.clientip.isEmpty());
    sup->statuscheckTimer();
    const auto demo = lines.store.account("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(lines.store.onlineCount(demo->id), 1);
    EXPECT_TRUE(state().comm.vpnconnected);
    h->engine->btn_disconnClick();
}

}  // namespace
