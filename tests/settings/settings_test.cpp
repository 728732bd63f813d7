// The settings dialog and the stored preferences: loading in independent
// steps, the OK checks, storing, Cancel, and what survives a restart.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "core/language.h"
#include "core/session.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "settings/preferences.h"
#include "settings/registryindex.h"
#include "settings/settingsdialog.h"
#include "testenv.h"

using namespace dz;

namespace {

// Records what the dialog asks of the hot key.
struct HotKeys {
    QStringList calls;
    // Both callbacks capture this, so a control works only while its HotKeys lives. The fixture
    // member lasts the whole test, longer than any dialog.
    prefs::HotKeyControl control() {
        return {[this](int key) { calls << QStringLiteral("set %1").arg(key, 0, 16); },
                [this] { calls << QStringLiteral("release"); }};
    }
};

// Formats the key the same way the set callback does, so expected and recorded calls compare as
// text. For example, Qt::Key_End (0x01000011) gives "set 1000011".
QString setCall(Qt::Key key) {
    return QStringLiteral("set %1").arg(int(key), 0, 16);
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // "2" shows the two automatic-change groups, as
        // IpChangeGroupsHiddenUnlessOfferedButStillLoaded checks.
        state().mainfrm.ipchangeenabled = "2";
        // Every message box is answered Ok at once and its text recorded. A rejected OK then
        // returns instead of waiting on a modal box, and tests can compare the exact messages.
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
    }
    // The handler captures this fixture, so it is cleared before the boxes list is destroyed.
    void TearDown() override { msgbox::setHandler({}); }

    // The values under the preferences key, as "name=type:value".
    static QStringList stored() {
        // Integer values print as "d:" and all others as "s:", with "?" for a text that cannot be
        // read. A missing key gives an empty list, which tests read as nothing written.
        Registry reg(RegRoot::CurrentUser);
        QStringList out;
        if (!reg.openKey(prefs::kPrefsKey, false)) return out;
        for (const QString& n : reg.valueNames()) {
            if (reg.valueType(n) == RegType::DWord)
                out << n + "=d:" + QString::number(*reg.readInteger(n));
            else
                out << n + "=s:" + reg.readString(n).value_or("?");
        }
        // Sorted, so comparisons do not depend on the order in which the store lists names.
        out.sort();
        return out;
    }
    static void put(const char* name, const QString& text) {
        Registry reg(RegRoot::CurrentUser);
        ASSERT_TRUE(reg.openKey(prefs::kPrefsKey, true));
        ASSERT_TRUE(reg.writeString(name, text));
    }
    // Writes a DWORD, which stored() prints as "d:". AValueOfAnotherTypeEndsOnlyItsStep uses this
    // to put an integer where the index expects text.
    static void put(const char* name, int value) {
        Registry reg(RegRoot::CurrentUser);
        ASSERT_TRUE(reg.openKey(prefs::kPrefsKey, true));
        ASSERT_TRUE(reg.writeInteger(name, value));
    }
    // The ten session flags in dialog order, which differs from the sorted order of stored(). A
    // checked box shows as "2" and an unchecked one as "1". An interval shows as "" when its
    // feature is off.
    static QStringList flags() {
        const auto& m = state().mainfrm;
        return {m.opt_shortcutkeycheck, m.opt_shortcutname, m.opt_shortcutdelcheck,
                m.opt_aclcheck,         m.opt_acltime,      m.opt_acldelcheck,
                m.opt_redialcheck,      m.opt_redialtime,   m.opt_stoplocalcheck,
                m.opt_taskmincheck};
    }

    // Temporary stores give each test an empty preferences key, which
    // AnEmptyStoreGivesTheDesignDefaults relies on.
    test::TempStores stores;
    HotKeys hot;
    QStringList boxes;
};

