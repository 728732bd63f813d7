/*
 * Tests the latency tester's batch and single tests with a stubbed pinger in place of real ICMP
 * echoes. `BatchWindow` and `SingleWindow` shrink the clock so timers and timeouts run in
 * milliseconds. Batch tests start and stop through the speed button and watch the delay column.
 * They check that results from workers reach only the rows that are still present, and that the
 * tester sorts by latency. Single tests click the single-test control and read the seven lines
 * shown in the result window.
 */
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <mutex>

#include "core/language.h"
#include "lines/speedtestdialog.h"
#include "linesfixture.h"

namespace dz {
namespace {

using icmp::EchoOptions;
using icmp::EchoResult;
using icmp::Status;
using test::LinesWindow;

// A stand-in echo client: "rtt:N" answers after N ms (reported, not waited),
// "fail" never answers, "err" cannot be resolved.
EchoResult fakeEcho(const QString& host) {
    EchoResult r;
    if (host.startsWith("rtt:")) {
        r.status = Status::Reply;
        // The extra 0.4 ms lets the tests see how round trips are cut to whole milliseconds.
        r.rttMs = host.mid(4).toDouble() + 0.4;
    } else if (host == "err") {
        r.status = Status::ResolveFailed;
    } else {
        r.status = Status::TimedOut;
    }
    return r;
}

ps row(const QString& name, const QString& ip) {
    ps p;
    p.name = name;
    p.ip = ip;
    p.delay = "NA";
    return p;
}

struct BatchWindow : LinesWindow {
    BatchWindow() {
        clock::setScale(0.02);  // 1 ms between tasks, Timer1 every 40 ms
        // A batch test needs a chosen line. With only a blank item chosen, a press starts nothing.
        c.IPAddrTxt->addItem("r1");
    }
    LatencyTester& tester() { return lines->latency(); }
    bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); }
};

// The whole path: echo, worker, GUI thread, row. Nine tenths of the round
// trip, rounded down; failures show the failure text and are counted.
TEST(BatchTest, DelaysThroughTheWholePath) {
    BatchWindow w;
    // The pinger checks the batch options: 56 data bytes, TTL 64, and a 4-second timeout scaled by
    // the clock.
    w.tester().setPinger([](const QString& h, const EchoOptions& o) {
        EXPECT_EQ(o.dataSize, 56);
        EXPECT_EQ(o.ttl, 64);
        EXPECT_EQ(o.timeoutMs, clock::scaled(4000));
        return fakeEcho(h);
    });
    w.model().addRows(
        {row("dead", "fail"), row("r333", "rtt:333"), row("r10", "rtt:10"), row("r1", "rtt:1")});
    // The row id is taken before starting because sorting moves rows, and `findRow` locates the
    // row later.
    const quint64 deadId = w.model().rowId(0);
    w.c.btn_speed->click();
    EXPECT_TRUE(state().comm.speedtesting);
    EXPECT_EQ(w.c.btn_speed->text(), "暂停测速");
    EXPECT_TRUE(w.tester().Timer1()->isActive());
    // The wait lasts until the dead row has failed at least three times and every row has a delay.
    ASSERT_TRUE(w.waitFor([&] {
        const int dead = w.model().findRow(deadId);
        return w.model().row(dead).losttimes >= 3 && !w.column(1).contains("NA");
    }));
    w.c.btn_speed->click();  // a second press stops
    EXPECT_FALSE(state().comm.speedtesting);
    EXPECT_EQ(w.c.btn_speed->text(), "批量测速");
    EXPECT_FALSE(w.tester().Timer1()->isActive());
    // Sorted once more by latency, the failed line last.
    EXPECT_EQ(w.column(0), (QStringList{"r1", "r10", "r333", "dead"}));
    // These values match truncating the round trip and then taking nine tenths rounded down. For
    // example, 333.4 becomes 333, 333 × 0.9 = 299.7 gives 299, 10.4 gives 9 and 1.4 gives 0.
    EXPECT_EQ(w.column(1), (QStringList{"0", "9", "299", "禁ping"}));
    EXPECT_GE(w.model().row(3).losttimes, 3);
    EXPECT_EQ(w.model().row(0).losttimes, 0);
    // The last results stay.
    QTest::qWait(50);
    EXPECT_EQ(w.column(1), (QStringList{"0", "9", "299", "禁ping"}));
    // At most 40 requests are in flight, served by a pool of 10 to 40 threads.
    EXPECT_LE(w.tester().maxOutstanding(), 40);
    EXPECT_GE(w.tester().poolThreads(), 10);
    EXPECT_LE(w.tester().poolThreads(), 40);
}

