/*
 * Drives one VPN dial through the Windows remote-access API: connect, watch, show traffic and
 * return to idle. A connect runs three steps in order. prepareEntry covers the line, the routes,
 * L2TP readiness and the entry settings. credentials picks a fixed account or asks the service.
 * dial writes a uniquely named phone-book entry and starts it. Three timers owned by the session
 * then watch the dial. dialupstatus and dialupcheck decide between connected and failed through
 * remoteState, and rast12 shows traffic. Every way back goes through enterIdle, which undoes the
 * work according to a Reason and increments returns_. A step that waited in the event loop can
 * compare returns_ with the value it saw earlier. shutDown closes the wait gate, so no waiting
 * step resumes afterwards.
 */
#include "dialup/dialsession.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cmath>
#include <random>

#include "core/intervals.h"
#include "core/language.h"
#include "core/session.h"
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

// The remote-access service's parameter key, opened at construction and written by
// setprohibitipsec.
const char kRasManParameters[] = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";

// Sets the label's text to red, or back to the application palette's default for that label; a
// null label is ignored.
void setRed(QLabel* l, bool red) {
    if (!l) return;
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText,
               red ? QColor(Qt::red) : QApplication::palette(l).color(QPalette::WindowText));
    l->setPalette(p);
}

// Null-tolerant helpers, so controls or timers that are absent are simply skipped.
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
    // Seeded from the clock on the first call only; each digit is the generator's output modulo
    // 10.
    static std::mt19937 gen(static_cast<unsigned>(clock::nowMs()));
    return static_cast<int>(gen() % 10);
}

// "h", "n", "s" without leading zeros, "zz" at least two digits.
QString timePieces(const QDateTime& t) {
    // Example: 9:05:07.030 gives "9", "5", "7" and "30", so "95730"; 123 milliseconds would give
    // "123".
    return QString::number(t.time().hour()) + QString::number(t.time().minute()) +
           QString::number(t.time().second()) +
           QStringLiteral("%1").arg(t.time().msec(), 2, 10, QChar('0'));
}

// The PPTP device name is language dependent. dial() compares the entry's device name with this
// function's result to allow strong encryption, so both must come from here.
QString pptpName() {
    return msg("WAN Miniport (PPTP)", "WAN 微型端口 (PPTP)");
}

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

QString kilobytes(quint32 bytes) {
    // Extended precision; the default rounding mode sends halves to even.
    const long double kb = static_cast<long double>(bytes) * 0.001L;
    // Example: 1499 bytes gives 1, 1500 gives 1.5 and rounds to 2, and 2500 gives 2.5 and rounds
    // to 2, because halves go to the even value.
    return QString::number(static_cast<qint64>(std::nearbyintl(kb)));
}

// Only the fraction of a day counts; whole days are dropped. Example: 1.25 days gives 21600000 ms,
// shown as "06:00:00". The modulo turns a fraction that rounds up to a full day into "00:00:00".
QString onlineTime(double days) {
    const qint64 dayMs = 86400000;
    const double frac = std::fabs(days - std::trunc(days));
    qint64 ms = std::llround(frac * static_cast<double>(dayMs)) % dayMs;
    const qint64 secs = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(secs / 3600, 2, 10, QChar('0'))
        .arg(secs / 60 % 60, 2, 10, QChar('0'))
        .arg(secs % 60, 2, 10, QChar('0'));
}

// Uses local time. Example: 3 March at 09:05:07.030 gives "0303" followed by "95730".
QString makeRasentryname(qint64 ms) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    return t.toString(QStringLiteral("MMdd")) + timePieces(t);
}

bool isOwnEntryName(const QString& name) {
    // "MMdd", then hour, minute and second without leading zeros and at
    // least two digits of milliseconds: 9 to 13 digits.
    static const QRegularExpression own(QStringLiteral("^[0-9]{9,13}$"));
    // Any all-digit name of 9 to 13 characters matches, so names from other sources with that
    // shape are treated as own.
    return own.match(name).hasMatch();
}

// The same time pieces after an eight-digit date; dial() appends eight random digits to it.
QString makeUniqueid(qint64 ms) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    return t.toString(QStringLiteral("yyyyMMdd")) + timePieces(t);
}

// ---- session --------------------------------------------------------------------

