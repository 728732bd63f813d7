// Traffic texts, the L2TP preparation with a stand-in service host process,
// and repeated connect/disconnect cycles.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include "fakeservicehost.h"
#include "harness.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"

using namespace dz;

namespace {

TEST(TrafficText, KilobytesRoundHalvesToEven) {
    // The product is taken in extended precision, where 0.001 is a little
    // below a thousandth: 1,500 bytes come out just under one and a half.
    const std::pair<quint32, const char*> cases[] = {
        {0, "0"},    {400, "0"},  {1499, "1"},       {1500, "1"},
        {1600, "2"}, {2500, "2"}, {2500400, "2500"}, {4294967295u, "4294967"},
    };
    for (const auto& [bytes, kb] : cases) EXPECT_EQ(kilobytes(bytes), kb) << bytes;
}

TEST(TrafficText, OnlineTimeShowsTheTimeOfDay) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00"},
        {(3600.0 + 120 + 3) / 86400, "01:02:03"},
        {25.0 / 24, "01:00:00"},
        {(86400.0 - 1) / 86400, "23:59:59"},
    };
    for (const auto& [days, text] : cases) EXPECT_EQ(onlineTime(days), text) << days;
}

TEST(TrafficText, Identifiers) {
    // 7 March, 09:05:03.045 local time.
    const qint64 ms = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 3, 45)).toMSecsSinceEpoch();
    EXPECT_EQ(makeRasentryname(ms), "030795345");
    EXPECT_EQ(makeUniqueid(ms), "2024030795345");
    const qint64 late = QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)).toMSecsSinceEpoch();
    EXPECT_EQ(makeUniqueid(late),
              "202412312359599"
              "99");
}

class Traffic : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lines.ok()); }
    test::TempStores stores;
    test::StandIns lines;
};

TEST_F(Traffic, DisplayGrowsWhileConnected) {
    test::DialupHarness h(lines);
    state().mainfrm.langid = 2;
    ASSERT_TRUE(h.selectLine("127.0.0.11"));
    h.engine->btn_connClick();
    ASSERT_EQ(h.settle(), ras::RASCS_Connected);
    // The dial started 1 h 2 min 3 s ago.
    state().mainfrm.dialstarttime -= (3600.0 + 120 + 3) / 86400;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            h.engine->rast12Timer();
            return h.controls.datalabel->text().startsWith("Data:") &&
                   !h.controls.datalabel->text().startsWith("Data:0KB/0KB") &&
                   !h.controls.datalabel->text().contains("/0KB");
        },
        5000))
        << h.controls.datalabel->text().toStdString();
    EXPECT_TRUE(h.controls.datalabel->text().contains("KB  Time:01:02:0"));
    EXPECT_EQ(h.controls.StatusBar1Panel[1]->text().left(5), "Data:");
    const QString before = h.controls.datalabel->text();
    h.engine->btn_disconnClick();
    // Not connected: the texts keep their last values.
    h.engine->rast12Timer();
    EXPECT_EQ(h.controls.datalabel->text(), before);
    EXPECT_EQ(h.engine->rasper().PerfXmitCur[0], 0u);
}

// A process that looks like the service host of the network services: a copy
// of the shell named svchost.exe, waiting on its standard input.
class L2tpPreparation : public ::testing::Test {
  protected:
    void SetUp() override {
        svc::reset();
        clock::setScale(0.001);
    }
    void TearDown() override {
        clock::setScale(1.0);
        svc::reset();
    }
    test::TempStores stores;
    QWidget client;
    MainControls controls = MainControls::build(&client, &client);
    DialSession engine{controls, DialSession::Timers{}};
};

TEST_F(L2tpPreparation, EndsTheServiceHostAndStartsTheSixServicesInOrder) {
    test::FakeServiceHost host(stores.dir());
    ASSERT_EQ(host.p.state(), QProcess::Running);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return proc::commandLine(host.p.processId()).contains("-k netsvc"); }, 3000));
    engine.l2tpsetup();
    // The waits of the preparation let the process object see the end itself.
    EXPECT_TRUE(host.p.state() == QProcess::NotRunning || host.p.waitForFinished(3000));
    EXPECT_EQ(host.p.exitStatus(), QProcess::CrashExit);  // killed
    QStringList expected;
    for (const char* s : {"AudioSrv", "CryptSvc", "RasMan", "Dhcp", "lanmanworkstation", "netman"})
        expected << s << s;  // each started, and once more after a second
    EXPECT_EQ(svc::startRequests(), expected);
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters", false));
    EXPECT_EQ(reg.readInteger("ProhibitIpSec"), 1);
}