TEST_F(SettingsTest, AnEmptyStoreGivesTheDesignDefaults) {
    SettingsDialog d(nullptr, hot.control());
    EXPECT_FALSE(d.shortcutkeycheck->isChecked());
    EXPECT_EQ(d.shortcutname->currentText(), "F6");
    EXPECT_EQ(d.shortcutname->count(), 9);
    EXPECT_FALSE(d.shortcutdelcheck->isChecked());
    EXPECT_FALSE(d.aclcheck->isChecked());
    EXPECT_EQ(d.acltime->text(), "180");
    EXPECT_EQ(d.redialtime->text(), "30");
    EXPECT_FALSE(d.stoplocalcheck->isChecked());
    EXPECT_FALSE(d.taskmincheck->isChecked());
    EXPECT_TRUE(d.sRadioButton1->isChecked());
    EXPECT_EQ(d.dnsiptxt->text(), "202.96.128.86,202.96.134.33");
    // Off everywhere; intervals are taken only when their feature is on.
    EXPECT_EQ(flags(), (QStringList{"1", "", "1", "1", "", "1", "1", "", "1", "1"}));
    // With the box unchecked, loading only releases the hot key.
    EXPECT_EQ(hot.calls, QStringList{"release"});
    EXPECT_TRUE(stored().isEmpty()) << "loading writes nothing";
}

