/*
 * Prepares a VPN phone-book entry for PPTP or L2TP, dials it, watches the dial with timers until
 * it is up or has failed, shows traffic and online time, and takes everything down again.
 * connectSequence fills the RasEntryEditor, writes the entry and starts the dial;
 * dialupstatusTimer and dialupcheckTimer then lead to connectedActions or failureActions, and
 * btn_disconn and btn_disconn2 both go through disconnect. All of them read and write the shared
 * Session returned by state(), and they start and stop the timers handed in DialupTimers, any of
 * which may be null. DialupController builds the engine from the main window's timers and controls
 * and routes the window's callbacks and timer timeouts to it.
 */
#include "dialup/dialup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <cmath>
#include <random>

#include "app/language.h"
#include "app/mainwindow.h"
#include "app/session.h"
#include "lines/inidocument.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "system/codecs.h"
#include "system/servicemanager.h"

namespace dz {

namespace {

// Remote-access parameters key, opened by the constructor and setprohibitipsec; l2tpcheck spells
// the same path with a leading and a trailing backslash.
const char kRasManParameters[] = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";

// Red text, or the application palette's window-text colour for this widget when `red` is false; a
// null label is ignored.
void setRed(QLabel* l, bool red) {
    if (!l) return;
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText,
               red ? QColor(Qt::red) : QApplication::palette(l).color(QPalette::WindowText));
    l->setPalette(p);
}

// These three helpers accept null because any control or timer of the session may be missing.
void enable(QWidget* w, bool on) {
    if (w) w->setEnabled(on);
}

void stop(QTimer* t) {
    if (t) t->stop();
}

void start(QTimer* t) {
    if (t) t->start();
}

// The process's pseudo-random digits, seeded from the clock once.
int randomDigit() {
    // Seeded from clock::nowMs the first time a digit is asked for, then shared by every later
    // call; the value modulo 10 gives a digit from 0 to 9.
    static std::mt19937 gen(static_cast<unsigned>(clock::nowMs()));
    return static_cast<int>(gen() % 10);
}

// "h", "n", "s" without leading zeros, "zz" at least two digits.
QString timePieces(const QDateTime& t) {
    // A reading of 9:05:07.042 gives "9" + "5" + "7" + "42" = "95742", and 123 ms gives "123", so
    // the pieces have no fixed width.
    return QString::number(t.time().hour()) + QString::number(t.time().minute()) +
           QString::number(t.time().second()) +
           QStringLiteral("%1").arg(t.time().msec(), 2, 10, QChar('0'));
}

// Shown when writing the phone-book entry fails; each item is separated by a blank line, and msg
// is given both the English and Chinese texts.
QString troubleshooting() {
    const QString en =
        QStringList{
            "Unable to establish a connection, please try one or more of the following "
            "operation:",
            "1、Your computer is the first use of L2TP protocol to login, please reboot your "
            "computer.",
            "2、The window7 system, the need to close the client, then right click the client "
            "file select run as Administrator",
            "3、Open computer control panel -> open administrative tools -> Open Service -> "
            "Telephony and server is set to automatic and start",
            "4、find out c:\\windows\\system32\\logfiles\\wmi\\RTbackup,right key and add SYSTEM "
            "to "
            "full control,exit and relogin",
            "5、Add this program to a firewall or antivirus software (such as 360) in the trust "
            "program",
            "6、To reopen the client software"}
            .join("\r\n\r\n");
    const QString zhText =
        QStringList{
            "无法建立连接，请您尝试以下其中一种或多种操作:",
            "1、您的电脑是第一次使用模式二登录，请您重新启动电脑即可",
            "2、window7系统，需关闭客户端，再以右键单击客户端文件选择以管理员身份运行",
            "3、打开电脑控制面板-->打开管理工具--->打开服务--->把Telephony及server设为自动并启动",
            "4、找到c:\\windows\\system32\\logfiles\\wmi\\RTbackup,右键调出他的属性再选择"
            "\"安全\",添加SYSTEM并把它的权限中的完全控制给选上,确定后退出,重起一下即可",
            "5、把此程序加入防火墙或防病毒类软件(如360安全卫士)的信任程序中",
            "6、关闭客户端后重新打开"}
            .join("\r\n\r\n");
    return msg(en, zhText);
}

}  // namespace

