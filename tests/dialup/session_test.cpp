// The dial session's states: every command and remote-access state in each
// state gives the next state and its effects, and every way back to idle
// runs the teardown exactly once.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "fakeservicehost.h"
#include "harness.h"
#include "platform/processes.h"
#include "platform/servicecontrol.h"

using namespace dz;
using State = DialSession::State;

namespace {

constexpr char kLine[] = "127.0.0.11";

class DialSessionStates : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lines.ok());
        ras::setAnswerTimeoutMs(100000000);  // a silent line stays Dialling
        h = std::make_unique<test::DialupHarness>(lines);
        QObject::connect(h->engine.get(), &DialSession::stateChanged,
                         [this](State s, const QString& text) {
                             changes << DialSession::stateName(s) + ":" + text;
                         });
    }
    void TearDown() override { h.reset(); }

    // The dial started, its monitoring held back so the case drives it.
    void dialling(server::LineStandIns::Mode mode = server::LineStandIns::Mode::Normal,
                  int code = 0) {
        lines.lines->setMode(kLine, mode, code);
        ASSERT_TRUE(h->selectLine(kLine));
        h->engine->btn_connClick();
        h->engine->dialupstatus->stop();
        h->engine->dialupcheck->stop();
        ASSERT_EQ(h->engine->state(), State::Dialling);
    }
    // The line has answered; the status tick has not yet looked.
    void lineUp() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return h->engine->rascon().ConnectState() == ras::RASCS_Connected; }, 5000));
    }
    void connected() {
        dialling();
        lineUp();
        h->engine->dialupstatusTimer();
        ASSERT_EQ(h->engine->state(), State::Connected);
    }
    // A refused dial whose error the remote-access state already holds.
    void refusedDialling() {
        dialling(server::LineStandIns::Mode::Refuse, 691);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return h->engine->rascon().ConnectState() == 691; }, 5000));
    }

    test::TempStores stores;
    test::StandIns lines;
    std::unique_ptr<test::DialupHarness> h;
    QStringList changes;
};

