// DNS control in a namespace with its own resolver file: the local setting is
// saved, the chosen servers applied and the machine's own setting put back
// byte for byte.
#include <linux/capability.h>
#include <sys/stat.h>

#include <QFile>

#include "core/session.h"
#include "net/dnscontrol.h"
#include "netns_fixture.h"
#include "platform/registry.h"
#include "platform/undojournal.h"

namespace dz::test {
namespace {

// The VPN list is comma-separated. kSwitched is the resolver file after the switch: the test's
// comment line and the options line of kResolv are kept, and its two nameserver lines become the
// two VPN addresses in list order.
constexpr char kVpnDns[] = "208.67.222.222,208.67.220.220";
constexpr char kSwitched[] =
    "# written by the test\nnameserver 208.67.222.222\nnameserver 208.67.220.220\noptions edns0\n";

// Reads a string value under the interface's key in the machine store without creating the key.
// Distinct markers tell a missing key from a missing value.
QString value(const QString& iface, const char* name) {
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(QString(net::kInterfacesKey) + '\\' + iface, false)) return "<no key>";
    return reg.readString(name).value_or("<missing>");
}

class DnsTest : public NetnsTest {};

TEST_F(DnsTest, SwitchAndRestoreForStaticAndDhcpLists) {
    DZ_ENTER_NETNS(ns_);
    struct Case {
        bool dhcp;
        const char* localdns;
        const char* dnssource;
        const char* savedNameServer;
    };
    // A static list is stored comma-separated and its saved NameServer is that list. A
    // DHCP-supplied list is stored space-separated and its saved NameServer is empty, so restore
    // puts back an empty value.
    const Case cases[] = {
        {false, "192.0.2.53,192.0.2.54", "2", "192.0.2.53,192.0.2.54"},
        {true, "192.0.2.53 192.0.2.54", "3", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dhcp ? "DHCP-supplied list" : "static list");
        // The lease address must be in place before getlocaldns reads the interface, so it is
        // changed before the reset below.
        if (k.dhcp) {
            // An address with a lease lifetime is what a DHCP client leaves.
            ASSERT_TRUE(ns_->run({"addr", "change", "10.77.0.2/24", "brd", "+", "dev", "v0",
                                  "valid_lft", "3600", "preferred_lft", "3600"}));
        }
        // Both resets clear the previous case's saved list, source and state, so the second case
        // starts as fresh as the first.
        resetState();
        net::resetdnscontrol();
        auto& m = state().mainfrm;
        ASSERT_TRUE(net::getlocaldns());
        // Connect moves this state from "1" to "2", and restore brings it back to "1".
        m.dnsstate = "1";
        EXPECT_EQ(net::dnsinterface(), "v0");
        EXPECT_EQ(m.localdns, k.localdns);
        EXPECT_EQ(m.dnssource, k.dnssource);

        m.vpndns = kVpnDns;
        net::setvpnaddresssource([] { return QString("10.88.0.5"); });  // d0 plays the VPN link
        net::dnsafterconnect();
        EXPECT_EQ(m.dnsstate, "2");
        EXPECT_EQ(resolvBytes(), QByteArray(kSwitched));
        EXPECT_EQ(value("v0", "NameServer"), kVpnDns);
        EXPECT_EQ(value("d0", "NameServer"), kVpnDns);
        // While switched, the journal holds the resolver record. Restore clears it, as the
        // journalEmpty check below shows.
        EXPECT_TRUE(undo::load().resolver.has_value());

        // A second connect without a restore writes nothing.
        writeResolv("sentinel\n");
        net::dnsafterconnect();
        EXPECT_EQ(resolvBytes(), QByteArray("sentinel\n"));
        // Restore is checked from the switched content, not from the sentinel.
        writeResolv(kSwitched);

        net::restoredns();
        EXPECT_EQ(m.dnsstate, "1");
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
        EXPECT_EQ(value("v0", "NameServer"), k.savedNameServer);
        EXPECT_TRUE(journalEmpty());
        net::restoredns();  // nothing more to do
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    }
}

// No VPN list is set, so connect has nothing to apply, and restore has nothing saved to put back.
TEST_F(DnsTest, WithoutVpnDnsNothingChanges) {
    DZ_ENTER_NETNS(ns_);
    auto& m = state().mainfrm;
    ASSERT_TRUE(net::getlocaldns());
    m.dnsstate = "1";
    const QString saved = value("v0", "NameServer");
    net::dnsafterconnect();
    net::restoredns();
    EXPECT_EQ(m.dnsstate, "1");
    EXPECT_EQ(value("v0", "NameServer"), saved);
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_TRUE(journalEmpty());
}

TEST_F(DnsTest, UnusableListsNeverReachTheResolver) {
    DZ_ENTER_NETNS(ns_);
    ASSERT_TRUE(net::getlocaldns());
    // Only addresses reach the resolver file, never another line.
    net::setlocaldns("192.0.2.1\noptions attempts:5,not-an-address");
    EXPECT_EQ(resolvBytes(),
              QByteArray("# written by the test\nnameserver 192.0.2.1\noptions edns0\n"));
    net::setlocaldns("nameserver;x,;");  // nothing valid: the machine's own setting
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    net::setlocaldns("not-an-address, 192.0.2.7");
    EXPECT_EQ(resolvBytes(),
              QByteArray("# written by the test\nnameserver 192.0.2.7\noptions edns0\n"));
    net::setlocaldns("aa");  // back to the DHCP-supplied list, which is empty: own setting
    // Falling back to the DHCP list also writes v0's NameServer, here an empty one.
    EXPECT_EQ(value("v0", "NameServer"), "");
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_TRUE(journalEmpty());
}

TEST_F(DnsTest, WithoutRightsWritesFailQuietlyAndNothingIsRecorded) {
    DZ_ENTER_NETNS(ns_);
    auto& m = state().mainfrm;
    ASSERT_TRUE(net::getlocaldns());
    m.dnsstate = "1";
    m.vpndns = kVpnDns;
    // A read-only resolver file alone does not stop root. Dropping CAP_DAC_OVERRIDE stops root
    // writing through the mode, and dropping CAP_FOWNER stops it changing the mode back.
    ASSERT_EQ(::chmod(resolvPath().toLocal8Bit().constData(), 0444), 0);
    {
        WithoutCaps caps({CAP_DAC_OVERRIDE, CAP_FOWNER});
        ASSERT_TRUE(caps.ok());
        net::dnsafterconnect();
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
        EXPECT_TRUE(journalEmpty());
        net::restoredns();
        EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
        EXPECT_TRUE(journalEmpty());
    }
}

}  // namespace
}  // namespace dz::test
