// The echo client and the batch test against a peer namespace whose kernel
// ignores echo requests; a responder there answers after chosen delays.
// Every namespace is made by the test; root only.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "echoresponder.h"
#include "linesfixture.h"
#include "netns.h"
#include "platform/icmp.h"

namespace dz {
namespace {

using icmp::EchoOptions;
using icmp::EchoResult;
using icmp::SocketKind;
using icmp::Status;
using test::EchoResponder;
using test::NetnsPair;
using test::NetnsScope;

#define REQUIRE_ROOT()                                           \
    if (!test::isRoot()) {                                       \
        GTEST_SKIP() << "needs root to make network namespaces"; \
    }

constexpr int kSlackMs = 10;

struct Delay {
    std::string addr;
    double ms;  // negative: silent
};
const Delay kDelays[] = {
    {"10.77.1.1", 1}, {"10.77.1.10", 10}, {"10.77.1.33", 333}, {"10.77.1.99", -1}};

std::map<std::string, double> delayMap() {
    std::map<std::string, double> m;
    for (const Delay& d : kDelays) m[d.addr] = d.ms;
    return m;
}

std::vector<std::string> addrs(const Delay* begin, const Delay* end) {
    std::vector<std::string> out;
    for (const Delay* d = begin; d != end; ++d) out.push_back(d->addr);
    return out;
}

class LatencyNetns : public ::testing::TestWithParam<SocketKind> {};

// The measured delays come out as nine tenths of the injected round trip, and
// a silent address gets the failure text, over either socket kind.
TEST_P(LatencyNetns, DelaysAsInjected) {
    REQUIRE_ROOT();
    const SocketKind kind = GetParam();
    NetnsPair pair(addrs(std::begin(kDelays), std::end(kDelays)));
    ASSERT_TRUE(pair.ok()) << pair.error();
    if (kind == SocketKind::Datagram) {
        ASSERT_TRUE(pair.sysctl(pair.client, "net.ipv4.ping_group_range", "0 2147483647"));
    }
    EchoResponder responder(pair.peer, delayMap());
    ASSERT_TRUE(responder.ok());
    NetnsScope inClient(pair.client);
    ASSERT_TRUE(inClient.ok());

    // The echo client alone (best of three, as a busy machine may delay one).
    for (const Delay& d : kDelays) {
        SCOPED_TRACE(d.addr);
        EchoOptions o;
        o.kind = kind;
        o.timeoutMs = d.ms < 0 ? 300 : 2000;
        double best = 1e9;
        for (int i = 0; i < (d.ms < 0 ? 1 : 3); ++i) {
            const EchoResult r = icmp::echo(QString::fromStdString(d.addr), o);
            EXPECT_EQ(r.used, kind);
            if (d.ms < 0) {
                EXPECT_EQ(r.status, Status::TimedOut);
                EXPECT_GE(r.elapsedMs, 300.0);
                continue;
            }
            ASSERT_EQ(r.status, Status::Reply) << r.error.toStdString();
            EXPECT_GE(r.rttMs, d.ms);  // never less than the injected delay
            best = std::min(best, r.rttMs);
        }
        if (d.ms >= 0) {
            EXPECT_LT(best, d.ms + kSlackMs);
        }
    }

    // The batch test through the list: every result written into a row is
    // recorded; the smallest per line must be explained by a round trip of
    // at least the injected delay.
    test::LinesWindow w;
    clock::setScale(0.25);  // 4 s time-out -> 1 s; 50 ms pace -> 13 ms
    LatencyTester& tester = w.lines->latency();
    tester.setPinger([kind](const QString& host, const EchoOptions& opts) {
        EchoOptions o = opts;
        o.kind = kind;
        return icmp::echo(host, o);
    });
    std::vector<ps> rows;
    for (const Delay& d : kDelays) {
        ps p;
        p.name = QString::fromStdString(d.addr);
        p.ip = p.name;
        p.delay = "NA";
        rows.push_back(p);
    }
    w.model().addRows(rows);
    std::map<std::string, std::vector<QString>> seen;
    QObject::connect(&tester, &LatencyTester::resultApplied, [&](quint64 id) {
        const ps& p = w.model().row(w.model().findRow(id));
        seen[p.name.toStdString()].push_back(p.delay);
    });
    w.c.IPAddrTxt->addItem("x");
    w.c.btn_speed->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const Delay& d : kDelays)
                if (seen[d.addr].size() < 3) return false;
            return true;
        },
        20000));
    w.c.btn_speed->click();
    for (const Delay& d : kDelays) {
        SCOPED_TRACE(d.addr);
        const std::vector<QString>& got = seen[d.addr];
        if (d.ms < 0) {
            EXPECT_EQ(got, std::vector<QString>(got.size(), "禁ping"));
            continue;
        }
        int smallest = INT_MAX;
        for (const QString& v : got) {
            bool ok = false;
            smallest = std::min(smallest, v.toInt(&ok));
            EXPECT_TRUE(ok) << v.toStdString();
        }
        bool explained = false;
        for (int rtt = static_cast<int>(d.ms); rtt <= d.ms + kSlackMs; ++rtt)
            explained |= smallest == LatencyTester::delayFromRtt(rtt);
        EXPECT_TRUE(explained) << smallest;
    }
    const int silent = w.model().rowCount() - 1;
    EXPECT_EQ(w.model().row(silent).name, "10.77.1.99");  // the silent line sorts last
    EXPECT_EQ(w.model().row(silent).losttimes, static_cast<int>(seen["10.77.1.99"].size()));
    EXPECT_EQ(w.model().row(0).losttimes, 0);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, LatencyNetns,
                         ::testing::Values(SocketKind::Raw, SocketKind::Datagram),
                         [](const auto& info) {
                             return info.param == SocketKind::Raw ? "Raw" : "Datagram";
                         });