TEST_F(DialSessionStates, TransitionTable) {
    state().mainfrm.langid = 1;
    const QString line = QString("routesbeforedial ") + kLine;
    const QStringList teardown{"routesafterdisconnect", "restoredns"};
    struct Case {
        const char* what;
        std::function<void()> from;   // brings the session to its start state
        std::function<void()> event;  // the command or remote-access state
        State next;
        QStringList changes;  // the stateChanged announcements of the event
        QStringList calls;    // the machine-changing steps of the event
        const char* status;   // the status text afterwards (null: not checked)
        bool vpnconnected;
    } cases[] = {
        {"idle, connect: the dial starts",
         [] {},
         [&] {
             ASSERT_TRUE(h->selectLine(kLine));
             h->engine->btn_connClick();
         },
         State::Dialling,
         {"Dialling:正在建立连接"},
         {line},
         "正在建立连接",
         false},
        {"idle, a status tick: nothing to watch",
         [] {},
         [&] { h->engine->dialupstatusTimer(); },
         State::Idle,
         {},
         {},
         nullptr,
         false},
        {"dialling, the line is up at a status tick",
         [&] {
             dialling();
             lineUp();
         },
         [&] { h->engine->dialupstatusTimer(); },
         State::Connected,
         {"Connected:连接成功"},
         {"dnsafterconnect"},
         "连接成功",
         true},
        {"dialling, the watchdog finds the line up",
         [&] {
             dialling();
             lineUp();
         },
         [&] { h->engine->dialupcheckTimer(); },
         State::Connected,
         {"Connected:连接成功"},
         {"dnsafterconnect"},
         "连接成功",
         true},
        {"dialling, a failure code at a status tick",
         [&] { refusedDialling(); },
         [&] { h->engine->dialupstatusTimer(); },
         State::Idle,
         {"Idle:错误：691 用户名和密码无法验证"},
         teardown,
         "错误：691 用户名和密码无法验证",
         false},
        {"dialling, the watchdog finds no connection",
         [&] { dialling(server::LineStandIns::Mode::Silent); },
         [&] { h->engine->dialupcheckTimer(); },
         State::Idle,
         {"Idle:不能连接，请更换其它线路再试"},
         teardown,
         "不能连接，请更换其它线路再试",
         false},
        {"dialling, the user hangs up",
         [&] { dialling(server::LineStandIns::Mode::Silent); },
         [&] { h->engine->btn_disconnClick(); },
         State::Idle,
         {"Idle:连接已经断开"},
         teardown,
         "连接已经断开",
         false},
        {"dialling, a second connect is refused",
         [&] { dialling(server::LineStandIns::Mode::Silent); },
         [&] { h->engine->btn_connClick(); },
         State::Dialling,
         {},
         {},
         "正在建立连接",
         false},
        {"connected, the user hangs up",
         [&] { connected(); },
         [&] { h->engine->btn_disconnClick(); },
         State::Idle,
         {"Idle:连接已经断开"},
         teardown,
         "连接已经断开",
         false},
        {"connected, the line change hangs up",
         [&] { connected(); },
         [&] { h->engine->btn_disconn2Click(); },
         State::Idle,
         {"Idle:连接已经断开"},
         teardown,
         "连接已经断开",
         false},
        {"connected, the line drops: left to the redial check",
         [&] { connected(); },
         [&] {
             ASSERT_EQ(lines.lines->drop(kLine), 1);
             ASSERT_TRUE(QTest::qWaitFor(
                 [&] {
                     h->engine->rast12Timer();
                     return h->engine->rascon().ConnectState() != ras::RASCS_Connected;
                 },
                 5000));
             h->engine->dialupstatusTimer();
         },
         State::Connected,
         {},
         {},
         "连接成功",
         true},
        {"connected, a line change dials again",
         [&] { connected(); },
         [&] { h->engine->btn_conn2Click(); },
         State::Dialling,
         {"Idle:连接成功", "Dialling:正在建立连接"},
         {line},
         "正在建立连接",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h->engine->shutDown();  // the previous case's entry and connection go
        h.reset();
        ras::hangUpAll();
        resetState();
        state().mainfrm.langid = 1;
        SetUp();
        c.from();
        if (HasFatalFailure()) return;
        h->calls.clear();
        changes.clear();
        c.event();
        EXPECT_EQ(h->engine->state(), c.next);
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(h->calls, c.calls);
        if (c.status) {
            EXPECT_EQ(h->status(), QString::fromUtf8(c.status));
        }
        EXPECT_EQ(state().comm.vpnconnected, c.vpnconnected);
        if (c.next == State::Idle) {
            EXPECT_TRUE(h->controls.btn_conn->isEnabled());
            EXPECT_FALSE(h->controls.btn_disconn->isEnabled());
            EXPECT_FALSE(h->timers.rast12->isActive());
            EXPECT_TRUE(ras::entryNames().empty());
        }
        if (c.next == State::Connected) {
            EXPECT_TRUE(h->timers.autodialstatus->isActive());
            EXPECT_TRUE(h->controls.btn_disconn->isEnabled());
        }
    }
}

// Whichever way the session comes back to idle, the teardown (one announcement
// of Idle, the routes and the DNS back once) runs once, and ticks that come
// after it find nothing to do.
TEST_F(DialSessionStates, TeardownRunsOncePerReturnToIdle) {
    struct Way {
        const char* what;
        std::function<void()> there;
    } ways[] = {
        {"failure code",
         [&] {
             refusedDialling();
             h->engine->dialupstatusTimer();
         }},
        {"watchdog",
         [&] {
             dialling(server::LineStandIns::Mode::Silent);
             h->engine->dialupcheckTimer();
         }},
        {"hang-up while dialling",
         [&] {
             dialling(server::LineStandIns::Mode::Silent);
             h->engine->btn_disconnClick();
         }},
        {"hang-up while connected",
         [&] {
             connected();
             h->engine->btn_disconnClick();
         }},
        {"line change's hang-up",
         [&] {
             connected();
             h->engine->btn_disconn2Click();
         }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        h->engine->shutDown();  // the previous case's entry and connection go
        h.reset();
        ras::hangUpAll();
        resetState();
        SetUp();
        changes.clear();
        w.there();
        // The monitoring keeps ticking for a while: nothing more happens.
        h->engine->dialupstatusTimer();
        h->engine->dialupcheckTimer();
        h->engine->rast12Timer();
        EXPECT_EQ(h->engine->state(), State::Idle);
        EXPECT_EQ(changes.filter(QRegularExpression("^Idle:")).size(), 1)
            << changes.join("|").toStdString();
        EXPECT_EQ(h->calls.count("routesafterdisconnect"), 1);
        EXPECT_EQ(h->calls.count("restoredns"), 1);
    }
}

// A hang-up while the L2TP preparation waits ends the attempt: when the wait
// is over, no credential request, no entry and no dial follow.
TEST_F(DialSessionStates, HangUpDuringThePreparationEndsTheAttempt) {
    svc::reset();
    test::FakeServiceHost host(stores.dir());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return proc::commandLine(host.p.processId()).contains("-k netsvc"); }, 3000));
    clock::setScale(0.05);  // the preparation waits 16 s, here 0.8 s
    h->controls.rb_lp2p->setChecked(true);
    ASSERT_TRUE(h->selectLine("127.0.0.17"));  // its credentials come from the service
    QTimer::singleShot(100, h->engine.get(), [this] { h->engine->btn_disconnClick(); });
    h->engine->btn_connClick();
    EXPECT_EQ(h->engine->state(), State::Idle);
    EXPECT_EQ(h->requests, 0);
    EXPECT_EQ(h->calls,
              (QStringList{"routesbeforedial 127.0.0.17", "routesafterdisconnect", "restoredns"}));
    EXPECT_EQ(h->status(), "连接已经断开");
    EXPECT_TRUE(ras::entryNames().empty());
    EXPECT_TRUE(ras::activeConnections().empty());
    EXPECT_TRUE(h->controls.btn_conn->isEnabled());
    clock::setScale(1.0);
    svc::reset();
}

}  // namespace