// ---- helpers --------------------------------------------------------------------

void waitms(int ms) {
    // Waits while the event loop keeps running: events are processed for up to 5 ms at a time with
    // 1 ms sleeps in between, the length goes through clock::scaled, and the wait ends early once
    // the application is closing down.
    QElapsedTimer timer;
    timer.start();
    const qint64 wait = clock::scaled(ms);
    while (timer.elapsed() < wait && !QCoreApplication::closingDown()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (timer.elapsed() < wait) QThread::msleep(1);
    }
}

QString kilobytes(quint32 bytes) {
    // Extended precision; the default rounding mode sends halves to even.
    const long double kb = static_cast<long double>(bytes) * 0.001L;
    return QString::number(static_cast<qint64>(std::nearbyintl(kb)));
}

QString onlineTime(double days) {
    const qint64 dayMs = 86400000;
    // Only the fractional part of `days` is used, so whole days are dropped and hours stay below
    // 24: 1.5 days gives 0.5 × 86400000 = 43200000 ms, 43200 s, "12:00:00". The modulo turns a
    // fraction that rounds up to a full day into "00:00:00".
    const double frac = std::fabs(days - std::trunc(days));
    qint64 ms = std::llround(frac * static_cast<double>(dayMs)) % dayMs;
    const qint64 secs = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(secs / 3600, 2, 10, QChar('0'))
        .arg(secs / 60 % 60, 2, 10, QChar('0'))
        .arg(secs % 60, 2, 10, QChar('0'));
}

// The "MMdd" digits followed by the time pieces, so the name changes with every millisecond
// reading; a reading at 9:05:07.042 ends in "95742".
QString makeRasentryname(qint64 ms) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    return t.toString(QStringLiteral("MMdd")) + timePieces(t);
}

// Same as the entry name but with the four-digit year in front; connectSequence appends eight
// random digits.
QString makeUniqueid(qint64 ms) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    return t.toString(QStringLiteral("yyyyMMdd")) + timePieces(t);
}

// ---- engine ---------------------------------------------------------------------

DialupEngine::DialupEngine(MainControls& controls, const DialupTimers& timers, QObject* parent)
    : QObject(parent),
      c_(controls),
      t_(timers),
      rascon_(std::make_unique<RasConnection>()),
      rasper_(std::make_unique<RasStatistics>()),
      rasedt_(std::make_unique<RasEntryEditor>()) {
    // The RAS objects are published in the shared session so other code reaches them through
    // state().mainfrm; the destructor clears only the pointers that still point at these objects.
    Session& st = state();
    st.mainfrm.rascon = rascon_.get();
    st.mainfrm.rasper = rasper_.get();
    st.mainfrm.rasedt = rasedt_.get();
    // Defaults that call the net functions; every call site checks for an empty function before
    // calling.
    routesbeforedial = [](const QString& a) { net::routesbeforedial(a); };
    routesafterdisconnect = [] { net::routesafterdisconnect(); };
    dnsafterconnect = [] { net::dnsafterconnect(); };
    restoredns = [] { net::restoredns(); };
    credentialrequest = [](const QString& a) { return service::credentialRequest(a); };
    // The VPN adapter is the one that carries the address the line assigned.
    RasConnection* con = rascon_.get();
    // The address source returns what GetProtocolEx reports for the session's connection handle,
    // or an empty string while no handle is set.
    net::setvpnaddresssource([con] {
        QString address;
        if (state().comm.connhandle) con->GetProtocolEx(state().comm.connhandle, &address);
        return address;
    });
    // The remote-access service's parameters key exists where the service is
    // installed; a store this user cannot write leaves it missing.
    Registry reg(RegRoot::LocalMachine);
    reg.openKey(QString::fromLatin1(kRasManParameters), true);
}

DialupEngine::~DialupEngine() {
    // Cleared first because the address source captures the raw RasConnection pointer, which the
    // unique_ptr frees after this body.
    net::setvpnaddresssource({});
    Session& st = state();
    if (st.mainfrm.rascon == rascon_.get()) st.mainfrm.rascon = nullptr;
    if (st.mainfrm.rasper == rasper_.get()) st.mainfrm.rasper = nullptr;
    if (st.mainfrm.rasedt == rasedt_.get()) st.mainfrm.rasedt = nullptr;
}