namespace {

// Runs a handler unless the session is shut down or the same handler is
// already running further up the stack (it may be waiting).
class Once {
  public:
    // ok_ is set only when the handler is neither running nor blocked. Only such an instance
    // raises the flag, so only that instance lowers it again in the destructor.
    Once(bool& running, bool blocked) : running_(running), ok_(!running && !blocked) {
        if (ok_) running_ = true;
    }
    ~Once() {
        if (ok_) running_ = false;
    }
    explicit operator bool() const { return ok_; }

  private:
    bool& running_;
    bool ok_;
};

// Created stopped, with the interval scaled by the clock.
QTimer* ownTimer(QObject* owner, const char* name, int ms) {
    auto* t = new QTimer(owner);
    t->setObjectName(QString::fromLatin1(name));
    t->setInterval(clock::scaled(ms));
    return t;
}

}  // namespace

DialSession::DialSession(MainControls& controls, const Timers& timers, QObject* parent)
    : QObject(parent),
      dialupstatus(ownTimer(this, "dialupstatus", intervals::dialupstatus)),
      dialupcheck(ownTimer(this, "dialupcheck", intervals::dialupcheck)),
      rast12(ownTimer(this, "rast12", intervals::rast12)),
      c_(controls),
      t_(timers),
      gate_(new WaitGate(this)),
      rascon_(std::make_unique<RasConnection>()),
      rasper_(std::make_unique<RasStatistics>()),
      rasedt_(std::make_unique<RasEntryEditor>()) {
    // The default request goes to the service; the member can be replaced.
    credentialrequest = [](const QString& a) { return service::credentialRequest(a); };
    connect(dialupstatus, &QTimer::timeout, this, [this] { dialupstatusTimer(); });
    connect(dialupcheck, &QTimer::timeout, this, [this] { dialupcheckTimer(); });
    connect(rast12, &QTimer::timeout, this, [this] { rast12Timer(); });
    // The VPN adapter is the one that carries the address the line assigned.
    RasConnection* con = rascon_.get();
    // Lets the net module ask for the address of the current connection. It answers empty when
    // there is no handle or the query leaves the address unset. The destructor removes the
    // callback, because it captures rascon_.
    net::setvpnaddresssource([con] {
        QString address;
        if (dz::state().comm.connhandle) con->GetProtocolEx(dz::state().comm.connhandle, &address);
        return address;
    });
    // The remote-access service's parameters key exists where the service is
    // installed; a store this user cannot write leaves it missing.
    Registry reg(RegRoot::LocalMachine);
    reg.openKey(QString::fromLatin1(kRasManParameters), true);
}

DialSession::~DialSession() {
    net::setvpnaddresssource({});
}

QString DialSession::stateName(State s) {
    switch (s) {
        case State::Idle:
            return QStringLiteral("Idle");
        case State::Dialling:
            return QStringLiteral("Dialling");
        case State::Connected:
            return QStringLiteral("Connected");
    }
    return {};
}

void DialSession::setState(State s, const QString& text) {
    // Setting the same state again emits nothing.
    if (s == state_) return;
    state_ = s;
    emit stateChanged(s, text);
}

void DialSession::lockControls(bool locked) {
    // While locked, every control that picks or tests a line is disabled; the disconnect button
    // gets the opposite setting.
    for (QWidget* w : std::initializer_list<QWidget*>{
             c_.IPAddrTxt, c_.AreaTxt2, c_.routetype, c_.btn_conn, c_.rb_pptp, c_.rb_lp2p, c_.cesu,
             c_.btn_speed, c_.vt1, c_.linenametxt, c_.linenamesearch})
        enable(w, !locked);
    enable(c_.btn_disconn, locked);
}

// ---- connect --------------------------------------------------------------------

void DialSession::btn_connClick() {
    if (state_ == State::Dialling) return;  // one dial at a time
    connectSequence(true);
}

// Used by the automatic line change: no Dialling check here, though Once still refuses a nested or
// shut-down run.
void DialSession::btn_conn2Click() {
    connectSequence(false);
}

void DialSession::connectSequence(bool byUser) {
    // busy_ stays raised while any step waits in the event loop, so a second connect meanwhile
    // returns at once.
    Once once(busy_, isShutDown());
    if (!once) return;
    QString address;
    if (!prepareEntry(byUser, &address)) return;
    if (!credentials(address)) return;
    dial(byUser);
}

