// The redial of a dropped connection and the automatic and hot-key line
// changes, driven through their handlers and, for the redial's timing, the
// timer itself in scaled time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include "fixture.h"

using namespace dz;
using namespace dz::test;

namespace {

// ---- next line -------------------------------------------------------------------

TEST(NextLineRow, FollowsDisplayOrderAndWrapsToTheFirst) {
    // The next row is current + 1 while that stays in range. It is 0 when current is the last row
    // or out of range, and -1 only for an empty list. For example, count 3 with current 2 gives 0,
    // and current 7 also gives 0.
    struct Case {
        int count, current, next;
    } cases[] = {
        {0, -1, -1}, {0, 0, -1},  // an empty list has no next line
        {1, 0, 0},   {1, -1, 0},  // a single line: itself
        {3, 0, 1},   {3, 1, 2},   // the row below
        {3, 2, 0},                // last -> first
        {3, -1, 0},  {3, 7, 0},   // no current row: the first
    };
    for (const Case& c : cases)
        EXPECT_EQ(nextLineRow(c.count, c.current), c.next) << c.count << " " << c.current;
}

// ---- redial ----------------------------------------------------------------------

class Redial : public ::testing::Test {
  protected:
    // vpnconnected and remindcount start set, so the tests can see a drop reset them. Redial is on
    // with a redial time of 30 s.
    void SetUp() override {
        Session& st = state();
        st.comm.vpnconnected = true;
        st.login.remindcount = 2;
        st.mainfrm.opt_redialcheck = "2";
        st.mainfrm.opt_redialtime = "30";
        f.dial.link.up = false;  // the line dropped
        f.dial.state_ = DialState::Connected;
    }
    void TearDown() override { clock::setScale(1.0); }
    SupervisionFixture f;
};

// A drop is torn down before the redial, and the status shows in red. The balloon lasts 10 s and
// the counter becomes 1. The timer interval changes from its initial 20000 ms to opt_redialtime ×
// 1000 = 30000 ms.
TEST_F(Redial, ADropIsTornDownAnnouncedAndRedialled) {
    // The checkbox is disabled first, so the test can see the drop enable it again.
    f.controls.sCheckBox1->setEnabled(false);
    f.timers.autodialstatus->start();
    f.sup->autodialstatusTimer();
    EXPECT_EQ(f.dial.calls, (QStringList{"teardownAfterDrop", "connectLine"}));
    EXPECT_FALSE(state().comm.vpnconnected);
    EXPECT_EQ(state().login.remindcount, 0);
    EXPECT_TRUE(f.controls.sCheckBox1->isEnabled());
    EXPECT_EQ(f.controls.statuslabel->text(), "已断开连接");
    EXPECT_EQ(f.controls.statuslabel->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(f.balloons, QStringList{"断开提示|已经断开连接|10000"});
    EXPECT_EQ(f.sup->autodialticks(), 1);
    EXPECT_EQ(f.timers.autodialstatus->interval(), 30000);
    EXPECT_TRUE(f.timers.autodialstatus->isActive());
}

// With the link up, or with the session still Dialling, the handler returns before it records,
// announces or counts anything.
TEST_F(Redial, NothingHappensWhileTheLinkIsUpOrADialIsInProgress) {
    f.dial.link.up = true;
    f.sup->autodialstatusTimer();
    // The dial's link is not up yet, but the session is still dialling.
    f.dial.link.up = false;
    f.dial.state_ = DialState::Dialling;
    f.sup->autodialstatusTimer();
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_TRUE(f.balloons.isEmpty());
    EXPECT_EQ(f.sup->autodialticks(), 0);
    EXPECT_TRUE(state().comm.vpnconnected);
}

// With redial off ("1"), every tick repeats the teardown and the balloon but never connects. The
// counter and the 20000 ms interval stay unchanged.
TEST_F(Redial, WithRedialOffTheDropRepeatsWithoutDialling) {
    state().mainfrm.opt_redialcheck = "1";
    f.sup->autodialstatusTimer();
    f.sup->autodialstatusTimer();
    EXPECT_EQ(f.dial.calls, (QStringList{"teardownAfterDrop", "teardownAfterDrop"}));
    EXPECT_EQ(f.balloons.size(), 2);
    EXPECT_EQ(f.sup->autodialticks(), 0);
    EXPECT_EQ(f.timers.autodialstatus->interval(), 20000);
}

// Text, empty, zero and negative redial times all leave the interval at its initial 20000 ms.
TEST_F(Redial, AnIntervalThatIsNotANumberLeavesTheTimerAlone) {
    for (const QString& t : {QString("abc"), QString(""), QString("0"), QString("-5")}) {
        state().mainfrm.opt_redialtime = t;
        f.sup->autodialstatusTimer();
        EXPECT_EQ(f.timers.autodialstatus->interval(), 20000) << t.toStdString();
    }
}

// The handler does not let the exception escape, or the test would fail. The interval is already
// 30000 ms, so it is set before the connect is tried; only the count is skipped.
TEST_F(Redial, ARedialThatThrowsIsNotCounted) {
    f.dial.onConnect = [] { throw std::runtime_error("dial failed"); };
    f.sup->autodialstatusTimer();
    EXPECT_EQ(f.sup->autodialticks(), 0);
    EXPECT_EQ(f.timers.autodialstatus->interval(), 30000);
}

// The timer is started so its stop can be observed. After 199 redials it is still running, and the
// 200th redial stops it.
TEST_F(Redial, TheTimerStopsAfterThe200thRedial) {
    f.timers.autodialstatus->start();
    for (int i = 1; i < 200; ++i) f.sup->autodialstatusTimer();
    EXPECT_EQ(f.sup->autodialticks(), 199);
    EXPECT_TRUE(f.timers.autodialstatus->isActive());
    f.sup->autodialstatusTimer();
    EXPECT_EQ(f.sup->autodialticks(), 200);
    EXPECT_FALSE(f.timers.autodialstatus->isActive());
}

// In scaled time (1 s = 1 ms): the first redial comes at the next 20 s tick,
// the later ones every 30 s. The dial takes 45 s before it fails, so one
// tick falls inside it and must not count as a drop.
TEST(RedialScaled, FirstAtTheNextTickThenEveryRedialTime) {
    // At scale 0.001 every second is 1 ms. The first tick comes at 20 ms and redials. The fake
    // dial stays in Dialling until 65 ms, so the tick at 50 ms does nothing. The tick at 80 ms
    // redials again, 60 ms after the first; the assertion allows 1 ms of slack.
    clock::setScale(0.001);
    {
        SupervisionFixture f;
        Session& st = state();
        st.mainfrm.opt_redialcheck = "2";
        st.mainfrm.opt_redialtime = "30";
        f.dial.link.up = false;
        QElapsedTimer since;
        QList<qint64> redials;
        int ticksWhileDialling = 0;
        // Runs inside the handler's connect. It marks the dial as running and schedules it to go
        // back to Idle 45 scaled seconds later.
        f.dial.onConnect = [&] {
            redials << since.elapsed();
            f.dial.state_ = DialState::Dialling;
            // The dial fails 45 scaled seconds later.
            QTimer::singleShot(clock::scaled(45000), &f.client,
                               [&] { f.dial.state_ = DialState::Idle; });
        };
        // The tick is counted as one during a dial before the handler sees it.
        QObject::connect(f.timers.autodialstatus, &QTimer::timeout, &f.client, [&] {
            if (f.dial.state_ == DialState::Dialling) ++ticksWhileDialling;
            f.sup->autodialstatusTimer();
        });
        since.start();
        f.timers.autodialstatus->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return redials.size() >= 3; }, 10000));
        f.timers.autodialstatus->stop();
        // 20, then 20 + 30 + 30 (the tick at 50 falls inside the dial), ...
        EXPECT_GE(redials[0], 20);
        EXPECT_LT(redials[0], 50);
        EXPECT_GE(redials[1] - redials[0], 59);  // two 30 s intervals: one was a dial
        EXPECT_GE(ticksWhileDialling, 1);
        EXPECT_EQ(f.timers.autodialstatus->interval(), clock::scaled(30000));
        // Every redial the fake saw was counted by the supervisor, and none more.
        EXPECT_EQ(f.sup->autodialticks(), redials.size());
    }
    clock::setScale(1.0);
}