void DialupEngine::lockControls(bool locked) {
    // Locking disables the line choice and dial controls and enables btn_disconn; unlocking does
    // the reverse, so btn_disconn is always in the opposite state to the others.
    for (QWidget* w : std::initializer_list<QWidget*>{
             c_.IPAddrTxt, c_.AreaTxt2, c_.routetype, c_.btn_conn, c_.rb_pptp, c_.rb_lp2p, c_.cesu,
             c_.btn_speed, c_.vt1, c_.linenametxt, c_.linenamesearch})
        enable(w, !locked);
    enable(c_.btn_disconn, locked);
}

void DialupEngine::btn_connClick() {
    connectSequence(true);
}

void DialupEngine::btn_conn2Click() {
    connectSequence(false);
}

// btn_conn passes byUser true and btn_conn2 (the automatic line change) passes false; only a user
// dial is refused for an expired account, hangs up when the catalogue entry is missing, and starts
// the automatic line-change timer. Each failing step returns at once, most of them after
// btn_disconnClick has restored the controls.
void DialupEngine::connectSequence(bool byUser) {
    Session& st = state();
    // 1. Where an automatic line change goes on from.
    if (c_.vt1) st.mainfrm.changenode = QPersistentModelIndex(c_.vt1->currentIndex());
    // With no line chosen nothing has been locked or cleared yet, so returning here leaves the
    // window as it was.
    if (c_.IPAddrTxt->currentText().trimmed().isEmpty()) {
        c_.IPAddrTxt->setFocus();
        return;
    }
    // 2. Lock the window; clear what is left of the previous dial.
    lockControls(true);
    // clearentry still uses the previous dial's rasentryname, so the old connection and entry are
    // removed before step 16 makes a new name.
    st.comm.vpnconnected = false;
    clearentry();
    // 3. An expired account does not dial (the automatic line change does).
    if (byUser && st.login.accountexpired == QLatin1String("2")) {
        msgbox::plain(c_.client, msg("Your account has expired, please recharge and log in again",
                                     "你的账户已过期，请充值后重新登录连接"));
        btn_disconnClick();
        return;
    }
    // 4. The line's catalogue entry.
    const QString entry = st.comm.lineini ? st.comm.lineini->value(c_.AreaTxt2->currentText(),
                                                                   c_.IPAddrTxt->currentText())
                                          : QString();
    if (entry.isEmpty()) {
        msgbox::plain(c_.client, msg("Error occurred, please close the program to run",
                                     "发生错误，请关闭程序再重新运行"));
        if (byUser) btn_disconnClick();
        return;
    }
    // 5. Address and type.
    const QStringList fields = splitfields(entry, QStringLiteral(","), 5);
    const QString address = decodeaddr(fields.value(0));
    st.mainfrm.linetype = fields.value(3);
    // 6. Routes before the dial.
    try {
        // An exception from the route change is swallowed so the dial still goes on.
        if (routesbeforedial) routesbeforedial(address);
    } catch (...) {
    }
    // 7. Status texts.
    c_.StatusBar1Panel[0]->setText(msg("Connecting....", "正在建立连接"));
    c_.statuslabel->setText(msg("Connecting...", "正在建立连接"));
    c_.linelabel->setText(msg("Line:", "连接线路：") + c_.IPAddrTxt->currentText());
    // 8. Entry reset.
    RasEntryEditor& e = *rasedt_;
    // Resets the editor so no option of the previous dial carries over; the phone-book location
    // matches the one set on the connection at step 19.
    e.PPPDefault();
    e.PBLocation = 1;
    // 9. L2TP readiness.
    const bool l2tp = c_.rb_lp2p->isChecked();
    // l2tpcheck has already shown its message and hung up when it returns false.
    if (l2tp && !l2tpcheck()) return;
    // 10. Device and strategy.
    const QString pptpName = msg("WAN Miniport (PPTP)", "WAN 微型端口 (PPTP)");
    // pptpName is kept because step 17 compares the chosen device name with it.
    e.DeviceName = l2tp ? msg("WAN Miniport (L2TP)", "WAN 微型端口 (L2TP)") : pptpName;
    e.VpnStrategy = l2tp ? ras::VS_L2tpOnly : ras::VS_PptpOnly;
    // 11. The request's check code.
    st.mainfrm.checkcode = service::makeCheckcode(st.mainfrm.checkpart1, st.mainfrm.checkpart2);
    // 12. Device type, previews, phone number.
    e.DeviceType = QStringLiteral("vpn");
    e.setFlag(ras::RASEO_PreviewUserPw, true);
    e.setFlag(ras::RASEO_PreviewPhoneNumber, true);
    e.LocalPhoneNumber = address;
    st.mainfrm.serverip = address;
    // 13. to 15. Credentials.
    const QString& type = st.mainfrm.linetype;
    // Type "1" and the single digits 3 to 7 dial with the user's own account; for 3 to 7 the user
    // name is the fixed prefix, the type digit, a backslash and the user id. Every other type asks
    // the credential request for this address.
    if (type == QLatin1String("1")) {
        e.UserName = st.comm.userid;
        e.Password = st.comm.userpass;
        st.comm.ownaccountdial = true;
    } else if (type.size() == 1 && type[0] >= '3' && type[0] <= '7') {
        e.UserName = "redivudav0" + type + "\\" + st.comm.userid;
        e.Password = st.comm.userpass;
        st.comm.ownaccountdial = true;
    } else {
        QString answer;
        try {
            // An exception and an empty answer are handled the same way: hang up and show the
            // network-quality text.
            if (credentialrequest) answer = credentialrequest(address);
        } catch (...) {
            answer.clear();
        }
        QCoreApplication::processEvents();
        if (answer.isEmpty()) {
            btn_disconnClick();
            // Set after btn_disconnClick, because disconnect writes the disconnected text into
            // this label.
            c_.statuslabel->setText(
                msg("network quality is poor, please try connecting again or try again later",
                    "服务器繁忙或此时网络质量差，请更换线路或稍后再试"));
            return;
        }
        const service::DialCredentials cred = service::parseCredentialAnswer(answer);
        using Kind = service::DialCredentials::Kind;
        if (cred.kind == Kind::Failed) {
            msgbox::plain(c_.client, msg("Unable to query the server line information, please try "
                                         "connecting again or try again later.",
                                         "无法向服务器查询线路信息，请重新尝试连接或稍后再试."));
            btn_disconnClick();
            return;
        }
        // OwnAccount uses the user's id and password, FromAnswer uses both values from the answer,
        // and any other non-failed kind pairs the answer's user with the user's own password.
        // connectedActions reads ownaccountdial to decide whether statuscheck and datecheck run.
        e.UserName = cred.kind == Kind::OwnAccount ? st.comm.userid : cred.user;
        e.Password = cred.kind == Kind::FromAnswer ? cred.pass : st.comm.userpass;
        st.comm.ownaccountdial = cred.kind != Kind::FromAnswer;
    }
    // 16. Identifiers: the entry's name, then the connection's.
    st.mainfrm.uniqueid.clear();
    st.mainfrm.rasentryname = makeRasentryname(clock::nowMs());
    QString id = makeUniqueid(clock::nowMs());
    for (int i = 0; i < 8; ++i) id += QString::number(randomDigit());
    st.mainfrm.uniqueid = id;
    // 17. Encryption set and final options.
    const bool strong = c_.sCheckBox1->isChecked() && e.DeviceName == pptpName;
    e.setFlag(ras::RASEO_RequireDataEncryption, true);
    e.EncryptionType = strong ? ras::ET_RequireMax : ras::ET_Optional;
    e.setFlag(ras::RASEO_PromoteAlternates, false);
    e.setFlag(ras::RASEO_IpHeaderCompression, true);
    e.setFlag(ras::RASEO_RequireEncryptedPw, true);
    if (!strong) {
        e.setFlag(ras::RASEO_RequirePAP, true);
        e.setFlag(ras::RASEO_RequireCHAP, true);
        e.setFlag(ras::RASEO_RequireMsCHAP, true);
    }
    e.setFlag(ras::RASEO_RequireMsCHAP2, true);
    e.setFlag(ras::RASEO_SwCompression, true);
    e.setFlag(ras::RASEO_Custom, true);
    e.PType = ras::RASET_Vpn;
    // 18. Entry write.
    if (e.PutAllEntryProps(st.mainfrm.rasentryname) != 0 ||
        e.PutDialProps(st.mainfrm.rasentryname) != 0) {
        msgbox::plain(c_.client, troubleshooting());
        btn_disconnClick();
        return;
    }
    // 19. Dial.
    RasConnection& con = *rascon_;
    con.EntryName = st.mainfrm.rasentryname;
    con.PBLocation = 1;
    // The handle is zeroed so ConnectEx writes the new one; ConnectEx only runs when GetDialParams
    // returned 0.
    st.comm.connhandle = 0;
    int r = con.GetDialParams();
    if (r == 0) r = con.ConnectEx(st.comm.connhandle);
    // 20. The dial did not start.
    if (r != 0) {
        c_.statuslabel->setText(msg("Error cole:", "错误代码") + QString::number(r) + "-" +
                                con.StatusStr());
        enable(c_.btn_speed, true);
        enable(c_.vt1, true);
        stop(t_.rast12);
        stop(t_.statuscheck);
        stop(t_.datecheck);
        st.comm.vpnconnected = false;
        lockControls(false);
        clearentry();
        return;
    }
    // 21. The dial runs: monitoring.
    start(t_.dialupstatus);
    start(t_.Timer2);
    start(t_.rast12);
    start(t_.dialupcheck);
    enable(c_.btn_conn, false);
    c_.datalabel->clear();
    st.mainfrm.dialstarttime = clock::nowDays();
    // With option "2", a time of 60 seconds gives an interval of 60 × 1000 + 10000 = 70000 ms
    // before scaling; only whole numbers from 30 to 1999999 start the timer.
    if (byUser && st.mainfrm.opt_aclcheck == QLatin1String("2") &&
        !st.mainfrm.opt_acltime.isEmpty() && t_.autochangeline) {
        bool ok = false;
        const int secs = st.mainfrm.opt_acltime.trimmed().toInt(&ok);
        // A value that is not a number leaves the timer alone.
        if (ok && secs > 29 && secs < 2000000) {
            t_.autochangeline->setInterval(clock::scaled(secs * 1000 + 10000));
            t_.autochangeline->start();
        }
    }
}