// A failing OK must show exactly one message, keep the dialog open, and change neither the store
// nor the flags. Both features on fails even with valid intervals. The interval limits apply with
// the feature off too. 30 and 15 are the lowest values accepted. Blanks are trimmed, so "  " is
// empty and " 20 " passes. "3O", with a letter O, fails conversion.
TEST_F(SettingsTest, OkChecksInOrderAndStoresNothingWhenOneFails) {
    struct Case {
        const char* what;
        bool acl;
        const char* acltime;
        bool redial;
        const char* redialtime;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {"both automatic features", true, "60", true, "30", "自动换IP和自动重拨不能同时启用"},
        {"interval 29", true, "29", false, "30", "间隔时间不能小于30秒"},
        {"interval 29, feature off", false, "29", false, "30", "间隔时间不能小于30秒"},
        {"interval 30", true, "30", false, "30", nullptr},
        {"interval empty", false, "  ", false, "30", "间隔时间不能为空"},
        {"interval not a number", false, "3O", false, "30", "'3O' is not a valid integer value"},
        {"redial 14", false, "180", true, "14", "自动重拨间隔时间不能小于15秒"},
        {"redial 14, feature off", false, "180", false, "14", "自动重拨间隔时间不能小于15秒"},
        {"redial 15", false, "180", true, "15", nullptr},
        {"redial empty", false, "180", true, "", "自动重拨间隔时间不能为空"},
        {"redial with blanks", false, "180", true, " 20 ", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh store per case, so values written by an accepted case do not reach the next
        // one's stored().
        test::TempStores fresh;
        state().mainfrm.ipchangeenabled = "2";
        SettingsDialog d(nullptr, hot.control());
        // Shown, so isVisible tells whether OK closed the dialog.
        d.show();
        d.aclcheck->setChecked(k.acl);
        d.acltime->setText(k.acltime);
        d.redialcheck->setChecked(k.redial);
        d.redialtime->setText(k.redialtime);
        // Snapshot of the session flags, which a rejected OK must leave unchanged.
        const QStringList before = flags();
        boxes.clear();
        // Clicked through the button, so its connection to the OK handler is covered as well.
        d.sButton1->click();
        if (k.message) {
            EXPECT_EQ(boxes, QStringList{QString::fromUtf8(k.message)});
            EXPECT_TRUE(d.isVisible());
            EXPECT_TRUE(stored().isEmpty());
            EXPECT_EQ(flags(), before);
        } else {
            EXPECT_TRUE(boxes.isEmpty()) << boxes.join(";").toStdString();
            EXPECT_FALSE(d.isVisible());
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_EQ(stored().size(), 10);
        }
    }
}

TEST_F(SettingsTest, PreferencesSurviveARestart) {
    {
        SettingsDialog d(nullptr, hot.control());
        d.redialcheck->setChecked(true);
        d.redialtime->setText("30");
        d.shortcutkeycheck->setChecked(true);
        d.shortcutname->setCurrentText("END");
        d.shortcutdelcheck->setChecked(true);
        d.stoplocalcheck->setChecked(true);
        d.taskmincheck->setChecked(true);
        // Constructing the dialog already recorded a release; clearing leaves only what OK does.
        hot.calls.clear();
        d.sButton1Click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(hot.calls, QStringList{setCall(Qt::Key_End)});
    }
    EXPECT_EQ(stored(),
              (QStringList{"aclcheck=d:0", "acldelcheck=d:0", "acltime=s:180", "redialcheck=d:1",
                           "redialtime=s:30", "shortcutdelcheck=d:1", "shortcutkeycheck=d:1",
                           "shortcutname=s:END", "stoplocalcheck=d:1", "taskmincheck=d:1"}));

    // A new run: fresh session, the loading at program start.
    resetState();
    hot.calls.clear();
    // resetState empties the session as at a new run, so the flags come from the store alone.
    prefs::loadAtStart(hot.control());
    // Checked boxes load as "2" and aclcheck as "1". acltime stays "" although 180 is stored,
    // because an interval is taken only with its feature on. redialtime loads "30" because redial
    // is on.
    EXPECT_EQ(flags(), (QStringList{"2", "END", "2", "1", "", "1", "2", "30", "2", "2"}));
    EXPECT_EQ(hot.calls, QStringList{setCall(Qt::Key_End)});

    // The dialog shows them again.
    SettingsDialog d(nullptr, hot.control());
    EXPECT_TRUE(d.redialcheck->isChecked());
    EXPECT_EQ(d.redialtime->text(), "30");
    EXPECT_EQ(d.shortcutname->currentText(), "END");
    EXPECT_TRUE(d.taskmincheck->isChecked());
}

// Calls are cleared after construction, so only the registration or release done by OK is
// compared. The flag follows the box.
TEST_F(SettingsTest, HotKeyFollowsTheBoxAtOnce) {
    struct Case {
        bool on;
        const char* name;
        QStringList calls;
        const char* flag;
    };
    const Case cases[] = {
        {true, "F9", {setCall(Qt::Key_F9)}, "2"},
        {true, "HOME", {setCall(Qt::Key_Home)}, "2"},
        {false, "F9", {"release"}, "1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SettingsDialog d(nullptr, hot.control());
        d.shortcutkeycheck->setChecked(k.on);
        d.shortcutname->setCurrentText(k.name);
        hot.calls.clear();
        d.sButton1Click();
        EXPECT_EQ(hot.calls, k.calls);
        EXPECT_EQ(state().mainfrm.opt_shortcutkeycheck, k.flag);
    }
    // A stored name outside the list registers nothing.
    put("shortcutkeycheck", 1);
    // F5 is not among the nine names. The box still loads as checked, so the flag is "2", but
    // nothing is registered.
    put("shortcutname", "F5");
    hot.calls.clear();
    prefs::loadAtStart(hot.control());
    EXPECT_TRUE(hot.calls.isEmpty());
    EXPECT_EQ(state().mainfrm.opt_shortcutkeycheck, "2");
    // Without a hot-key service, registering fails quietly.
    prefs::loadAtStart();
    SettingsDialog plain(nullptr);
    plain.sButton1Click();
    EXPECT_EQ(plain.result(), QDialog::Accepted);
}

// A wrong-typed value stops its own loading step and keeps what that step did before it. The
// automatic-change step sets the acldelcheck box, then stops at the text aclcheck, so acltime
// keeps 180 instead of 90. Redial checks its box, then stops at the integer redialtime, so the
// field keeps 30 instead of 45.
TEST_F(SettingsTest, AValueOfAnotherTypeEndsOnlyItsStep) {
    put("shortcutdelcheck", 1);
    put("shortcutkeycheck", 1);
    put("shortcutname", "F8");
    put("acldelcheck", 1);
    put("aclcheck", "1");  // a text where a boolean belongs
    put("acltime", "90");
    put("redialcheck", 1);
    put("redialtime", 45);  // an integer where a text belongs
    put("stoplocalcheck", 1);
    put("taskmincheck", 1);
    // "was" marks flags the loading left alone: a stopped step writes none of its session flags.
    state().mainfrm.opt_aclcheck = "was";
    state().mainfrm.opt_redialcheck = "was";
    SettingsDialog d(nullptr, hot.control());
    // Hot key and other: loaded.
    EXPECT_EQ(hot.calls, QStringList{setCall(Qt::Key_F8)});
    EXPECT_EQ(state().mainfrm.opt_shortcutkeycheck, "2");
    EXPECT_EQ(state().mainfrm.opt_stoplocalcheck, "2");
    EXPECT_EQ(state().mainfrm.opt_taskmincheck, "2");
    // Automatic change: ended at aclcheck, after acldelcheck reached its box.
    EXPECT_TRUE(d.acldelcheck->isChecked());
    EXPECT_FALSE(d.aclcheck->isChecked());
    EXPECT_EQ(d.acltime->text(), "180");
    EXPECT_EQ(state().mainfrm.opt_aclcheck, "was");
    // Empty although the acldelcheck box is checked: the step sets its flags only when it
    // finishes.
    EXPECT_EQ(state().mainfrm.opt_acldelcheck, "");
    // Redial: ended at redialtime, with its box already checked.
    EXPECT_TRUE(d.redialcheck->isChecked());
    EXPECT_EQ(d.redialtime->text(), "30");
    EXPECT_EQ(state().mainfrm.opt_redialcheck, "was");
}

TEST_F(SettingsTest, CancelKeepsTheStoredValues) {
    put("redialcheck", 1);
    put("redialtime", "40");
    put("taskmincheck", 0);
    const QStringList before = stored();
    // Loaded first, so flagsBefore holds what Cancel must keep.
    prefs::loadAtStart(hot.control());
    const QStringList flagsBefore = flags();
    {
        SettingsDialog d(nullptr, hot.control());
        d.show();
        d.redialcheck->setChecked(false);
        d.redialtime->setText("99");
        d.taskmincheck->setChecked(true);
        // The DNS choice is changed as well, to see that Cancel discards it.
        d.sRadioButton4->setChecked(true);
        d.sButton2->click();
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(flags(), flagsBefore);
    EXPECT_TRUE(boxes.isEmpty());
    // The next instance starts from the store again, and at the kept DNS choice.
    SettingsDialog d(nullptr, hot.control());
    EXPECT_TRUE(d.redialcheck->isChecked());
    EXPECT_EQ(d.redialtime->text(), "40");
    // Back at the first DNS choice, since the cancelled change was never recorded.
    EXPECT_TRUE(d.sRadioButton1->isChecked());
}

// Only ipchangeenabled "2" shows groups 1 and 2. With "1" or "" they are hidden, yet the
// automatic-change values and the hot key still load, and groups 3 and 5 are always shown.
TEST_F(SettingsTest, IpChangeGroupsHiddenUnlessOfferedButStillLoaded) {
    put("aclcheck", 1);
    put("acltime", "120");
    put("shortcutkeycheck", 1);
    put("shortcutname", "F7");
    for (const char* offered : {"2", "1", ""}) {
        SCOPED_TRACE(offered);
        // resetState clears the flags loaded in the previous pass, so each pass must load them
        // itself. ipchangeenabled is set after it.
        resetState();
        state().mainfrm.ipchangeenabled = offered;
        hot.calls.clear();
        SettingsDialog d(nullptr, hot.control());
        // Shown, because a child's isVisible is false while its window is hidden.
        d.show();
        const bool shown = QString(offered) == "2";
        EXPECT_EQ(d.sGroupBox1->isVisible(), shown);
        EXPECT_EQ(d.sGroupBox2->isVisible(), shown);
        EXPECT_TRUE(d.sGroupBox3->isVisible());
        EXPECT_TRUE(d.sGroupBox5->isVisible());
        EXPECT_EQ(state().mainfrm.opt_aclcheck, "2");
        EXPECT_EQ(state().mainfrm.opt_acltime, "120");
        EXPECT_EQ(hot.calls, QStringList{setCall(Qt::Key_F7)});
    }
}

// While connected, groups 1 to 4 and every widget inside them are disabled. Group 5 with its radio
// buttons, the DNS text and both buttons stay enabled.
TEST_F(SettingsTest, WhileConnectedOnlyDnsCanChange) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        state().comm.vpnconnected = connected;
        SettingsDialog d(nullptr, hot.control());
        d.show();
        for (QGroupBox* g : {d.sGroupBox1, d.sGroupBox2, d.sGroupBox3, d.sGroupBox4}) {
            EXPECT_EQ(g->isEnabled(), !connected) << g->objectName().toStdString();
            for (QWidget* w : g->findChildren<QWidget*>())
                EXPECT_EQ(w->isEnabled(), !connected) << w->objectName().toStdString();
        }
        EXPECT_TRUE(d.sGroupBox5->isEnabled());
        for (QRadioButton* r : d.sGroupBox5->findChildren<QRadioButton*>())
            EXPECT_TRUE(r->isEnabled());
        EXPECT_TRUE(d.dnsiptxt->isEnabled());
        EXPECT_TRUE(d.sButton1->isEnabled());
        EXPECT_TRUE(d.sButton2->isEnabled());
    }
}

// Custom DNS with only blanks counts as empty. OK stops there with one message and the dialog
// stays open, no preference is stored, and dnsstate stays empty.
TEST_F(SettingsTest, EmptyCustomDnsStopsBeforeAnythingElse) {
    SettingsDialog d(nullptr, hot.control());
    d.show();
    d.sRadioButton6->setChecked(true);
    d.dnsiptxt->setText("   ");
    d.redialcheck->setChecked(true);
    d.sButton1Click();
    EXPECT_EQ(boxes, QStringList{"DNS IP不能为空"});
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(state().mainfrm.dnsstate, "");
}

// Languages 1 and 2 give the listed texts. For 3, the expected text is the simplified caption run
// through toTraditional.
TEST_F(SettingsTest, CaptionsAndHintsInThreeLanguages) {
    struct Case {
        int langid;
        const char* title;
        const char* dnspod;
        const char* ok;
    };
    const Case cases[] = {
        {1, "高级设置", "设置为DNSPodDNS(119.29.29.29,182.254.116.116)", "确认"},
        {2, "Advanced settings", "Set to DNSPodDNS(119.29.29.29,182.254.116.116)", "OK"},
        {3, nullptr, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.langid);
        state().mainfrm.langid = k.langid;
        SettingsDialog d(nullptr, hot.control());
        d.show();
        const auto expect = [&](const char* text, const char* simplified) {
            return text ? QString::fromUtf8(text) : toTraditional(QString::fromUtf8(simplified));
        };
        // Form7 is the name OpenedFreshOverItsParentEachTime checks on the modal dialog.
        EXPECT_EQ(d.objectName(), "Form7");
        EXPECT_EQ(d.windowTitle(), expect(k.title, "高级设置"));
        EXPECT_EQ(d.sRadioButton3->text(),
                  expect(k.dnspod, "设置为DNSPodDNS(119.29.29.29,182.254.116.116)"));
        EXPECT_EQ(d.sButton1->text(), expect(k.ok, "确认"));
        EXPECT_FALSE(d.stoplocalcheck->toolTip().isEmpty());
        // Tooltip lines break on \n only.
        EXPECT_FALSE(d.stoplocalcheck->toolTip().contains('\r'));
        EXPECT_FALSE(d.dnsiptxt->toolTip().isEmpty());
        EXPECT_FALSE(d.sRadioButton5->toolTip().isEmpty());
        if (k.langid == 1) {
            EXPECT_TRUE(
                d.stoplocalcheck->toolTip().startsWith("说明：\n\n1、当断开或无连接状态时"));
        }
    }
    // The preset applies the servers its caption names.
    EXPECT_EQ(prefs::presetServers(prefs::DnsChoice::DnsPod), "119.29.29.29,182.254.116.116");
}

// The zero timer is queued before openSettings and fires while the dialog is the active modal
// widget; it checks the parent, then closes the dialog. Both QPointers are null after the loop, so
// each pass's dialog was deleted once closed.
TEST_F(SettingsTest, OpenedFreshOverItsParentEachTime) {
    QWidget parent;
    QList<QPointer<QWidget>> seen;
    for (int i = 0; i < 2; ++i) {
        QTimer::singleShot(0, [&seen, &parent] {
            QWidget* w = QApplication::activeModalWidget();
            ASSERT_TRUE(w);
            EXPECT_EQ(w->objectName(), "Form7");
            EXPECT_EQ(w->parentWidget(), &parent);
            seen << w;
            w->close();
        });
        openSettings(&parent);
    }
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen[0].isNull());
    EXPECT_TRUE(seen[1].isNull());
}

}  // namespace
