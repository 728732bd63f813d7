// The account dialogs' local checks, the fields they put on the wire and the
// meaning of every answer, against a recording loopback service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <functional>
#include <memory>

#include "account/accountdialogs.h"
#include "core/language.h"
#include "core/session.h"
#include "platform/ui.h"
#include "rawserver.h"
#include "service/http.h"
#include "system/identity.h"
#include "system/settings.h"
#include "testenv.h"

using namespace dz;
using dz::account::AccountDialog;
using dz::test::RawHttpServer;

namespace {

// Each of these three form paths gets the answer "ok" in SetUp, so any valid submission succeeds
// unless a case sets another answer for that path.
const QString kReg = "/sysadmin/useradmin/user_self_new_savekw02.php";
const QString kRecharge = "/sysadmin/useradmin/reckon_new_savekw02.php";
const QString kPass = "/sysadmin/useradmin/mypass_savekw02.php";

using Fields = QList<QPair<QString, QString>>;

// The form body as name/value pairs in their order (the service's code page).
Fields decodeForm(const QByteArray& body) {
    // Keeps the pairs in the order they appear in the body, so the comparisons below check field
    // order as well as values.
    Fields out;
    // Each pair is split at its first '='. For example, "UserID=player1" gives ("UserID",
    // "player1"). The value may itself hold further '=' signs, since mid takes everything after
    // the first one.
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // '+' is turned into a blank before percent-decoding, so a form-encoded space reads as ' '
        // while an encoded "%2B" still comes out as '+'. The raw bytes then go through
        // http::decodeAnswer, and names and values are read the same way.
        auto dec = [](QByteArray b) {
            b.replace('+', ' ');
            return http::decodeAnswer(QByteArray::fromPercentEncoding(b));
        };
        out.append({dec(pair.left(eq)), dec(pair.mid(eq + 1))});
    }
    return out;
}

// The account-management host is a recording server; no login has happened,
// so the dialogs use it.
class AccountDialogTest : public ::testing::Test {
  protected:
    // Runs before each test: the recording server becomes the account-management host, and the
    // message-box handler is replaced, so every box is recorded and answered Ok instead of waiting
    // for a person.
    void SetUp() override {
        SharedSettings s;
        s.accountmanagement = srv.host();
        setSettings(s);
        // Sets the same "ok" answer on all three paths, so a dialog that posts to the wrong path
        // still gets an answer, and only the recorded target can show which path it used.
        for (const QString& p : {kReg, kRecharge, kPass}) srv.setAnswer(p, "ok");
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b;
            return msgbox::Answer::Ok;
        });
    }
    void TearDown() override {
        // Puts back the default handler and empty settings, so the next test does not post to this
        // test's server, which is destroyed with the fixture.
        msgbox::setHandler({});
        setSettings(SharedSettings{});
    }

    // Types the given texts (over the valid defaults) and submits.
    void submit(AccountDialog& d, const QHash<QString, QString>& typed) {
        // Only the listed fields are written; any other field keeps the text the dialog opened
        // with. A missing field fails the ASSERT, which leaves only this helper, not the calling
        // test.
        for (auto it = typed.begin(); it != typed.end(); ++it) {
            QLineEdit* e = d.edit(it.key());
            ASSERT_TRUE(e) << it.key().toStdString();
            e->setText(it.value());
        }
        d.show();
        // Makes the dialog the active window, so the focus it moves on a refusal can be read back
        // through focusWidget.
        QApplication::setActiveWindow(&d);
        // Clears the boxes and the recorded requests right before the click, so the assertions
        // count only what this submission produced.
        boxes.clear();
        srv.clear();
        // Records the focus before the click, so cases whose expected focus is "" can check that
        // the focus did not move.
        focusBefore = focused(d);
        // The assertions read boxes, requests and the dialog result straight after this call. They
        // rely on the check, any request and its answer all finishing inside click.
        d.sButton1->click();
    }
    QString focused(const AccountDialog& d) const {
        return d.focusWidget() ? d.focusWidget()->objectName() : QString();
    }

    test::TempStores stores;
    RawHttpServer srv;
    QList<msgbox::Box> boxes;
    QString focusBefore;
};

