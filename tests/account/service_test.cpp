// The account dialogs against the stand-in account service over real HTTP on
// loopback: what the service does with each request, and what the person
// reads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "account/accountdialogs.h"
#include "core/session.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "standin.h"
#include "system/settings.h"
#include "testenv.h"

using namespace dz;

namespace {

// One day in milliseconds, the unit in which the store keeps account expiry.
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

class AgainstService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.ok());
        SharedSettings s;
        s.accountmanagement = s.nodecheck = s.nodecheckfallback = host();
        setSettings(s);
        // The user checks below go to the same service.
        state().mainfrm.svrhost = host();
        state().mainfrm.svrhostbak = host();
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
    }
    void TearDown() override {
        service.stop();
        msgbox::setHandler({});
        setSettings(SharedSettings{});
    }
    QString host() const { return service.host(); }

    // Types into the dialog and submits; returns whether it closed.
    bool submit(account::AccountDialog& d, const QHash<QString, QString>& typed) {
        for (auto it = typed.begin(); it != typed.end(); ++it)
            d.edit(it.key())->setText(it.value());
        d.show();
        boxes.clear();
        d.sButton1->click();
        return d.result() == QDialog::Accepted && !d.isVisible();
    }
    // Counts the Ok and UseUp outcomes of the user check as a successful login.
    bool logsIn(const QString& user, const QString& pass) {
        const auto kind = service::classifyUserCheck(service::userCheck(user, pass));
        return kind == service::UserCheck::Ok || kind == service::UserCheck::UseUp;
    }
    qint64 expiry(const QString& user) { return store.account(user).value().expires; }

    test::TempStores stores;
    test::StandIn service;
    server::Store& store = service.store();
    QStringList boxes;
};

// The name is stored trimmed, as "newplayer7", and logs in only with its password. Submitting the
// same texts again is refused as a duplicate. Once the store's "regclosed" option is set, a new
// name is refused and no account is created.
TEST_F(AgainstService, RegistrationWithOnlyQqThenLogin) {
    const QHash<QString, QString> typed{{"UserID", "  newplayer7 "},
                                        {"Upassword", "secret7"},
                                        {"Upassword2", "secret7"},
                                        {"User_QQ", "10001"}};
    {
        account::RegistrationDialog d;
        EXPECT_TRUE(submit(d, typed));
        EXPECT_EQ(boxes, QStringList{"注册成功"});
    }
    EXPECT_TRUE(store.accountExists("newplayer7"));
    EXPECT_TRUE(logsIn("newplayer7", "secret7"));
    EXPECT_FALSE(logsIn("newplayer7", "secret8"));

    // The same name again: the dialog stays open.
    {
        account::RegistrationDialog d;
        EXPECT_FALSE(submit(d, typed));
        EXPECT_EQ(boxes, QStringList{"用户名已经存在，请重新输入用户名"});
    }
    // Registration closed by the service.
    ASSERT_TRUE(store.setOption("regclosed", "1"));
    {
        account::RegistrationDialog d;
        EXPECT_FALSE(submit(d, {{"UserID", "another1"},
                                {"Upassword", "secret7"},
                                {"Upassword2", "secret7"},
                                {"User_Mobile", "123"}}));
        EXPECT_EQ(boxes, QStringList{"已经停止注册功能，请联系客服"});
    }
    EXPECT_FALSE(store.accountExists("another1"));
}

// The card adds exactly 90 days to the demo account's expiry, and only once. The refused cases
// that follow, including reusing the same card, show their messages and leave the expiry where the
// first recharge put it.
TEST_F(AgainstService, RechargeMovesTheExpiryByTheCardsDaysOnce) {
    const qint64 before = expiry("demo");
    const QHash<QString, QString> card{{"UserID", "demo"},
                                       {"Upassword", "demo123"},
                                       {"mycardid", " DZ9000000000000001 "},
                                       {"mycardpass", "900000000001"}};
    // Allowed while connected.
    state().comm.vpnconnected = true;
    {
        account::RechargeDialog d;
        EXPECT_TRUE(submit(d, card));
        EXPECT_EQ(boxes, QStringList{"充值成功"});
    }
    EXPECT_EQ(expiry("demo") - before, 90 * kDayMs);

    struct Case {
        const char* what;
        QHash<QString, QString> typed;
        const char* message;
    };
    const Case refused[] = {
        {"the same card again", card, "充值卡号或密码不对，请核对后再试"},
        {"wrong account password",
         {{"UserID", "demo"},
          {"Upassword", "demo124"},
          {"mycardid", "DZ3000000000000001"},
          {"mycardpass", "100000000001"}},
         "用户名或密码不对，请核对后再试"},
        {"wrong card password",
         {{"UserID", "demo"},
          {"Upassword", "demo123"},
          {"mycardid", "DZ3000000000000001"},
          {"mycardpass", "100000000009"}},
         "充值卡号或密码不对，请核对后再试"},
        {"card past its date",
         {{"UserID", "demo"},
          {"Upassword", "demo123"},
          {"mycardid", "DZ3000000000000099"},
          {"mycardpass", "100000000099"}},
         "此充值卡已过期，请核对后再试"},
    };
    // Each refusal uses a fresh dialog, so no typed text or result carries over between cases.
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        account::RechargeDialog d;
        EXPECT_FALSE(submit(d, k.typed));
        EXPECT_EQ(boxes, QStringList{QString::fromUtf8(k.message)});
    }
    EXPECT_EQ(expiry("demo") - before, 90 * kDayMs);
}

TEST_F(AgainstService, PasswordChangeThenOnlyTheNewPasswordLogsIn) {
    {
        account::PasswordDialog d;
        const QHash<QString, QString> wrong{{"UserID", "demo"},
                                            {"Upassword", "nothis1"},
                                            {"Upassword1", "newpass9"},
                                            {"Upassword2", "newpass9"}};
        // A wrong old password is refused, and every field keeps exactly what was typed.
        EXPECT_FALSE(submit(d, wrong));
        EXPECT_EQ(boxes, QStringList{"用户名或密码不对，请核对后再试"});
        for (auto it = wrong.begin(); it != wrong.end(); ++it)
            EXPECT_EQ(d.edit(it.key())->text(), it.value());
    }
    // Sets the session's password before the change, so the test can show the change leaves it as
    // it was.
    state().comm.userpass = "demo123";
    {
        account::PasswordDialog d;
        // The new password is trimmed before sending, so the blanks around " newpass9 " are not
        // part of it at login.
        EXPECT_TRUE(submit(d, {{"UserID", "demo"},
                               {"Upassword", "demo123"},
                               {"Upassword1", " newpass9 "},
                               {"Upassword2", " newpass9 "}}));
        EXPECT_EQ(boxes, QStringList{"修改成功"});
    }
    EXPECT_TRUE(logsIn("demo", "newpass9"));
    EXPECT_FALSE(logsIn("demo", "demo123"));
    // The session keeps the password it logged in with.
    EXPECT_EQ(state().comm.userpass, "demo123");
}

}  // namespace