// ---- automatic and hot-key line change --------------------------------------------

class LineChange : public ::testing::Test {
  protected:
    // Three lines, with both the automatic and the hot-key change switched on.
    void SetUp() override {
        f.setLines({"电信一", "电信二", "网通一"});
        Session& st = state();
        st.mainfrm.opt_aclcheck = "2";
        st.mainfrm.opt_shortcutkeycheck = "2";
    }
    SupervisionFixture f;
};

// From the last row the change wraps to row 0, and both changenode and the view move there. The
// automatic change waits 1000 ms and then 2000 ms. The second call starts from row 0 and picks row
// 1, which shows that changenode advanced.
TEST_F(LineChange, AutomaticChangeFromTheLastLineConnectsTheFirst) {
    f.focusRow(2);
    f.controls.IPAddrTxt->setCurrentIndex(2);
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls, (QStringList{"disconnectForChange", "connectSelected:电信一"}));
    EXPECT_EQ(state().mainfrm.changenode.row(), 0);
    EXPECT_EQ(f.controls.vt1->currentIndex().row(), 0);
    EXPECT_EQ(f.waits, (QList<int>{1000, 2000}));
    EXPECT_EQ(f.controls.statuslabel->text(), "正在准备连接下一条线路");
    // From the middle it moves one down.
    f.dial.calls.clear();
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls.last(), "connectSelected:电信二");
}