// One row of a check table: the texts typed over the valid set, whether the session counts as
// connected, and the single box expected. A non-null focus marks a refusal; "" means the focus
// stays where it was.
struct CheckCase {
    const char* what;
    QHash<QString, QString> typed;
    bool connected;
    const char* message;  // the box shown
    const char* focus;    // the box focused after a refusal ("" none); null when sent
};

using DialogFactory = std::function<std::unique_ptr<AccountDialog>()>;

// Runs each check case on a fresh dialog, so no text, focus or result carries over from the
// previous case.
class Checks : public AccountDialogTest {
  protected:
    // Each case types its texts over the valid ones and submits.
    void table(const DialogFactory& make, const QHash<QString, QString>& valid,
               const std::vector<CheckCase>& cases) {
        for (const CheckCase& k : cases) {
            SCOPED_TRACE(k.what);
            // The connection flag is set before the dialog is built and stays set through the
            // submit. It is cleared once after the loop.
            state().comm.vpnconnected = k.connected;
            std::unique_ptr<AccountDialog> made = make();
            AccountDialog& d = *made;
            // Overlays the case's texts on the valid set. For example, "empty name" replaces only
            // UserID with "   " and keeps the other seven valid fields, so only the name check can
            // refuse.
            QHash<QString, QString> typed = valid;
            for (auto it = k.typed.begin(); it != k.typed.end(); ++it) typed[it.key()] = it.value();
            submit(d, typed);
            // Success also shows exactly one box: its message is the dialog's ok text. Either way,
            // more or fewer boxes fail the case.
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes[0].text, QString::fromUtf8(k.message));
            // Refusals and the success message alike use the warning icon and the application
            // title.
            EXPECT_EQ(boxes[0].icon, msgbox::Icon::Warning);
            EXPECT_EQ(boxes[0].caption, appTitle());
            // A non-null focus means the input is refused: nothing may reach the server, and the
            // dialog stays open without being accepted.
            if (k.focus) {
                EXPECT_TRUE(srv.requests().isEmpty()) << "refused input was sent";
                // An empty name: the focus stays where it was.
                EXPECT_EQ(focused(d), *k.focus ? QString(k.focus) : focusBefore);
                EXPECT_EQ(d.result(), QDialog::Rejected);
                EXPECT_TRUE(d.isVisible());
            } else {
                // An accepted case sends exactly one request and closes the dialog.
                EXPECT_EQ(srv.requests().size(), 1);
                EXPECT_EQ(d.result(), QDialog::Accepted);
                EXPECT_FALSE(d.isVisible());
            }
        }
        // Leaves the session disconnected for the tables and tests that follow.
        state().comm.vpnconnected = false;
    }
};

