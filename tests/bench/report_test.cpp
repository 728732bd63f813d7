// The data-plane benchmark's report (bench/dataplane/report.py) on results
// written by hand: the figures and verdicts below are worked out on paper.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

class BenchReport : public ::testing::Test {
  protected:
    void SetUp() override {
        python_ = QStandardPaths::findExecutable("python3");
        if (python_.isEmpty()) GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(dir_.isValid());
    }

    void write(const QString& name, const QByteArray& text) {
        QFile f(dir_.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // ping's output: one line per answered echo, then the summary.
    void ping(const QString& name, int sent, std::initializer_list<const char*> times) {
        QByteArray text = "PING 10.77.2.2 (10.77.2.2) 56(84) bytes of data.\n";
        int seq = 1;
        for (const char* t : times)
            text += "64 bytes from 10.77.2.2: icmp_seq=" + QByteArray::number(seq++) +
                    " ttl=63 time=" + t + " ms\n";
        text += "\n--- 10.77.2.2 ping statistics ---\n" + QByteArray::number(sent) +
                " packets transmitted, " + QByteArray::number(int(times.size())) + " received\n";
        write(name, text);
    }
    void iperf(const QString& name, const char* bitsPerSecond) {
        write(name, QByteArray("{\"start\": {}, \"end\": {\"sum_sent\": {\"bits_per_second\": 1},"
                               " \"sum_received\": {\"bits_per_second\": ") +
                        bitsPerSecond + "}}}\n");
    }

    // The report's figures as JSON, and its exit code with --check.
    QJsonObject report(int* checkCode) {
        const QString script = QString(DZ_SOURCE_DIR) + "/bench/dataplane/report.py";
        QProcess p;
        p.start(python_, {script, dir_.path(), "--json"});
        EXPECT_TRUE(p.waitForFinished(30000));
        const QByteArray out = p.readAllStandardOutput();
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QProcess check;
        check.start(python_, {script, dir_.path(), "--check"});
        EXPECT_TRUE(check.waitForFinished(30000));
        *checkCode = check.exitCode();
        return QJsonDocument::fromJson(out).object();
    }

    QString python_;
    QTemporaryDir dir_;
};

// direct    0.05 0.06 0.07            median 0.06  p99 (3rd of 3) 0.07
// ours      0.10 0.12 0.14 0.50       median 0.13  p99 (4th of 4) 0.50  added 0.07 / 0.43
// openvpn   0.30 0.31 0.32            median 0.31  added 0.25
// wireguard 0.28 0.29 0.30            median 0.29  added 0.23 (the better peer)
// ours 0.07 / 0.23 = 0.304 <= 1/3: met; 0.43 < 0.5: met.
// TCP: ours runs of 900 and 1100 Mbit/s -> 1000; peers 400 and 600 -> 600;
// 1000 / 600 = 1.667 < 2: missed, so --check fails.
TEST_F(BenchReport, AddedTimesAndRatiosAgainstTheBetterPeer) {
    ping("direct.1.ping", 3, {"0.05", "0.06", "0.07"});
    ping("ours.1.ping", 5, {"0.10", "0.14"});
    ping("ours.2.ping", 2, {"0.50", "0.12"});
    ping("openvpn.1.ping", 3, {"0.30", "0.31", "0.32"});
    ping("wireguard.1.ping", 3, {"0.28", "0.29", "0.30"});
    iperf("direct.1.iperf.json", "5000000000");
    iperf("ours.1.iperf.json", "900000000");
    iperf("ours.2.iperf.json", "1100000000");
    iperf("openvpn.1.iperf.json", "400000000");
    iperf("wireguard.1.iperf.json", "600000000");

    int check = -1;
    const QJsonObject r = report(&check);
    const QJsonObject ours = r["paths"].toObject()["ours"].toObject();
    EXPECT_NEAR(ours["median_ms"].toDouble(), 0.13, 1e-9);
    EXPECT_NEAR(ours["p99_ms"].toDouble(), 0.50, 1e-9);
    EXPECT_NEAR(ours["added_median_ms"].toDouble(), 0.07, 1e-9);
    EXPECT_NEAR(ours["added_p99_ms"].toDouble(), 0.43, 1e-9);
    EXPECT_NEAR(ours["mbps"].toDouble(), 1000, 1e-6);
    EXPECT_EQ(ours["answered"].toInt(), 4);
    EXPECT_EQ(ours["sent"].toInt(), 7);

    const QJsonObject goals = r["goals"].toObject();
    const QJsonObject median = goals["median"].toObject();
    EXPECT_NEAR(median["peer"].toDouble(), 0.23, 1e-9);
    EXPECT_NEAR(median["ratio"].toDouble(), 0.07 / 0.23, 1e-9);
    EXPECT_TRUE(median["holds"].toBool());
    EXPECT_TRUE(goals["p99"].toObject()["holds"].toBool());
    const QJsonObject tcp = goals["throughput"].toObject();
    EXPECT_NEAR(tcp["peer"].toDouble(), 600, 1e-6);
    EXPECT_NEAR(tcp["ratio"].toDouble(), 1000.0 / 600.0, 1e-9);
    EXPECT_FALSE(tcp["holds"].toBool());
    EXPECT_EQ(check, 1);
}

// A path that could not be set up is not measured, and no goal can be judged
// without it; the other paths are still reported.
TEST_F(BenchReport, AFailedPathLeavesTheGoalsUnjudged) {
    ping("direct.1.ping", 2, {"0.05", "0.07"});
    ping("openvpn.1.ping", 2, {"0.30", "0.40"});
    write("ours.failed", "the dial did not connect: failed 691\n");
    int check = -1;
    const QJsonObject r = report(&check);
    const QJsonObject paths = r["paths"].toObject();
    EXPECT_FALSE(paths["ours"].toObject()["measured"].toBool());
    EXPECT_EQ(paths["ours"].toObject()["failed"].toString(),
              "the dial did not connect: failed 691");
    EXPECT_NEAR(paths["openvpn"].toObject()["added_median_ms"].toDouble(), 0.29, 1e-9);
    for (const char* g : {"median", "p99", "throughput"})
        EXPECT_TRUE(r["goals"].toObject()[g].toObject()["holds"].isNull()) << g;
    EXPECT_EQ(check, 1);
}

}  // namespace
