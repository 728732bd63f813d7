// A run killed while the stop-local cut and a DNS switch are in force: the
// next start puts the default route and the resolver back before the login.

#include <QFile>

#include "core/session.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "net/undoreplay.h"
#include "netns_fixture.h"
#include "platform/undojournal.h"

namespace dz::test {
namespace {

constexpr char kLine[] = "198.51.100.7";

// Started by the test below in a process of its own: applies the cut and the
// DNS switch, says so, and waits to be killed.
TEST(CrashHelper, DISABLED_HoldCutAndDnsUntilKilled) {
    const QString ns = helper::namespaceToEnter();
    if (ns.isEmpty()) GTEST_SKIP() << "runs only as the crash test's helper";
    Inside inside(ns);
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
    helper::readyAndWait();
}

using CrashTest = NetnsTest;

TEST_F(CrashTest, NextStartRestoresRouteAndResolverAfterSigkill) {
    const QStringList before = routeTableInside();
    QProcess run;
    std::string output;
    ASSERT_TRUE(startHelper(run, "CrashHelper.DISABLED_HoldCutAndDnsUntilKilled", &output))
        << output;

    {
        DZ_ENTER_NETNS(ns_);
        EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());  // the cut is in force
        EXPECT_EQ(routesTo(kLine).size(), 1);
        EXPECT_NE(resolvBytes(), QByteArray(kResolv));
    }
    ASSERT_TRUE(helper::kill(run));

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
