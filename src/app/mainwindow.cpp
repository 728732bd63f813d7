/*
 * Builds the main window around MainControls, creates its named timers, the tray icon and the
 * lines controller, and turns button, menu and Enter-key commands into connect and disconnect
 * signals. FormCreate runs the login and, if it succeeds, enables the tray and sizes the route
 * lists. The first non-spontaneous show starts mainshow, whose single tick lists the lines,
 * derives the check values, reads the DNS choice and loads the two pages. A dial-state change or a
 * Timer2 tick announces a connection, and Timer2 is then stopped. Closing goes from closeEvent or
 * closeOnSignal into FormClose, whose guarded steps end with hangUpAtExit and closedForGood;
 * closing_ and closed_ make it run at most once.
 */
#include "app/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include "app/texts.h"
#include "app/tray.h"
#include "core/guard.h"
#include "core/intervals.h"
#include "core/language.h"
#include "core/session.h"
#include "lines/lines.h"
#include "platform/clock.h"
#include "platform/iphelper.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "ui/webview.h"

namespace dz {

MainWindow::MainWindow() {
    setObjectName(QStringLiteral("frmmain"));
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    c_ = MainControls::build(client, this);
    setMenuBar(c_.mainMenu);
    setCentralWidget(client);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // SetFixedSize makes the window take its layout's size hint, so the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Each timer starts stopped, with its interval passed through clock::scaled. Those with no
    // handler here get their timeout wired elsewhere; Client hands several of them to the dial
    // session.
    mainshow = makeTimer("mainshow", intervals::mainshow, &MainWindow::mainshowTimer);
    Timer2 = makeTimer("Timer2", intervals::Timer2, &MainWindow::Timer2Timer);
    statuscheck = makeTimer("statuscheck", intervals::statuscheck, nullptr);
    datecheck = makeTimer("datecheck", intervals::datecheck, nullptr);
    vercheck = makeTimer("vercheck", intervals::vercheck, &MainWindow::vercheckTimer);
    autodialstatus = makeTimer("autodialstatus", intervals::autodialstatus, nullptr);
    autochangeline = makeTimer("autochangeline", intervals::autochangeline, nullptr);
    onechangetime = makeTimer("onechangetime", intervals::onechangetime, nullptr);

    tray_ = new TrayIcon(this, c_.traymenu);
    lines_ = new LinesController(c_, this, this);
    // Timer1 belongs to the latency tester; only its interval is set here.
    Timer1 = lines_->latency().Timer1();
    Timer1->setInterval(clock::scaled(intervals::Timer1));
    // A line choice becomes the window's own connect request, signal to signal.
    connect(lines_, &LinesController::connectRequested, this, &MainWindow::connectRequested);

    connect(c_.N12, &QAction::triggered, this, &MainWindow::AboutClick);
    connect(c_.N23, &QAction::triggered, this, &MainWindow::AboutClick);
    connect(c_.N19, &QAction::triggered, this, &MainWindow::N19Click);
    connect(c_.N20, &QAction::triggered, this, &MainWindow::N20Click);
    connect(c_.N21, &QAction::triggered, this, &MainWindow::N21Click);
    connect(c_.btn_conn, &QPushButton::clicked, this, &MainWindow::connectRequested);
    connect(c_.N5, &QAction::triggered, this, &MainWindow::connectRequested);
    connect(c_.btn_disconn, &QPushButton::clicked, this, &MainWindow::disconnectRequested);
    connect(c_.N6, &QAction::triggered, this, &MainWindow::disconnectRequested);

    // An application-wide filter sees key presses addressed to child controls before they do, so
    // keyPressEvent can tell them apart.
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() = default;

QTimer* MainWindow::makeTimer(const char* name, int ms, void (MainWindow::*handler)()) {
    auto* t = new QTimer(this);
    t->setObjectName(QString::fromLatin1(name));
    t->setInterval(clock::scaled(ms));
    if (handler) connect(t, &QTimer::timeout, this, handler);
    return t;
}

void MainWindow::FormCreate(const std::function<void()>& runLogin) {
    Session& st = state();
    loadiphlpapi();
    setWindowTitle(appTitle());
    if (runLogin) runLogin();
    // Without a login, the window closes and the tray and route-list set-up is skipped.
    if (!st.comm.loginok) {
        close();
        return;
    }
    tray_->setEnabled(true);
    tray_->setHint(windowTitle());
    // Each of the five route lists is replaced by 20000 default entries.
    for (Tmyrouters* list : {&st.frm.routerlist2, &st.frm.routerlistdef, &st.frm.routerlistdef2,
                             &st.frm.routerlistip, &st.frm.routerlistdns})
        list->assign(20000, Tmyrouter{});
}

void MainWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // A window restored from the tray is shown again; its set-up is not run
    // again (it would save the line's DNS as the local one).
    if (e->spontaneous() || shownOnce_) return;
    shownOnce_ = true;
    FormShow();
}

void MainWindow::FormShow() {
    // "2" marks the first-show set-up as pending. The timer's tick runs it after the show event
    // has returned, then sets "1" and stops, so the set-up runs once.
    mainshowflag = QStringLiteral("2");
    mainshow->start();
}

void MainWindow::mainshowTimer() {
    Session& st = state();
    if (mainshowflag == QLatin1String("2")) {
        // Lists the restored area and line; a failure there is ignored.
        runGuarded([this] { lines_->startup(); });
        // checkpart2 is derived from checkpart1, so checkpart1 must be computed first.
        st.mainfrm.checkpart1 = service::makeCheckpart1(st.login.userdigest, st.login.passdigest);
        st.mainfrm.checkpart2 = service::makeCheckpart2(st.mainfrm.checkpart1);
        c_.linelabel->setText(isEnglish()
                                  ? "Line:" + c_.IPAddrTxt->currentText()
                                  : zh(QStringLiteral("当前节点：")) + c_.IPAddrTxt->currentText());
        // dnsstate is set to "1" only when the getlocaldns step exists and reports success.
        // FormClose puts the DNS back only when dnsstate is "2".
        if (steps.getlocaldns && steps.getlocaldns()) st.mainfrm.dnsstate = QStringLiteral("1");
        Registry reg(RegRoot::CurrentUser);
        st.mainfrm.vpndns.clear();
        if (reg.openKey(QStringLiteral("Software\\dizizadoruz"), false)) {
            const QString idx = reg.readString("selectdnsindex").value_or(QString());
            // A stored index that is empty or "1" leaves vpndns empty. Any other index takes
            // selectdnsvalue.
            if (!idx.isEmpty() && idx != QLatin1String("1"))
                st.mainfrm.vpndns = reg.readString("selectdnsvalue").value_or(QString());
        }
        c_.web1->navigate("http://" + st.mainfrm.svrhost + "/dodivaza02/maintop.htm");
        c_.web2->navigate("http://" + st.mainfrm.svrhost + "/dodivaza02/news.htm");
    }
    mainshowflag = QStringLiteral("1");
    mainshow->stop();
}

void MainWindow::dialStateChanged(DialSession::State s, const QString&) {
    // The state is kept for Timer2Timer. A Connected state is announced at once only while Timer2
    // runs.
    dialState_ = s;
    if (s == DialSession::State::Connected && Timer2->isActive()) announceConnected();
}

void MainWindow::Timer2Timer() {
    if (dialState_ == DialSession::State::Connected) announceConnected();
}

void MainWindow::announceConnected() {
    Session& st = state();
    c_.statuslabel->setText(msg("Connected", "连接成功"));
    c_.StatusBar1Panel[0]->setText(msg("Connected", "服务器连接成功"));
    // With opt_taskmincheck "2", a connection minimizes the window to the tray.
    if (st.mainfrm.opt_taskmincheck == QLatin1String("2")) tray_->minimizeApp();
    tray_->setHint(windowTitle());
    tray_->showBalloon(
        windowTitle(),
        msg("UserName:", "用户名:") + st.comm.userid + "\n" +
            (st.mainfrm.langid == 3 ? toTraditional(st.login.userinfo) : st.login.userinfo),
        intervals::balloon);
    // Stopping Timer2 makes the announcement happen once per start. It also ends any batch speed
    // test and the latency timer.
    Timer2->stop();
    st.comm.speedtesting = false;
    c_.btn_speed->setText(msg("Bat Speed", "批量测速"));
    lines_->stopBatch();
    Timer1->stop();
}

void MainWindow::startVersionReminder() {
    vercheck->start();
}

void MainWindow::vercheckTimer() {
    Session& st = state();
    // With a count starting at 0, the ticks that see 0 and 1 may show the balloon and then
    // increment it; the tick that sees 2 stops the timer.
    if (st.login.vercheckcount > 1) {
        vercheck->stop();
        return;
    }
    if (st.mainfrm.newversion == QLatin1String("2.1")) {
        tray_->showBalloon(msg("Update Info", "更新提示"),
                           msg("There have been updated version, the old version may not be "
                               "available, we strongly recommend that you download the latest "
                               "version",
                               "已经有更新版本，强烈建议您下载最新版本"),
                           intervals::balloon);
    }
    ++st.login.vercheckcount;
}

bool MainWindow::eventFilter(QObject* o, QEvent* e) {
    // Only key presses addressed to a widget inside this window, other than the window and its
    // central widget, are recorded. The pointer is only compared, never dereferenced.
    if (e->type() == QEvent::KeyPress && o != this && o != c_.client && o->isWidgetType() &&
        static_cast<QWidget*>(o)->window() == this)
        childKey_ = e;
    return QMainWindow::eventFilter(o, e);
}

void MainWindow::keyPressEvent(QKeyEvent* e) {
    // Enter connects only while the window itself has the keyboard focus: a
    // key that a control passed on (Enter in the search box) does not.
    const bool fromChild = e == childKey_;
    // Cleared on every key, so a recorded event cannot match a later one.
    childKey_ = nullptr;
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !fromChild) {
        emit connectRequested();
        return;
    }
    QMainWindow::keyPressEvent(e);
}