// The entry: the line, the routes before the dial, and the entry's device.
bool DialSession::prepareEntry(bool byUser, QString* address) {
    Session& st = dz::state();
    // 1. Where an automatic line change goes on from.
    if (c_.vt1) st.mainfrm.changenode = QPersistentModelIndex(c_.vt1->currentIndex());
    if (c_.IPAddrTxt->currentText().trimmed().isEmpty()) {
        c_.IPAddrTxt->setFocus();
        return false;
    }
    // 2. Lock the window; clear what is left of the previous dial (a line
    // change hangs the current connection up here).
    lockControls(true);
    st.comm.vpnconnected = false;
    clearentry();
    // A session still Dialling or Connected reports Idle first, so observers see each change in
    // turn.
    if (state_ != State::Idle) setState(State::Idle, c_.statuslabel->text());
    // 3. An expired account does not dial (the automatic line change does).
    if (byUser && st.login.accountexpired == QLatin1String("2")) {
        msgbox::plain(c_.client, msg("Your account has expired, please recharge and log in again",
                                     "你的账户已过期，请充值后重新登录连接"));
        btn_disconnClick();
        return false;
    }
    // 4. The line's catalogue entry.
    const QString entry = st.comm.lineini ? st.comm.lineini->value(c_.AreaTxt2->currentText(),
                                                                   c_.IPAddrTxt->currentText())
                                          : QString();
    // Looks up the entry in the catalogue by area section and line key. A missing catalogue is
    // treated the same as a missing entry.
    if (entry.isEmpty()) {
        msgbox::plain(c_.client, msg("Error occurred, please close the program to run",
                                     "发生错误，请关闭程序再重新运行"));
        // Only a user's dial hangs up here; an automatic one just stops.
        if (byUser) btn_disconnClick();
        return false;
    }
    // 5. Address and type.
    const QStringList fields = splitfields(entry, QStringLiteral(","), 5);
    *address = decodeaddr(fields.value(0));
    // The entry is split into at most five comma fields: field 0 holds the encoded address and
    // field 3 the line type.
    st.mainfrm.linetype = fields.value(3);
    // 6. Routes before the dial.
    if (steps.routesbeforedial) steps.routesbeforedial(*address);
    // 7. Status texts: the dial is under way.
    const QString connecting = msg("Connecting...", "正在建立连接");
    c_.StatusBar1Panel[0]->setText(msg("Connecting....", "正在建立连接"));
    c_.statuslabel->setText(connecting);
    c_.linelabel->setText(msg("Line:", "连接线路：") + c_.IPAddrTxt->currentText());
    setState(State::Dialling, connecting);
    // 8. Entry reset.
    RasEntryEditor& e = *rasedt_;
    e.PPPDefault();
    e.PBLocation = 1;
    // 9. L2TP readiness.
    const bool l2tp = c_.rb_lp2p->isChecked();
    // Sampled before l2tpcheck, which can wait in the event loop for several seconds.
    const int returns = returns_;
    // A failed L2TP preparation stops the connect; l2tpcheck hangs up itself when the key cannot
    // be opened.
    if (l2tp && (!l2tpcheck() || abandoned(returns))) return false;
    // 10. Device and strategy.
    e.DeviceName = l2tp ? msg("WAN Miniport (L2TP)", "WAN 微型端口 (L2TP)") : pptpName();
    e.VpnStrategy = l2tp ? ras::VS_L2tpOnly : ras::VS_PptpOnly;
    // 11. The request's check code.
    st.mainfrm.checkcode = service::makeCheckcode(st.mainfrm.checkpart1, st.mainfrm.checkpart2);
    // 12. Device type, previews, phone number.
    e.DeviceType = QStringLiteral("vpn");
    e.setFlag(ras::RASEO_PreviewUserPw, true);
    e.setFlag(ras::RASEO_PreviewPhoneNumber, true);
    e.LocalPhoneNumber = *address;
    st.mainfrm.serverip = *address;
    return true;
}

