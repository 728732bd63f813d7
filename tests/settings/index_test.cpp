// The registry index against the code that reads and writes the store: every
// value the client writes is in the index with the index's type, and the
// readers take what the index says.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "app/loginwindow.h"
#include "core/session.h"
#include "linesfixture.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "settings/registryindex.h"
#include "settings/settingsdialog.h"
#include "standin.h"
#include "system/settings.h"
#include "testenv.h"

using namespace dz;

namespace dz::test {

// Every value of every key of a store, checked against the index; returns
// how many values were checked.
int expectStoreMatchesIndex(RegRoot root) {
    Registry reg(root);
    int checked = 0;
    QStringList keys{QString()};
    while (!keys.isEmpty()) {
        const QString key = keys.takeFirst();
        for (const QString& sub : reg.subKeyNames(key))
            keys << (key.isEmpty() ? sub : key + '\\' + sub);
        if (key.isEmpty() || !reg.openKey(key, false)) continue;
        for (const QString& name : reg.valueNames()) {
            const prefs::IndexEntry* e = prefs::lookup(root, key, name);
            EXPECT_TRUE(e) << "not in the index: " << key.toStdString() << " / "
                           << name.toStdString();
            if (!e) continue;
            EXPECT_EQ(reg.valueType(name), prefs::storedType(e->kind)) << name.toStdString();
            ++checked;
        }
    }
    return checked;
}

}  // namespace dz::test

namespace {

TEST(RegistryIndex, LookupByRootKeyAndNameWithoutCase) {
    using prefs::Kind;
    struct Case {
        RegRoot root;
        const char* key;
        const char* name;
        bool found;
        Kind kind;
    };
    const Case cases[] = {
        {RegRoot::CurrentUser, "Software\\dizizadoruz", "savepassword", true, Kind::Boolean},
        {RegRoot::CurrentUser, "\\software\\DIZIZADORUZ\\", "SaveLang", true, Kind::Text},
        {RegRoot::CurrentUser, "Software\\dizizadoruz", "redialtime", true, Kind::Text},
        {RegRoot::LocalMachine, "Software\\dizizadoruz", "redialtime", false, Kind::Text},
        {RegRoot::LocalMachine, "SOFTWARE\\dizizadoruz", "IPCombobox2", true, Kind::Text},
        {RegRoot::CurrentUser, "SOFTWARE\\dizizadoruz", "IPCombobox2", false, Kind::Text},
        {RegRoot::LocalMachine,
         "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\eth0", "NameServer",
         true, Kind::Text},
        {RegRoot::LocalMachine,
         "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\eth0\\x",
         "NameServer", false, Kind::Text},
        {RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters",
         "ProhibitIPSec", true, Kind::Integer},
        {RegRoot::CurrentUser, "Software\\dizizadoruz", "unknown", false, Kind::Text},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + " " + k.name);
        const prefs::IndexEntry* e = prefs::lookup(k.root, k.key, k.name);
        ASSERT_EQ(e != nullptr, k.found);
        if (e) {
            EXPECT_EQ(e->kind, k.kind);
        }
    }
}

TEST(RegistryIndex, WritersAgreeWithTheIndex) {
    test::TempStores stores;
    QStringList boxes;
    msgbox::setHandler([&boxes](const msgbox::Box& b) {
        boxes << b.text;
        return msgbox::Answer::Ok;
    });

    // The login, against the stand-in service, remembering the password.
    test::StandIn service;
    ASSERT_TRUE(service.ok());
    SharedSettings s;
    s.nodecheck = s.nodecheckfallback = s.banner = service.host();
    setSettings(s);
    {
        LoginWindow w;
        w.edt_user->setText("demo");
        w.edt_pass->setText("demo123");
        w.chkpass->setChecked(true);
        w.lang->setCurrentIndex(1);
        w.btn_loginClick();
        ASSERT_TRUE(state().comm.loginok) << boxes.join(";").toStdString();
    }
    service.stop();
    setSettings(SharedSettings{});

    // The settings dialog's OK.
    {
        SettingsDialog d;
        d.redialcheck->setChecked(true);
        d.sButton1Click();
        ASSERT_EQ(d.result(), QDialog::Accepted) << boxes.join(";").toStdString();
    }
    // 5 login values and 10 preferences.
    EXPECT_EQ(test::expectStoreMatchesIndex(RegRoot::CurrentUser), 15);

    // The area and line selection at the main window's close (stores of its own).
    {
        test::LinesWindow w;
        w.lines->saveSelection();
        EXPECT_EQ(test::expectStoreMatchesIndex(RegRoot::LocalMachine), 2);
    }
    msgbox::setHandler({});
}

TEST(RegistryIndex, LoginWindowEndsItsSetUpAtARememberFlagOfAnotherType) {
    test::TempStores stores;
    {
        Registry reg(RegRoot::CurrentUser);
        ASSERT_TRUE(reg.openKey(prefs::kPrefsKey, true));
        ASSERT_TRUE(reg.writeString("savepassword", "1"));
        ASSERT_TRUE(reg.writeString("username", "demo"));
        ASSERT_TRUE(reg.writeString("savelang", "1"));
    }
    LoginWindow w;
    EXPECT_FALSE(w.chkpass->isChecked());
    EXPECT_TRUE(w.edt_user->text().isEmpty());
    // The language step comes after it and does not run.
    EXPECT_EQ(w.lang->currentIndex(), 0);
    EXPECT_EQ(state().mainfrm.langid, 0);
}

}  // namespace