TEST_F(L2tpPreparation, WithoutServiceHostNothingIsTouchedAndNothingWaits) {
    clock::setScale(1.0);  // any wait would show
    QElapsedTimer t;
    t.start();
    engine.l2tpsetup();
    EXPECT_LT(t.elapsed(), 900);
    EXPECT_TRUE(svc::startRequests().isEmpty());
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters", false));
    EXPECT_EQ(reg.readInteger("ProhibitIPSEC"), 1);
}

TEST_F(L2tpPreparation, ReadinessCheck) {
    QStringList boxes;
    msgbox::setHandler([&](const msgbox::Box& b) {
        boxes << b.text;
        return msgbox::Answer::Ok;
    });
    Registry reg(RegRoot::LocalMachine);
    const QString key = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
    // The value 0 is rewritten to 1, with the first-use message.
    ASSERT_TRUE(reg.openKey(key, true));
    ASSERT_TRUE(reg.writeInteger("ProhibitIpSec", 0));
    EXPECT_TRUE(engine.l2tpcheck());
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith("1、此台电脑是第一次使用L2TP模式"));
    EXPECT_EQ(controls.statuslabel->text(), "正在进行L2TP设置，请稍等10秒左右......");
    EXPECT_EQ(reg.readInteger("ProhibitIpSec"), 1);
    // Already 1: nothing is shown.
    EXPECT_TRUE(engine.l2tpcheck());
    EXPECT_EQ(boxes.size(), 1);
    // No key: the attempt ends.
    ASSERT_TRUE(reg.deleteKey(key));
    EXPECT_FALSE(engine.l2tpcheck());
    EXPECT_EQ(boxes.last(), "系统出错，不支持L2TP，将以PPTP模式连接");
    EXPECT_TRUE(controls.btn_conn->isEnabled());
    msgbox::setHandler({});
}

TEST(ProtocolButtons, LabelFollowsTheButton) {
    test::TempStores stores;
    QWidget client;
    MainControls c = MainControls::build(&client, &client);
    DialSession e(c, DialSession::Timers{});
    state().mainfrm.langid = 2;
    e.rb_pptpClick();
    EXPECT_EQ(c.protocollabel->text(), "Protocol: PPTP");
    state().mainfrm.langid = 1;
    e.rb_lp2pClick();
    EXPECT_EQ(c.protocollabel->text(), "协议: L2TP");
}

int openFiles() {
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot).size());
}

qint64 residentKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:")) return l.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

TEST_F(Traffic, HundredCyclesLeaveNothingBehind) {
    test::DialupHarness h(lines);
    ASSERT_TRUE(h.selectLine("127.0.0.11"));
    int files = 0;
    qint64 rss = 0;
    for (int i = 0; i < 100; ++i) {
        h.engine->btn_connClick();
        ASSERT_EQ(h.settle(), ras::RASCS_Connected) << i << " " << h.status().toStdString();
        h.engine->rast12Timer();
        h.engine->btn_disconnClick();
        ASSERT_TRUE(ras::activeConnections().empty());
        ASSERT_TRUE(ras::entryNames().empty());
        if (i == 9) {  // after warming up
            files = openFiles();
            rss = residentKb();
        }
    }
    EXPECT_LE(openFiles(), files + 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer freed memory stays quarantined; its leak check at the
    // end of the program takes the place of this one.
    EXPECT_LT(residentKb(), rss + 4096);
#else
    (void)rss;
#endif
    EXPECT_EQ(h.calls.count("routesbeforedial 127.0.0.11"), 100);
    EXPECT_EQ(h.calls.count("routesafterdisconnect"), 100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines.lines->sessions().empty(); }, 3000));
}

}  // namespace