void MainWindow::AboutClick() {
    msgbox::Box b;
    b.parent = this;
    b.text = msg("VU Davadiv Edoroz v2.0", "翎澜网游加速器 v2.0");
    b.caption = msg("About", "关于");
    msgbox::show(b);
}

void MainWindow::N19Click() {
    QApplication::clipboard()->setText(c_.IPAddrTxt->currentText());
}

void MainWindow::N20Click() {
    tray_->restoreApp();
}

void MainWindow::N21Click() {
    // A live connection is asked to disconnect before the close is attempted.
    if (state().comm.vpnconnected) emit disconnectRequested();
    close();
}

bool MainWindow::FormCloseQuery() {
    if (!state().comm.vpnconnected) return true;
    msgbox::Box b;
    b.parent = this;
    b.caption = appTitle();
    b.text = msg("Network is connected, are you sure you want to close it?",
                 "VPN正在连接,关闭将断开VPN连接,您确定要关闭吗");
    b.icon = msgbox::Icon::Question;
    b.buttons = msgbox::Buttons::YesNo;
    if (msgbox::show(b) == msgbox::Answer::Yes) return true;
    // Answering No minimizes the window instead of closing it.
    showMinimized();
    return false;
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // Once FormClose has finished, further close events pass. While it is running, they are
    // ignored.
    if (closed_) {
        e->accept();
        return;
    }
    if (closing_ || !FormCloseQuery()) {
        e->ignore();
        return;
    }
    closing_ = true;
    FormClose();
    e->accept();
}

