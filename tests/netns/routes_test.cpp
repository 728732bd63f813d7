// Route control around connect, disconnect and exit, in a namespace of the
// test's own: the bypass route, the stop-local cut and its host routes, and
// the table left exactly as it was.
#include <linux/capability.h>

#include <QDir>
#include <QStringList>

#include "core/session.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "netns_fixture.h"
#include "platform/iphelper.h"
#include "platform/undojournal.h"
#include "system/codecs.h"

namespace dz::test {
namespace {

constexpr char kBypass[] = "203.0.113.9";
constexpr char kLine[] = "198.51.100.7";

QString hostRow(const QString& dest) {
    QString d;
    for (const QString& o : dest.split('.')) d += o.rightJustified(3) + '.';
    d.chop(1);
    return d.rightJustified(15) +
           "|255.255.255.255| 10. 77.  0.  1|0000000C| remote|   00000|    NETMGMT|        00";
}

class RoutesTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        state().login.bypassip = kBypass;
        state().mainfrm.localdns = "192.0.2.53,192.0.2.54";
    }
    static void connect(const char* option) {
        state().mainfrm.opt_stoplocalcheck = option;
        net::routesbeforedial(kLine);
    }
};

TEST_F(RoutesTest, OptionOffAddsOnlyTheBypassRouteOncePerRun) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    connect("1");
    EXPECT_TRUE(state().comm.routerlist2added);
    QStringList expected = before;
    expected << hostRow(kBypass);
    EXPECT_EQ(routeTable(), expected);
    EXPECT_EQ(state().frm.routergwdef, "10.77.0.1");
    EXPECT_EQ(state().frm.ifindexdef, 12u);

    // The user deletes the bypass route; the next connect of the run leaves it so.
    ASSERT_TRUE(ns_->run({"route", "del", QString(kBypass) + "/32"}));
    net::routesafterdisconnect();
    connect("1");
    EXPECT_EQ(routeTable(), before);

    net::routesatexit();
    EXPECT_EQ(routeTable(), before);
    EXPECT_TRUE(journalEmpty());
}

// A whole run with the stop-local option: first show, connect, DNS switch,
// disconnect, redial, option off and on again, exit.
TEST_F(RoutesTest, StopLocalRunLeavesTableAndResolverAsTheyWere) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    const auto& c = state().comm;
    auto& m = state().mainfrm;
    ASSERT_TRUE(net::getlocaldns());  // first show
    m.dnsstate = "1";
    m.vpndns = "208.67.222.222,208.67.220.220";
    EXPECT_EQ(m.localdns, "192.0.2.53,192.0.2.54");

    connect("2");
    EXPECT_TRUE(c.defroutereplaced && c.routerlistdnsadded && c.routerlistipadded);
    EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());
    for (const char* host : {kBypass, kLine, "192.0.2.53", "192.0.2.54"})
        EXPECT_EQ(routesTo(host), QStringList({hostRow(host)})) << host;
    EXPECT_FALSE(undo::load().deleted.empty());
    net::dnsafterconnect();
    EXPECT_NE(resolvBytes(), QByteArray(kResolv));

    net::routesafterdisconnect();  // host routes go, the cut stays
    net::restoredns();
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_FALSE(c.routerlistipadded || c.routerlistdnsadded);
    EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());
    for (const char* host : {kLine, "192.0.2.53", "192.0.2.54"})
        EXPECT_TRUE(routesTo(host).isEmpty()) << host;
    EXPECT_EQ(routesTo(kBypass).size(), 1);

    connect("2");  // a redial puts the host routes back
    net::dnsafterconnect();
    EXPECT_EQ(routesTo(kLine).size(), 1);
    EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());
    net::routesafterdisconnect();
    net::restoredns();

    connect("1");  // switched off: one default route back, host routes gone
    EXPECT_FALSE(c.defroutereplaced);
    EXPECT_EQ(routesTo("0.0.0.0"), before.mid(0, 1));
    EXPECT_TRUE(routesTo(kLine).isEmpty());
    EXPECT_TRUE(routesTo("192.0.2.53").isEmpty());

    connect("2");
    net::dnsafterconnect();
    // Closing while connected: routes, then DNS.
    net::routesatexit();
    net::restoredns();
    EXPECT_EQ(routeTable(), before);
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_TRUE(journalEmpty());
}

// The default route comes back as it was, whoever installed it and with what
// metric.
TEST_F(RoutesTest, ExitRestoresTheOriginalDefaultRoutes) {
    DZ_ENTER_NETNS(ns_);
    const QStringList originals[] = {
        {"default", "via", "10.77.0.1", "proto", "static", "metric", "50"},
        {"default", "via", "10.77.0.1", "proto", "dhcp", "metric", "100"},
    };
    for (const QStringList& original : originals) {
        ASSERT_TRUE(ns_->run({"route", "flush", "exact", "0.0.0.0/0"}));
        ASSERT_TRUE(ns_->run(QStringList{"route", "add"} + original));
        resetState();
        state().login.bypassip = kBypass;
        state().mainfrm.localdns = "192.0.2.53";
        net::sizeroutelists();
        const QStringList before = routeTable();
        connect("2");
        ASSERT_TRUE(routesTo("0.0.0.0").isEmpty());
        net::routesatexit();
        EXPECT_EQ(routeTable(), before) << original.join(' ').toStdString();
        EXPECT_TRUE(journalEmpty());
    }
}

