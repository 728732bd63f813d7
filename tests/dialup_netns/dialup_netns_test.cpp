// A whole connection inside a namespace of its own, with the real route and
// DNS steps: the line stand-in listens on the line's own address there, and
// after the disconnection and the exit steps the route table and the
// resolver file are as they were before the connect.
#include "../dialup/harness.h"
#include "../netns/netns_fixture.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"

namespace dz::test {
namespace {

class DialupNetns : public NetnsTest {};

TEST_F(DialupNetns, ConnectAndDisconnectLeaveRoutesAndResolverAsTheyWere) {
    DZ_ENTER_NETNS(ns_);
    const QStringList routesBefore = routeTable();
    const QByteArray resolvBefore = resolvBytes();

    // Threads started from here on live in the namespace too.
    StandIns lines;
    ASSERT_TRUE(lines.ok());
    const QString lineAddress = "10.88.0.5";  // d0's own address
    server::NewLine l;
    l.nameZh = "命名空间线";
    l.nameEn = "Namespace line";
    l.address = lineAddress;
    l.onlinerate = "99%";
    l.linetype = "1";
    ASSERT_GT(lines.store.addLine(lines.store.addArea("命名空间", "Namespace"), l), 0);
    ASSERT_EQ(lines.lines->listen(lineAddress, lines.linePort), lines.linePort);

    struct Case {
        const char* stoplocal;
    } cases[] = {{"1"}, {"2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stoplocal);
        DialupHarness h(lines);
        h.engine->routesbeforedial = [](const QString& a) { net::routesbeforedial(a); };
        h.engine->routesafterdisconnect = [] { net::routesafterdisconnect(); };
        h.engine->dnsafterconnect = [] { net::dnsafterconnect(); };
        h.engine->restoredns = [] { net::restoredns(); };
        auto& m = state().mainfrm;
        m.opt_stoplocalcheck = c.stoplocal;
        ASSERT_TRUE(net::getlocaldns());
        m.dnsstate = "1";
        m.vpndns = "208.67.222.222";

        ASSERT_TRUE(h.selectLine(lineAddress));
        h.engine->btn_connClick();
        ASSERT_EQ(h.settle(), ras::RASCS_Connected) << h.status().toStdString();
        EXPECT_EQ(h.status(), "连接成功");
        EXPECT_TRUE(resolvBytes().contains("208.67.222.222"));
        // Stop-local takes the default route away while connected.
        EXPECT_EQ(routesTo("0.0.0.0").isEmpty(), QString(c.stoplocal) == "2");

        h.engine->btn_disconnClick();
        EXPECT_EQ(resolvBytes(), resolvBefore);
        EXPECT_TRUE(ras::entryNames().empty());
        EXPECT_TRUE(ras::activeConnections().empty());
        net::routesatexit();  // the close sequence's route step
        EXPECT_EQ(routeTable(), routesBefore);
        EXPECT_TRUE(journalEmpty());
    }
}

}  // namespace
}  // namespace dz::test