// ---- monitoring -----------------------------------------------------------------

QString DialupEngine::errorText(int code) const {
    // Code 691, for example, gives "Error:" + "691" + " " + the verification text; any code not
    // listed gets the replace-the-line text.
    QString en, zhText;
    switch (code) {
        case 930:
            en = "cannot be authenticated";
            zhText = "服务器无法进行身份验证";
            break;
        case 691:
            en = "Username or password cannot be verified";
            zhText = "用户名和密码无法验证";
            break;
        case 619:
        case 800:
            en = "May your network to limit or the line fault";
            zhText = "可能您的网络有限制或此线路存在故障";
            break;
        case 756:
        case 633:
            en = "System fault, please open the client or restart the computer";
            zhText = "系统故障，请重新打开客户端或重新启动电脑";
            break;
        default:
            en = "Unable to connect, please replace the line";
            zhText = "无法连接，请更换线路";
            break;
    }
    return msg("Error:", "错误：") + QString::number(code) + " " + msg(en, zhText);
}

// On the status-tick path it also deletes the phone-book entry, stops both monitoring timers and
// resets remindcount; on the watchdog path dialupcheckTimer does the deletion and stops itself
// afterwards. ownaccountdial stops statuscheck, otherwise statuscheck and datecheck are started.
void DialupEngine::connectedActions(Monitor by) {
    Session& st = state();
    st.comm.vpnconnected = true;
    enable(c_.com_game, false);
    setRed(c_.statuslabel, true);
    c_.statuslabel->setText(msg("Connected", "连接成功"));
    c_.StatusBar1Panel[0]->setText(msg("Connected", "服务器连接成功"));
    if (dnsafterconnect) dnsafterconnect();
    enable(c_.btn_speed, false);
    enable(c_.vt1, false);
    start(t_.rast12);
    enable(c_.btn_disconn, true);
    if (st.comm.ownaccountdial) {
        stop(t_.statuscheck);
    } else {
        start(t_.statuscheck);
        start(t_.datecheck);
    }
    if (by == Monitor::Status) rascon_->DeletePhonebook();
    start(t_.autodialstatus);
    if (by == Monitor::Status) {
        stop(t_.dialupcheck);
        stop(t_.dialupstatus);
    }
    // The current-IP thread: two more tries, 5 and 10 seconds apart.
    if (startipshowthread && !startipshowthread()) {
        QThread::msleep(clock::scaled(5000));
        if (!startipshowthread()) {
            QThread::msleep(clock::scaled(10000));
            startipshowthread();
        }
    }
    if (by == Monitor::Status) st.login.remindcount = 0;
}

