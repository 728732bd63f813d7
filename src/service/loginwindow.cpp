/*
 * Builds the login dialog and restores the remembered user, password and language from the
 * per-user registry key. On a login click it runs the service exchanges in a fixed order: derive
 * the digests and list token, ask the node-check host, possibly offer an update, check the
 * account, then fill the shared session, store the preferences and load the line catalogue before
 * closing. Each network step blocks inside the click handler while events are pumped. The
 * registration and recharge buttons call openers set from outside through setAccountDialogOpeners.
 */
#include "service/loginwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/language.h"
#include "app/maincontrols.h"
#include "app/mainwindow.h"
#include "app/session.h"
#include "app/texts.h"
#include "app/webview.h"
#include "app/widgets.h"
#include "lines/inidocument.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "supervision/updatedialog.h"
#include "system/settings.h"

namespace dz {

namespace {

const QString kPrefsKey = QStringLiteral("Software\\dizizadoruz");

// Function-local statics hold the openers, so they stay empty until setAccountDialogOpeners fills
// them; each button checks before calling.
std::function<void(QWidget*)>& registrationOpener() {
    static std::function<void(QWidget*)> f;
    return f;
}
std::function<void(QWidget*)>& rechargeOpener() {
    static std::function<void(QWidget*)> f;
    return f;
}

using widgets::button;
using widgets::make;

// Lets pending paint and timer events run, so a status text appears before a blocking request
// starts; user input stays queued, so a click cannot re-enter a handler during this call.
void pump() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void warn(QWidget* parent, const QString& text) {
    msgbox::Box b;
    b.parent = parent;
    b.caption = QApplication::applicationDisplayName();
    b.text = text;
    b.icon = msgbox::Icon::Warning;
    msgbox::show(b);
}

}  // namespace

void LoginWindow::setAccountDialogOpeners(std::function<void(QWidget*)> registration,
                                          std::function<void(QWidget*)> recharge) {
    registrationOpener() = std::move(registration);
    rechargeOpener() = std::move(recharge);
}

// The sizes and positions are fixed pixels, and the dialog cannot be resized.
LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmlogin"));
    setFixedSize(349, 330);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(12);
    setFont(f);

    wb1 = make<WebView>(this, "wb1", -2, -2, 352, 80);
    wb1->setFocusPolicy(Qt::NoFocus);
    wb1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    wb1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    sGroupBox1 = make<QGroupBox>(this, "sGroupBox1", 11, 84, 326, 145);
    sGroupBox1->setTitle(QStringLiteral("登陆"));
    QWidget* g = sGroupBox1;
    sLabel1 = make<QLabel>(g, "sLabel1", 12, 20, 58, 16);
    sLabel1->setText(QStringLiteral("用户名:"));
    sLabel2 = make<QLabel>(g, "sLabel2", 12, 51, 58, 16);
    sLabel2->setText(QStringLiteral("密  码:"));
    sLabel3 = make<QLabel>(g, "sLabel3", 12, 82, 58, 16);
    sLabel3->setText(QStringLiteral("语  言:"));
    edt_user = make<QLineEdit>(g, "edt_user", 71, 18, 240, 20);
    edt_pass = make<QLineEdit>(g, "edt_pass", 71, 49, 240, 20);
    edt_pass->setEchoMode(QLineEdit::Password);
    lang = make<QComboBox>(g, "lang", 71, 80, 72, 20);
    lang->addItems(
        {QStringLiteral("简体中文"), QStringLiteral("English"), QStringLiteral("繁体中文")});
    lang->setCurrentIndex(0);
    chkpass = make<QCheckBox>(g, "chkpass", 146, 80, 100, 20);
    chkpass->setText(QStringLiteral("记住密码"));
    sLabel1->setBuddy(edt_user);
    sLabel2->setBuddy(edt_pass);
    sLabel3->setBuddy(lang);
    sButton1 = button(g, "sButton1", QStringLiteral("帐户注册"), 12, 113, 80, 20);
    sButton2 = button(g, "sButton2", QStringLiteral("帐户充值"), 122, 113, 80, 20);
    sButton3 = button(g, "sButton3", QStringLiteral("客服QQ"), 231, 113, 80, 20);
    chkstatus = make<QCheckBox>(g, "chkstatus", 250, 80, 70, 20);
    chkstatus->setText(QStringLiteral("断线重拨"));
    // The box stays hidden, yet saveLoginPreferences still writes its state as saveautodial.
    chkstatus->hide();
    // Shares the place of sButton3 and stays hidden.
    sButton4 = button(g, "sButton4", QStringLiteral("连接旺旺"), 231, 113, 80, 20);
    sButton4->hide();

