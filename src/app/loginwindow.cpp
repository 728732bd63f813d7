/*
 * Builds the login dialog with fixed pixel positions, fills it from the current user's registry
 * key, and runs the login sequence when the login button is pressed. The constructor lays out and
 * wires the controls, fits the labels to their captions and then calls FormCreate, so stored
 * values replace the defaults. btn_loginClick hands the typed credentials to LoginSequence, relays
 * its status lines and notices, and applies the returned outcome to the status panel, the focus
 * and the main window. Only on success does it save the preferences and close. The registration
 * and recharge openers are process-wide and are set through a static setter, not per window.
 */
#include "app/loginwindow.h"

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
#include <algorithm>

#include "account/loginsequence.h"
#include "app/mainwindow.h"
#include "app/texts.h"
#include "core/language.h"
#include "core/session.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "supervision/updatedialog.h"
#include "system/settings.h"
#include "ui/maincontrols.h"
#include "ui/webview.h"
#include "ui/widgets.h"

namespace dz {

namespace {

// The key FormCreate reads from and saveLoginPreferences writes to.
const QString kPrefsKey = QStringLiteral("Software\\dizizadoruz");

// Function-local statics hold the openers for every LoginWindow. They stay empty until
// setAccountDialogOpeners runs, and the button handlers test them first, so an unset opener makes
// its button do nothing.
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

// Lets paint and timer events through while the login blocks, so status text appears, but holds
// back clicks and key presses until the sequence returns.
void pump() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void warn(QWidget* parent, const QString& text) {
    msgbox::Box b;
    b.parent = parent;
    b.caption = appTitle();
    b.text = text;
    b.icon = msgbox::Icon::Warning;
    msgbox::show(b);
}

}  // namespace

// An empty function passed here disables the matching button's action.
void LoginWindow::setAccountDialogOpeners(std::function<void(QWidget*)> registration,
                                          std::function<void(QWidget*)> recharge) {
    registrationOpener() = std::move(registration);
    rechargeOpener() = std::move(recharge);
}

LoginWindow::LoginWindow(MainWindow* main, QWidget* parent) : QDialog(parent), main_(main) {
    setObjectName(QStringLiteral("frmlogin"));
    setFixedSize(349, 330);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(12);
    setFont(f);

    // The banner starts two pixels outside the top-left corner and is wider than the dialog. It
    // takes no focus and never scrolls, and its page is loaded in showEvent.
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
    // The item order is the index that langChange maps to a language and that saveLoginPreferences
    // stores as savelang.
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
    // Though hidden, chkstatus is still saved as saveautodial. sButton4 sits at sButton3's
    // position.
    chkstatus = make<QCheckBox>(g, "chkstatus", 250, 80, 70, 20);
    chkstatus->setText(QStringLiteral("断线重拨"));
    chkstatus->hide();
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
    // activated fires only on a user's choice, not on setCurrentIndex, which is why FormCreate
    // calls langChange itself after restoring an index.
    connect(lang, &QComboBox::activated, this, &LoginWindow::langChange);
    lang->installEventFilter(this);
    // Enter in either field reaches the window and clicks the default button
    // once; Esc closes.

    fitLabels();
    // Runs last because it fills controls that must already exist.
    FormCreate();
}

bool LoginWindow::eventFilter(QObject* o, QEvent* e) {
    // Returning true keeps the double-click from reaching the combo box itself.
    if (o == lang && e->type() == QEvent::MouseButtonDblClick) {
        langDblClick();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void LoginWindow::FormCreate() {
    pump();
    setWindowTitle(appTitle());
    Registry reg(RegRoot::CurrentUser);
    // If the key cannot be opened, the controls keep their defaults: unchecked, empty fields and
    // the first language.
    if (!reg.openKey(kPrefsKey, true)) return;
    // A remember flag stored as another type is a read error: it ends the set-up.
    const RegType flagType = reg.valueType("savepassword");
    // An absent flag (None) passes this check and reads as false through value_or.
    if (flagType != RegType::None && flagType != RegType::DWord) return;
    const bool remember = reg.readBool("savepassword").value_or(false);
    chkpass->setChecked(remember);
    if (remember) {
        edt_user->setText(reg.readString("username").value_or(QString()));
        // The password is stored only in protected form and is unprotected here. An absent value
        // passes an empty string to unprotectText.
        edt_pass->setText(protect::unprotectText(reg.readString("password").value_or(QString())));
    }
    const QString saved = reg.readString("savelang").value_or(QString());
    if (!saved.isEmpty()) {
        bool ok = false;
        const int idx = saved.toInt(&ok);
        if (!ok) return;  // a non-numeric value ends the set-up silently
        // A saved "5" parses but is out of range for the three items, so -1 is selected and
        // langChange returns without applying a language.
        lang->setCurrentIndex(idx >= 0 && idx < lang->count() ? idx : -1);
        langChange();
    } else {
        lang->setCurrentIndex(0);
    }
}

void LoginWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    wb1->navigate(service::url(settings().banner, QStringLiteral("/dodivaza02/top.htm")));
}

void LoginWindow::langChange() {
    const int idx = lang->currentIndex();
    if (idx < 0) return;
    // Maps combo index 0 to language 1, index 1 to 2 and index 2 to 3, and applies it to this
    // dialog and to the main window if one was given.
    applyLanguage(idx == 1 ? 2 : idx == 2 ? 3 : 1, this, main_);
}

void LoginWindow::langDblClick() {
    // Index 0 becomes 1; index 1 or 2 becomes 0.
    lang->setCurrentIndex(lang->currentIndex() == 0 ? 1 : 0);
    langChange();
}

void LoginWindow::fitLabels() {
    // The designed layout: labels at x 12, 58 wide; the fields from x 71.
    constexpr int kLabelX = 12, kLabelWidth = 58, kFieldX = 71;
    // Starts at the designed width, so labels never shrink; the +2 is a margin. For example, a
    // widest caption of 70 pixels gives needed 72 and shift 14: the fields move to x 85 and narrow
    // to 226, keeping their right edge at 311, and chkpass moves to 160.
    int needed = kLabelWidth;
    for (QLabel* l : {sLabel1, sLabel2, sLabel3})
        needed = std::max(needed, l->fontMetrics().horizontalAdvance(l->text()) + 2);
    const int shift = needed - kLabelWidth;
    for (QLabel* l : {sLabel1, sLabel2, sLabel3})
        l->setGeometry(kLabelX, l->y(), needed, l->height());
    for (QLineEdit* e : {edt_user, edt_pass})
        e->setGeometry(kFieldX + shift, e->y(), 240 - shift, e->height());
    lang->move(kFieldX + shift, lang->y());
    chkpass->move(146 + shift, chkpass->y());
}

void LoginWindow::showStatus(const QString& text) {
    Label3->setText(text);
    // The panel is shown again each time because an earlier outcome may have hidden it.
    Panel1->show();
}

void LoginWindow::btn_loginClick() {
    // The sequence lives on the stack and run blocks until it finishes, so the connections below
    // end with this handler.
    LoginSequence login;
    connect(&login, &LoginSequence::status, this, [this](const QString& text) {
        showStatus(text);
        // Pumping after each status line repaints the panel while run is still working.
        pump();
    });
    connect(&login, &LoginSequence::notice, this,
            [this](const QString& text) { msgbox::plain(this, text); });
    connect(&login, &LoginSequence::newVersionFound, this, &LoginWindow::newVersionFound);
    login.offerUpdate = [this] {
        // Owned by this window, which stays on top: the offer opens above it.
        UpdateDialog dlg(this);
        dlg.exec();
        // The offer counts as accepted only when updatechoice reads "2" after the dialog closes.
        return state().mainfrm.updatechoice == QLatin1String("2");
    };
    const LoginOutcome out = login.run(edt_user->text(), edt_pass->text());

    // The outcome's message box comes before the panel and focus changes.
    if (!out.box.isEmpty()) {
        if (out.warning) {
            warn(this, out.box);
        } else {
            msgbox::plain(this, out.box);
        }
    }
    if (out.panel == LoginOutcome::Panel::Hidden && out.focus == LoginOutcome::Focus::None) pump();
    if (out.panel == LoginOutcome::Panel::Hidden) Panel1->hide();
    if (out.panel == LoginOutcome::Panel::Status) showStatus(out.status);
    if (out.focus == LoginOutcome::Focus::User) edt_user->setFocus();
    if (out.focus == LoginOutcome::Focus::Pass) edt_pass->setFocus();
    // Refused leaves the dialog open for another attempt. Closed closes it and then opens the
    // outcome's URL if there is one.
    switch (out.result) {
        case LoginOutcome::Result::Refused:
            return;
        case LoginOutcome::Result::Closed:
            close();
            if (!out.openUrl.isEmpty()) openUrl(out.openUrl);
            return;
        case LoginOutcome::Result::LoggedIn:
            break;
    }
    // Without a main window, a successful login only saves the preferences and closes.
    if (main_) {
        MainControls& c = main_->controls();
        c.userlabel->setText(msg("UserName：", "用户名：") + out.user + "  " + out.userinfo);
        c.statuslabel->setText(msg("Disconnected", "未连接"));
        // An expired account overwrites the label just set, putting an expiry note in place of the
        // user info.
        if (out.expired)
            c.userlabel->setText(QStringLiteral("用户名：") + out.user + "  " +
                                 QStringLiteral("已过期"));
    }
    // Reached only on LoggedIn, so a refused attempt leaves the stored values unchanged.
    saveLoginPreferences();
    if (main_) main_->controls().routetype->setCurrentIndex(0);
    close();
}

void LoginWindow::saveLoginPreferences() {
    Registry reg(RegRoot::CurrentUser);
    if (!reg.openKey(kPrefsKey, true)) return;
    // The three settings are written on every successful login. The name and password are written
    // only while remembering is on. Earlier values then stay in the key, but FormCreate ignores
    // them while savepassword is false.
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

void LoginWindow::sButton1Click() {
    if (registrationOpener()) registrationOpener()(this);
}

void LoginWindow::sButton2Click() {
    if (rechargeOpener()) rechargeOpener()(this);
}

void LoginWindow::sButton3Click() {
    // Opens the customer-service address from the settings.
    openUrl(settings().customerservice);
}

}  // namespace dz
