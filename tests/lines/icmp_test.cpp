// The echo client against this machine's loopback (127.0.0.0/8 answers in
// the kernel; no ICMP setting is changed here).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <thread>
#include <vector>

#include "lines/speedtestdialog.h"
#include "linesfixture.h"
#include "platform/icmp.h"

namespace dz {
namespace {

using icmp::EchoOptions;
using icmp::EchoResult;
using icmp::Status;

#define SKIP_WITHOUT_ICMP()                                                                 \
    if (!icmp::canOpen(icmp::SocketKind::Auto))                                             \
    GTEST_SKIP() << "this process may open no ICMP socket (not root, and its group is not " \
                    "in net.ipv4.ping_group_range)"

TEST(IcmpEcho, Resolves) {
    QString dotted;
    quint32 addr = 0;
    EXPECT_TRUE(icmp::resolveIPv4("127.0.0.9", &addr, &dotted));
    EXPECT_EQ(dotted, "127.0.0.9");
    EXPECT_EQ(addr, htonl(0x7f000009));
    EXPECT_TRUE(icmp::resolveIPv4(" localhost ", nullptr, &dotted));  // from the hosts file
    EXPECT_TRUE(dotted.startsWith("127."));
    EXPECT_FALSE(icmp::resolveIPv4("", nullptr, &dotted));
    const EchoResult r = icmp::echo("");
    EXPECT_EQ(r.status, Status::ResolveFailed);
}

// Forty requests at once from forty threads, each to its own loopback
// address: every one gets its own reply.
TEST(IcmpEcho, ConcurrentRequestsMatchTheirOwnReplies) {
    SKIP_WITHOUT_ICMP();
    constexpr int n = 40;
    std::vector<EchoResult> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&results, i] {
            EchoOptions o;
            o.timeoutMs = 2000;
            results[i] = icmp::echo(QStringLiteral("127.0.0.%1").arg(i + 1), o);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, Status::Reply) << results[i].error.toStdString();
        EXPECT_EQ(results[i].address, QStringLiteral("127.0.0.%1").arg(i + 1));
        EXPECT_GE(results[i].rttMs, 0.0);
        EXPECT_LT(results[i].rttMs, 1000.0);
    }
}

TEST(IcmpEcho, OptionsAndCancel) {
    SKIP_WITHOUT_ICMP();
    for (int size : {0, 7, 32, 1400}) {
        EchoOptions o;
        o.dataSize = size;
        o.timeoutMs = 2000;
        EXPECT_EQ(icmp::echo("127.0.0.1", o).status, Status::Reply) << size;
    }
    // A raised cancel flag ends the wait before any reply is taken.
    std::atomic<bool> cancel{true};
    EchoOptions o;
    o.cancel = &cancel;
    o.timeoutMs = 60000;
    const EchoResult r = icmp::echo("127.0.0.1", o);
    EXPECT_EQ(r.status, Status::Cancelled);
    EXPECT_LT(r.elapsedMs, 1000.0);
}

// The single test end to end: seven reply lines for a loopback line.
TEST(IcmpEcho, SingleTestShowsSevenLines) {
    SKIP_WITHOUT_ICMP();
    test::LinesWindow w;
    w.setCatalogue(QStringLiteral("[A]\nloop=") + test::entry("127.0.0.1"));
    w.lines->startup();
    w.c.cesu->click();
    QListWidget* list = w.lines->latency().Form1()->ListBox1;
    ASSERT_EQ(list->count(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(list->item(i)->text().startsWith("loop:  time"))
            << list->item(i)->text().toStdString();
}

}  // namespace
}  // namespace dz