// The valid set fills only User_QQ among the contact fields, so one contact field is enough. The
// first case is connected with an empty name, yet it expects the disconnect message with focus "".
// So the connection check runs before every other check and moves no focus.
TEST_F(Checks, Registration) {
    const QHash<QString, QString> valid{{"UserID", "player1"},    {"Upassword", "abc123"},
                                        {"Upassword2", "abc123"}, {"User_True", ""},
                                        {"User_Mobile", ""},      {"Email_Address", ""},
                                        {"User_QQ", "12345"},     {"User_Address", ""}};
    // The cases show that blanks at the ends are trimmed before the checks. " abc12 " counts as 5
    // and is refused, while "  player2  " is accepted.
    const char* ok = "注册成功";
    // Some cases expect a focus other than the field named in the message. "abc123 " against
    // "abc123" is refused as a mismatch, so the match sees the trailing blank that the length
    // check trims. That refusal and "no contact field" both put the focus on Upassword, not on the
    // field in question.
    table(
        [] { return std::make_unique<account::RegistrationDialog>(); }, valid,
        {
            {"connected: refused before any other check",
             {{"UserID", ""}},
             true,
             "请您断开连接后进行操作",
             ""},
            {"empty name", {{"UserID", "   "}}, false, "用户名不能为空", "UserID"},
            {"Chinese character",
             {{"UserID", "玩家1"}},
             false,
             "用户名只能为字母和数字或两者的组合",
             "UserID"},
            {"inner blank",
             {{"UserID", "pl ayer"}},
             false,
             "用户名只能为字母和数字或两者的组合",
             "UserID"},
            {"underscore",
             {{"UserID", "pl_ayer"}},
             false,
             "用户名只能为字母和数字或两者的组合",
             "UserID"},
            {"blanks at the ends are trimmed", {{"UserID", "  player2  "}}, false, ok, nullptr},
            {"password of 5",
             {{"Upassword", "abc12"}, {"Upassword2", "abc12"}},
             false,
             "密码至少6位",
             "Upassword"},
            {"password of 5 after trimming",
             {{"Upassword", " abc12 "}, {"Upassword2", " abc12 "}},
             false,
             "密码至少6位",
             "Upassword"},
            {"password of 6",
             {{"Upassword", "abc123"}, {"Upassword2", "abc123"}},
             false,
             ok,
             nullptr},
            {"blank confirmation", {{"Upassword2", "  "}}, false, "确认密码不能为空", "Upassword2"},
            {"confirmation differs by a trailing blank",
             {{"Upassword2", "abc123 "}},
             false,
             "输入的二次密码不一致",
             "Upassword"},
            {"no contact field",
             {{"User_QQ", "   "}},
             false,
             "联系信息至少要填写一项",
             "Upassword"},
            {"only the address", {{"User_QQ", ""}, {"User_Address", "Road 1"}}, false, ok, nullptr},
        });
}

// Unlike registration, recharge is allowed while connected. After trimming, the card number must
// be exactly 18 characters of any kind, and the card password exactly 12. " DZ300000000000001 " is
// 19 characters but 17 once trimmed, so it is refused. "  100000000001 " trims to 12 and passes.
TEST_F(Checks, Recharge) {
    const QHash<QString, QString> valid{{"UserID", "demo"},
                                        {"Upassword", "demo123"},
                                        {"mycardid", "DZ3000000000000001"},
                                        {"mycardpass", "100000000001"}};
    const char* ok = "充值成功";
    table([] { return std::make_unique<account::RechargeDialog>(); }, valid,
          {
              {"allowed while connected", {}, true, ok, nullptr},
              {"empty name", {{"UserID", ""}}, false, "用户名不能为空", "UserID"},
              {"underscore",
               {{"UserID", "de_mo"}},
               false,
               "用户名只能为字母和数字或两者的组合",
               "UserID"},
              {"blank password", {{"Upassword", "   "}}, false, "密码不能为空", "Upassword"},
              {"blank card", {{"mycardid", "  "}}, false, "充值卡号不能为空", "mycardid"},
              {"card of 17",
               {{"mycardid", "DZ300000000000001"}},
               false,
               "充值卡号格式不对",
               "mycardid"},
              {"card of 17 inside blanks",
               {{"mycardid", " DZ300000000000001 "}},
               false,
               "充值卡号格式不对",
               "mycardid"},
              {"card of 18, any characters",
               {{"mycardid", "!!!!!!!!!!!!!!!!!!"}},
               false,
               ok,
               nullptr},
              {"blank card password",
               {{"mycardpass", " "}},
               false,
               "充值卡密码不能为空",
               "mycardpass"},
              {"card password of 11",
               {{"mycardpass", "10000000000"}},
               false,
               "充值卡密码格式不对",
               "mycardpass"},
              {"card password of 12 inside blanks",
               {{"mycardpass", "  100000000001 "}},
               false,
               ok,
               nullptr},
          });
}