// Returns the window to idle after a failed dial: clearentry hangs up and deletes the entry, and
// routes and DNS are restored. Only the status-tick path resets the statistics, re-enables
// sCheckBox1, stops both monitoring timers and restarts the automatic line change.
void DialupEngine::failureActions(Monitor by, const QString& text) {
    Session& st = state();
    setRed(c_.statuslabel, true);
    c_.statuslabel->setText(text);
    st.comm.vpnconnected = false;
    enable(c_.btn_speed, true);
    enable(c_.vt1, true);
    stop(t_.rast12);
    stop(t_.statuscheck);
    stop(t_.datecheck);
    lockControls(false);
    if (by == Monitor::Status) {
        enable(c_.sCheckBox1, true);
        rasper_->ResetPerfStats();
    }
    clearentry();
    stop(t_.rast12);
    stop(t_.statuscheck);
    stop(t_.datecheck);
    if (by == Monitor::Status) {
        stop(t_.dialupcheck);
        stop(t_.dialupstatus);
        st.login.remindcount = 0;
    }
    try {
        if (routesafterdisconnect) routesafterdisconnect();
    } catch (...) {
    }
    if (restoredns) restoredns();
    c_.localiplabel->clear();
    if (by == Monitor::Status) autochangelineRestart();
}

// Acts only when the automatic line change is switched on, its time is valid and its timer is
// already running; it then runs the handler at once after a one-second wait (events keep flowing)
// instead of waiting out the interval, and restarts the timer.
void DialupEngine::autochangelineRestart() {
    const Session& st = state();
    if (st.mainfrm.opt_aclcheck != QLatin1String("2") || st.mainfrm.opt_acltime.isEmpty() ||
        !t_.autochangeline || !t_.autochangeline->isActive())
        return;
    bool ok = false;
    const int secs = st.mainfrm.opt_acltime.trimmed().toInt(&ok);
    if (!ok || secs <= 29 || secs >= 2000000) return;
    t_.autochangeline->stop();
    waitms(1000);
    t_.autochangeline->setInterval(clock::scaled(secs * 1000 + 10000));
    if (autochangelineTimer) autochangelineTimer();
    t_.autochangeline->start();
}