// The credentials: the own account, a typed line's account, or the ones the
// service hands out for this line.
bool DialSession::credentials(const QString& address) {
    Session& st = dz::state();
    RasEntryEditor& e = *rasedt_;
    const QString& type = st.mainfrm.linetype;
    // Type "1" dials with the own account exactly as logged in.
    if (type == QLatin1String("1")) {
        e.UserName = st.comm.userid;
        e.Password = st.comm.userpass;
        st.comm.ownaccountdial = true;
        return true;
    }
    // For types "3" to "7", the user name is a fixed prefix, the type digit, a backslash and the
    // user id; the password is the own one.
    if (type.size() == 1 && type[0] >= '3' && type[0] <= '7') {
        e.UserName = "redivudav0" + type + "\\" + st.comm.userid;
        e.Password = st.comm.userpass;
        st.comm.ownaccountdial = true;
        return true;
    }
    const int returns = returns_;
    // Any other type, including an empty one, asks the service for this address.
    const QString answer = credentialrequest ? credentialrequest(address) : QString();
    // The request runs the event loop: the user may have hung up, or the
    // program closed, meanwhile.
    if (abandoned(returns)) return false;
    // An empty answer hangs up and puts the hint on the status line rather than in a box.
    if (answer.isEmpty()) {
        btn_disconnClick();
        c_.statuslabel->setText(
            msg("network quality is poor, please try connecting again or try again later",
                "服务器繁忙或此时网络质量差，请更换线路或稍后再试"));
        return false;
    }
    const service::DialCredentials cred = service::parseCredentialAnswer(answer);
    using Kind = service::DialCredentials::Kind;
    if (cred.kind == Kind::Failed) {
        msgbox::plain(c_.client, msg("Unable to query the server line information, please try "
                                     "connecting again or try again later.",
                                     "无法向服务器查询线路信息，请重新尝试连接或稍后再试."));
        btn_disconnClick();
        return false;
    }
    // OwnAccount uses the own id and password, and FromAnswer uses both values from the answer.
    // Any other kind uses the answer's user with the own password. Only FromAnswer clears
    // ownaccountdial, which makes connectedActions start statuscheck and datecheck.
    e.UserName = cred.kind == Kind::OwnAccount ? st.comm.userid : cred.user;
    e.Password = cred.kind == Kind::FromAnswer ? cred.pass : st.comm.userpass;
    st.comm.ownaccountdial = cred.kind != Kind::FromAnswer;
    return true;
}

// The dial: identifiers, the entry written, the dial started and watched.
bool DialSession::dial(bool byUser) {
    Session& st = dz::state();
    RasEntryEditor& e = *rasedt_;
    // 16. Identifiers: the entry's name, then the connection's.
    st.mainfrm.uniqueid.clear();
    // A fresh entry name for every dial; clearstaleentries later recognises names of this shape.
    st.mainfrm.rasentryname = makeRasentryname(clock::nowMs());
    QString id = makeUniqueid(clock::nowMs());
    // The id becomes the eight-digit date, five to nine time digits, and eight random digits.
    for (int i = 0; i < 8; ++i) id += QString::number(randomDigit());
    st.mainfrm.uniqueid = id;
    // 17. Encryption set and final options.
    const bool strong = c_.sCheckBox1->isChecked() && e.DeviceName == pptpName();
    // Strong encryption needs the box checked and the PPTP device; L2TP always gets the optional
    // encryption type.
    e.setFlag(ras::RASEO_RequireDataEncryption, true);
    e.EncryptionType = strong ? ras::ET_RequireMax : ras::ET_Optional;
    e.setFlag(ras::RASEO_PromoteAlternates, false);
    e.setFlag(ras::RASEO_IpHeaderCompression, true);
    e.setFlag(ras::RASEO_RequireEncryptedPw, true);
    // PAP, CHAP and MS-CHAP are required only without strong encryption; MS-CHAPv2 is always
    // required.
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
        // A failure in either the entry write or the dial-properties write shows the
        // troubleshooting list and hangs up.
        msgbox::plain(c_.client, troubleshooting());
        btn_disconnClick();
        return false;
    }
    // 19. Dial.
    RasConnection& con = *rascon_;
    con.EntryName = st.mainfrm.rasentryname;
    con.PBLocation = 1;
    // Cleared before dialling, so a dial that fails leaves no handle for clearentry to hang up.
    st.comm.connhandle = 0;
    int r = con.GetDialParams();
    // ConnectEx runs only when the dial parameters were read; either non-zero result is reported
    // with the status text.
    if (r == 0) r = con.ConnectEx(st.comm.connhandle);
    // 20. The dial did not start.
    if (r != 0) {
        // NotStarted leaves routes and DNS as they are.
        enterIdle(Reason::NotStarted,
                  msg("Error cole:", "错误代码") + QString::number(r) + "-" + con.StatusStr());
        return false;
    }
    // 21. The dial runs: monitoring.
    start(dialupstatus);
    // The shared timer and the session's own monitors all start with the dial.
    start(t_.Timer2);
    start(rast12);
    start(dialupcheck);
    enable(c_.btn_conn, false);
    c_.datalabel->clear();
    st.mainfrm.dialstarttime = clock::nowDays();
    // Only a user's dial arms the automatic line change. Its interval is seconds × 1000 + 10000
    // ms, so 60 gives 70000 ms before scaling. Values from 30 to 1999999 are accepted.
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
    return true;
}