// Password change is also allowed while connected. The new password needs at least 6 characters:
// "fresh1" passes and "fres1" is refused. A confirmation with a leading blank does not match, and
// that refusal focuses Upassword1, not the confirmation field.
TEST_F(Checks, PasswordChange) {
    const QHash<QString, QString> valid{{"UserID", "demo"},
                                        {"Upassword", "demo123"},
                                        {"Upassword1", "fresh1"},
                                        {"Upassword2", "fresh1"}};
    const char* ok = "修改成功";
    table([] { return std::make_unique<account::PasswordDialog>(); }, valid,
          {
              {"empty name", {{"UserID", " "}}, false, "用户名不能为空", "UserID"},
              {"Chinese character",
               {{"UserID", "演示"}},
               false,
               "用户名只能为字母和数字或两者的组合",
               "UserID"},
              {"blank old password", {{"Upassword", "  "}}, false, "旧密码不能为空", "Upassword"},
              {"new password of 5",
               {{"Upassword1", "fres1"}, {"Upassword2", "fres1"}},
               false,
               "新密码至少6位",
               "Upassword1"},
              {"new password of 6", {}, false, ok, nullptr},
              {"blank confirmation", {{"Upassword2", ""}}, false, "确认密码不能为空", "Upassword2"},
              {"confirmation differs by blanks at the ends",
               {{"Upassword2", " fresh1"}},
               false,
               "输入的二次密码不一致",
               "Upassword1"},
              {"allowed while connected", {}, true, ok, nullptr},
          });
}

// ---- The wire ---------------------------------------------------------------

TEST_F(AccountDialogTest, FieldsGoOutTrimmedInOrderToTheAccountManagementHost) {
    {
        // Every field goes out trimmed at both ends, while blanks inside a value are kept ("上海 路
        // 1"). The four identity values are appended after the typed fields, in a fixed order.
        account::RegistrationDialog d;
        submit(d, {{"UserID", " player1 "},
                   {"Upassword", "abc123"},
                   {"Upassword2", "abc123"},
                   {"User_True", " 张三 "},
                   {"User_Mobile", ""},
                   {"Email_Address", "a@b.c "},
                   {"User_QQ", " 12345"},
                   {"User_Address", "上海 路 1"}});
        // The target is the bare path, so the request reached the account-management host set in
        // SetUp.
        ASSERT_EQ(srv.requests().size(), 1);
        EXPECT_EQ(srv.requests()[0].target, kReg.toUtf8());
        const Fields expected{
            {"UserID", "player1"},     {"Upassword", "abc123"},       {"Upassword2", "abc123"},
            {"User_True", "张三"},     {"User_Mobile", ""},           {"Email_Address", "a@b.c"},
            {"User_QQ", "12345"},      {"User_Address", "上海 路 1"}, {"usersid", getusersid()},
            {"usermac", getusermac()}, {"userpcname", getpcname()},   {"userosname", getosname()}};
        // The raw body is kept apart from the decoded fields, so the test can check the exact
        // bytes the Chinese name is sent as.
        const QByteArray body = srv.requests()[0].body;
        EXPECT_EQ(decodeForm(body), expected);
        // The Chinese fields go out in the service's code page.
        EXPECT_TRUE(body.contains("User_True=%D5%C5%C8%FD&")) << body.toStdString();
    }
    {
        // Recharge sends only its four fields, trimmed. The account password is trimmed too: "
        // demo123" goes out as "demo123".
        account::RechargeDialog d;
        submit(d, {{"UserID", "demo "},
                   {"Upassword", " demo123"},
                   {"mycardid", " DZ3000000000000001 "},
                   {"mycardpass", "100000000001  "}});
        ASSERT_EQ(srv.requests().size(), 1);
        EXPECT_EQ(srv.requests()[0].target, kRecharge.toUtf8());
        EXPECT_EQ(decodeForm(srv.requests()[0].body), (Fields{{"UserID", "demo"},
                                                              {"Upassword", "demo123"},
                                                              {"mycardid", "DZ3000000000000001"},
                                                              {"mycardpass", "100000000001"}}));
    }
    {
        // Password change also trims the old password ("demo123 " goes out as "demo123") and sends
        // no identity fields.
        account::PasswordDialog d;
        submit(d, {{"UserID", "demo"},
                   {"Upassword", "demo123 "},
                   {"Upassword1", "fresh1"},
                   {"Upassword2", "fresh1"}});
        ASSERT_EQ(srv.requests().size(), 1);
        EXPECT_EQ(srv.requests()[0].target, kPass.toUtf8());
        EXPECT_EQ(decodeForm(srv.requests()[0].body), (Fields{{"UserID", "demo"},
                                                              {"Upassword", "demo123"},
                                                              {"Upassword1", "fresh1"},
                                                              {"Upassword2", "fresh1"}}));
    }
}