// Runs the same sequence without the question, and hides the window because no close event is
// being accepted.
void MainWindow::closeOnSignal() {
    if (closed_ || closing_) return;
    closing_ = true;
    FormClose();
    hide();
}

void MainWindow::FormClose() {
    Session& st = state();
    // Each step is guarded; a failure skips that step only.
    auto step = [](const std::function<void()>& f) {
        if (f) runGuarded(f);
    };
    step([&] {
        if (st.comm.loginok) lines_->saveSelection();
    });
    step([&] { st.mainfrm.hotkeyid = 0; });
    step([&] { st.comm.speedtesting = false; });
    // Routes and DNS are put back before hangUpAtExit is emitted. The tray is disabled and the
    // route batch files in the application folder are removed afterwards.
    step(steps.routesatexit);
    step([&] {
        if (st.mainfrm.dnsstate == QLatin1String("2") && steps.restoredns) {
            steps.restoredns();
            st.mainfrm.dnsstate = QStringLiteral("1");
        }
    });
    step([this] { emit hangUpAtExit(); });
    step([&] { tray_->setEnabled(false); });
    step([&] {
        QFile::remove(st.comm.apppath + "delroute.bat");
        QFile::remove(st.comm.apppath + "route.bat");
    });
    // closed_ is set even if some steps failed. closedForGood is what ends the process in
    // runClient.
    closed_ = true;
    emit closedForGood();
}

}  // namespace dz
