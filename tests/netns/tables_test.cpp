// The text tables and what the client's parsers read from them, in a
// namespace with known routes, neighbours and adapters.
#include <QStringList>

#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "netns_fixture.h"
#include "platform/iphelper.h"
#include "system/identity.h"

namespace dz::test {
namespace {

using TablesTest = NetnsTest;

TEST_F(TablesTest, RowsColumnForColumn) {
    DZ_ENTER_NETNS(ns_);
    QStringList rows;

    routetext(&rows);
    EXPECT_EQ(rows, QStringList({
                        "  0.  0.  0.  0|  0.  0.  0.  0| 10. 77.  0.  1|0000000C| remote|   "
                        "00000|    NETMGMT|        00",
                        " 10. 77.  0.  0|255.255.255.  0|  0.  0.  0.  0|0000000C|  local|   "
                        "00000|      LOCAL|        00",
                        " 10. 88.  0.  0|255.255.  0.  0|  0.  0.  0.  0|00000015|  local|   "
                        "00000|      LOCAL|        00",
                    }));

    // The same list is reused because each text function replaces its content rather than
    // appending. Rows are index, address, mask and broadcast, and loopback has index 1.
    ipaddrtext(&rows);
    EXPECT_EQ(rows, QStringList({
                        "0000000C| 10. 77.  0.  2|255.255.255.  0| 10. 77.  0.255|00065535",
                        "00000015| 10. 88.  0.  5|255.255.  0.  0|  0.  0.  0.  0|00065535",
                        "00000001|127.  0.  0.  1|255.  0.  0.  0|  0.  0.  0.  0|00065535",
                    }));

    // Here the index is unpadded hex: C is v0's 12.
    arptext(&rows);
    EXPECT_EQ(rows, QStringList({"       C | 02-00-00-00-00-0B |   10. 77.  0.  1|     Static"}));

    adaptertext(&rows);
    // Each adapter block is a name line, then a detail line with index, type, MAC, gateway and DNS
    // server. Empty fields are 16 blanks and the status is padded to 30. Next comes an address
    // line only if the adapter has addresses (d1 has none), and a "  " line closes the block.
    const QString blank16(16, ' ');
    const QString status = QString("IF_OPER_STATUS_NONE").leftJustified(30);
    EXPECT_EQ(rows, QStringList({
                        "v0|v0|",
                        "0000000C|Ethernet|02-00-00-00-00-0A| 0|       10.77.0.1|" + blank16 + "|" +
                            blank16 + "|      192.0.2.53|" + status,
                        "1 IP Addresse(s): 10.77.0.2/255.255.255.0 | ",
                        "  ",
                        "d0|d0|",
                        "00000015|Ethernet|02-00-00-00-00-1A| 0|" + blank16 + "|" + blank16 + "|" +
                            blank16 + "|" + blank16 + "|" + status,
                        "1 IP Addresse(s): 10.88.0.5/255.255.0.0 | ",
                        "  ",
                        "d1|d1|",
                        "00000016|Ethernet|02-00-00-00-00-1B| 0|" + blank16 + "|" + blank16 + "|" +
                            blank16 + "|" + blank16 + "|" + status,
                        "  ",
                    }));
}

TEST_F(TablesTest, ParsersFindGatewayInterfaceAndMac) {
    DZ_ENTER_NETNS(ns_);
    QString gw;
    ASSERT_TRUE(net::detectgateway(&gw));
    EXPECT_EQ(gw, "10.77.0.1");
    EXPECT_EQ(net::detectifindex(gw), 12u);
    // Not in the ARP cache: the interface of the route that reaches it.
    EXPECT_EQ(net::detectifindex("10.77.0.9"), 12u);
    // This is v0's MAC, the adapter holding the default gateway.
    EXPECT_EQ(getusermac(), "02-00-00-00-00-0A");

    ASSERT_TRUE(net::getlocaldns());
    EXPECT_EQ(state().frm.gwipdef, "10.77.0.1");
    EXPECT_EQ(net::dnsinterface(), "v0");
}

TEST_F(TablesTest, RouteRowsGoInAndOutExactly) {
    DZ_ENTER_NETNS(ns_);
    const QStringList before = routeTable();
    // Metric 7 shows up as "07" in the last route column.
    MIB_IPFORWARDROW row;
    row.dwForwardDest = strtoip("198.51.100.7");
    row.dwForwardMask = strtoip("255.255.255.255");
    row.dwForwardNextHop = strtoip("10.77.0.1");
    row.dwForwardIfIndex = 12;
    row.dwForwardMetric1 = 7;
    EXPECT_EQ(CreateIpForwardEntry(row), netlink::Change::Done);
    // Adding the same row again reports Exists and leaves one row, as the check below shows.
    EXPECT_EQ(CreateIpForwardEntry(row), netlink::Change::Exists);
    EXPECT_EQ(routesTo("198.51.100.7"),
              QStringList({"198. 51.100.  7|255.255.255.255| 10. 77.  0.  1|0000000C| remote|   "
                           "00000|    NETMGMT|        07"}));
    // Refused: unknown interface, a mask with holes, host bits outside the mask.
    MIB_IPFORWARDROW bad = row;
    bad.dwForwardIfIndex = net::kNoInterface;
    EXPECT_NE(CreateIpForwardEntry(bad), netlink::Change::Done);
    bad = row;
    bad.dwForwardMask = strtoip("255.0.255.255");
    EXPECT_NE(CreateIpForwardEntry(bad), netlink::Change::Done);
    bad = row;
    bad.dwForwardMask = strtoip("255.255.255.0");
    EXPECT_NE(CreateIpForwardEntry(bad), netlink::Change::Done);

    EXPECT_EQ(DeleteIpForwardEntry(row), netlink::Change::Done);
    // A second delete finds nothing, and the table is back to its starting rows.
    EXPECT_EQ(DeleteIpForwardEntry(row), netlink::Change::NotFound);
    EXPECT_EQ(routeTable(), before);
}

class EmptyTablesTest : public NetnsTest {
  protected:
    Netns::Shape shape() const override { return Netns::Empty; }
};

TEST_F(EmptyTablesTest, EmptyMachine) {
    DZ_ENTER_NETNS(ns_);
    // With lo down, not even loopback routes are left.
    ASSERT_TRUE(ns_->run({"link", "set", "lo", "down"}));
    // "stale" shows the call replaces the list instead of adding to it.
    QStringList rows{"stale"};
    routetext(&rows);
    EXPECT_EQ(rows, QStringList({"no entries."}));
    arptext(&rows);
    EXPECT_EQ(rows, QStringList({" ARP-cache empty."}));
    adaptertext(&rows);  // loopback is not an adapter
    EXPECT_EQ(rows, QStringList({"no entries."}));
    EXPECT_EQ(getusermac(), "");
    QString gw = "x";
    // No default route is not a failure: the call returns true with the gateway cleared.
    EXPECT_TRUE(net::detectgateway(&gw));
    EXPECT_EQ(gw, "");
    EXPECT_FALSE(net::getlocaldns());  // nothing to find the local interface by
    // A name that does not resolve: false, output untouched (no network here).
    QString out = "unchanged";
    EXPECT_FALSE(gethostip("nonexistent.invalid", out));
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace dz::test