// Once the session holds its own addresses for the three forms, the dialogs post there and never
// to the account-management host. The three recorded targets come in the order the dialogs were
// submitted.
TEST_F(AccountDialogTest, AfterLoginTheSessionAddressesAreUsed) {
    RawHttpServer other;
    other.setAnswer(kReg, "ok");
    other.setAnswer(kRecharge, "ok");
    other.setAnswer(kPass, "ok");
    state().mainfrm.regurl = "http://" + other.host() + kReg;
    state().mainfrm.rechargeurl = "http://" + other.host() + kRecharge;
    state().mainfrm.passurl = "http://" + other.host() + kPass;
    account::RegistrationDialog r;
    submit(r,
           {{"UserID", "p1"}, {"Upassword", "abc123"}, {"Upassword2", "abc123"}, {"User_QQ", "1"}});
    account::RechargeDialog c;
    submit(c, {{"UserID", "p1"},
               {"Upassword", "abc123"},
               {"mycardid", "DZ3000000000000001"},
               {"mycardpass", "100000000001"}});
    account::PasswordDialog p;
    submit(p, {{"UserID", "p1"},
               {"Upassword", "abc123"},
               {"Upassword1", "abc456"},
               {"Upassword2", "abc456"}});
    EXPECT_TRUE(srv.requests().isEmpty());
    ASSERT_EQ(other.requests().size(), 3);
    EXPECT_EQ(other.requests()[0].target, kReg.toUtf8());
    EXPECT_EQ(other.requests()[1].target, kRecharge.toUtf8());
    EXPECT_EQ(other.requests()[2].target, kPass.toUtf8());
}

// ---- Answers ------------------------------------------------------------------

struct AnswerCase {
    // A null answer switches the server to Close mode, so the dialog sees a dropped connection
    // rather than an answer body.
    const char* answer;  // null: the service closes the connection
    int status;
    const char* message;
    bool closes;
};

// Each answer case reconfigures the server, submits the same valid texts and expects one box. The
// dialog is accepted and hidden only when the case says it closes.
class Answers : public AccountDialogTest {
  protected:
    void table(const QString& path, const DialogFactory& make, const QHash<QString, QString>& valid,
               const std::vector<AnswerCase>& cases) {
        for (const AnswerCase& k : cases) {
            SCOPED_TRACE(k.answer ? k.answer : "<connection closed>");
            srv.setMode(k.answer ? RawHttpServer::Mode::Answer : RawHttpServer::Mode::Close);
            // In Close mode the answer is set to an empty body. Only the mode decides what the
            // dialog receives.
            srv.setAnswer(path, k.answer ? QByteArray(k.answer) : QByteArray(), k.status);
            std::unique_ptr<AccountDialog> d = make();
            submit(*d, valid);
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes[0].text, QString::fromUtf8(k.message));
            EXPECT_EQ(d->result() == QDialog::Accepted, k.closes);
            EXPECT_EQ(d->isVisible(), !k.closes);
            // Staying open keeps everything as typed.
            for (auto it = valid.begin(); it != valid.end(); ++it)
                EXPECT_EQ(d->edit(it.key())->text(), it.value());
        }
        // Puts the server back into Answer mode, since the last case of each table leaves it in
        // Close mode.
        srv.setMode(RawHttpServer::Mode::Answer);
    }
};

// Only the exact body "ok" with status 200 closes the dialog. "OK", "ok " with a trailing blank,
// an empty body, "ok" with status 500 and a closed connection all show the same generic failure.
// The codes "1" and "2" each have their own message.
TEST_F(Answers, Registration) {
    table(kReg, [] { return std::make_unique<account::RegistrationDialog>(); },
          {{"UserID", "player1"},
           {"Upassword", "abc123"},
           {"Upassword2", "abc123"},
           {"User_QQ", "1"}},
          {
              {"1", 200, "已经停止注册功能，请联系客服", false},
              {"2", 200, "用户名已经存在，请重新输入用户名", false},
              {"ok", 200, "注册成功", true},
              {"OK", 200, "注册失败，请再试", false},
              {"ok ", 200, "注册失败，请再试", false},
              {"", 200, "注册失败，请再试", false},
              {"ok", 500, "注册失败，请再试", false},
              {nullptr, 200, "注册失败，请再试", false},
          });
}