// A hundred silent lines: the pool holds at most 40 requests at once, and
// the requests never come faster than 20 per second (in the test's time
// scale: 20 per 250 ms).
TEST(LatencyPool, AtMostFortyOutstandingAndTwentyPerSecond) {
    REQUIRE_ROOT();
    std::vector<std::string> silent;
    for (int i = 1; i <= 100; ++i) silent.push_back("10.77.2." + std::to_string(i));
    NetnsPair pair(silent);
    ASSERT_TRUE(pair.ok()) << pair.error();
    EchoResponder responder(pair.peer, {});
    ASSERT_TRUE(responder.ok());
    NetnsScope inClient(pair.client);
    ASSERT_TRUE(inClient.ok());

    constexpr double scale = 0.25;
    test::LinesWindow w;
    clock::setScale(scale);
    std::vector<ps> rows;
    for (const std::string& a : silent) {
        ps p;
        p.name = p.ip = QString::fromStdString(a);
        p.delay = "NA";
        rows.push_back(p);
    }
    w.model().addRows(rows);
    w.c.IPAddrTxt->addItem("x");
    LatencyTester& t = w.lines->latency();
    w.c.btn_speed->click();
    int peak = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, t.outstanding());
        QTest::qWait(5);
    }
    w.c.btn_speed->click();
    EXPECT_EQ(t.maxOutstanding(), 40);
    EXPECT_LE(peak, 40);
    EXPECT_GE(peak, 35);

    const auto arrivals = responder.arrivals();
    ASSERT_GE(arrivals.size(), 60u);
    const auto window = std::chrono::duration_cast<EchoResponder::Clock::duration>(
        std::chrono::duration<double, std::milli>(1000 * scale));
    size_t worst = 0;
    for (size_t i = 0, j = 0; j < arrivals.size(); ++j) {
        while (arrivals[j].at - arrivals[i].at >= window) ++i;
        worst = std::max(worst, j - i + 1);
    }
    EXPECT_LE(worst, 21u) << "requests in one scaled second";
}

// Runs `body` in a child process inside a fresh namespace of its own as an
// unprivileged user; the child's exit code is the result. A child that
// hangs is killed and counts as a failure.
int inUnprivilegedChild(const std::string& pingGroupRange, int (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNET) != 0) _exit(90);
        FILE* f = ::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
        if (!f) _exit(91);
        ::fputs(pingGroupRange.c_str(), f);
        ::fclose(f);
        if (::system("ip link set lo up >/dev/null 2>&1") != 0) _exit(92);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            _exit(93);
        _exit(body());
    }
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 98;  // hung
}

// Without root and without the group allowed, the echo client fails at once
// with a clear reason; with the group allowed it uses the datagram socket.
TEST(IcmpPermissions, UnprivilegedProcesses) {
    REQUIRE_ROOT();
    const int denied = inUnprivilegedChild("1 0", [] {
        EchoOptions o;
        o.timeoutMs = 60000;
        const EchoResult r = icmp::echo("127.0.0.1", o);
        if (r.status != Status::NotPermitted) return 1;
        if (!r.error.contains("ping_group_range")) return 2;
        return r.elapsedMs < 1000 ? 0 : 3;
    });
    EXPECT_EQ(denied, 0);
    const int allowed = inUnprivilegedChild("0 2147483647", [] {
        const EchoResult r = icmp::echo("127.0.0.1");
        if (r.status != Status::Reply) return 1;
        return r.used == SocketKind::Datagram ? 0 : 2;
    });
    EXPECT_EQ(allowed, 0);
}

}  // namespace
}  // namespace dz
