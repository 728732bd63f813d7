// Whole connections inside a namespace of their own, with the real route and
// DNS steps and the connection's adapter: the line stand-in listens on the
// line's own address there (or beyond the gateway), and after the
// disconnection and the exit steps the route table and the resolver file are
// as they were before the connect.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <optional>

#include "harness.h"
#include "net/dnscontrol.h"
#include "net/networksteps.h"
#include "net/routecontrol.h"
#include "net/undoreplay.h"
#include "netns_fixture.h"
#include "platform/netlink.h"
#include "platform/registry.h"
#include "platform/tunnel.h"
#include "platform/undojournal.h"

namespace dz::test {
namespace {

quint32 v4(const char* text) {
    return inet_addr(text);
}

// The connection's adapter, when there is one.
std::optional<netlink::Link> adapterLink() {
    for (const auto& l : netlink::links().rows)
        if (l.name.startsWith("dzvpn")) return l;
    return std::nullopt;
}

std::vector<netlink::Route> defaultRoutes() {
    std::vector<netlink::Route> out;
    for (const auto& r : netlink::routes().rows)
        if (r.prefixLen == 0) out.push_back(r);
    return out;
}

bool hasAddress(quint32 ifindex, quint32 address) {
    for (const auto& a : netlink::addresses().rows)
        if (a.ifindex == ifindex && a.local == address && a.prefixLen == 32) return true;
    return false;
}

class DialupNetns : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        if (!QFile::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun on this machine";
    }

    // A line of its own with this address in the stand-ins' catalogue.
    static void addLine(StandIns& lines, const QString& address) {
        server::NewLine l;
        l.nameZh = "命名空间线 " + address;
        l.nameEn = "Namespace line " + address;
        l.address = address;
        l.onlinerate = "99%";
        l.linetype = "1";
        ASSERT_GT(lines.store.addLine(lines.store.addArea("命名空间", "Namespace"), l), 0);
    }

    // The harness with the real route and DNS steps.
    static void realSteps(DialupHarness& h) { h.engine->steps = net::Steps::real(); }
};

TEST_F(DialupNetns, ConnectAndDisconnectLeaveRoutesAndResolverAsTheyWere) {
    DZ_ENTER_NETNS(ns_);
    ASSERT_TRUE(TunnelAdapter::allowed());
    const QStringList routesBefore = routeTable();
    const QByteArray resolvBefore = resolvBytes();

    // Threads started from here on live in the namespace too.
    StandIns lines;
    ASSERT_TRUE(lines.ok());
    const QString lineAddress = "10.88.0.5";  // d0's own address
    addLine(lines, lineAddress);
    ASSERT_EQ(lines.lines->listen(lineAddress, lines.linePort), lines.linePort);

    struct Case {
        const char* stoplocal;
        const char* line;
    } cases[] = {{"1", "10.88.0.5"}, {"2", "10.88.0.5"}, {"1", "127.0.0.11"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stoplocal) + " " + c.line);
        DialupHarness h(lines);
        realSteps(h);
        auto& m = state().mainfrm;
        m.opt_stoplocalcheck = c.stoplocal;
        ASSERT_TRUE(net::getlocaldns());
        m.dnsstate = "1";
        m.vpndns = "208.67.222.222";

        ASSERT_TRUE(h.selectLine(c.line));
        h.engine->btn_connClick();
        ASSERT_EQ(h.settle(), ras::RASCS_Connected) << h.status().toStdString();
        EXPECT_EQ(h.status(), "连接成功");
        EXPECT_TRUE(resolvBytes().contains("208.67.222.222"));
        // A line on this computer needs no host route of the adapter's.
        if (QString(c.stoplocal) == "1") {
            EXPECT_TRUE(routesTo(c.line).isEmpty());
        }

        // The adapter carries the client address and the default route; the
        // local default route is gone while stop-local is on, and comes after
        // the adapter's otherwise.
        QString client;
        ASSERT_EQ(h.engine->rascon().GetProtocolEx(state().comm.connhandle, &client), 0);
        const auto link = adapterLink();
        ASSERT_TRUE(link.has_value());
        EXPECT_TRUE(hasAddress(link->ifindex, v4(client.toLatin1().constData())));
        const auto defaults = defaultRoutes();
        ASSERT_FALSE(defaults.empty());
        EXPECT_EQ(defaults.front().ifindex, link->ifindex);
        EXPECT_EQ(defaults.size(), QString(c.stoplocal) == "2" ? 1u : 2u);
        // The DNS choice reached the VPN adapter's key, found by its address.
        Registry reg(RegRoot::LocalMachine);
        ASSERT_TRUE(reg.openKey(QString(net::kInterfacesKey) + '\\' + link->name, false));
        EXPECT_EQ(reg.readString("NameServer").value_or(""), "208.67.222.222");

        h.engine->btn_disconnClick();
        EXPECT_FALSE(adapterLink().has_value());
        EXPECT_EQ(resolvBytes(), resolvBefore);
        EXPECT_TRUE(ras::entryNames().empty());
        EXPECT_TRUE(ras::activeConnections().empty());
        net::routesatexit();  // the close sequence's route step
        EXPECT_EQ(routeTable(), routesBefore);
        EXPECT_TRUE(journalEmpty());
    }
}