// Connected is recognised either by the status text or by the state value; codes 602 to 1000 end
// the dial, and any other value only colours the label and waits for the next tick or the
// watchdog.
void DialupEngine::dialupstatusTimer() {
    const int s = rascon_->ConnectState();
    if (rascon_->StatusStr() == QLatin1String("Connected/Online") || s == ras::RASCS_Connected) {
        connectedActions(Monitor::Status);
        return;
    }
    setRed(c_.statuslabel, true);
    if (s > 601 && s <= 1000) failureActions(Monitor::Status, errorText(s));
}

// Refreshes the status of the session's handle and binds the statistics to it, then decides once
// between up and failed. Either way the entry is deleted, the automatic line change is restarted
// and the watchdog stops itself.
void DialupEngine::dialupcheckTimer() {
    Session& st = state();
    rascon_->CurrentStatusEx(st.comm.connhandle, 0);
    rasper_->bind(1, st.comm.connhandle);
    if (rascon_->ConnectState() == ras::RASCS_Connected)
        connectedActions(Monitor::Check);
    else
        failureActions(Monitor::Check, msg("Unable to connect, please replace the other line retry",
                                           "不能连接，请更换其它线路再试"));
    rascon_->DeletePhonebook();
    autochangelineRestart();
    stop(t_.dialupcheck);
    st.login.remindcount = 0;
}

// ---- traffic --------------------------------------------------------------------

