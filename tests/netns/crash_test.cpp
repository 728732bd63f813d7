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
    ASSERT_NO_FATAL_FAILURE(connectWithCut(kLine, "208.67.222.222,208.67.220.220"));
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
        EXPECT_TRUE(net::replayUndoJournal().isEmpty());
        EXPECT_EQ(routeTable(), before);
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
        EXPECT_TRUE(journalEmpty());
        net::replayUndoJournal();  // nothing left to do
        EXPECT_EQ(routeTable(), before);
    }
}

// The next start comes on a changed network: the default route was put back
// by someone else (here with another metric and origin) and the resolver file
// rewritten. Both stay as they are now; the client's own host routes go.
TEST_F(CrashTest, NextStartLeavesARestoredRouteAndARewrittenResolverAlone) {
    QProcess run;
    std::string output;
    ASSERT_TRUE(startHelper(run, "CrashHelper.DISABLED_HoldCutAndDnsUntilKilled", &output))
        << output;
    ASSERT_TRUE(helper::kill(run));
    const QByteArray rewritten = "# written by the network manager\nnameserver 192.0.2.99\n";
    writeResolv(rewritten);
    ASSERT_TRUE(ns_->run(
        {"route", "add", "default", "via", "10.77.0.1", "proto", "dhcp", "metric", "600"}));

    resetState();
    net::resetroutecontrol();
    net::resetdnscontrol();
    DZ_ENTER_NETNS(ns_);
    const QStringList defaults = routesTo("0.0.0.0");
    ASSERT_EQ(defaults.size(), 1);
    const QStringList dropped = net::replayUndoJournal();
    EXPECT_EQ(routesTo("0.0.0.0"), defaults);
    for (const char* host : {kLine, "203.0.113.9", "192.0.2.53", "192.0.2.54"})
        EXPECT_TRUE(routesTo(host).isEmpty()) << host;
    EXPECT_EQ(resolvBytes(), rewritten);
    EXPECT_TRUE(journalEmpty());
    ASSERT_EQ(dropped.size(), 2) << dropped.join('\n').toStdString();
    EXPECT_TRUE(dropped[0].contains("is there again")) << dropped[0].toStdString();
    EXPECT_TRUE(dropped[1].contains("rewritten")) << dropped[1].toStdString();
}

// The next start comes on another network: the old gateway is no longer on
// the link, so the old default route is not added again. The resolver file
// still holds what the client wrote, so it gets its original bytes back.
TEST_F(CrashTest, NextStartDoesNotAddARouteThroughAGatewayThatIsGone) {
    QProcess run;
    std::string output;
    ASSERT_TRUE(startHelper(run, "CrashHelper.DISABLED_HoldCutAndDnsUntilKilled", &output))
        << output;
    ASSERT_TRUE(helper::kill(run));
    ASSERT_TRUE(ns_->run({"addr", "del", "10.77.0.2/24", "dev", "v0"}));
    ASSERT_TRUE(ns_->run({"addr", "add", "10.66.0.2/24", "dev", "v0"}));

    resetState();
    net::resetroutecontrol();
    net::resetdnscontrol();
    DZ_ENTER_NETNS(ns_);
    const QStringList now = routeTable();
    const QStringList dropped = net::replayUndoJournal();
    EXPECT_EQ(routeTable(), now);
    EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_TRUE(journalEmpty());
    ASSERT_EQ(dropped.size(), 1) << dropped.join('\n').toStdString();
    EXPECT_TRUE(dropped[0].contains("gateway 10.77.0.1 is no longer on that link"))
        << dropped[0].toStdString();
}

}  // namespace
}  // namespace dz::test
