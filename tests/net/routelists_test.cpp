// The route lists as the building blocks fill them (no system change here).
#include <gtest/gtest.h>

#include "core/session.h"
#include "net/routecontrol.h"
#include "testenv.h"

namespace dz {
namespace {

TEST(RouteLists, DnsListKeepsEarlierServersWhenTheSavedListIsEmpty) {
    test::TempStores stores;
    net::resetroutecontrol();
    net::sizeroutelists();
    auto& f = state().frm;
    // sizeroutelists gives the DNS list 20000 slots.
    EXPECT_EQ(f.routerlistdns.size(), 20000u);
    f.routergwdef = "10.0.0.1";
    f.routerlistdns[5] = {"1.1.1.1", "255.255.255.255", "x"};  // freed by the next make

    net::makerouterlistdns("192.0.2.1 192.0.2.2");
    EXPECT_EQ(f.routerlistdns[0].destionation, "192.0.2.1");
    EXPECT_EQ(f.routerlistdns[1].destionation, "192.0.2.2");
    EXPECT_EQ(f.routerlistdns[1].mask, "255.255.255.255");
    EXPECT_EQ(f.routerlistdns[1].gateway, "10.0.0.1");
    EXPECT_TRUE(f.routerlistdns[5].destionation.isEmpty());

    // A shorter list clears the slots it no longer uses, here slot 1.
    net::makerouterlistdns("192.0.2.9");
    EXPECT_EQ(f.routerlistdns[0].destionation, "192.0.2.9");
    EXPECT_EQ(f.routerlistdns[1].destionation, "");

    net::makerouterlistdns("");  // earlier values stay
    EXPECT_EQ(f.routerlistdns[0].destionation, "192.0.2.9");
    EXPECT_EQ(net::dnsroutes().dnsroute1, "192.0.2.9");

    net::makerouterlistip("198.51.100.7");
    EXPECT_EQ(f.routerlistip[0].destionation, "198.51.100.7");
    net::makerouterlistdef2();
    EXPECT_EQ(f.routerlistdef2[0].destionation, "0.0.0.0");
    EXPECT_EQ(f.routerlistdef2[0].gateway, "10.0.0.1");
    // Resets the route control again at the end, as at the start.
    net::resetroutecontrol();
}

}  // namespace
}  // namespace dz