    QFont bold = f;
    bold.setBold(true);
    btn_login = button(this, "btn_login", QStringLiteral("登  陆"), 51, 254, 90, 30);
    btn_login->setFont(bold);
    btn_login->setDefault(true);
    btn_login->setAutoDefault(true);
    btn_exit = button(this, "btn_exit", QStringLiteral("关  闭"), 220, 254, 90, 30);
    btn_exit->setFont(bold);
    btn_exit->setAutoDefault(false);

    Panel1 = make<QFrame>(this, "Panel1", 0, 308, 355, 22);
    Label3 = make<QLabel>(Panel1, "Label3", 4, 3, 345, 16);
    Label3->setStyleSheet(QStringLiteral("color: red;"));

    connect(btn_login, &QPushButton::clicked, this, &LoginWindow::btn_loginClick);
    connect(btn_exit, &QPushButton::clicked, this, &LoginWindow::btn_exitClick);
    connect(sButton1, &QPushButton::clicked, this, &LoginWindow::sButton1Click);
    connect(sButton2, &QPushButton::clicked, this, &LoginWindow::sButton2Click);
    connect(sButton3, &QPushButton::clicked, this, &LoginWindow::sButton3Click);
    connect(lang, &QComboBox::activated, this, &LoginWindow::langChange);
    // The filter turns a double click on the language box into langDblClick (see eventFilter).
    lang->installEventFilter(this);
    // Enter in either field starts the login (the default button); Esc closes.
    connect(edt_user, &QLineEdit::returnPressed, this, &LoginWindow::btn_loginClick);
    connect(edt_pass, &QLineEdit::returnPressed, this, &LoginWindow::btn_loginClick);

    // Runs last because it fills the widgets created above and may call langChange, which reads
    // lang.
    FormCreate();
}

