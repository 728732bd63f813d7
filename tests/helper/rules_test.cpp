// What the helper accepts: which routes, which peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include "helperserver.h"

namespace dz::test {
namespace {

// Returns the address in network byte order, as inet_pton writes it, so the routes here carry the
// same representation as routes built from text elsewhere.
quint32 ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A /32 route to `dst` via `gw`; the cases below adjust single fields of it to isolate one rule
// each.
netlink::Route hostRoute(const char* dst, const char* gw) {
    netlink::Route r;
    r.dst = ip(dst);
    r.prefixLen = 32;
    r.gateway = ip(gw);
    return r;
}

TEST(HelperRules, RoutesAllowedAreHostRoutesAndTheDefaultRoute) {
    struct Case {
        const char* what;
        netlink::Route route;
        bool allowed;
    };
    netlink::Route def;  // 0.0.0.0/0 via 10.77.0.1
    def.gateway = ip("10.77.0.1");
    netlink::Route net24 = hostRoute("198.51.100.0", "10.77.0.1");
    net24.prefixLen = 24;
    netlink::Route half = hostRoute("0.0.0.0", "10.77.0.1");
    half.prefixLen = 1;
    netlink::Route zeroDst32 = hostRoute("0.0.0.0", "10.77.0.1");
    // Copies the allowed default and changes only the destination, so its refusal comes from a /0
    // carrying a non-zero destination.
    netlink::Route nonZeroDefault = def;
    nonZeroDefault.dst = ip("198.51.100.0");
    netlink::Route localTable = hostRoute("198.51.100.7", "10.77.0.1");
    localTable.table = RT_TABLE_LOCAL;
    // Shares destination and gateway with onLink below; only the route type differs, and that type
    // decides the refusal.
    netlink::Route blackhole = hostRoute("198.51.100.7", "0.0.0.0");
    blackhole.type = RTN_BLACKHOLE;
    netlink::Route onLink = hostRoute("198.51.100.7", "0.0.0.0");
    const Case cases[] = {
        {"line host route", hostRoute("198.51.100.7", "10.77.0.1"), true},
        {"host route on the link", onLink, true},
        {"default route", def, true},
        {"a /24 network", net24, false},
        {"half the address space", half, false},
        {"host route to 0.0.0.0", zeroDst32, false},
        {"host route to loopback", hostRoute("127.0.0.1", "10.77.0.1"), false},
        {"host route to multicast", hostRoute("224.0.0.251", "10.77.0.1"), false},
        {"host route to broadcast", hostRoute("255.255.255.255", "10.77.0.1"), false},
        {"gateway on loopback", hostRoute("198.51.100.7", "127.0.0.1"), false},
        {"gateway multicast", hostRoute("198.51.100.7", "239.1.1.1"), false},
        {"/0 with a destination", nonZeroDefault, false},
        {"local table", localTable, false},
        {"blackhole", blackhole, false},
    };
    for (const Case& c : cases) {
        QString why;
        // For refusals the reason comes back through `why`, and it must be non-empty; for allowed
        // routes it is not checked.
        EXPECT_EQ(helper::routeAllowed(c.route, &why), c.allowed) << c.what;
        if (!c.allowed) {
            EXPECT_FALSE(why.isEmpty()) << c.what;
        }
    }
}

TEST(HelperRules, PeersServedAreRootAndMembersOfTheGroup) {
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        std::optional<gid_t> group;
        bool allowed;
    };
    // Root passes even with no group configured (std::nullopt). Without a group no other user
    // passes, even one whose primary and supplementary groups are both 4321. Otherwise either the
    // primary gid or any supplementary group matching the helper's group is enough.
    const Case cases[] = {
        {"root, no group on the machine", 0, 0, {}, std::nullopt, true},
        {"root", 0, 0, {}, 4321, true},
        {"primary group", 1000, 4321, {1000}, 4321, true},
        {"supplementary group", 1000, 1000, {27, 4321}, 4321, true},
        {"outsider", 1000, 1000, {27, 100}, 4321, false},
        {"no group on the machine", 1000, 4321, {4321}, std::nullopt, false},
        {"nobody", 65534, 65534, {}, 4321, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(helper::peerAllowed(c.uid, c.gid, c.groups, c.group), c.allowed) << c.what;
}

}  // namespace
}  // namespace dz::test
