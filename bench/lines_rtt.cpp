// Round-trip accuracy of the echo client.
//  1. Loopback, side by side with iputils ping: goal, medians within 0.1 ms.
//  2. Against a responder that answers after injected delays, in namespaces
//     made here (root only): goal, median within 1 ms of each delay.
#include <unistd.h>

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "echoresponder.h"
#include "netns.h"
#include "platform/icmp.h"

namespace {

// Takes its own copy and returns NAN when empty; an even count averages the middle two, so {4, 1,
// 3, 2} gives 2.5. Every later <= test fails on NAN, so a run with no replies counts as missed.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Returns 1 when the medians differ by more than 0.1 ms, and 0 on a pass or a skip.
int loopback() {
    constexpr int samples = 100;
    if (!dz::icmp::canOpen(dz::icmp::SocketKind::Auto)) {
        std::printf("loopback: skipped, no ICMP socket may be opened by this process\n");
        return 0;
    }
    // Both clients ping 127.0.0.1 at the same pace at the same time.
    QProcess ping;
    // -n avoids name lookups, -c gives the same 100 samples, and -i 0.02 matches the 20 ms sleep
    // below; ping runs while our loop runs.
    ping.start(QStringLiteral("ping"),
               {QStringLiteral("-n"), QStringLiteral("-c"), QString::number(samples),
                QStringLiteral("-i"), QStringLiteral("0.02"), QStringLiteral("127.0.0.1")});
    if (!ping.waitForStarted(5000)) {
        std::printf("loopback: skipped, iputils ping does not start\n");
        return 0;
    }
    std::vector<double> ours;
    for (int i = 0; i < samples; ++i) {
        const dz::icmp::EchoResult r = dz::icmp::echo(QStringLiteral("127.0.0.1"));
        // Only replies are kept, so losses just shrink the sample count.
        if (r.status == dz::icmp::Status::Reply) ours.push_back(r.rttMs);
        ::usleep(20000);
    }
    // Waits at most 30 s, and the output read below is whatever ping wrote by then.
    ping.waitForFinished(30000);
    std::vector<double> theirs;
    // Each "time=X ms" in the output yields one sample; lines without it, the summary included,
    // add none.
    static const QRegularExpression time(QStringLiteral("time=([0-9.]+) ms"));
    auto it = time.globalMatch(QString::fromLocal8Bit(ping.readAllStandardOutput()));
    while (it.hasNext()) theirs.push_back(it.next().captured(1).toDouble());
    const double a = median(ours), b = median(theirs);
    std::printf(
        "loopback: ours %zu replies, median %.4f ms; iputils ping %zu replies, median %.4f ms\n",
        ours.size(), a, theirs.size(), b);
    std::printf("loopback: difference %.4f ms (goal <= 0.1) %s; ratio ours/ping %.2f\n",
                std::fabs(a - b), std::fabs(a - b) <= 0.1 ? "ok" : "MISSED", a / b);
    return std::fabs(a - b) <= 0.1 ? 0 : 1;
}

// Returns how many of the four delays missed their goal, or 0 when skipped.
int delayed() {
    if (::geteuid() != 0) {
        std::printf("delayed responder: skipped, needs root to make network namespaces\n");
        return 0;
    }
    // Each address is answered after its delay in milliseconds, and the responder gets this table
    // as a map.
    const std::vector<std::pair<std::string, double>> delays = {
        {"10.77.3.1", 1}, {"10.77.3.2", 10}, {"10.77.3.3", 50}, {"10.77.3.4", 200}};
    std::vector<std::string> addrs;
    std::map<std::string, double> map;
    for (const auto& [a, d] : delays) {
        addrs.push_back(a);
        map[a] = d;
    }
    dz::test::NetnsPair pair(addrs);
    if (!pair.ok()) {
        std::printf("delayed responder: skipped, %s", pair.error().c_str());
        return 0;
    }
    // The responder answers in pair.peer, and while scope lives the echoes below go out from
    // pair.client.
    dz::test::EchoResponder responder(pair.peer, map);
    dz::test::NetnsScope scope(pair.client);
    if (!responder.ok() || !scope.ok()) {
        std::printf("delayed responder: skipped, cannot enter the namespaces\n");
        return 0;
    }
    int failed = 0;
    for (const auto& [addr, d] : delays) {
        std::vector<double> rtts;
        // 15 echoes in sequence per address, so the 200 ms delay takes at least 3 s.
        for (int i = 0; i < 15; ++i) {
            const dz::icmp::EchoResult r = dz::icmp::echo(QString::fromStdString(addr));
            if (r.status == dz::icmp::Status::Reply) rtts.push_back(r.rttMs);
        }
        const double m = median(rtts);
        // Absolute error within 1 ms: for 200 ms a median of 200.8 passes and 201.2 misses.
        const bool ok = std::fabs(m - d) <= 1.0;
        failed += ok ? 0 : 1;
        std::printf(
            "delayed responder: injected %6.1f ms, median %8.3f ms over %zu, error %.3f ms "
            "(goal <= 1) %s; ratio %.4f\n",
            d, m, rtts.size(), m - d, ok ? "ok" : "MISSED", m / d);
    }
    return failed;
}

}  // namespace

// Both tests always run, and the exit code is 1 if either reports a miss.
int main() {
    const int a = loopback();
    const int b = delayed();
    return a + b == 0 ? 0 : 1;
}