// Returning true swallows the double click so the combo box does not also handle it; every other
// event takes the usual path.
bool LoginWindow::eventFilter(QObject* o, QEvent* e) {
    if (o == lang && e->type() == QEvent::MouseButtonDblClick) {
        langDblClick();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void LoginWindow::FormCreate() {
    pump();
    setWindowTitle(QApplication::applicationDisplayName());
    Registry reg(RegRoot::CurrentUser);
    // If the key cannot be opened, every field keeps its constructor default: empty texts, the box
    // unchecked and language index 0.
    if (!reg.openKey(kPrefsKey, true)) return;
    // A remember flag stored as another type is a read error: it ends the set-up.
    const RegType flagType = reg.valueType("savepassword");
    if (flagType != RegType::None && flagType != RegType::DWord) return;
    // With no stored flag, the box stays unchecked and neither the user name nor the password is
    // filled.
    const bool remember = reg.readBool("savepassword").value_or(false);
    chkpass->setChecked(remember);
    if (remember) {
        edt_user->setText(reg.readString("username").value_or(QString()));
        // The stored password is in protected form (see saveLoginPreferences) and is turned back
        // into text here.
        edt_pass->setText(protect::unprotectText(reg.readString("password").value_or(QString())));
    }
    const QString saved = reg.readString("savelang").value_or(QString());
    if (!saved.isEmpty()) {
        bool ok = false;
        const int idx = saved.toInt(&ok);
        if (!ok) return;  // a non-numeric value ends the set-up silently
        // An index outside the three entries clears the choice; for example, a stored "5" gives
        // -1, and langChange then returns without applying a language.
        lang->setCurrentIndex(idx >= 0 && idx < lang->count() ? idx : -1);
        langChange();
    } else {
        lang->setCurrentIndex(0);
    }
}

void LoginWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The banner page is loaded each time the dialog is shown, from the banner host in the
    // settings.
    wb1->navigate(service::url(settings().banner, QStringLiteral("/dodivaza02/top.htm")));
}

void LoginWindow::langChange() {
    const int idx = lang->currentIndex();
    if (idx < 0) return;
    // Maps the combo index to the language id applyLanguage takes: 0 gives 1, 1 (English) gives 2,
    // and 2 gives 3.
    applyLanguage(idx == 1 ? 2 : idx == 2 ? 3 : 1, this);
}

void LoginWindow::langDblClick() {
    // Toggles between the first two entries only: from 0 it goes to 1, and from 1 or 2 it goes to
    // 0.
    lang->setCurrentIndex(lang->currentIndex() == 0 ? 1 : 0);
    langChange();
}

void LoginWindow::showStatus(const QString& text) {
    Label3->setText(text);
    Panel1->show();
}

void LoginWindow::btn_loginClick() {
    Session& st = state();
    // The emptiness checks look at the raw text; every digest and request below uses the trimmed
    // values.
    if (edt_user->text().isEmpty()) {
        warn(this, msg("The user name cannot be empty", "账号不能为空"));
        edt_user->setFocus();
        return;
    }
    if (edt_pass->text().isEmpty()) {
        warn(this, msg("Password cannot be empty", "密码必须输入"));
        edt_pass->setFocus();
        return;
    }
    const QString user = edt_user->text().trimmed();
    const QString pass = edt_pass->text().trimmed();
    // The three derived values go into the session before any request, because the catalogue
    // request and the refresh address read them from there.
    st.login.userdigest = service::makeUserdigest(user);
    st.login.passdigest = service::makePassdigest(pass);
    st.login.userviewstr = service::makeUserviewstr(user, pass);

    showStatus(
        msg("Connecting to server, please wait......", "请稍候，正在向主节点获取连接信息......"));
    // Lets the status panel paint before nodeCheck blocks.
    pump();

    const service::NodeCheckAnswer node = service::nodeCheck();
    const QString poor =
        msg("network quality is poor, please try connecting again or try again later",
            "服务器繁忙或此时网络质量差，请重新尝试连接或稍后再试");
    // An empty text means both node-check hosts failed; the login stops with the panel hidden, and
    // only the three derived values have changed in the session.
    if (node.text.isEmpty()) {
        msgbox::plain(this, poor);
        pump();
        Panel1->hide();
        return;
    }
    // Stores the hosts and update fields in the session; everything below, including svrhost for
    // the user check and the account URLs, reads them from there.
    service::parseNodeCheck(node);

    // Only an answer equal to this fixed version text takes the update path; any other value goes
    // straight to the user check.
    if (st.mainfrm.newversion == QLatin1String("2.1")) {
        st.login.vercheckcount = 0;
        if (st.mainfrm.frmmain) st.mainfrm.frmmain->startVersionReminder();
        // Update mode "3" closes the dialog and opens the update address without checking the
        // account at all.
        if (st.mainfrm.updatemode == QLatin1String("3")) {
            close();
            openUrl(st.mainfrm.updateurl);
            return;
        }
        showStatus(
            msg("There have been updated version, the old version may not be available, "
                "we strongly recommend that you download the latest version",
                "已经新版本，旧版本可能无法使用，建议您下载最新版本"));
        {
            // The dialog lives only in this block and runs modally; updatechoice is read from the
            // session after it closes, and "2" ends the login.
            UpdateDialog dlg;
            dlg.exec();
        }
        if (st.mainfrm.updatechoice == QLatin1String("2")) {
            close();
            return;
        }
    }

    // userCheck posts to svrhost, falling back to svrhostbak; an empty answer is classified as
    // NoAnswer below.
    const QString answer = service::userCheck(user, pass);
    // refuse shows the message, then either keeps it in the status panel (status true) or hides
    // the panel; each refusal returns before loginok is set.
    auto refuse = [&](const QString& text, bool status) {
        msgbox::plain(this, text);
        if (status) {
            showStatus(text);
        } else {
            Panel1->hide();
        }
        edt_user->setFocus();
    };
    const service::UserCheck kind = service::classifyUserCheck(answer);
    switch (kind) {
        case service::UserCheck::NoAnswer:
            refuse(poor, false);
            return;
        case service::UserCheck::Error:
            refuse(msg("The user name or password is incorrect", "用户名或密码错误"), true);
            return;
        case service::UserCheck::UseUp:
            refuse(msg("This account free test time has run out, please register normal account",
                       "此帐户免费测试时间已经用完，请注册正式帐户"),
                   true);
            return;
        // Unlike the other refusals, an expired account is told so but still logs in, with
        // accountexpired set to "2" and an expired label.
        case service::UserCheck::Expire: {
            const QString text = msg("This account has expired, please recharge in time to use",
                                     "此帐户已过期，请及时充值后才能使用此功能");
            msgbox::plain(this, text);
            showStatus(text);
            st.login.accountexpired = QStringLiteral("2");
            break;
        }
        case service::UserCheck::Ok:
            break;
    }

    // The account URLs are built on svrhost as it stands now, which is svrhostbak if the fallback
    // answered the user check.
    st.comm.loginok = true;
    const QString base = "http://" + st.mainfrm.svrhost + "/sysadmin/useradmin/";
    st.mainfrm.passurl = base + "mypass_savekw02.php";
    st.mainfrm.regurl = base + "user_self_new_savekw02.php";
    st.mainfrm.rechargeurl = base + "reckon_new_savekw02.php";
    st.comm.userid = user;
    st.comm.userpass = pass;
    // The raw user-check answer is kept as the account information and shown after the name in the
    // user label.
    st.login.userinfo = answer;

    if (MainWindow* mw = st.mainfrm.frmmain) {
        MainControls& c = mw->controls();
        c.userlabel->setText(msg("UserName：", "用户名：") + user + "  " + answer);
        c.statuslabel->setText(msg("Disconnected", "未连接"));
        // For an expired account the label is replaced with a fixed Chinese text, whatever
        // language is chosen.
        if (kind == service::UserCheck::Expire)
            c.userlabel->setText(QStringLiteral("用户名：") + user + "  " +
                                 QStringLiteral("已过期"));
    }

    // Preferences are written only after an Ok or Expire check, so a refused login leaves the
    // stored values as they were.
    saveLoginPreferences();

    // A failed catalogue request gives empty text, which still becomes an IniDocument.
    const QString catalogue = service::lineList(st.login.userviewstr, user);
    st.comm.lineini = std::make_shared<IniDocument>(catalogue);

    // The route type is reset only after lineini holds the new catalogue.
    if (MainWindow* mw = st.mainfrm.frmmain) mw->controls().routetype->setCurrentIndex(0);
    close();
}

// Writes into the same key that FormCreate reads; if it cannot be opened, nothing is saved. The
// language is stored as the combo index text (English gives "1"). With the remember box off, a
// user name and password stored earlier stay in place, but FormCreate does not use them.
void LoginWindow::saveLoginPreferences() {
    Registry reg(RegRoot::CurrentUser);
    if (!reg.openKey(kPrefsKey, true)) return;
    reg.writeBool("savepassword", chkpass->isChecked());
    reg.writeBool("saveautodial", chkstatus->isChecked());
    reg.writeString("savelang", QString::number(lang->currentIndex()));
    if (chkpass->isChecked()) {
        reg.writeString("username", edt_user->text());
        // The password is stored only in protected form; when protection is
        // unavailable nothing is stored.
        const QString protectedPass = protect::protectText(edt_pass->text());
        if (!protectedPass.isEmpty()) {
            reg.writeString("password", protectedPass);
        } else {
            reg.deleteValue("password");
        }
    }
}

void LoginWindow::btn_exitClick() {
    close();
}

// Does nothing until a registration opener has been set; sButton2Click does the same for recharge.
void LoginWindow::sButton1Click() {
    if (registrationOpener()) registrationOpener()(this);
}

void LoginWindow::sButton2Click() {
    if (rechargeOpener()) rechargeOpener()(this);
}

// Opens the customer-service address from the settings.
void LoginWindow::sButton3Click() {
    openUrl(settings().customerservice);
}

}  // namespace dz