// Replies that come back after a stop, or for rows that were deleted in the
// meantime, change nothing.
TEST(BatchTest, LateResultsChangeNothing) {
    for (bool deleteRows : {false, true}) {
        SCOPED_TRACE(deleteRows ? "rows deleted" : "stopped");
        BatchWindow w;
        std::atomic<bool> release{false};
        std::atomic<int> started{0}, finished{0};
        // The pinger holds every request until `release`, so all three are in flight when the stop
        // or the row swap happens.
        w.tester().setPinger([&](const QString& h, const EchoOptions&) {
            ++started;
            while (!release) QThread::msleep(1);
            ++finished;
            return fakeEcho(h);
        });
        w.model().addRows({row("a", "rtt:5"), row("b", "rtt:6"), row("c", "fail")});
        w.c.btn_speed->click();
        ASSERT_TRUE(w.waitFor([&] { return started == 3; }));
        if (deleteRows) {
            // The new row `x` must not take any of the three late results.
            w.model().clear();
            w.model().addRows({row("x", "rtt:7")});
        } else {
            w.c.btn_speed->click();
        }
        release = true;
        ASSERT_TRUE(w.waitFor([&] { return finished >= 3; }));
        QTest::qWait(30);
        if (deleteRows) {
            EXPECT_EQ(w.column(0).value(0), "x");
            w.c.btn_speed->click();
        } else {
            // After a stop, the late results leave delays at `NA` and loss counts at zero.
            EXPECT_EQ(w.column(1), (QStringList{"NA", "NA", "NA"}));
            EXPECT_EQ(w.model().row(2).losttimes, 0);
        }
    }
}

TEST(BatchTest, TimerSortsAndOutsideStopKeepsOrder) {
    BatchWindow w;
    std::atomic<bool> release{false};
    // The pinger also returns once the cancel flag is raised, so the test relies on the tester
    // always passing `o.cancel`.
    w.tester().setPinger([&](const QString& h, const EchoOptions& o) {
        while (!release && !o.cancel->load()) QThread::msleep(1);
        return fakeEcho(h);
    });
    w.model().addRows({row("a", "x"), row("b", "x"), row("c", "x")});
    // Whatever sort was set before, a start switches to column 1 ascending, as the next checks
    // show.
    w.lines->tree().setSortState(0, Qt::DescendingOrder);
    w.c.btn_speed->click();
    EXPECT_EQ(w.lines->tree().sortColumn(), 1);  // a start sorts by latency, ascending
    EXPECT_EQ(w.lines->tree().sortDirection(), Qt::AscendingOrder);
    w.model().setDelay(w.model().rowId(0), "300", false);
    w.model().setDelay(w.model().rowId(2), "20", false);
    // Calling the timer handler directly forces one sort. The delays 20, 300 and `NA` put `c` and
    // `a` first and leave `b` last.
    w.tester().Timer1Timer();
    EXPECT_EQ(w.column(0), (QStringList{"c", "a", "b"}));

    // The "connected" announcement ends the test without another sort.
    w.model().setDelay(w.model().rowId(0), "999", false);
    // `a` now has 999 but stays first, because stopping this way does not sort again.
    w.lines->stopBatch();
    EXPECT_FALSE(state().comm.speedtesting);
    EXPECT_EQ(w.c.btn_speed->text(), "批量测速");
    EXPECT_FALSE(w.tester().Timer1()->isActive());
    EXPECT_EQ(w.column(0), (QStringList{"c", "a", "b"}));
    // Any workers still blocked are released so the window can shut down.
    release = true;
}

TEST(BatchTest, NeedsAChosenLineAndFollowsTheLanguage) {
    BatchWindow w;
    state().mainfrm.langid = 2;
    w.lines->retranslate();
    EXPECT_EQ(w.c.btn_speed->text(), "Bat Speed");
    w.c.IPAddrTxt->clear();
    // A whitespace-only line counts as no chosen line, so the press below starts nothing.
    w.c.IPAddrTxt->addItem("  ");
    w.c.btn_speed->click();
    EXPECT_FALSE(state().comm.speedtesting);
    w.c.IPAddrTxt->addItem("r1");
    w.c.IPAddrTxt->setCurrentIndex(1);
    w.tester().setPinger([](const QString& h, const EchoOptions&) { return fakeEcho(h); });
    w.model().addRows({row("a", "fail")});
    w.c.btn_speed->click();
    EXPECT_EQ(w.c.btn_speed->text(), "Pause Speed");
    // In English the failure text is `Unknown`.
    ASSERT_TRUE(w.waitFor([&] { return w.column(1).value(0) == "Unknown"; }));
    w.c.btn_speed->click();
}