TEST_F(LineChange, ASingleLineReconnectsItself) {
    f.setLines({"电信一"});
    f.focusRow(0);
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls, (QStringList{"disconnectForChange", "connectSelected:电信一"}));
}

// After a descending sort, the next line is the one in display row 1, not the next in insertion
// order.
TEST_F(LineChange, FollowsTheDisplayOrderAfterASort) {
    f.model->sortRows(0, Qt::DescendingOrder);  // 网通一, 电信二, 电信一 by name
    const QString first = f.model->row(0).name;
    const QString second = f.model->row(1).name;
    ASSERT_NE(first, "电信一");
    f.focusRow(0);
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls.last(), "connectSelected:" + second);
}

// Row 1's name is not in the selector, so the change falls back to the first line and moves
// changenode to row 0.
TEST_F(LineChange, ALineMissingFromTheSelectorFallsBackToTheFirst) {
    f.controls.IPAddrTxt->removeItem(1);  // 电信二 is not in the selector
    f.focusRow(0);
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls.last(), "connectSelected:电信一");
    EXPECT_EQ(state().mainfrm.changenode.row(), 0);
}

// With no lines the disconnect still happens, but there is nothing to connect.
TEST_F(LineChange, AnEmptyListDialsNothing) {
    f.setLines({});
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls, QStringList{"disconnectForChange"});
}

TEST_F(LineChange, AutomaticChangeOnlyWithTheOptionOn) {
    state().mainfrm.opt_aclcheck = "1";
    f.sup->autochangelineTimer();
    EXPECT_TRUE(f.dial.calls.isEmpty());
}

