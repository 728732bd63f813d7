// Closing the client in the middle of a connect: the window's close or a
// termination signal ends the connect's waits, runs the close sequence once,
// and nothing that was waiting goes on afterwards. Phone-book entries of
// earlier runs are removed at start and at exit. The first-show set-up runs
// once per window, also after a restore from the tray.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "app/client.h"
#include "app/mainwindow.h"
#include "app/tray.h"
#include "fakeservicehost.h"
#include "harness.h"
#include "platform/processes.h"
#include "platform/servicecontrol.h"
#include "platform/termination.h"
#include "rawserver.h"

using namespace dz;

namespace {

constexpr char kLine[] = "127.0.0.17";  // a line whose credentials come from the service

class CloseDuringConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lines.ok());
        svc::reset();
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
        Session& st = state();
        st.mainfrm.langid = 1;
        st.comm.userid = "demo";
        st.comm.userpass = "demo123";
        st.mainfrm.svrhost = lines.host();
        st.mainfrm.checkpart1 = service::makeCheckpart1(service::makeUserdigest("demo"),
                                                        service::makePassdigest("demo123"));
        st.mainfrm.checkpart2 = service::makeCheckpart2(st.mainfrm.checkpart1);
        st.comm.lineini = std::make_shared<IniDocument>(lines.store.catalogue(server::Lang::Zh));
        client = std::make_unique<Client>([](MainWindow&) { state().comm.loginok = true; },
                                          test::recordingSteps(calls));
        ASSERT_TRUE(client->loggedIn());
        DialSession* s = client->session();
        auto real = s->credentialrequest;
        s->credentialrequest = [this, real](const QString& a) {
            ++requests;
            return real(a);
        };
        QObject::connect(&client->window(), &MainWindow::closedForGood, [this] { ++closes; });
        ASSERT_TRUE(test::selectLine(client->window().controls(), kLine));
    }
    void TearDown() override {
        client.reset();
        msgbox::setHandler({});
        clock::setScale(1.0);
        svc::reset();
    }

    // The connect ran until the close; nothing of it is left, and nothing
    // after the close happened.
    void expectEndedByTheClose() {
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(client->window().isClosed());
        EXPECT_TRUE(client->session()->isShutDown());
        EXPECT_EQ(client->session()->state(), DialSession::State::Idle);
        EXPECT_TRUE(ras::entryNames().empty());
        EXPECT_TRUE(ras::activeConnections().empty());
        EXPECT_TRUE(lines.lines->sessions().empty());
        // The close's own steps come last: no teardown or dial after them.
        EXPECT_EQ(calls.last(), "routesatexit") << calls.join("|").toStdString();
        EXPECT_EQ(calls.count("routesatexit"), 1);
        EXPECT_EQ(calls.count("routesafterdisconnect"), 0);
    }

    test::TempStores stores;
    test::StandIns lines;
    std::unique_ptr<Client> client;
    QStringList calls, boxes;
    int requests = 0;
    int closes = 0;
};

// The L2TP preparation waits about 16 s; the window is closed after 300 ms.
TEST_F(CloseDuringConnect, WindowClosedDuringTheL2tpWaits) {
    test::FakeServiceHost host(stores.dir());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return proc::commandLine(host.p.processId()).contains("-k netsvc"); }, 3000));
    client->window().controls().rb_lp2p->setChecked(true);
    QTimer::singleShot(300, &client->window(), [this] { client->window().close(); });
    QElapsedTimer t;
    t.start();
    client->session()->btn_connClick();
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(requests, 0);  // the credential request was never sent
    expectEndedByTheClose();
}

// A termination signal in the same wait: the close runs once, without a
// question, and the connect does not go on.
TEST_F(CloseDuringConnect, TerminationSignalDuringTheL2tpWaits) {
    test::FakeServiceHost host(stores.dir());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return proc::commandLine(host.p.processId()).contains("-k netsvc"); }, 3000));
    client->window().controls().rb_lp2p->setChecked(true);
    MainWindow& mw = client->window();
    TerminationWatch watch([&mw](int) { mw.closeOnSignal(); });
    ASSERT_TRUE(watch.ok());
    QTimer::singleShot(300, &mw, [] {
        ::raise(SIGTERM);
        ::raise(SIGTERM);  // a second request changes nothing
    });
    QElapsedTimer t;
    t.start();
    client->session()->btn_connClick();
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(requests, 0);
    expectEndedByTheClose();
}