// A line beyond the gateway: once the default route moves into the adapter,
// the line's own session still takes the old path, so keep-alives keep
// flowing; the host route that does it is journalled and goes with the
// connection.
TEST_F(DialupNetns, LineBeyondTheGatewayKeepsItsPathWhileTheAdapterHasTheDefaultRoute) {
    const QString lineAddress = "10.66.0.1";
    ASSERT_TRUE(ip({"-n", ns_->gatewayName(), "link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"-n", ns_->gatewayName(), "addr", "add", lineAddress + "/32", "dev", "lo"}));
    DZ_ENTER_NETNS(ns_);
    const QStringList routesBefore = routeTable();

    StandIns lines;
    ASSERT_TRUE(lines.ok());
    addLine(lines, lineAddress);
    {
        Inside gateway(ns_->gatewayName());  // the line listens in the far namespace
        ASSERT_TRUE(gateway.ok());
        ASSERT_EQ(lines.lines->listen(lineAddress, lines.linePort), lines.linePort);
    }
    DialupHarness h(lines);
    realSteps(h);
    state().mainfrm.opt_stoplocalcheck = "1";

    ASSERT_TRUE(h.selectLine(lineAddress));
    h.engine->btn_connClick();
    ASSERT_EQ(h.settle(), ras::RASCS_Connected) << h.status().toStdString();
    const auto link = adapterLink();
    ASSERT_TRUE(link.has_value());
    ASSERT_EQ(defaultRoutes().front().ifindex, link->ifindex);
    const auto pinned = routesTo(lineAddress);
    ASSERT_EQ(pinned.size(), 1);
    EXPECT_TRUE(delspaces(pinned.front()).contains("10.77.0.1")) << pinned.front().toStdString();
    EXPECT_EQ(undo::load().added.size(), 1u);

    // The line hears the client's answers.
    const auto heard = [&] {
        const auto s = lines.lines->sessions();
        return s.empty() ? quint64(0) : quint64(s.front().received);
    };
    QTest::qWait(300);
    const quint64 first = heard();
    EXPECT_TRUE(QTest::qWaitFor([&] { return heard() > first + 1000; }, 3000));
    EXPECT_EQ(h.engine->rascon().ConnectState(), ras::RASCS_Connected);

    h.engine->btn_disconnClick();
    EXPECT_FALSE(adapterLink().has_value());
    EXPECT_TRUE(routesTo(lineAddress).isEmpty());
    net::routesatexit();
    EXPECT_EQ(routeTable(), routesBefore);
    EXPECT_TRUE(journalEmpty());
}

// Started by the test below in a process of its own: brings an adapter up
// with the default route and a line beyond the gateway, says so, and waits to
// be killed.
TEST(TunnelHelper, DISABLED_HoldAdapterUntilKilled) {
    const QString ns = helper::namespaceToEnter();
    if (ns.isEmpty()) GTEST_SKIP() << "runs only as the tunnel test's helper";
    Inside inside(ns);
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(awayFromHome());
    QString error;
    auto adapter = TunnelAdapter::open("10.99.0.9", "10.66.0.1", true, &error);
    ASSERT_TRUE(adapter) << error.toStdString();
    helper::readyAndWait();
}

// A run killed while connected: the kernel takes the adapter with its address
// and routes; the line's host route is in the journal, and the next start
// takes it away.
TEST_F(DialupNetns, KilledRunLosesItsAdapterAndTheNextStartRemovesTheLineRoute) {
    const QStringList before = routeTableInside();
    QProcess run;
    std::string output;
    ASSERT_TRUE(startHelper(run, "TunnelHelper.DISABLED_HoldAdapterUntilKilled", &output))
        << output;
    {
        DZ_ENTER_NETNS(ns_);
        ASSERT_TRUE(adapterLink().has_value());
        EXPECT_EQ(routesTo("10.66.0.1").size(), 1);
    }
    ASSERT_TRUE(helper::kill(run));

    DZ_ENTER_NETNS(ns_);
    EXPECT_TRUE(QTest::qWaitFor([] { return !adapterLink().has_value(); }, 5000));
    EXPECT_EQ(undo::load().added.size(), 1u);
    net::replayUndoJournal();
    EXPECT_EQ(routeTable(), before);
    EXPECT_TRUE(journalEmpty());
}

// Outside a named namespace nothing is ever made, root or not.
TEST(TunnelAdapterGuard, NeverOutsideANamedNamespace) {
    ASSERT_FALSE(awayFromHome());
    struct stat self {};
    ASSERT_EQ(::stat("/proc/thread-self/ns/net", &self), 0);
    for (const QString& name : QDir("/run/netns").entryList(QDir::Files | QDir::System)) {
        struct stat named {};
        if (::stat(QByteArray("/run/netns/" + name.toLocal8Bit()).constData(), &named) == 0 &&
            named.st_dev == self.st_dev && named.st_ino == self.st_ino)
            GTEST_SKIP() << "the tests themselves run in a named namespace";
    }
    EXPECT_FALSE(TunnelAdapter::allowed());
    QString error;
    EXPECT_EQ(TunnelAdapter::open("10.99.0.9", "", false, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace dz::test