// On the automatic path the cleaning comes after the disconnect and before the connect. A failed
// cleaning stops the change there and leaves the cleaning message in the status label.
TEST_F(LineChange, CleaningFirstWhenAskedAndAFailedCleaningEndsTheChange) {
    state().mainfrm.opt_acldelcheck = "2";
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.cleanings, 1);
    EXPECT_EQ(f.dial.calls.size(), 2);
    f.dial.calls.clear();
    f.cleanResult = false;
    f.sup->autochangelineTimer();
    EXPECT_EQ(f.dial.calls, QStringList{"disconnectForChange"});
    EXPECT_EQ(f.controls.statuslabel->text(), "正在清理缓存和cookies");
}

// The hot key starts from the view's current row 1 and picks row 2. It waits 2000 ms twice and
// arms the guard. No cleaning happens, because its option is unset.
TEST_F(LineChange, HotKeyChangesFromTheFocusedLineAndArmsTheGuard) {
    f.controls.vt1->setCurrentIndex(f.model->index(1, 0));
    f.sup->HotKeyDown();
    EXPECT_EQ(f.dial.calls, (QStringList{"disconnectForChange", "connectSelected:网通一"}));
    EXPECT_EQ(f.waits, (QList<int>{2000, 2000}));
    EXPECT_TRUE(f.timers.onechangetime->isActive());
    EXPECT_EQ(f.cleanings, 0);
}

// A press while the guard is armed shows one warning box with the application title and changes
// nothing. changenode stays at row 1, where the first change left it.
TEST_F(LineChange, TwoPressesWithinTheGuardShowTheWarningAndChangeNothing) {
    f.focusRow(0);
    f.sup->onechangelineClick();
    f.dial.calls.clear();
    f.sup->onechangelineClick();
    EXPECT_TRUE(f.dial.calls.isEmpty());
    ASSERT_EQ(f.boxes.size(), 1);
    EXPECT_EQ(f.boxes.first().text, "你更换IP太频繁了，别累坏了，请稍等一下即可");
    EXPECT_EQ(f.boxes.first().icon, msgbox::Icon::Warning);
    EXPECT_EQ(f.boxes.first().caption, appTitle());
    EXPECT_EQ(state().mainfrm.changenode.row(), 1);
}

// The second press comes from inside the first change's wait. It is still refused with the
// warning, so the guard already applies before the running change ends.
TEST_F(LineChange, APressDuringARunningChangeIsWarnedToo) {
    f.focusRow(0);
    int nested = 0;
    f.sup->waitms = [&](int) {
        if (nested++ == 0) f.sup->onechangelineClick();  // a second press while waiting
    };
    f.sup->onechangelineClick();
    EXPECT_EQ(f.boxes.size(), 1);
    EXPECT_EQ(f.dial.calls.count("disconnectForChange"), 1);
}

// With the option off ("1"), a press only arms the guard: no wait, no dial, and changenode stays
// where it was.
TEST_F(LineChange, APressWithTheOptionOffArmsTheGuardOnly) {
    state().mainfrm.opt_shortcutkeycheck = "1";
    f.focusRow(0);
    f.sup->onechangelineClick();
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_TRUE(f.waits.isEmpty());
    EXPECT_TRUE(f.timers.onechangetime->isActive());
    EXPECT_EQ(state().mainfrm.changenode.row(), 0);
}

// On the hot-key path the cleaning comes before the disconnect, so a failed cleaning makes no dial
// call at all and does not arm the guard.
TEST_F(LineChange, AFailedCleaningLeavesTheGuardUnarmed) {
    state().mainfrm.opt_shortcutdelcheck = "2";
    f.cleanResult = false;
    f.sup->onechangelineClick();
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_FALSE(f.timers.onechangetime->isActive());
}

// The guard's handler waits 12000 ms, then stops its own timer, so the next press is accepted
// again.
TEST_F(LineChange, TheGuardWaitsTwelveSecondsThenDisarms) {
    f.timers.onechangetime->start();
    f.sup->onechangetimeTimer();
    EXPECT_EQ(f.waits, QList<int>{12000});
    EXPECT_FALSE(f.timers.onechangetime->isActive());
}

}  // namespace
