// The settings dialog's DNS choice reaches the resolver at once, inside a
// namespace of the test's own with a resolver file of its own.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "core/session.h"
#include "net/dnscontrol.h"
#include "netns_fixture.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "settings/registryindex.h"
#include "settings/settingsdialog.h"

namespace dz::test {
// The test below requires this result to be above zero for the local-machine root.
int expectStoreMatchesIndex(RegRoot root);
}

namespace dz::test {
namespace {

// Builds the resolver file the client is expected to write: a header comment, the two nameserver
// lines in the given order, and the options line.
QByteArray withServers(const char* a, const char* b) {
    return QByteArray("# written by the test\nnameserver ") + a + "\nnameserver " + b +
           "\noptions edns0\n";
}

// Reads the NameServer value stored for interface v0. The marker strings make a missing key or a
// missing value fail visibly, instead of comparing equal to an empty list.
QString localNameServer() {
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(QString(net::kInterfacesKey) + "\\v0", false)) return "<no key>";
    return reg.readString("NameServer").value_or("<missing>");
}

class SettingsDnsTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // Every message box is answered Ok and its text is recorded, so a refusal raised while OK
        // is pressed can be checked without a blocking dialog.
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
    }
    void TearDown() override {
        // The handler is cleared before the namespace goes away, so the lambda that captures this
        // fixture is never called after the fixture is gone.
        msgbox::setHandler({});
        NetnsTest::TearDown();
    }
    // Picks a choice, presses OK; true when the dialog closed.
    bool ok(QRadioButton* SettingsDialog::*choice, bool failLater = false,
            const QString& custom = {}) {
        SettingsDialog d;
        d.show();
        (d.*choice)->setChecked(true);
        // A null custom string leaves the address field as it is, while an empty one would clear
        // it.
        if (!custom.isNull()) d.dnsiptxt->setText(custom);
        d.aclcheck->setChecked(failLater);
        d.redialcheck->setChecked(failLater);
        // Clearing the list here keeps only the boxes raised by this press.
        boxes.clear();
        d.sButton1->click();
        // result() is Accepted only when OK closed the dialog; a refused check leaves it open.
        return d.result() == QDialog::Accepted;
    }

    QStringList boxes;
};

TEST_F(SettingsDnsTest, ChoicesApplyAtOnceAndRestoreLocal) {
    DZ_ENTER_NETNS(ns_);
    auto& m = state().mainfrm;
    // Records the local DNS before any change. With the namespace's own resolver file, dnssource
    // reads 2; the next test's leased address gives 3.
    ASSERT_TRUE(net::getlocaldns());
    // dnsstate 1 means the client has changed nothing, and applying a preset turns it into 2.
    m.dnsstate = "1";
    ASSERT_EQ(m.dnssource, "2");

    // Keeping the current setting changes nothing.
    EXPECT_TRUE(ok(&SettingsDialog::sRadioButton1));
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    EXPECT_EQ(m.dnsstate, "1");
    // Restoring when the client changed nothing does nothing either.
    EXPECT_TRUE(ok(&SettingsDialog::sRadioButton2));
    EXPECT_EQ(m.dnsstate, "1");

    // A preset is applied although a later check refuses: nothing is stored.
    EXPECT_FALSE(ok(&SettingsDialog::sRadioButton4, true));
    EXPECT_EQ(boxes, QStringList{"自动换IP和自动重拨不能同时启用"});
    EXPECT_EQ(resolvBytes(), withServers("208.67.222.222", "208.67.220.220"));
    EXPECT_EQ(localNameServer(), "208.67.222.222,208.67.220.220");
    EXPECT_EQ(m.dnsstate, "2");
    {
        // The refused press stored nothing: both checkboxes read back false from the user
        // preferences.
        Registry reg(RegRoot::CurrentUser);
        ASSERT_TRUE(reg.openKey(prefs::kPrefsKey, false));
        EXPECT_EQ(reg.readBool("aclcheck"), false);
        EXPECT_EQ(reg.readBool("redialcheck"), false);
    }

    struct Case {
        QRadioButton* SettingsDialog::*choice;
        const char* custom;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {&SettingsDialog::sRadioButton3, nullptr, "119.29.29.29", "182.254.116.116"},
        {&SettingsDialog::sRadioButton5, nullptr, "114.114.114.119", "114.114.115.119"},
        {&SettingsDialog::sRadioButton7, nullptr, "223.5.5.5", "223.6.6.6"},
        {&SettingsDialog::sRadioButton6, " 9.9.9.9,149.112.112.112 ", "9.9.9.9", "149.112.112.112"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.first);
        // The custom case passes its addresses with surrounding blanks, which the dialog must trim
        // before splitting on the comma.
        EXPECT_TRUE(ok(k.choice, false, k.custom ? QString(k.custom) : QString()));
        EXPECT_EQ(resolvBytes(), withServers(k.first, k.second));
        EXPECT_EQ(localNameServer(), QString(k.first) + "," + k.second);
    }

    // Back to the local default: the saved static list, byte for byte.
    EXPECT_TRUE(ok(&SettingsDialog::sRadioButton2));
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
    // Restoring brings back the name servers read from the namespace's own file, in their original
    // order.
    EXPECT_EQ(localNameServer(), "192.0.2.53,192.0.2.54");
    EXPECT_TRUE(journalEmpty());

    EXPECT_GT(expectStoreMatchesIndex(RegRoot::LocalMachine), 0);
}

TEST_F(SettingsDnsTest, RestoreLocalClearsAListThatCameFromDhcp) {
    DZ_ENTER_NETNS(ns_);
    // Gives v0 an address with finite lifetimes, so the local list is treated as coming from a
    // lease.
    ASSERT_TRUE(ns_->run({"addr", "change", "10.77.0.2/24", "brd", "+", "dev", "v0", "valid_lft",
                          "3600", "preferred_lft", "3600"}));
    auto& m = state().mainfrm;
    ASSERT_TRUE(net::getlocaldns());
    m.dnsstate = "1";
    ASSERT_EQ(m.dnssource, "3");
    EXPECT_TRUE(ok(&SettingsDialog::sRadioButton4));
    EXPECT_EQ(resolvBytes(), withServers("208.67.222.222", "208.67.220.220"));
    EXPECT_TRUE(ok(&SettingsDialog::sRadioButton2));
    // A lease-derived list is restored as an empty NameServer value, while the resolver file still
    // returns to its saved bytes.
    EXPECT_EQ(localNameServer(), "");
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
}

}  // namespace
}  // namespace dz::test