struct SingleWindow : LinesWindow {
    QStringList hosts;
    QList<EchoResult> answers;
    SingleWindow() {
        clock::setScale(0.01);
        // The name `web,1` is shown up to its comma as `web`. The `empty=` entry has no value,
        // which `RefusalsAndErrors` uses.
        setCatalogue(QStringLiteral("[A]\nweb,1=") + test::entry("10.0.0.1") + "\nempty=\n");
        lines->startup();
        // The pinger checks the single-test options: 32 bytes and a 1-second timeout scaled by the
        // clock. It records each host and answers from the queue, or with 2.4 ms once the queue is
        // empty.
        lines->latency().setPinger([this](const QString& h, const EchoOptions& o) {
            EXPECT_EQ(o.dataSize, 32);
            EXPECT_EQ(o.timeoutMs, clock::scaled(1000));
            hosts << h;
            return answers.isEmpty() ? fakeEcho("rtt:2") : answers.takeFirst();
        });
    }
    TForm1* form() { return lines->latency().Form1(); }
    QStringList replies() {
        QStringList out;
        for (int i = 0; i < form()->ListBox1->count(); ++i)
            out << form()->ListBox1->item(i)->text();
        return out;
    }
};

EchoResult reply(double ms) {
    EchoResult r;
    r.status = Status::Reply;
    r.rttMs = ms;
    return r;
}

// Seven requests, one line each, labelled with the line name up to its comma.
TEST(SingleTest, SevenReplyLines) {
    SingleWindow w;
    EchoResult timedOut;
    timedOut.status = Status::TimedOut;
    // These expectations show that 0.4 ms reads `<1 ms`, fractions are cut (12.7 gives 12, 999.9
    // gives 999), and 1000.2 ms reads as a timeout like the real one.
    w.answers = {reply(0.4), reply(1.0),    reply(12.7), reply(999.9),
                 timedOut,   reply(1000.2), reply(3)};
    const QPoint windowAt = w.c.client->pos();
    w.c.cesu->click();
    EXPECT_EQ(w.hosts, QStringList(7, "10.0.0.1"));
    EXPECT_EQ(w.replies(), (QStringList{"web:  time<1 ms", "web:  time=1 ms", "web:  time=12 ms",
                                        "web:  time=999 ms", "Request timed out.",
                                        "Request timed out.", "web:  time=3 ms"}));
    EXPECT_TRUE(w.form()->isVisible());
    // The result window opens 300 px right of and 20 px below the main window.
    EXPECT_EQ(w.form()->pos(), windowAt + QPoint(300, 20));
    EXPECT_TRUE(w.c.cesu->isEnabled());
    EXPECT_EQ(w.form()->windowTitle(), "速度测试");

    // Retry clears the list and sends seven more; the pop-up item does the same.
    w.form()->Button1->click();
    EXPECT_EQ(w.replies().size(), 7);
    w.c.N17->trigger();
    EXPECT_EQ(w.replies(), QStringList(7, "web:  time=2 ms"));
    // There are 21 hosts: three rounds of seven requests.
    EXPECT_EQ(w.hosts.size(), 21);
}

TEST(SingleTest, RefusalsAndErrors) {
    SingleWindow w;
    // An echo client error ends the series early.
    EchoResult err;
    err.status = Status::ResolveFailed;
    // The reply is shown, and the error then stops the remaining five requests.
    w.answers = {reply(5), err};
    w.c.cesu->click();
    EXPECT_EQ(w.replies(), QStringList{"web:  time=5 ms"});
    EXPECT_TRUE(w.c.cesu->isEnabled());
    w.form()->hide();

    // An entry without a value: the message, and no window.
    w.c.IPAddrTxt->setCurrentIndex(1);
    w.c.cesu->click();
    ASSERT_EQ(w.boxes.size(), 1);
    EXPECT_EQ(w.boxes[0].text, "发生错误，请关闭程序再重新运行");
    EXPECT_FALSE(w.form()->isVisible());

    // The prompt entry or nothing chosen: nothing happens.
    for (const QString& text : {QStringLiteral("请选择服务器"), QStringLiteral(" ")}) {
        w.c.IPAddrTxt->addItem(text);
        w.c.IPAddrTxt->setCurrentIndex(w.c.IPAddrTxt->count() - 1);
        w.c.cesu->click();
    }
    EXPECT_EQ(w.boxes.size(), 1);
    // Neither the prompt nor the blank choice sends a request, so only the two from the first
    // series are counted.
    EXPECT_EQ(w.hosts.size(), 2);
}

}  // namespace
}  // namespace dz