void DialupEngine::rast12Timer() {
    // Refreshes the status of the handle; nothing is shown while it is not connected.
    Session& st = state();
    rascon_->CurrentStatusEx(st.comm.connhandle, 0);
    rasper_->bind(1, st.comm.connhandle);
    if (rascon_->ConnectState() != ras::RASCS_Connected) return;
    rasper_->GetPerfStats();
    // Built twice so both places show the same format; 0.0125 days online gives 1080 s,
    // "00:18:00".
    auto text = [&] {
        return msg("Data:", "已加速:") + kilobytes(rasper_->PerfXmitCur[0]) + "KB" + "/" +
               kilobytes(rasper_->PerfRecvCur[0]) + "KB" + msg("  Time:", "  在线时间:") +
               onlineTime(clock::nowDays() - st.mainfrm.dialstarttime);
    };
    c_.StatusBar1Panel[1]->setText(text());
    setRed(c_.datalabel, true);
    c_.datalabel->setText(text());
    setRed(c_.statuslabel, true);
    setRed(c_.linelabel, true);
}

// ---- disconnect -----------------------------------------------------------------

void DialupEngine::btn_disconnClick() {
    disconnect(true);
}

void DialupEngine::btn_disconn2Click() {
    disconnect(false);
}

// btn_disconn passes true and also stops the automatic line change; btn_disconn2 passes false so a
// line change that hangs up before redialling keeps its timer.
void DialupEngine::disconnect(bool stopLineChange) {
    Session& st = state();
    enable(c_.btn_speed, true);
    enable(c_.vt1, true);
    stop(t_.rast12);
    stop(t_.statuscheck);
    stop(t_.datecheck);
    st.comm.vpnconnected = false;
    lockControls(false);
    enable(c_.com_game, true);
    enable(c_.btn_zz, true);
    c_.StatusBar1Panel[0]->setText(msg("Disconnected", "连接已断开"));
    c_.statuslabel->setText(msg("Disconected", "连接已经断开"));
    setRed(c_.linelabel, false);
    setRed(c_.datalabel, false);
    rasper_->ResetPerfStats();
    stop(t_.dialupcheck);
    stop(t_.autodialstatus);
    clearentry();
    if (stopLineChange) stop(t_.autochangeline);
    try {
        if (routesafterdisconnect) routesafterdisconnect();
    } catch (...) {
    }
    if (restoredns) restoredns();
    c_.localiplabel->clear();
}

// ---- phone-book entry and L2TP --------------------------------------------------

void DialupEngine::clearentry() {
    // The session's own handle is hung up and zeroed first. A ValidateName result of 0 ends here;
    // otherwise the first active connection is hung up if it carries this entry's name, and the
    // entry is deleted.
    Session& st = state();
    RasConnection& con = *rascon_;
    if (st.comm.connhandle != 0) {
        con.DisconnectEx(st.comm.connhandle, 0, true, 3000);
        st.comm.connhandle = 0;
    }
    if (con.ValidateName(st.mainfrm.rasentryname) == 0) return;
    ras::ActiveConnection first;
    if (con.GetConnection(&first) && first.entryName == st.mainfrm.rasentryname)
        con.DisconnectEx(first.handle, 0, false, 3000);
    con.EntryName = st.mainfrm.rasentryname;
    con.DeletePhonebook();
}

// Only the label changes; the protocol is read from rb_lp2p when the dial starts.
void DialupEngine::rb_pptpClick() {
    c_.protocollabel->setText(msg("Protocol: PPTP", "协议: PPTP"));
}

void DialupEngine::rb_lp2pClick() {
    c_.protocollabel->setText(msg("Protocol: L2TP", "协议: L2TP"));
}