// ---- monitoring -----------------------------------------------------------------

QString DialSession::errorText(int code) const {
    QString en, zhText;
    switch (code) {
        // Known codes get a specific hint; any other code gets the generic "replace the line"
        // text.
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

void DialSession::dialupstatusTimer() {
    if (isShutDown()) return;
    const int s = rascon_->ConnectState();
    // Either the status text or the numeric state counts as online.
    const bool online =
        rascon_->StatusStr() == QLatin1String("Connected/Online") || s == ras::RASCS_Connected;
    remoteState(s, online, Source::StatusTick);
}

void DialSession::dialupcheckTimer() {
    if (isShutDown()) return;
    Session& st = dz::state();
    rascon_->CurrentStatusEx(st.comm.connhandle, 0);
    rasper_->bind(1, st.comm.connhandle);
    const int s = rascon_->ConnectState();
    remoteState(s, s == ras::RASCS_Connected, Source::Watchdog);
}

void DialSession::remoteState(int rasState, bool online, Source from) {
    // A tick after the way back to idle has nothing left to watch.
    if (state_ == State::Idle) return;
    Session& st = dz::state();
    if (from == Source::StatusTick) {
        if (online) {
            // The first tick that sees the connection up finishes the connect.
            if (state_ == State::Dialling) {
                connectedActions(Source::StatusTick);
            } else {
                // Up already, through the watchdog: the status tick's own steps.
                rascon_->DeletePhonebook();
                // The watchdog already ran connectedActions, so only the status tick's own
                // clean-up is left.
                stop(dialupcheck);
                stop(dialupstatus);
                st.login.remindcount = 0;
            }
            return;
        }
        setRed(c_.statuslabel, true);
        // Only states 602 to 1000 end the dial; the others keep it Dialling with the status label
        // red.
        if (rasState > 601 && rasState <= 1000) enterIdle(Reason::DialFailed, errorText(rasState));
        return;
    }
    // The watchdog fires once, about 14 s after the dial. A connection that is still not up then
    // is given up.
    if (!online) {
        enterIdle(Reason::Watchdog, msg("Unable to connect, please replace the other line retry",
                                        "不能连接，请更换其它线路再试"));
        return;
    }
    // On the watchdog path the connect is finished here, followed by its own clean-up and a
    // restart of the line-change timer.
    if (state_ == State::Dialling) connectedActions(Source::Watchdog);
    rascon_->DeletePhonebook();
    stop(dialupcheck);
    st.login.remindcount = 0;
    autochangelineRestart();
}

void DialSession::connectedActions(Source by) {
    Session& st = dz::state();
    const bool status = by == Source::StatusTick;
    st.comm.vpnconnected = true;
    enable(c_.com_game, false);
    setRed(c_.statuslabel, true);
    const QString connected = msg("Connected", "连接成功");
    c_.statuslabel->setText(connected);
    c_.StatusBar1Panel[0]->setText(msg("Connected", "服务器连接成功"));
    if (steps.dnsafterconnect) steps.dnsafterconnect();
    enable(c_.btn_speed, false);
    enable(c_.vt1, false);
    start(rast12);
    enable(c_.btn_disconn, true);
    // A service-issued account is checked periodically; the own account needs no status check.
    if (st.comm.ownaccountdial) {
        stop(t_.statuscheck);
    } else {
        start(t_.statuscheck);
        start(t_.datecheck);
    }
    // The watchdog path does these steps in remoteState instead.
    if (status) rascon_->DeletePhonebook();
    start(t_.autodialstatus);
    if (status) {
        stop(dialupcheck);
        stop(dialupstatus);
    }
    // The current-IP thread: two more tries, 5 and 10 seconds apart.
    if (startipshowthread && !startipshowthread()) {
        // msleep blocks the whole thread, for up to 15 s before scaling, while three starts are
        // tried.
        QThread::msleep(clock::scaled(5000));
        if (!startipshowthread()) {
            QThread::msleep(clock::scaled(10000));
            startipshowthread();
        }
    }
    if (status) st.login.remindcount = 0;
    // Last, so observers see Connected only after every step above.
    setState(State::Connected, connected);
}

void DialSession::autochangelineRestart() {
    const Session& st = dz::state();
    if (st.mainfrm.opt_aclcheck != QLatin1String("2") || st.mainfrm.opt_acltime.isEmpty() ||
        !t_.autochangeline || !t_.autochangeline->isActive())
        return;
    bool ok = false;
    const int secs = st.mainfrm.opt_acltime.trimmed().toInt(&ok);
    if (!ok || secs <= 29 || secs >= 2000000) return;
    t_.autochangeline->stop();
    // Waits one second in the event loop; a closed gate ends the restart.
    if (!waitms(1000, gate_)) return;
    t_.autochangeline->setInterval(clock::scaled(secs * 1000 + 10000));
    // Runs one line-change step at once, then restarts the timer with the full interval.
    if (autochangelineTimer) autochangelineTimer();
    t_.autochangeline->start();
}

// ---- the way back to idle ----------------------------------------------------------

void DialSession::enterIdle(Reason why, const QString& text) {
    Session& st = dz::state();
    // HangUp and LineChange are hang-ups, while DialFailed and Watchdog are failures found by the
    // monitors. NotStarted belongs to neither group.
    const bool hangUp = why == Reason::HangUp || why == Reason::LineChange;
    const bool monitor = why == Reason::DialFailed || why == Reason::Watchdog;
    st.comm.vpnconnected = false;
    // Texts.
    QString shown = text;
    if (hangUp) {
        c_.StatusBar1Panel[0]->setText(msg("Disconnected", "连接已断开"));
        // A hang-up replaces the given text with the disconnected text.
        shown = msg("Disconected", "连接已经断开");
        setRed(c_.linelabel, false);
        setRed(c_.datalabel, false);
    }
    if (monitor) setRed(c_.statuslabel, true);
    c_.statuslabel->setText(shown);
    // Controls.
    lockControls(false);
    // Unlocked for every reason.
    enable(c_.btn_speed, true);
    enable(c_.vt1, true);
    if (hangUp) {
        enable(c_.com_game, true);
        enable(c_.btn_zz, true);
    }
    if (why == Reason::DialFailed) enable(c_.sCheckBox1, true);
    // Timers and counters.
    stop(rast12);
    // The traffic and account timers stop on every way back.
    stop(t_.statuscheck);
    stop(t_.datecheck);
    if (hangUp || why == Reason::DialFailed) rasper_->ResetPerfStats();
    if (hangUp || monitor) stop(dialupcheck);
    if (why == Reason::DialFailed) stop(dialupstatus);
    if (hangUp) stop(t_.autodialstatus);
    // The connection and its entry.
    clearentry();
    // Only a plain hang-up stops the automatic line change; a line change keeps it running.
    if (why == Reason::HangUp) stop(t_.autochangeline);
    // Routes and DNS (a dial that never started leaves them to the hang-up).
    if (why != Reason::NotStarted) {
        // Runs for every reason except NotStarted.
        if (steps.routesafterdisconnect) steps.routesafterdisconnect();
        if (steps.restoredns) steps.restoredns();
        c_.localiplabel->clear();
    }
    if (why == Reason::Watchdog) rascon_->DeletePhonebook();
    if (monitor) st.login.remindcount = 0;
    // Incremented before the state change, so a waiting step that resumes sees that it was
    // overtaken.
    ++returns_;
    setState(State::Idle, shown);
    // Last: it waits, and the line change it runs may dial again.
    if (monitor) autochangelineRestart();
}

// ---- traffic --------------------------------------------------------------------

void DialSession::rast12Timer() {
    if (isShutDown()) return;
    Session& st = dz::state();
    // Refreshes the status of the handle and rebinds the statistics before reading them, as
    // readLink does.
    rascon_->CurrentStatusEx(st.comm.connhandle, 0);
    rasper_->bind(1, st.comm.connhandle);
    if (rascon_->ConnectState() != ras::RASCS_Connected) return;
    rasper_->GetPerfStats();
    // Example: 1500 bytes sent and 2500 received show as "2KB/2KB", followed by the time online
    // since the dial started.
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

void DialSession::btn_disconnClick() {
    if (isShutDown()) return;
    enterIdle(Reason::HangUp);
}

void DialSession::btn_disconn2Click() {
    if (isShutDown()) return;
    enterIdle(Reason::LineChange);
}

void DialSession::shutDown() {
    // The gate closes first, so any wait still running returns false and its handler stops.
    gate_->close();
    stop(dialupstatus);
    stop(dialupcheck);
    stop(rast12);
    clearentry();
    // After removing its own entry, it deletes every other entry with an own-looking name that no
    // active connection uses.
    clearstaleentries();
    dz::state().comm.vpnconnected = false;
    setState(State::Idle, c_.statuslabel->text());
}

// ---- phone-book entry and L2TP --------------------------------------------------

void DialSession::clearentry() {
    Session& st = dz::state();
    RasConnection& con = *rascon_;
    // Hangs up the known handle with a 3000 ms limit and forgets it.
    if (st.comm.connhandle != 0) {
        con.DisconnectEx(st.comm.connhandle, 0, true, 3000);
        st.comm.connhandle = 0;
    }
    // A ValidateName result of 0 ends the clean-up. Otherwise the first active connection is hung
    // up if it uses this entry name, and the entry is deleted.
    if (con.ValidateName(st.mainfrm.rasentryname) == 0) return;
    ras::ActiveConnection first;
    if (con.GetConnection(&first) && first.entryName == st.mainfrm.rasentryname)
        con.DisconnectEx(first.handle, 0, false, 3000);
    con.EntryName = st.mainfrm.rasentryname;
    con.DeletePhonebook();
}

void DialSession::clearstaleentries() {
    RasConnection& con = *rascon_;
    std::vector<QString> busy;
    // Names in use are collected first, so a connection that is still active keeps its entry.
    for (const ras::ActiveConnection& a : ras::activeConnections()) busy.push_back(a.entryName);
    for (const QString& name : ras::entryNames(1)) {
        if (!isOwnEntryName(name) || std::find(busy.begin(), busy.end(), name) != busy.end())
            continue;
        con.EntryName = name;
        con.DeletePhonebook();
    }
}

void DialSession::rb_pptpClick() {
    c_.protocollabel->setText(msg("Protocol: PPTP", "协议: PPTP"));
}

void DialSession::rb_lp2pClick() {
    c_.protocollabel->setText(msg("Protocol: L2TP", "协议: L2TP"));
}

bool DialSession::l2tpcheck() {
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
    // A missing value, or any value other than 1, is set to 1, followed by a notice and the setup;
    // a value of 1 skips both.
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
        // A setup that is interrupted by the gate stops the connect.
        if (!l2tpsetup()) return false;
    }
    reg.closeKey();
    return true;
}

void DialSession::setprohibitipsec() {
    Registry reg(RegRoot::LocalMachine);
    if (reg.openKey(QString::fromLatin1(kRasManParameters), true))
        reg.writeInteger(QStringLiteral("ProhibitIPSec"), 1);
}

bool DialSession::l2tpsetup() {
    setprohibitipsec();
    qint64 pid = 0;
    // Looks for the first svchost.exe whose command line contains "-k netsvc"; when there is none,
    // the setup ends with success.
    for (const proc::ProcessEntry& p : proc::snapshot()) {
        if (p.exeName.toLower() != QLatin1String("svchost.exe")) continue;
        QString cmd;
        GetProcessCommandLine(p.pid, cmd);
        if (cmd.contains(QLatin1String("-k netsvc"))) {
            pid = p.pid;
            break;
        }
    }
    if (pid == 0) return true;
    proc::terminate(pid);
    {
        TServiceManager sm;
        sm.Connect(QString(), QString(), SC_MANAGER_ALL_ACCESS);
        // Each of the six services is started, one second passes, and it is started again; a
        // closed gate stops the loop.
        for (const char* name :
             {"AudioSrv", "CryptSvc", "RasMan", "Dhcp", "lanmanworkstation", "netman"}) {
            sm.OpenServiceConnection(QString::fromLatin1(name));
            sm.StartService();
            if (!waitms(1000, gate_)) return false;
            sm.StartService();
        }
    }
    // A final ten-second wait; it returns false if the gate closes meanwhile.
    return waitms(10000, gate_);
}

}  // namespace dz
