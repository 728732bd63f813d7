/*
 * Tests for the login window, the main window shell and the banner view, run against a raw HTTP
 * server on loopback. SetUp points the shared settings' node check and banner at that server and
 * gives it canned answers for the three login exchanges: node check, user check (Chinese answer in
 * GBK, English answer in plain ASCII) and line list. The message box handler and the URL opener
 * are replaced with recorders, so nothing modal blocks. Tests then call handlers such as
 * btn_loginClick, FormCreate or mainshowTimer directly, and check the global state(), the recorded
 * boxes and URLs, and the server's request log.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "app/client.h"
#include "app/loginwindow.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "app/texts.h"
#include "app/tray.h"
#include "core/session.h"
#include "lines/inidocument.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/termination.h"
#include "platform/ui.h"
#include "rawserver.h"
#include "service/exchanges.h"
#include "supervision/updatedialog.h"
#include "system/settings.h"
#include "testenv.h"
#include "ui/webview.h"

using namespace dz;
using dz::test::RawHttpServer;

namespace {

// Path of the node-check exchange, the first request of every login. setNodeAnswer writes its
// answer, and the refusal tests replace it.
const QString kNode = "/sysadmin/useradmin/netcheckkw02.php";

// Encodes a UTF-8 literal as GBK bytes, so the server sends the user-check answer in that
// encoding. The login test expects userinfo to come back as the original Chinese text, so the code
// under test must decode GBK.
QByteArray gbk(const char* utf8) {
    return QStringEncoder("GBK").encode(QString::fromUtf8(utf8));
}

// A service on one loopback port that answers the login's three exchanges.
class LoginTest : public ::testing::Test {
  protected:
    // Both nodecheck and banner name the same server, so banner pages also appear in
    // srv.requests(). Tests that count login requests filter by path prefix for that reason.
    void SetUp() override {
        SharedSettings s;
        s.nodecheck = srv.host();
        s.nodecheckfallback = "127.0.0.1:1";
        s.banner = srv.host();
        setSettings(s);
        // Default node answer: version 2.0, mode 1. The mandatory and optional update tests raise
        // the version to 2.1 and change the mode.
        setNodeAnswer("2.0", "1");
        srv.setAnswer("/sysadmin/useradmin/usercheckkw02.php", gbk("到期时间：2027-01-31"));
        srv.setAnswer("/sysadmin/useradmin/usercheckkw02_en.php", "Expire:2027-01-31");
        srv.setAnswer("/sysadmin/useradmin/vpnlistkw02.php", "[华东]\r\nA=x,1,1,1,1\r\n");
        srv.setAnswer("/sysadmin/useradmin/vpnlistkw02_en.php", "[East]\r\nA=x,1,1,1,1\r\n");
        // Records each message text and answers Ok, so a login that would show a box returns at
        // once and tests can compare boxes exactly.
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
        // Records each URL the program asks to open and reports success, so no browser is
        // launched; the update tests compare opened.
        setUrlOpener([this](const QString& u) {
            opened << u;
            return true;
        });
    }
    // Resets the handlers and settings to their defaults so the next test starts with nothing from
    // this one.
    void TearDown() override {
        msgbox::setHandler({});
        setUrlOpener({});
        setSettings(SharedSettings{});
    }
    void setNodeAnswer(const QString& version, const QString& mode) {
        srv.setAnswer(kNode, QStringLiteral("9.9.9.9-8.8.4.4|%1-%2-a-b-%3|%3|(http://dl/x)|2")
                                 .arg(version, mode, srv.host())
                                 .toUtf8());
    }
    // Only fills the two fields; the caller still has to run the login through btn_loginClick or a
    // key press.
    static void type(LoginWindow& w, const QString& user, const QString& pass) {
        w.edt_user->setText(user);
        w.edt_pass->setText(pass);
    }

    test::TempStores stores;
    RawHttpServer srv;
    QStringList boxes, opened;
};

// The window lives in its own block, so the session is checked only after the window is gone.
TEST_F(LoginTest, SuccessfulLoginFillsTheSessionAndRemembersProtectedPassword) {
    {
        LoginWindow w;
        // The user name has blanks around it: the session gets the trimmed "demo", while the
        // remembered field later comes back exactly as typed.
        type(w, "  demo ", "s3cret-pass");
        w.chkpass->setChecked(true);
        w.btn_loginClick();
    }
    const Session& s = state();
    EXPECT_TRUE(s.comm.loginok);
    EXPECT_EQ(s.comm.userid, "demo");
    EXPECT_EQ(s.comm.userpass, "s3cret-pass");
    EXPECT_EQ(s.login.userinfo, QString::fromUtf8("到期时间：2027-01-31"));
    EXPECT_EQ(s.login.userpeerip, "9.9.9.9");
    EXPECT_EQ(s.login.bypassip, "8.8.4.4");
    EXPECT_EQ(s.mainfrm.svrhost, srv.host());
    EXPECT_EQ(s.mainfrm.regurl,
              "http://" + srv.host() + "/sysadmin/useradmin/user_self_new_savekw02.php");
    ASSERT_TRUE(s.comm.lineini);
    EXPECT_TRUE(boxes.isEmpty());

    // The requests in order: node check, user check, line list with the token.
    ASSERT_EQ(srv.requests().size(), 3);
    // The line list carries the view token from makeUserviewstr and the user name, joined by a
    // literal "&&", which the test expects byte for byte.
    EXPECT_EQ(srv.requests()[2].target,
              "/sysadmin/useradmin/vpnlistkw02.php?viewstr=" +
                  service::makeUserviewstr("demo", "s3cret-pass").toUtf8() + "&&viewuser=demo");

    // The password is nowhere on disk in the clear.
    QDirIterator it(stores.dir(), QDir::Files, QDirIterator::Subdirectories);
    // Every file under the temporary stores is scanned, including subdirectories, so a clear
    // password anywhere fails the test and names the file.
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("s3cret-pass")) << f.fileName().toStdString();
    }

    // The next start restores the fields as typed.
    resetState();
    LoginWindow again;
    EXPECT_TRUE(again.chkpass->isChecked());
    EXPECT_EQ(again.edt_user->text(), "  demo ");
    EXPECT_EQ(again.edt_pass->text(), "s3cret-pass");
}

// Seeds the remembered values directly in the registry. A password without protection is read back
// as plain text.
TEST_F(LoginTest, UncheckedRememberShowsEmptyFieldsNextTime) {
    Registry reg(RegRoot::CurrentUser);
    ASSERT_TRUE(reg.openKey("Software\\dizizadoruz", true));
    reg.writeString("username", "old");
    reg.writeString("password", "plain-old");  // not protected: read as plain
    reg.writeBool("savepassword", true);
    {
        LoginWindow w;
        EXPECT_EQ(w.edt_pass->text(), "plain-old");
        // Unchecking "remember" before logging in clears what was stored, so the next window
        // starts with both the check box and the user name empty.
        w.chkpass->setChecked(false);
        w.btn_loginClick();
    }
    LoginWindow next;
    EXPECT_FALSE(next.chkpass->isChecked());
    EXPECT_TRUE(next.edt_user->text().isEmpty());
}

// A saved language value of "1" becomes langid 2: English texts and the _en endpoints for the user
// check and the line list.
TEST_F(LoginTest, SavedEnglishUsesEnglishTextsAndEndpoints) {
    Registry reg(RegRoot::CurrentUser);
    ASSERT_TRUE(reg.openKey("Software\\dizizadoruz", true));
    reg.writeString("savelang", "1");
    LoginWindow w;
    EXPECT_EQ(state().mainfrm.langid, 2);
    EXPECT_EQ(w.btn_login->text(), "Login");
    EXPECT_EQ(w.windowTitle(), "VU Davadiv Edoroz v2.0");
    type(w, "demo", "x");
    w.btn_loginClick();
    ASSERT_EQ(srv.requests().size(), 3);
    EXPECT_EQ(srv.requests()[1].target, "/sysadmin/useradmin/usercheckkw02_en.php");
    EXPECT_TRUE(srv.requests()[2].target.startsWith("/sysadmin/useradmin/vpnlistkw02_en.php?"));
}

// Before any choice langid is 0. The combo index maps to langid index + 1, so index 2 gives 3,
// Traditional Chinese.
TEST_F(LoginTest, LanguageChangeAndDoubleClick) {
    LoginWindow w;
    EXPECT_EQ(state().mainfrm.langid, 0);
    w.lang->setCurrentIndex(2);
    w.langChange();
    EXPECT_EQ(state().mainfrm.langid, 3);
    EXPECT_EQ(w.chkpass->text(), QString::fromUtf8("記住密碼"));
    EXPECT_EQ(w.Label3->text(), QString::fromUtf8("翎瀾網遊加速器 v2.0"));
    // A double click moves through the languages: from index 2 it goes to 0 (langid 1), then to 1
    // (langid 2, English).
    w.langDblClick();  // Traditional -> Simplified
    EXPECT_EQ(w.lang->currentIndex(), 0);
    EXPECT_EQ(state().mainfrm.langid, 1);
    w.langDblClick();
    EXPECT_EQ(state().mainfrm.langid, 2);
    EXPECT_EQ(w.sLabel2->text(), "Password:");
}

// The toolkit appends its display name to every window caption when one is
// set ("软件更新 — ..."), so the program's title is kept apart from it.
TEST_F(LoginTest, CaptionsStayThePlainTexts) {
    LoginWindow w;
    for (auto [index, title] :
         {std::pair{1, "VU Davadiv Edoroz v2.0"}, std::pair{2, "翎瀾網遊加速器 v2.0"},
          std::pair{0, "翎澜网游加速器 v2.0"}}) {
        w.lang->setCurrentIndex(index);
        w.langChange();
        EXPECT_EQ(appTitle(), QString::fromUtf8(title));
        EXPECT_EQ(w.windowTitle(), QString::fromUtf8(title));
        EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    }
    // The loop ends on index 0, so the update dialog opened afterwards must show its Simplified
    // Chinese title, with the display name still equal to the application name.
    UpdateDialog dlg(&w);
    dlg.FormShow();
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("软件更新"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
}

// The login window as designed: labels at x 12, 58 wide; fields from x 71 to
// 311. A caption wider than its label moves the fields right, not off the
// label.
TEST_F(LoginTest, FieldLabelsFitEveryLanguage) {
    LoginWindow w;
    for (int index : {0, 1, 2}) {
        w.lang->setCurrentIndex(index);
        w.langChange();
        SCOPED_TRACE(w.sLabel1->text().toStdString());
        // shift is the largest overflow of a caption past the 58-pixel label, counting 2 pixels of
        // margin, and never less than 0. A 70-pixel caption gives 70 + 2 - 58 = 14, so each label
        // is 72 wide and each field starts at 85, while the right edge stays at 311 and the field
        // narrows.
        int shift = 0;
        for (QLabel* l : {w.sLabel1, w.sLabel2, w.sLabel3}) {
            const int text = l->fontMetrics().horizontalAdvance(l->text());
            EXPECT_GE(l->width(), text) << l->text().toStdString();
            EXPECT_EQ(l->x(), 12);
            shift = std::max(shift, text + 2 - 58);
        }
        EXPECT_EQ(w.sLabel1->width(), 58 + shift);
        for (QWidget* field : {static_cast<QWidget*>(w.edt_user), static_cast<QWidget*>(w.edt_pass),
                               static_cast<QWidget*>(w.lang)}) {
            EXPECT_EQ(field->x(), 71 + shift) << field->objectName().toStdString();
            EXPECT_GE(field->x(), w.sLabel1->geometry().right());
        }
        EXPECT_EQ(w.edt_user->geometry().right() + 1, 311);
        EXPECT_EQ(w.edt_pass->geometry().right() + 1, 311);
    }
    // The English captions keep their colons.
    w.lang->setCurrentIndex(1);
    w.langChange();
    EXPECT_EQ(w.sLabel1->text(), "UserName:");
    EXPECT_EQ(w.sLabel3->text(), "Language:");
}

// The program's style: "*" masks the password fields, hints show at once.
TEST_F(LoginTest, PasswordMaskAndHintTimings) {
    // prepareApplication sets the style checked here: tooltips wake at 0 ms and sleep after 100
    // ms. Before any language choice the title is the Simplified Chinese one.
    prepareApplication(*qApp);
    QStyle* style = QApplication::style();
    EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 0);
    EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_FallAsleepDelay), 100);
    LoginWindow w;
    w.edt_pass->setText("abc");
    EXPECT_EQ(w.edt_pass->displayText(), "***");
    EXPECT_EQ(appTitle(), QString::fromUtf8("翎澜网游加速器 v2.0"));
}

// One user-check case: the raw answer body, the message expected (empty means no box at all), and
// whether loginok ends true.
struct Refusal {
    const char* answer;
    const char* message;
    bool loggedIn;
};

class LoginAnswers : public LoginTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LoginAnswers, EachUserCheckAnswer) {
    const Refusal& r = GetParam();
    srv.setAnswer("/sysadmin/useradmin/usercheckkw02.php", QByteArray(r.answer));
    LoginWindow w;
    type(w, "u", "p");
    w.btn_loginClick();
    EXPECT_EQ(state().comm.loginok, r.loggedIn);
    // Exactly one box when a message is expected and none otherwise; a second box would fail here.
    ASSERT_EQ(boxes.size(), QString(r.message).isEmpty() ? 0 : 1);
    if (!boxes.isEmpty()) {
        EXPECT_EQ(boxes[0], QString::fromUtf8(r.message));
    }
}

// An empty body and "error" or "useup" refuse the login. "expire" logs in after a warning, and any
// other answer logs in without a message.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginAnswers,
    ::testing::Values(Refusal{"", "服务器繁忙或此时网络质量差，请重新尝试连接或稍后再试", false},
                      Refusal{"error", "用户名或密码错误", false},
                      Refusal{"useup", "此帐户免费测试时间已经用完，请注册正式帐户", false},
                      Refusal{"expire", "此帐户已过期，请及时充值后才能使用此功能", true},
                      Refusal{"anything else", "", true}));

// Three attempts in a row. Empty user gives the account message and empty password the password
// message, and neither sends anything. Blanks pass the check and are trimmed, so the only three
// requests come from the third attempt, and the user check's body is "UserID=&Upassword=".
TEST_F(LoginTest, EmptyFieldsAreRefusedBeforeAnyRequest) {
    LoginWindow w;
    w.btn_loginClick();
    type(w, "u", "");
    w.btn_loginClick();
    type(w, " ", " ");  // blanks pass the check and are sent trimmed
    w.btn_loginClick();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0], QString::fromUtf8("账号不能为空"));
    EXPECT_EQ(boxes[1], QString::fromUtf8("密码必须输入"));
    EXPECT_EQ(srv.requests().size(), 3);
    EXPECT_TRUE(srv.requests()[1].body == "UserID=&Upassword=");
}

// One Enter in either field runs the login once: one message for empty
// fields, one node check and one user check for a wrong password.
TEST_F(LoginTest, OneEnterInAFieldRunsOneLogin) {
    // Every case below uses a user check that answers "error", so a complete login is never
    // reached and no line list is fetched.
    srv.setAnswer("/sysadmin/useradmin/usercheckkw02.php", "error");
    struct Case {
        const char* field;
        const char* user;
        const char* pass;
        QStringList boxes;
        int requests;
    } cases[] = {
        {"edt_user", "", "", {QString::fromUtf8("账号不能为空")}, 0},
        {"edt_pass", "", "", {QString::fromUtf8("账号不能为空")}, 0},
        {"edt_user", "u", "", {QString::fromUtf8("密码必须输入")}, 0},
        {"edt_user", "u", "wrong", {QString::fromUtf8("用户名或密码错误")}, 2},
        {"edt_pass", "u", "wrong", {QString::fromUtf8("用户名或密码错误")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.user + "/" + c.pass);
        boxes.clear();
        // Each case starts with an empty request log and a new window, so the counts are per key
        // press.
        srv.clear();
        LoginWindow w;
        type(w, QString::fromUtf8(c.user), QString::fromUtf8(c.pass));
        w.show();
        QLineEdit* field = w.findChild<QLineEdit*>(c.field);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        // A single Return key in the focused field. A case that expects 2 requests means exactly
        // one node check and one user check, so a double run would show 4.
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(boxes, c.boxes);
        // The banner's page comes from the same host: count the login's own.
        int checks = 0;
        // Only paths under /sysadmin/useradmin/ count, because the banner page the shown window
        // loads comes from the same server.
        for (const auto& r : srv.requests())
            checks += r.target.startsWith("/sysadmin/useradmin/") ? 1 : 0;
        EXPECT_EQ(checks, c.requests);
    }
}

// An empty node answer ends the login with the busy message after one request at srv. The user
// check is never sent and loginok stays false.
TEST_F(LoginTest, NoNodeCheckAnswerKeepsTheWindowOpen) {
    srv.setAnswer(kNode, "");
    LoginWindow w;
    type(w, "u", "p");
    w.btn_loginClick();
    EXPECT_FALSE(state().comm.loginok);
    EXPECT_EQ(
        boxes,
        QStringList{QString::fromUtf8("服务器繁忙或此时网络质量差，请重新尝试连接或稍后再试")});
    EXPECT_EQ(srv.requests().size(), 1);
}

// Version 2.1 with mode 3 is a mandatory update. The URL in brackets is opened and the login stops
// before the user check.
TEST_F(LoginTest, MandatoryUpdateOpensTheDownloadPageAndEndsTheLogin) {
    setNodeAnswer("2.1", "3");
    LoginWindow w;
    type(w, "u", "p");
    w.btn_loginClick();
    EXPECT_FALSE(state().comm.loginok);
    EXPECT_EQ(opened, QStringList{"http://dl/x"});
    EXPECT_EQ(srv.requests().size(), 1);  // no user check
}

// Version 2.1 with mode 1 offers the update in a dialog. Choosing download ends the login;
// cancelling lets it go on to loginok.
TEST_F(LoginTest, OptionalUpdateDialogDownloadOrCancel) {
    setNodeAnswer("2.1", "1");
    for (bool download : {true, false}) {
        resetState();
        opened.clear();
        LoginWindow w;
        type(w, "u", "p");
        // Answer the dialog once it is up.
        QTimer poll;
        // btn_loginClick does not return while the dialog's modal loop runs, so a 5 ms timer finds
        // the dialog through activeModalWidget. It stops itself before clicking, so each dialog is
        // answered once.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dlg = qobject_cast<UpdateDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            poll.stop();
            // Owned by the login window, so it opens above it.
            EXPECT_EQ(dlg->parentWidget(), &w);
            EXPECT_EQ(dlg->windowTitle(), QString::fromUtf8("软件更新"));
            EXPECT_EQ(dlg->sButton1->text(), QString::fromUtf8("立即下载"));
            (download ? dlg->sButton1 : dlg->sButton2)->click();
        });
        poll.start(5);
        w.btn_loginClick();
        EXPECT_EQ(state().comm.loginok, !download);
        EXPECT_EQ(opened.size(), download ? 1 : 0);
    }
}

// The banner's images and style sheet come over the same HTTP path as the
// page, bounded in size the same way; nothing is read from local files.
TEST_F(LoginTest, BannerLoadsItsImagesAndStyleSheet) {
    // A 4×3 red PNG made in memory and served as img/a.png, so the test can check that the pixels
    // shown are the ones served.
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    ASSERT_TRUE(img.save(&buf, "PNG"));
    // The page uses a relative style sheet, a relative image, an absolute path, and a file URL
    // that must not be read.
    srv.setAnswer("/dodivaza02/top.htm",
                  "<html><head><link rel=\"stylesheet\" href=\"s.css\"></head><body>"
                  "<p>x</p><p><img src=\"img/a.png\"><img src=\"/big.png\">"
                  "<img src=\"file:///etc/hostname\"></p></body></html>");
    srv.setAnswer("/dodivaza02/s.css", "p { color: #00ff00; }");
    srv.setAnswer("/dodivaza02/img/a.png", png);
    // A 600 KiB body for /big.png. The test expects it to be requested but to produce no resource,
    // because of the size bound.
    srv.setAnswer("/big.png", QByteArray(600 * 1024, 'x'));
    WebView v;
    v.show();
    QSignalSpy loaded(&v, &WebView::loaded);
    QSignalSpy resources(&v, &WebView::resourceLoaded);
    v.navigate("http://" + srv.host() + "/dodivaza02/top.htm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.size() == 1; }, 5000));
    EXPECT_TRUE(loaded[0][0].toBool());
    // Exactly two resources are expected: the style sheet and a.png. The extra wait gives the
    // oversized image time to end, which must not add a third.
    ASSERT_TRUE(QTest::qWaitFor([&] { return resources.size() == 2; }, 5000));
    QTest::qWait(200);  // the oversized image ends without a resource
    EXPECT_EQ(resources.size(), 2);
    EXPECT_EQ(v.resourcesLoaded(), 2);

    QStringList paths;
    for (const auto& r : srv.requests()) paths << QString::fromLatin1(r.target);
    EXPECT_TRUE(paths.contains("/dodivaza02/s.css"));
    EXPECT_TRUE(paths.contains("/dodivaza02/img/a.png"));
    EXPECT_TRUE(paths.contains("/big.png"));
    // The style sheet applies, and the image is the one served.
    const QTextBlock first = v.document()->begin();
    EXPECT_EQ(first.text(), "x");
    // The green colour proves the style sheet was fetched and applied to the first paragraph.
    EXPECT_EQ(first.begin().fragment().charFormat().foreground().color(), QColor(0, 255, 0));
    const QUrl imageUrl("http://" + srv.host() + "/dodivaza02/img/a.png");
    const QVariant shown = v.document()->resource(QTextDocument::ImageResource, imageUrl);
    // The document may keep the image either as raw bytes or as a pixmap, so both forms are turned
    // into a QImage before comparing.
    const QImage image = shown.userType() == QMetaType::QByteArray
                             ? QImage::fromData(shown.toByteArray())
                             : shown.value<QPixmap>().toImage();
    EXPECT_EQ(image.size(), QSize(4, 3));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::red));
}

// ---- Main window shell ----------------------------------------------------

class MainWindowTest : public LoginTest {};

// An empty login callback means the login never succeeds. FormCreate then closes the window
// without showing it and writes nothing to the machine registry key.
TEST_F(MainWindowTest, CancelledLoginClosesWithoutShowingTheWindow) {
    MainWindow mw;
    mw.FormCreate({});
    EXPECT_TRUE(mw.isClosed());
    EXPECT_FALSE(mw.isVisible());
    // The selection is written only after a successful login.
    EXPECT_FALSE(Registry(RegRoot::LocalMachine).keyExists("SOFTWARE\\dizizadoruz"));
}

TEST_F(MainWindowTest, LoginFillsTheStatusPanelAndTimersStartDisabled) {
    // The login callback opens a login window owned by the main window and logs in with the canned
    // answers.
    Client app([this](MainWindow& m) {
        LoginWindow w(&m);
        type(w, "demo", "x");
        w.btn_loginClick();
    });
    MainWindow& mw = app.window();
    auto timer = [&mw](const char* name) { return mw.findChild<QTimer*>(name); };
    ASSERT_FALSE(mw.isClosed());
    auto& c = mw.controls();
    EXPECT_EQ(c.userlabel->text(), QString::fromUtf8("用户名：demo  到期时间：2027-01-31"));
    EXPECT_EQ(c.statuslabel->text(), QString::fromUtf8("未连接"));
    EXPECT_EQ(state().frm.routerlistdns.size(), 20000u);
    EXPECT_TRUE(mw.tray().isEnabled());
    // Every timer is expected stopped after login, each with its designed interval passed through
    // clock::scaled, so a scaled test clock changes all of them the same way.
    const std::pair<QTimer*, int> timers[] = {{mw.mainshow, 1000},
                                              {mw.Timer2, 1000},
                                              {mw.Timer1, 2000},
                                              {timer("dialupstatus"), 1000},
                                              {timer("dialupcheck"), 14000},
                                              {timer("rast12"), 4000},
                                              {mw.statuscheck, 218000},
                                              {mw.datecheck, 900000},
                                              {mw.vercheck, 15000},
                                              {mw.autodialstatus, 20000},
                                              {mw.autochangeline, 30000},
                                              {mw.onechangetime, 15000}};
    for (auto [t, ms] : timers) {
        EXPECT_FALSE(t->isActive()) << t->objectName().toStdString();
        EXPECT_EQ(t->interval(), clock::scaled(ms)) << t->objectName().toStdString();
    }
}

// An "expire" user check still logs in. The status panel shows the expired text and the session
// marks accountexpired as "2".
TEST_F(MainWindowTest, ExpiredAccountLabel) {
    srv.setAnswer("/sysadmin/useradmin/usercheckkw02.php", "expire");
    MainWindow mw;
    mw.FormCreate([&] {
        LoginWindow w(&mw);
        type(w, "old", "x");
        w.btn_loginClick();
    });
    EXPECT_EQ(mw.controls().userlabel->text(), QString::fromUtf8("用户名：old  已过期"));
    EXPECT_EQ(state().login.accountexpired, "2");
}

// The digests and host are set after FormCreate. The first-show tick must therefore read them from
// the session when it runs: it builds checkpart1, sets mainshowflag to "1", stops its timer and
// opens news.htm on that host.
TEST_F(MainWindowTest, FirstShowComputesDigestsAndOpensPages) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    state().login.userdigest = "u";
    state().login.passdigest = "p";
    state().mainfrm.svrhost = srv.host();
    mw.FormShow();
    mw.mainshowTimer();
    EXPECT_EQ(state().mainfrm.checkpart1, service::makeCheckpart1("u", "p"));
    EXPECT_EQ(mw.mainshowflag, "1");
    EXPECT_FALSE(mw.mainshow->isActive());
    EXPECT_EQ(mw.controls().web2->currentUrl(), "http://" + srv.host() + "/dodivaza02/news.htm");
}

// While connected, a close asks Yes/No. "No" keeps the window open and minimises it instead.
TEST_F(MainWindowTest, CloseWhileConnectedAsksFirst) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    mw.show();
    state().comm.vpnconnected = true;
    msgbox::setHandler([](const msgbox::Box& b) {
        EXPECT_EQ(b.buttons, msgbox::Buttons::YesNo);
        return msgbox::Answer::No;
    });
    mw.close();
    EXPECT_FALSE(mw.isClosed());
    EXPECT_TRUE(mw.isMinimized());

    bool hungUp = false, routes = false;
    // "Yes" then runs the close sequence: routes are restored before hangUpAtExit fires, and the
    // area selection is saved as "-1".
    mw.steps.routesatexit = [&] { routes = true; };
    QObject::connect(&mw, &MainWindow::hangUpAtExit, [&] {
        EXPECT_TRUE(routes);  // routes come back before the hang-up
        hungUp = true;
    });
    msgbox::setHandler([](const msgbox::Box&) { return msgbox::Answer::Yes; });
    mw.close();
    EXPECT_TRUE(mw.isClosed());
    EXPECT_TRUE(hungUp);
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey("SOFTWARE\\dizizadoruz", false));
    EXPECT_EQ(reg.readString("AREACombobox2").value_or("?"), "-1");
}

// Asked to end by the system while connected: the close sequence runs without
// a question, and afterwards the signal has its old action again.
TEST_F(MainWindowTest, TerminationSignalRunsTheCloseSequence) {
    // Records the SIGTERM action in force before the watch, so the test can check that the watch's
    // end puts that same action back.
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    mw.show();
    state().comm.vpnconnected = true;
    int boxes = 0;
    msgbox::setHandler([&](const msgbox::Box&) {
        ++boxes;
        return msgbox::Answer::No;
    });
    QStringList steps;
    mw.steps.routesatexit = [&] { steps << "routes"; };
    QObject::connect(&mw, &MainWindow::hangUpAtExit, [&] { steps << "hang up"; });
    bool ended = false;
    QObject::connect(&mw, &MainWindow::closedForGood, [&] { ended = true; });
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        // The handler only asks the window to close. The first signal has to finish the sequence
        // (closedForGood), and the second must add no steps.
        TerminationWatch watch([&mw](int) { mw.closeOnSignal(); });
        ASSERT_TRUE(watch.ok());
        ::raise(SIGTERM);
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
        ::raise(SIGTERM);  // a second request changes nothing
        QTest::qWait(50);
    }
    EXPECT_TRUE(mw.isClosed());
    EXPECT_EQ(steps, (QStringList{"routes", "hang up"}));
    // No question is asked on a signal, even though the session is connected and the handler would
    // answer "No".
    EXPECT_EQ(boxes, 0);
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A screen reader reads what a button shows now, and the status panel names
// the protocol selected (L2TP at start).
TEST_F(MainWindowTest, AccessibleNamesAndProtocolFollowTheControls) {
    // At start L2TP is selected and the panel names it. The accessible name follows the button's
    // current text, so a text change is spoken at once.
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    MainControls& c = mw.controls();
    EXPECT_TRUE(c.rb_lp2p->isChecked());
    EXPECT_EQ(c.protocollabel->text(), QString::fromUtf8("协议: L2TP"));
    auto spoken = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(spoken(c.btn_speed), QString::fromUtf8("批量测速"));
    c.btn_speed->setText(QString::fromUtf8("暂停测速"));
    EXPECT_EQ(spoken(c.btn_speed), QString::fromUtf8("暂停测速"));

    // applyLanguage rewrites the panel and the button texts: 2 is English, 1 is Simplified
    // Chinese, and the protocol shown follows the radio button checked at that time.
    applyLanguage(2, nullptr, &mw);
    EXPECT_EQ(c.protocollabel->text(), "Protocol: L2TP");
    EXPECT_EQ(spoken(c.btn_speed), "Bat Speed");
    EXPECT_EQ(spoken(c.btn_conn), "Connect");
    c.rb_pptp->setChecked(true);
    applyLanguage(1, nullptr, &mw);
    EXPECT_EQ(c.protocollabel->text(), QString::fromUtf8("协议: PPTP"));
    EXPECT_EQ(spoken(c.btn_conn), QString::fromUtf8("连 接"));
}

// The selector as designed: labels at x 8, 40 wide, their rows from x 48, the
// encryption box at x 170, 100 wide. A caption wider than its label ("Protocol:")
// moves its row right; nothing leaves the group, nothing covers a label.
TEST_F(MainWindowTest, SelectorLabelsFitEveryLanguage) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    MainControls& c = mw.controls();
    for (int langid : {1, 2, 3}) {
        applyLanguage(langid, nullptr, &mw);
        SCOPED_TRACE(c.sLabel4->text().toStdString());
        const std::pair<QLabel*, std::vector<QWidget*>> rows[] = {
            {c.sLabel2, {c.AreaTxt2}},
            {c.sLabel3, {c.IPAddrTxt}},
            {c.sLabel4, {c.rb_pptp, c.rb_lp2p, c.sCheckBox1}}};
        for (const auto& [label, row] : rows) {
            const int text = label->fontMetrics().horizontalAdvance(label->text());
            // Each row moves by its own label's overflow past 40 pixels. A 60-pixel caption gives
            // 60 + 2 - 40 = 22, so that row starts at 70, while a caption that fits leaves it at
            // 48.
            const int shift = std::max(0, text + 2 - 40);
            EXPECT_EQ(label->x(), 8);
            EXPECT_GE(label->width(), text) << label->text().toStdString();
            EXPECT_EQ(row.front()->x(), 48 + shift) << label->text().toStdString();
            for (QWidget* w : row) {
                EXPECT_GT(w->x(), label->geometry().right()) << w->objectName().toStdString();
                EXPECT_LE(w->geometry().right(), c.selectorGroup->width())
                    << w->objectName().toStdString();
            }
        }
        // The speed-test buttons stay where they were designed.
        EXPECT_EQ(c.btn_speed->x(), 166);
        EXPECT_EQ(c.AreaTxt2->geometry().right() + 1, 158);
        // For langid 1 and 3 the protocol row keeps its designed place. In English it moves right,
        // and the encryption box must clear the L2TP button and keep its preferred width where the
        // group leaves room.
        const bool chinese = langid != 2;
        if (chinese) {
            EXPECT_EQ(c.rb_pptp->x(), 48);
            EXPECT_EQ(c.sCheckBox1->geometry(), QRect(170, 58, 100, 20));
        } else {
            EXPECT_GT(c.rb_pptp->x(), 48);
            EXPECT_GE(c.sCheckBox1->x(), c.rb_lp2p->x() + c.rb_lp2p->sizeHint().width());
            EXPECT_GE(c.sCheckBox1->width(),
                      std::min(c.sCheckBox1->sizeHint().width(),
                               c.selectorGroup->width() - 2 - c.sCheckBox1->x()));
        }
    }
}

// Timer2 keeps running while dialling and stops on Connected. The connect raises a tray balloon
// with the user name and account info.
TEST_F(MainWindowTest, ConnectedAnnouncementAndVersionReminder) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    state().comm.userid = "demo";
    state().login.userinfo = "info";
    mw.Timer2->start();
    mw.dialStateChanged(DialSession::State::Dialling, "Connecting...");
    mw.Timer2Timer();
    EXPECT_TRUE(mw.Timer2->isActive());
    mw.dialStateChanged(DialSession::State::Connected, "Connected");
    EXPECT_FALSE(mw.Timer2->isActive());
    EXPECT_EQ(mw.controls().statuslabel->text(), QString::fromUtf8("连接成功"));
    EXPECT_EQ(mw.tray().lastBalloonText(), QString::fromUtf8("用户名:demo\ninfo"));

    state().mainfrm.newversion = "2.1";
    // With a newer version known, three reminder ticks produce only two balloons, and the reminder
    // timer has stopped by the end.
    mw.startVersionReminder();
    for (int i = 0; i < 3; ++i) mw.vercheckTimer();
    EXPECT_EQ(mw.tray().balloonCount(), 3);  // the announcement and two reminders
    EXPECT_FALSE(mw.vercheck->isActive());
}

// Return inside the line-name field does not connect, but Return on the window and the connect
// button each emit connectRequested once.
TEST_F(MainWindowTest, EnterConnectsOnlyFromTheWindowItself) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    int connects = 0;
    QObject::connect(&mw, &MainWindow::connectRequested, [&] { ++connects; });
    QTest::keyClick(mw.controls().linenametxt, Qt::Key_Return);
    EXPECT_EQ(connects, 0);
    QTest::keyClick(&mw, Qt::Key_Return);
    EXPECT_EQ(connects, 1);
    mw.controls().btn_conn->click();
    EXPECT_EQ(connects, 2);
}

TEST_F(MainWindowTest, HiddenTrayEntriesConnectAndDisconnect) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    QStringList calls;
    QObject::connect(&mw, &MainWindow::connectRequested, [&] { calls << "connect"; });
    QObject::connect(&mw, &MainWindow::disconnectRequested, [&] { calls << "disconnect"; });
    const MainControls& c = mw.controls();
    struct Entry {
        QAction* action;
        const char* name;
        const char* caption;
        bool visible;
    } entries[] = {{c.N5, "N5", "连接", false},
                   {c.N6, "N6", "断开", false},
                   {c.N15, "N15", "高级设置", true},
                   {c.onechangeline, "onechangeline", "一键换IP", false}};
    // N5 and N6 are hidden yet stay in the tray menu. N15 is the only visible entry among the four
    // checked.
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.action, nullptr);
        EXPECT_EQ(e.action->objectName(), e.name);
        EXPECT_EQ(e.action->text(), QString::fromUtf8(e.caption));
        EXPECT_EQ(e.action->isVisible(), e.visible);
    }
    EXPECT_TRUE(c.traymenu->actions().contains(c.N5));
    EXPECT_TRUE(c.traymenu->actions().contains(c.N6));
    c.N5->trigger();
    c.N6->trigger();
    // The disconnect button has to be enabled first, since a disabled button emits no click.
    c.btn_disconn->setEnabled(true);
    c.btn_disconn->click();
    EXPECT_EQ(calls, (QStringList{"connect", "disconnect", "disconnect"}));
}

TEST_F(MainWindowTest, AboutBoxFollowsTheLanguage) {
    state().comm.loginok = true;
    MainWindow mw;
    mw.FormCreate({});
    QStringList captions;
    msgbox::setHandler([&](const msgbox::Box& b) {
        captions << b.caption + "|" + b.text;
        return msgbox::Answer::Ok;
    });
    // The about box reads langid from the session when it is clicked, so 1, 2 and 3 give the
    // Simplified, English and Traditional captions.
    for (int lang : {1, 2, 3}) {
        state().mainfrm.langid = lang;
        mw.AboutClick();
    }
    EXPECT_EQ(captions, (QStringList{QString::fromUtf8("关于|翎澜网游加速器 v2.0"),
                                     "About|VU Davadiv Edoroz v2.0",
                                     QString::fromUtf8("關於|翎瀾網遊加速器 v2.0")}));
}

}  // namespace