// Recharge maps "1", "2" and "3" to three distinct messages. Any other body, such as an HTML error
// page, counts as failure.
TEST_F(Answers, Recharge) {
    table(kRecharge, [] { return std::make_unique<account::RechargeDialog>(); },
          {{"UserID", "demo"},
           {"Upassword", "demo123"},
           {"mycardid", "DZ3000000000000001"},
           {"mycardpass", "100000000001"}},
          {
              {"1", 200, "用户名或密码不对，请核对后再试", false},
              {"2", 200, "充值卡号或密码不对，请核对后再试", false},
              {"3", 200, "此充值卡已过期，请核对后再试", false},
              {"ok", 200, "充值成功", true},
              {"<html><body>Internal error</body></html>", 200, "充值失败，请稍后再试", false},
              {nullptr, 200, "充值失败，请稍后再试", false},
          });
}

// For password change, code "2" shares the generic failure text with a dropped connection.
TEST_F(Answers, PasswordChange) {
    table(kPass, [] { return std::make_unique<account::PasswordDialog>(); },
          {{"UserID", "demo"},
           {"Upassword", "demo123"},
           {"Upassword1", "fresh1"},
           {"Upassword2", "fresh1"}},
          {
              {"1", 200, "用户名或密码不对，请核对后再试", false},
              {"2", 200, "修改失败，请稍后再试", false},
              {"ok", 200, "修改成功", true},
              {nullptr, 200, "修改失败，请稍后再试", false},
          });
}

// langid is set before each dialog is built. 2 gives English, 0 gives Simplified Chinese, and 3
// gives the Simplified text passed through toTraditional.
TEST_F(AccountDialogTest, MessagesFollowTheLanguage) {
    struct Case {
        int langid;
        const char* message;
    };
    // Used only for langid 3, whose expected message is this text after toTraditional.
    const QString zhText = QStringLiteral("用户名不能为空");
    for (const Case& k :
         {Case{2, "The user name cannot be empty"}, Case{3, nullptr}, Case{0, "用户名不能为空"}}) {
        SCOPED_TRACE(k.langid);
        state().mainfrm.langid = k.langid;
        account::RechargeDialog d;
        submit(d, {{"UserID", ""}});
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].text, k.message ? QString::fromUtf8(k.message) : toTraditional(zhText));
    }
}

// ---- The windows ----------------------------------------------------------------

