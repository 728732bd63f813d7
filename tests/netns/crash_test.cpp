// A run killed while the stop-local cut and a DNS switch are in force: the
// next start puts the default route and the resolver back before the login.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "app/session.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "net/undoreplay.h"
#include "netns_fixture.h"
#include "platform/undojournal.h"

namespace dz::test {
namespace {

constexpr char kNsEnv[] = "DZ_NETNS_CRASH_NS";
constexpr char kReadyEnv[] = "DZ_NETNS_CRASH_READY";
constexpr char kLine[] = "198.51.100.7";

// Started by the test below in a process of its own: applies the cut and the
// DNS switch, says so, and waits to be killed.
TEST(CrashHelper, DISABLED_HoldCutAndDnsUntilKilled) {
    const QByteArray ns = qgetenv(kNsEnv), ready = qgetenv(kReadyEnv);
    if (ns.isEmpty() || ready.isEmpty()) GTEST_SKIP() << "runs only as the crash test's helper";
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);  // never outlive a test that lost track of us
    Inside inside(QString::fromLocal8Bit(ns));
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(awayFromHome());
    resetState();
    net::sizeroutelists();
    auto& m = state().mainfrm;
    state().login.bypassip = "203.0.113.9";
    ASSERT_TRUE(net::getlocaldns());
    m.dnsstate = "1";
    m.opt_stoplocalcheck = "2";
    m.vpndns = "208.67.222.222,208.67.220.220";
    net::routesbeforedial(kLine);
    net::dnsafterconnect();
    QFile f(QString::fromLocal8Bit(ready));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("ready");
    f.close();
    for (;;) ::pause();
}

using CrashTest = NetnsTest;

TEST_F(CrashTest, NextStartRestoresRouteAndResolverAfterSigkill) {
    QStringList before;
    {
        DZ_ENTER_NETNS(ns_);
        before = routeTable();
    }
    const QString ready = stores_->dir() + "/helper-ready";
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kNsEnv, ns_->name());
    env.insert(kReadyEnv, ready);
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=CrashHelper.DISABLED_HoldCutAndDnsUntilKilled"});
    ASSERT_TRUE(helper.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(ready) && helper.state() == QProcess::Running && waited.elapsed() < 60000)
        QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(ready)) << helper.readAll().toStdString();

    {
        DZ_ENTER_NETNS(ns_);
        EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());  // the cut is in force
        EXPECT_EQ(routesTo(kLine).size(), 1);
        EXPECT_NE(resolvBytes(), QByteArray(kResolv));
    }
    ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished(30000));
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);

    // The next start, before the login.
    resetState();
    net::resetroutecontrol();
    net::resetdnscontrol();
    {
        DZ_ENTER_NETNS(ns_);
        EXPECT_FALSE(undo::load().empty());
        net::replayUndoJournal();
        EXPECT_EQ(routeTable(), before);
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
        EXPECT_TRUE(journalEmpty());
        net::replayUndoJournal();  // nothing left to do
        EXPECT_EQ(routeTable(), before);
    }
}

}  // namespace
}  // namespace dz::test
