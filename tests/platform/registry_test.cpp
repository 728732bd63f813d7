#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "platform/protect.h"
#include "platform/registry.h"
#include "testenv.h"

using namespace dz;

namespace {

TEST(Registry, TypedValuesWithoutCase) {
    test::TempStores stores;
    Registry reg(RegRoot::CurrentUser);
    EXPECT_FALSE(reg.openKey("Software\\dizizadoruz", false));  // missing, not created
    ASSERT_TRUE(reg.openKey("\\Software\\dizizadoruz\\", true));
    EXPECT_TRUE(reg.writeString("SaveLang", "1"));
    EXPECT_TRUE(reg.writeInteger("savepassword", 1));

    Registry other(RegRoot::CurrentUser);
    ASSERT_TRUE(other.openKey("SOFTWARE\\DIZIZADORUZ", false));
    EXPECT_EQ(other.readString("savelang").value_or("?"), "1");
    EXPECT_EQ(other.readBool("SAVEPASSWORD"), std::optional<bool>(true));
    // A value of the other type reads as missing, as does an absent one.
    EXPECT_FALSE(other.readInteger("savelang").has_value());
    EXPECT_FALSE(other.readString("savepassword").has_value());
    EXPECT_FALSE(other.readString("nothing").has_value());
    // Overwriting changes the type.
    EXPECT_TRUE(other.writeInteger("savelang", 7));
    EXPECT_EQ(other.valueType("savelang"), RegType::DWord);
    EXPECT_EQ(other.valueNames().size(), 2);
    EXPECT_TRUE(other.deleteValue("savelang"));
    EXPECT_FALSE(other.valueExists("savelang"));

    // Parents are created with the key; deleting a key takes its sub-keys.
    EXPECT_TRUE(reg.keyExists("software"));
    ASSERT_TRUE(reg.openKey("Software\\a\\b", true));
    EXPECT_TRUE(reg.writeString("x", "y"));
    EXPECT_EQ(reg.subKeyNames("software").size(), 2);
    EXPECT_TRUE(reg.deleteKey("Software\\A"));
    EXPECT_FALSE(reg.keyExists("Software\\a\\b"));
    EXPECT_TRUE(reg.keyExists("Software\\dizizadoruz"));
}

TEST(Registry, RootsAreSeparateStores) {
    test::TempStores stores;
    Registry user(RegRoot::CurrentUser), machine(RegRoot::LocalMachine);
    ASSERT_TRUE(machine.openKey("SOFTWARE\\dizizadoruz", true));
    ASSERT_TRUE(machine.writeString("AREACombobox2", "2"));
    EXPECT_FALSE(user.openKey("SOFTWARE\\dizizadoruz", false));
    EXPECT_TRUE(QFile::exists(stores.dir() + "/machine/registry.db"));
}

TEST(Registry, UnwritableMachineStoreFailsWritesQuietly) {
    test::TempStores stores;
    // A plain file where the store's folder should be: nothing can be created.
    const QString blocked = stores.dir() + "/blocked";
    QFile f(blocked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    qputenv("DIZIZADORUZ_MACHINE_DIR", (blocked + "/sub").toUtf8());
    Registry reg(RegRoot::LocalMachine);
    EXPECT_FALSE(reg.openKey("SOFTWARE\\dizizadoruz", true));
    EXPECT_FALSE(reg.writeString("AREACombobox2", "1"));
    EXPECT_FALSE(reg.readString("AREACombobox2").has_value());
}

TEST(Protect, RoundTripAndPlainValues) {
    test::TempStores stores;
    const QString p = protect::protectText(QString::fromUtf8("密码 secret"));
    ASSERT_TRUE(protect::isProtected(p));
    EXPECT_FALSE(p.contains("secret"));
    EXPECT_EQ(protect::unprotectText(p), QString::fromUtf8("密码 secret"));
    EXPECT_NE(protect::protectText("x"), protect::protectText("x"));  // fresh nonce
    // A value not in protected form is the plain password.
    EXPECT_EQ(protect::unprotectText("plain"), "plain");
    // A tampered or foreign value opens to nothing rather than garbage.
    QString bad = p;
    bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(protect::unprotectText(bad), "");
    EXPECT_EQ(protect::unprotectText("dzp1:!!"), "");
    // The key file is readable by its owner only.
    const auto perms = QFile::permissions(stores.dir() + "/user/dizizadoruz/secret.key");
    EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
}

}  // namespace