TEST_F(AccountDialogTest, CaptionsMasksAndLabels) {
    // One row per dialog: the object name, the titles, the fields that must mask input, the
    // English buddy-label texts and whether the window stays on top.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<AccountDialog>()> make;
        const char* title[2];  // Simplified, English; Traditional is converted
        QStringList masked;
        QStringList labelsEn;
        const char* submitEn;
        bool onTop;
    };
    const Case cases[] = {
        {"Form2",
         [] { return std::make_unique<account::RegistrationDialog>(); },
         {"帐户注册", "Register"},
         {"Upassword", "Upassword2"},
         {"UserName:", "Password:", "Confirm Password:", "Full name:", "Phone:", "E-Mail:", "QQ:",
          "Address:"},
         "Submit",
         true},
        {"Form3",
         [] { return std::make_unique<account::RechargeDialog>(); },
         {"帐户充值", "Top Up by Pre-paid cards"},
         {"Upassword"},
         {"UserID:", "Password:", "Card ID:", "Card Password:"},
         "Submit",
         false},
        {"Form4",
         [] { return std::make_unique<account::PasswordDialog>(); },
         {"修改密码", "Update Password"},
         {"Upassword", "Upassword1", "Upassword2"},
         {"UserID:", "Password:", "New Password:", "Confirm Password:"},
         "Submit",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Index 1 (langid 2) uses the English title. Langid 1 uses the Simplified one, and index 2
        // (langid 3) uses the Simplified title converted by toTraditional.
        const int langs[] = {1, 2, 3};
        for (int i = 0; i < 3; ++i) {
            state().mainfrm.langid = langs[i];
            auto d = k.make();
            d->show();
            EXPECT_EQ(d->objectName(), k.name);
            const QString title = QString::fromUtf8(k.title[i == 1 ? 1 : 0]);
            EXPECT_EQ(d->windowTitle(), i == 2 ? toTraditional(title) : title);
            EXPECT_EQ(d->windowFlags().testFlag(Qt::WindowStaysOnTopHint), k.onTop);
            // Equal minimum and maximum sizes mean the window cannot be resized.
            EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "fixed border";
            if (langs[i] == 2) {
                QStringList labels;
                // Only labels with a buddy are collected, in the order findChildren returns them.
                // So both the set of field labels and their order must match.
                for (QLabel* l : d->findChildren<QLabel*>())
                    if (l->buddy()) labels << l->text();
                EXPECT_EQ(labels, k.labelsEn);
                EXPECT_EQ(d->sButton1->text(), k.submitEn);
                EXPECT_EQ(d->sButton2->text(), "Cancel");
            }
            // Every line edit is checked both ways: the listed fields must use Password echo, and
            // every other field must not.
            for (QLineEdit* e : d->findChildren<QLineEdit*>()) {
                const bool masked = k.masked.contains(e->objectName());
                EXPECT_EQ(e->echoMode() == QLineEdit::Password, masked)
                    << e->objectName().toStdString();
            }
        }
    }
    // The same registration dialog is shown again after langid changes. The labels read in the new
    // language, so the texts are applied when the dialog is shown, not only when it is built.
    state().mainfrm.langid = 0;
    account::RegistrationDialog r;
    r.show();
    EXPECT_EQ(r.sLabel9->text(), "联系信息至少要填写一项");
    // In Chinese the submit caption differs from the English "Submit".
    EXPECT_EQ(r.sButton1->text(), "注册");
    state().mainfrm.langid = 2;
    r.hide();
    r.show();
    EXPECT_EQ(r.sLabel9->text(), "need to fill in 1");
}

// Each opener must run its dialog modally over the given parent and free it when closed.
// Registration is opened twice to show that a second opening works as well.
TEST_F(AccountDialogTest, EachOpeningIsAFreshModalDialogOverItsParent) {
    QWidget parent;
    struct Seen {
        QString name;
        QWidget* parent = nullptr;
        QPointer<QWidget> dialog;
    };
    QList<Seen> seen;
    const std::pair<void (*)(QWidget*), const char*> openers[] = {
        {account::openRegistration, "Form2"},
        {account::openRegistration, "Form2"},
        {account::openRecharge, "Form3"},
        {account::openPasswordChange, "Form4"},
    };
    for (const auto& [open, name] : openers) {
        // The zero-delay timer is queued before the opener runs, so it can only fire inside the
        // modal loop the opener starts. There it records the active modal widget and closes it. If
        // the opener returned without such a loop, the assertion on an empty list would fail.
        QTimer::singleShot(0, [&seen] {
            QWidget* w = QApplication::activeModalWidget();
            Seen s;
            if (w) {
                s.name = w->objectName();
                s.parent = w->parentWidget();
                s.dialog = w;
                w->close();
            }
            seen << s;
        });
        open(&parent);
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.last().name, name);
        EXPECT_EQ(seen.last().parent, &parent);
        // The QPointer is null only once the closed dialog has been deleted by the time the opener
        // returns.
        EXPECT_TRUE(seen.last().dialog.isNull()) << "freed when closed";
    }
    // Cancel closes without a request.
    account::PasswordDialog d;
    // Cancel hides the dialog without sending anything or showing a box.
    d.show();
    d.sButton2->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(srv.requests().isEmpty());
    EXPECT_TRUE(boxes.isEmpty());
}

}  // namespace