// The credential request to a service that never answers: the window is
// closed while the request waits. When the request comes back (its read
// time-out), the connect stops: no entry, no dial, no message.
TEST_F(CloseDuringConnect, WindowClosedDuringTheCredentialRequest) {
    test::RawHttpServer silent;
    silent.setMode(test::RawHttpServer::Mode::Silent);
    state().mainfrm.svrhost = silent.host();
    clock::setScale(0.25);  // the 4000 ms read time-out takes 1 s
    client->window().controls().rb_pptp->setChecked(true);
    QTimer::singleShot(100, &client->window(), [this] { client->window().close(); });
    client->session()->btn_connClick();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(silent.requests().size(), 1);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("|").toStdString();
    expectEndedByTheClose();
}

// A line that never answers the dial: the window closes while the session is
// dialling; the close hangs up and nothing is left.
TEST_F(CloseDuringConnect, WindowClosedWhileTheLineNeverAnswers) {
    ras::setAnswerTimeoutMs(100000000);
    lines.lines->setMode("127.0.0.11", server::LineStandIns::Mode::Silent);
    ASSERT_TRUE(test::selectLine(client->window().controls(), "127.0.0.11"));
    client->window().controls().rb_pptp->setChecked(true);
    client->session()->btn_connClick();
    ASSERT_EQ(client->session()->state(), DialSession::State::Dialling);
    QTest::qWait(200);
    client->window().close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines.lines->sessions().empty(); }, 3000));
    // The monitoring does not wake up after the close.
    client->session()->dialupstatusTimer();
    client->session()->dialupcheckTimer();
    expectEndedByTheClose();
}

// Entries written under earlier names (a run that was killed) go at start;
// one written during the run goes at exit. Entries of other names stay.
TEST(StaleEntries, RemovedAtStartAndAtExit) {
    test::TempStores stores;
    svc::reset();
    auto write = [](const QString& name) {
        RasEntryEditor e;
        e.PPPDefault();
        e.LocalPhoneNumber = "127.0.0.11";
        ASSERT_EQ(e.PutAllEntryProps(name), 0);
    };
    write(makeRasentryname(clock::nowMs() - 86400000));
    write("Office VPN");
    ASSERT_EQ(ras::entryNames().size(), 2u);
    QStringList calls;
    {
        Client client([](MainWindow&) { state().comm.loginok = true; },
                      test::recordingSteps(calls));
        ASSERT_TRUE(client.loggedIn());
        EXPECT_EQ(ras::entryNames(), std::vector<QString>{"Office VPN"});
        write(makeRasentryname(clock::nowMs()));
        client.window().close();
    }
    EXPECT_EQ(ras::entryNames(), std::vector<QString>{"Office VPN"});
}

// Restoring the window from the tray shows it again; the first-show set-up
// (which saves the local DNS and marks it saved) does not run again, so the
// line's DNS is still put back at exit.
TEST(FirstShow, RunsOncePerWindowAlsoAfterTheTray) {
    test::TempStores stores;
    QStringList calls;
    state().comm.loginok = true;
    state().mainfrm.svrhost = "127.0.0.1:1";
    MainWindow mw;
    mw.steps = test::recordingSteps(calls);
    mw.FormCreate({});
    mw.show();
    ASSERT_TRUE(mw.mainshow->isActive());
    mw.mainshowTimer();
    EXPECT_EQ(calls.count("getlocaldns"), 1);
    EXPECT_EQ(state().mainfrm.dnsstate, "1");

    state().mainfrm.dnsstate = "2";  // the line's DNS is in place
    for (int i = 0; i < 2; ++i) {
        mw.hide();  // what minimising to a tray does (offscreen has no tray)
        EXPECT_FALSE(mw.isVisible());
        mw.tray().restoreApp();
        EXPECT_TRUE(mw.isVisible());
        EXPECT_FALSE(mw.mainshow->isActive());
    }
    QTest::qWait(20);
    EXPECT_EQ(calls.count("getlocaldns"), 1);
    EXPECT_EQ(state().mainfrm.dnsstate, "2");
    msgbox::setHandler([](const msgbox::Box&) { return msgbox::Answer::Yes; });
    mw.close();
    msgbox::setHandler({});
    EXPECT_EQ(calls.count("restoredns"), 1);
}

}  // namespace