// Deleting the line's host routes takes any other route to that address with
// it; exit puts such a route of the user's own back.
TEST_F(RoutesTest, ExitPutsBackAUsersRouteToTheLine) {
    DZ_ENTER_NETNS(ns_);
    ASSERT_TRUE(ns_->run({"route", "add", QString(kLine) + "/32", "dev", "d0"}));
    const QStringList before = routeTable();
    connect("2");
    net::routesafterdisconnect();
    EXPECT_TRUE(routesTo(kLine).isEmpty());
    net::routesatexit();
    EXPECT_EQ(routeTable(), before);
}

TEST_F(RoutesTest, DnsHostRoutesFollowTheSavedList) {
    DZ_ENTER_NETNS(ns_);
    struct Case {
        const char* localdns;
        QStringList hosts;
    };
    const Case cases[] = {
        {"192.0.2.53", {"192.0.2.53"}},
        {"192.0.2.53 192.0.2.54", {"192.0.2.53", "192.0.2.54"}},  // DHCP-supplied form
        {"", {}},
    };
    for (const Case& k : cases) {
        resetState();
        net::resetroutecontrol();
        net::sizeroutelists();
        state().mainfrm.localdns = k.localdns;
        const QStringList before = routeTable();
        connect("2");
        int hostRoutes = 0;
        for (const QString& r : routeTable())
            if (r.section('|', 1, 1) == "255.255.255.255") ++hostRoutes;
        EXPECT_EQ(hostRoutes, k.hosts.size() + 1) << k.localdns;  // + the line
        for (const QString& h : k.hosts) EXPECT_EQ(routesTo(h).size(), 1) << k.localdns;
        net::routesatexit();
        EXPECT_EQ(routeTable(), before);
    }
}

// Closing while connected: the connection's adapter ("dzvpn<N>", here a veth
// of that name) holds the default route with the local one's metric when the
// routes are put back. The local default route goes in beside it and is what
// remains once the adapter goes with the hang-up.
TEST_F(RoutesTest, ExitWhileConnectedPutsTheDefaultRouteBackBesideTheAdapter) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    connect("2");
    ASSERT_TRUE(routesTo("0.0.0.0").isEmpty());
    ASSERT_TRUE(ns_->run({"link", "add", "dzvpn7", "type", "veth", "peer", "name", "dzp7"}));
    ASSERT_TRUE(ns_->run({"link", "set", "dzvpn7", "up"}));
    ASSERT_TRUE(ns_->run({"route", "add", "default", "dev", "dzvpn7"}));
    net::routesatexit();
    ASSERT_TRUE(ns_->run({"link", "del", "dzvpn7"}));  // the hang-up
    EXPECT_EQ(routeTable(), before);
    EXPECT_TRUE(journalEmpty());
}

// A fresh network: the gateway has no neighbour entry yet. Its interface comes
// from the route that reaches it, so the bypass and host routes are made.
TEST_F(RoutesTest, GatewayMissingFromArpCacheTakesTheInterfaceOfItsRoute) {
    DZ_ENTER_NETNS(ns_);
    ASSERT_TRUE(ns_->run({"neigh", "del", "10.77.0.1", "dev", "v0"}));
    const QStringList before = routeTable();
    connect("1");
    EXPECT_EQ(state().frm.ifindexdef, 12u);
    EXPECT_EQ(routesTo(kBypass), QStringList({hostRow(kBypass)}));
    connect("2");
    EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());
    EXPECT_EQ(routesTo(kLine), QStringList({hostRow(kLine)}));
    net::routesatexit();
    EXPECT_EQ(routeTable(), before);
    EXPECT_TRUE(journalEmpty());
}

// Without a neighbour entry, the most specific route holding the gateway
// names the interface (v0 is 12, d0 is 21).
TEST_F(RoutesTest, InterfaceOfAGatewayWithoutNeighbourEntry) {
    DZ_ENTER_NETNS(ns_);
    ASSERT_TRUE(ns_->run({"neigh", "del", "10.77.0.1", "dev", "v0"}));
    const struct {
        const char* gateway;
        quint32 ifindex;
    } cases[] = {
        {"10.77.0.1", 12},    // its subnet's route on v0
        {"10.88.3.4", 21},    // 10.88.0.0/16 on d0, before the default route
        {"203.0.113.5", 12},  // only the default route (via v0) holds it
        {"", net::kNoInterface},
    };
    for (const auto& c : cases) EXPECT_EQ(net::detectifindex(c.gateway), c.ifindex) << c.gateway;
    ASSERT_TRUE(ns_->run({"route", "del", "default"}));
    EXPECT_EQ(net::detectifindex("203.0.113.5"), net::kNoInterface);  // nothing reaches it
}

// The stop-local cut is made only once its undo record is written: with the
// journal unwritable (here a directory stands where its file goes), the
// default route stays and nothing is changed.
TEST_F(RoutesTest, NoCutWithoutItsUndoRecord) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    ASSERT_TRUE(QDir().mkpath(undo::path()));
    connect("2");
    EXPECT_EQ(routesTo("0.0.0.0"), before.mid(0, 1));
    EXPECT_EQ(routeTable(), before);
    net::routesafterdisconnect();
    net::routesatexit();
    EXPECT_EQ(routeTable(), before);
    ASSERT_TRUE(QDir(undo::path()).removeRecursively());
    EXPECT_TRUE(journalEmpty());
}

TEST_F(RoutesTest, WithoutRightsEveryChangeFailsQuietlyAndNothingIsRecorded) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    {
        WithoutCaps caps({CAP_NET_ADMIN});
        ASSERT_TRUE(caps.ok());
        connect("2");
        EXPECT_EQ(routeTable(), before);
        EXPECT_TRUE(journalEmpty());
        net::routesafterdisconnect();
        connect("1");
        net::routesatexit();
        EXPECT_EQ(routeTable(), before);
        EXPECT_TRUE(journalEmpty());
    }
}

}  // namespace
}  // namespace dz::test
