// The current-IP thread: its wait, the exchange on the wire, and the label
// it has the GUI thread fill. Run it under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <mutex>

#include "core/language.h"
#include "core/session.h"
#include "platform/clock.h"
#include "rawserver.h"
#include "service/exchanges.h"
#include "supervision/ipshow.h"
#include "testenv.h"

using namespace dz;
using namespace dz::test;

namespace {

// The thread posts here. SetUp answers with "ip:" followed by the address the label should show.
const QString kPath = "/sysadmin/useradmin/ipshowkw02.php";

class IpShow : public ::testing::Test {
  protected:
    void SetUp() override {
        Session& st = state();
        st.comm.userid = "demo";
        // The host points at the recording server, so every request lands there and can be
        // checked.
        st.mainfrm.ipshowhost = raw.host();
        raw.setAnswer(kPath, "ip:203.0.113.9");
    }
    void TearDown() override { clock::setScale(1.0); }
    // Runs one execution to its end.
    bool runOnce(IpShowThread& t) {
        QSignalSpy done(&t, &IpShowThread::finished);
        if (!t.start()) return false;
        return done.wait(10000);
    }
    TempStores stores;
    RawHttpServer raw;
    QLabel label;
};

TEST_F(IpShow, WaitsOneSecondForAnOwnAccountDialAndNineOtherwise) {
    IpShowThread t(&label);
    std::mutex m;
    QList<int> waits;
    // The sleep hook runs on the worker thread and the list is read on the test thread, so both
    // sides take the mutex.
    t.sleep = [&](int ms) {
        std::lock_guard lock(m);
        waits << ms;
    };
    state().comm.ownaccountdial = true;
    ASSERT_TRUE(runOnce(t));
    state().comm.ownaccountdial = false;
    ASSERT_TRUE(runOnce(t));
    std::lock_guard lock(m);
    // An own-account dial waits 1000 ms and a negotiated one 9000 ms, in the order of the two
    // runs.
    EXPECT_EQ(waits, (QList<int>{1000, 9000}));
}

TEST_F(IpShow, AnswerFillsTheLabelInBlueWithTheFieldsOnTheWire) {
    IpShowThread t(&label);
    t.sleep = [](int) {};
    // Language 2 gets the English caption, 3 the Traditional conversion of the Simplified caption,
    // and 1 the Simplified one.
    for (int langid : {1, 2, 3}) {
        state().mainfrm.langid = langid;
        label.clear();
        ASSERT_TRUE(runOnce(t));
        const QString caption = langid == 2   ? QString("Current IP：")
                                : langid == 3 ? toTraditional("当前线路IP为：")
                                              : QString("当前线路IP为：");
        EXPECT_EQ(label.text(), caption + "203.0.113.9");
    }
    // The colour is checked once after the loop; it holds for every run.
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(t.lineip(), "203.0.113.9");
    ASSERT_FALSE(raw.requests().isEmpty());
    EXPECT_EQ(raw.requests().first().target, kPath.toLatin1());
    // The body carries, in order: the secstr derived from the user id, the user id, then the fixed
    // app name and version.
    EXPECT_EQ(raw.requests().first().body, "secstr=" + service::makeSecstr("demo").toLatin1() +
                                               "&UserID=demo&appname=kwnet&appversion=2.0");
}

// "error" and an empty body both clear the label and lineip. A body without ":" leaves the caption
// with nothing after it. An HTTP 500 counts as a failed request and leaves the label as it was.
TEST_F(IpShow, ErrorOrEmptyAnswerEmptiesTheLabelAFailureLeavesIt) {
    IpShowThread t(&label);
    t.sleep = [](int) {};
    for (const QByteArray& answer : {QByteArray("error"), QByteArray()}) {
        label.setText("当前线路IP为：1.1.1.1");
        raw.setAnswer(kPath, answer);
        ASSERT_TRUE(runOnce(t));
        EXPECT_TRUE(label.text().isEmpty()) << answer.constData();
        EXPECT_TRUE(t.lineip().isEmpty());
    }
    // An answer without ":" shows the caption alone.
    raw.setAnswer(kPath, "203.0.113.9");
    ASSERT_TRUE(runOnce(t));
    EXPECT_EQ(label.text(), "当前线路IP为：");
    // A request that fails leaves the label as it was.
    label.setText("kept");
    raw.setAnswer(kPath, "ip:198.51.100.1", 500);
    ASSERT_TRUE(runOnce(t));
    EXPECT_EQ(label.text(), "kept");
}

TEST_F(IpShow, TheLabelIsOnlyTouchedOnTheGuiThread) {
    IpShowThread t(&label);
    QThread* gui = QThread::currentThread();
    std::atomic<bool> queryOnWorker{false};
    t.sleep = [](int) {};
    // The query is replaced, so this test records which thread asks, without a network round trip.
    t.query = [&](const QString&, const QString&) -> std::optional<QString> {
        queryOnWorker = QThread::currentThread() != gui;
        return QString("ip:203.0.113.10");
    };
    bool setOnGui = false;
    // The label is the context object, so this slot runs on the label's thread. It records whether
    // that thread is the GUI thread.
    QObject::connect(&t, &IpShowThread::finished, &label,
                     [&] { setOnGui = QThread::currentThread() == gui; });
    ASSERT_TRUE(runOnce(t));
    EXPECT_TRUE(queryOnWorker);
    EXPECT_TRUE(setOnGui);
    EXPECT_EQ(label.text(), "当前线路IP为：203.0.113.10");
}

// A start while the thread is running returns true but begins no second run. The test checks that
// only one query and one finished signal happen.
TEST_F(IpShow, ExclusiveASecondStartDuringTheWaitAsksOnce) {
    IpShowThread t(&label);
    std::atomic<int> queries{0};
    t.query = [&](const QString&, const QString&) -> std::optional<QString> {
        ++queries;
        return QString("ip:203.0.113.11");
    };
    clock::setScale(0.01);  // 1 s -> 10 ms
    state().comm.ownaccountdial = true;
    QSignalSpy done(&t, &IpShowThread::finished);
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(t.start());
    ASSERT_TRUE(done.wait(5000));
    // The extra 50 ms gives a second run time to show itself, if one had been started.
    QTest::qWait(50);
    EXPECT_EQ(queries.load(), 1);
    EXPECT_EQ(done.size(), 1);
}

// In scaled time (1 s = 100 ms): the label fills about one second after an
// own-account connection and about nine seconds after a negotiated one.
TEST_F(IpShow, LabelAfterAboutOneOrNineScaledSeconds) {
    // At scale 0.1, the 1 s wait becomes 100 ms and the 9 s wait 900 ms. The upper bounds are
    // loose so slow machines still pass.
    clock::setScale(0.1);
    for (bool own : {true, false}) {
        state().comm.ownaccountdial = own;
        IpShowThread t(&label);
        label.clear();
        QElapsedTimer since;
        since.start();
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !label.text().isEmpty(); }, 5000));
        const qint64 took = since.elapsed();
        EXPECT_GE(took, own ? 100 : 900) << own;
        EXPECT_LT(took, own ? 900 : 4000) << own;
        EXPECT_EQ(label.text(), "当前线路IP为：203.0.113.9");
    }
}

// The sleep is not replaced here, so the thread is really in its 9 s wait when it is destroyed.
// Destruction must return well within 5 s and send no request.
TEST_F(IpShow, DestroyingCutsThePendingWaitShort) {
    QElapsedTimer since;
    since.start();
    {
        state().comm.ownaccountdial = false;  // a 9 s wait
        IpShowThread t(&label);
        ASSERT_TRUE(t.start());
        QTest::qWait(20);
    }
    EXPECT_LT(since.elapsed(), 5000);
    EXPECT_TRUE(raw.requests().isEmpty());
}

}  // namespace
