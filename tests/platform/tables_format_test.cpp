// Address conversions and the rows of the text tables, from given records.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/iphelper.h"
#include "system/codecs.h"
#include "testenv.h"

namespace dz {
namespace {

// Each case compares strtoip with inet_addr of the dotted quad it should equal. The expectation
// therefore has inet_addr's byte order, and a null sameAs means strtoip must give 0. The failing
// inputs are the empty string and a text with only three parts.
TEST(AddressText, StrToIpFollowsThePassRule) {
    struct Case {
        const char* text;
        const char* sameAs;  // dotted quad with the same value, or null for 0
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"", nullptr},
        {"1.2.3", nullptr},                // the missing last octet fails
        {"x.2.3.4", "0.2.3.4"},            // a failed first octet counts as 0
        {"256.2.3.4", "0.2.3.4"},          // only the low 8 bits of an octet count
        {"1.2.3.4.5", "1.2.3.4"},          // parts after the fourth are ignored
        {" 10. 77.  0.  1", "10.77.0.1"},  // the padded form of the tables reads back
        {"$A.0x0B.12.13", "10.11.12.13"},  // hexadecimal octets
    };
    for (const Case& c : cases) {
        const quint32 expect = c.sameAs ? ::inet_addr(c.sameAs) : 0;
        EXPECT_EQ(strtoip(c.text), expect) << c.text;
    }
}

// iptostr right-aligns every octet in three characters, so 0 becomes "  0" four times, joined by
// dots. delspaces removes the padding and gives back the plain dotted form.
TEST(AddressText, IpToStrPadsEveryOctet) {
    EXPECT_EQ(iptostr(0), "  0.  0.  0.  0");
    EXPECT_EQ(iptostr(::inet_addr("127.0.0.1")), "127.  0.  0.  1");
    EXPECT_EQ(delspaces(iptostr(::inet_addr("127.0.0.1"))), "127.0.0.1");
    // The padded text must read back through strtoip to the same value. The addresses cover octets
    // of one, two and three digits, and 255.
    for (const char* a : {"10.77.0.1", "255.255.255.255", "1.22.103.4"})
        EXPECT_EQ(strtoip(iptostr(::inet_addr(a))), ::inet_addr(a)) << a;
}

// mactostr writes each byte as two upper-case hex digits joined by dashes. A length under six
// writes only that many bytes.
TEST(AddressText, MacToStr) {
    const unsigned char mac[] = {0x02, 0x00, 0xab, 0x0c, 0xff, 0x10};
    EXPECT_EQ(mactostr(mac, 6), "02-00-AB-0C-FF-10");
    EXPECT_EQ(mactostr(mac, 2), "02-00");
    // A length of 0, and the QByteArray overload given an empty array, fall back to six zero bytes
    // rather than an empty text.
    EXPECT_EQ(mactostr(mac, 0), "00-00-00-00-00-00");
    EXPECT_EQ(mactostr(QByteArray()), "00-00-00-00-00-00");
}

TEST(TableRows, RouteRow) {
    MIB_IPFORWARDROW r;
    r.dwForwardDest = strtoip("0.0.0.0");
    r.dwForwardMask = strtoip("0.0.0.0");
    r.dwForwardNextHop = strtoip("192.168.1.1");
    r.dwForwardIfIndex = 0x1A;
    r.dwForwardType = 4;
    r.dwForwardProto = 3;
    r.dwForwardNextHopAS = 7;
    r.dwForwardMetric1 = 5;
    // Row columns in order: destination, mask, next hop, the interface index as eight hex digits,
    // the type name (4 gives "remote"), the next-hop AS as five digits, the protocol name (3 gives
    // "NETMGMT"), and the metric, here written as "05".
    const QString row = routerow(r);
    EXPECT_EQ(row,
              "  0.  0.  0.  0|  0.  0.  0.  0|192.168.  1.  1|0000001A| remote|   00007|    "
              "NETMGMT|        05");
    // Splitting on '|' and removing the padding gives back the dotted addresses, so the rows can
    // be parsed again.
    const QStringList cols = row.split('|');
    EXPECT_EQ(delspaces(cols[0]), "0.0.0.0");
    EXPECT_EQ(delspaces(cols[2]), "192.168.1.1");
    // Out-of-range type and protocol print as the empty names.
    r.dwForwardType = 9;
    r.dwForwardProto = 19;
    r.dwForwardMetric1 = 123;
    EXPECT_EQ(
        routerow(r),
        "  0.  0.  0.  0|  0.  0.  0.  0|192.168.  1.  1|0000001A|       |   00007|           "
        "|        123");
}

TEST(TableRows, IpAddrAndArpRows) {
    IpAddrEntry e{3, strtoip("10.0.0.2"), strtoip("255.255.255.0"), strtoip("10.0.0.255"), 65535};
    // The last field prints in decimal, zero-padded to eight digits: 65535 becomes "00065535".
    EXPECT_EQ(ipaddrrow(e), "00000003| 10.  0.  0.  2|255.255.255.  0| 10.  0.  0.255|00065535");
    ArpEntry a{0x2B, QByteArray::fromHex("0200000000ff"), strtoip("10.0.0.1"), 3};
    // The index 0x2B prints as hex "2B", the six bytes of physAddr as a dashed MAC, and type 3 as
    // "Dynamic".
    EXPECT_EQ(arprow(a), "      2B | 02-00-00-00-00-FF |   10.  0.  0.  1|    Dynamic");
    // An empty physAddr prints as six zero bytes, and the unknown type 7 prints as blanks as wide
    // as "Dynamic".
    a.physAddr.clear();
    a.type = 7;
    EXPECT_EQ(arprow(a), "      2B | 00-00-00-00-00-00 |   10.  0.  0.  1|           ");
}

TEST(TableRows, AdapterRows) {
    AdapterInfo a;
    a.adapterName = "eth0";
    a.description = "eth0";
    a.hardwareAddress = "02-00-00-00-00-0A";
    a.index = 2;
    a.type = 6;
    a.dhcpEnabled = true;
    a.ipAddresses = {{"10.0.0.2", "255.255.255.0"}, {"10.0.1.2", "255.255.255.0"}};
    a.gateways = {"10.0.0.1"};
    a.dnsServers = {"192.0.2.53", "192.0.2.54"};
    const QString blank16(16, ' ');
    const QString status = QString("IF_OPER_STATUS_NONE").leftJustified(30);
    // Expected rows: name and description; the detail row; an address row with the count and each
    // address/mask pair followed by " | "; and a final "  ". The detail row holds the index in
    // hex, the type name, the MAC, the DHCP flag as " 1", the gateway right-aligned in 16, two
    // blank 16-wide columns, the first DNS server only, and the status left-justified to 30.
    EXPECT_EQ(adapterrows(a),
              QStringList({"eth0|eth0|",
                           "00000002|Ethernet|02-00-00-00-00-0A| 1|        10.0.0.1|" + blank16 +
                               "|" + blank16 + "|      192.0.2.53|" + status,
                           "2 IP Addresse(s): 10.0.0.2/255.255.255.0 | 10.0.1.2/255.255.255.0 | ",
                           "  "}));
    // No gateway: 16 blanks in column 4; no address: no address row.
    a.gateways.clear();
    // With no addresses the address row is left out, so three rows remain.
    a.ipAddresses.clear();
    a.type = 23;
    const QStringList rows = adapterrows(a);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1].split('|')[4], blank16);
    // Type 23 names "PPP", left-justified to six characters.
    EXPECT_EQ(rows[1].split('|')[1], "PPP   ");
    // splitfields, called with 5 as its limit, must give the same fifth field as QString::split.
    EXPECT_EQ(splitfields(rows[1], "|", 5)[4], blank16);
}

TEST(TableRows, AdapterTypeNames) {
    EXPECT_EQ(adaptertypename(1), "Other");
    EXPECT_EQ(adaptertypename(6), "Ethernet");
    EXPECT_EQ(adaptertypename(71), "IEEE80211");
    EXPECT_EQ(adaptertypename(98), "ISO88025");
    EXPECT_EQ(adaptertypename(145), "TV_RcvOly");
    // Numbers with no name (0, 146 and the largest value) still give a non-empty name with no '|',
    // so they cannot shift the table's columns.
    for (quint32 t : {0u, 146u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(adaptertypename(t).contains('|'));
        EXPECT_FALSE(adaptertypename(t).isEmpty());
    }
}

}  // namespace
}  // namespace dz