// A key that cannot be opened shows a message, hangs up and ends the attempt. A ProhibitIpSec
// value that is missing or not 1 is set to 1 and l2tpsetup runs, which takes more than ten
// seconds; the dial then goes on.
bool DialupEngine::l2tpcheck() {
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(QStringLiteral("\\SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\"),
                     false)) {
        msgbox::plain(c_.client,
                      msg("System error, does not support L2TP, will be linked with PPTP",
                          "系统出错，不支持L2TP，将以PPTP模式连接"));
        btn_disconnClick();
        return false;
    }
    const std::optional<qint32> v = reg.readInteger(QStringLiteral("ProhibitIpSec"));
    if (!v || *v != 1) {
        reg.writeInteger(QStringLiteral("ProhibitIpSec"), 1);
        msgbox::plain(c_.client,
                      msg("1、Setting L2TP parameters, please wait for 10 seconds",
                          "1、此台电脑是第一次使用L2TP模式，点击确定后将自动进行必要的参数设置，"
                          "请稍等10秒左右") +
                          "\r\n\r\n" +
                          msg("2、If there is a special problem, please restart your computer",
                              "2、如果导致您的网络断线或无法成功连接，请重新启动电脑再试"));
        setRed(c_.statuslabel, true);
        c_.statuslabel->setText(msg("Setting L2TP parameters, please wait for 10 seconds...",
                                    "正在进行L2TP设置，请稍等10秒左右......"));
        l2tpsetup();
    }
    reg.closeKey();
    return true;
}

void DialupEngine::setprohibitipsec() {
    Registry reg(RegRoot::LocalMachine);
    if (reg.openKey(QString::fromLatin1(kRasManParameters), true))
        reg.writeInteger(QStringLiteral("ProhibitIPSec"), 1);
}

// Writes the value, then finds the first svchost.exe whose command line contains "-k netsvc".
// Without one it stops after the write; otherwise it terminates that process, starts each listed
// service twice with one second between, and waits ten seconds.
void DialupEngine::l2tpsetup() {
    setprohibitipsec();
    qint64 pid = 0;
    for (const proc::ProcessEntry& p : proc::snapshot()) {
        if (p.exeName.toLower() != QLatin1String("svchost.exe")) continue;
        QString cmd;
        GetProcessCommandLine(p.pid, cmd);
        if (cmd.contains(QLatin1String("-k netsvc"))) {
            pid = p.pid;
            break;
        }
    }
    if (pid == 0) return;
    proc::terminate(pid);
    {
        TServiceManager sm;
        sm.Connect(QString(), QString(), SC_MANAGER_ALL_ACCESS);
        for (const char* name :
             {"AudioSrv", "CryptSvc", "RasMan", "Dhcp", "lanmanworkstation", "netman"}) {
            sm.OpenServiceConnection(QString::fromLatin1(name));
            sm.StartService();
            waitms(1000);
            sm.StartService();
        }
    }
    waitms(10000);
}

// ---- wiring ---------------------------------------------------------------------

DialupController::DialupController(MainWindow& w) : QObject(&w) {
    // The window's timers are copied in; the engine is parented to this controller, which is
    // parented to the window, so both go with the window.
    DialupTimers t;
    t.dialupstatus = w.dialupstatus;
    t.dialupcheck = w.dialupcheck;
    t.Timer2 = w.Timer2;
    t.rast12 = w.rast12;
    t.statuscheck = w.statuscheck;
    t.datecheck = w.datecheck;
    t.autodialstatus = w.autodialstatus;
    t.autochangeline = w.autochangeline;
    engine_ = new DialupEngine(w.controls(), t, this);
    DialupEngine* e = engine_;
    // Wraps a handler so an exception never leaves the Qt slot or callback; onHangUpAtExit and the
    // protocol buttons are connected without it.
    auto guarded = [](auto f) {
        return [f] {
            try {
                f();
            } catch (...) {
            }
        };
    };
    w.onConnect = guarded([e] { e->btn_connClick(); });
    w.onDisconnect = guarded([e] { e->btn_disconnClick(); });
    w.onHangUpAtExit = [e] { e->clearentry(); };
    w.connectionStatusText = [e] { return e->rascon().StatusStr(); };
    connect(w.dialupstatus, &QTimer::timeout, this, guarded([e] { e->dialupstatusTimer(); }));
    connect(w.dialupcheck, &QTimer::timeout, this, guarded([e] { e->dialupcheckTimer(); }));
    connect(w.rast12, &QTimer::timeout, this, guarded([e] { e->rast12Timer(); }));
    MainControls& c = w.controls();
    connect(c.btn_conn2, &QPushButton::clicked, this, guarded([e] { e->btn_conn2Click(); }));
    connect(c.rb_pptp, &QRadioButton::clicked, this, [e] { e->rb_pptpClick(); });
    connect(c.rb_lp2p, &QRadioButton::clicked, this, [e] { e->rb_lp2pClick(); });
}

}  // namespace dz
