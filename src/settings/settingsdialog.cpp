/*
 * Builds the advanced settings dialog from fixed positions and bilingual texts, and moves values
 * between its controls and a prefs::Preferences. Construction lays out the controls, shows the
 * design defaults and texts, and then loads the stored preferences over them through prefs::load.
 * That load also sets the session flags and the hot key. OK applies the DNS choice first, then
 * runs prefs::check on the control values, and only when check finds nothing does it store them
 * and close. Cancel closes without storing.
 */
#include "settings/settingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "core/language.h"
#include "core/session.h"
#include "platform/ui.h"
#include "ui/widgets.h"

namespace dz {

using forms::Text;

namespace {

using widgets::make;

// The hot-key group and the automatic-change group share this text for their cache check boxes.
constexpr Text kCleanCache{"Auto clean  IE cache and Cookies when change ip",
                           "换IP时自动清理IE缓存和Cookies(首次使用会卡一下)"};
constexpr Text kSeconds{"seconds", "秒"};

// Hints: the Simplified texts are the designed ones; the English ones say the
// same for an English interface.
constexpr Text kStopLocalHint{
    "Note:\r\r1. While disconnected, this computer cannot reach the outside network and can "
    "only connect to the lines of the list; once a line is connected the outside network is "
    "reachable again.\r\r2. Caution: on a remote computer or VPS this option may cut off your "
    "remote access to it.\r\r3. The local network is restored when the program closes.",
    "说明：\r\r1、当断开或无连接状态时，本机IP不能访问外网，仅能连接列表中的线路，"
    "当连接线路成功后才能访问外网。\r\r2、注意：当你在远程电脑或VPS上使用时，"
    "启用此功能可能会导致你无法远程连接你的电脑或VPS。\r\r3、软件关闭后会自动恢复本地IP网络"};
constexpr Text kDnsIpHint{
    "Enter the DNS server addresses you want to use, two addresses separated by a comma",
    "输入你想设置的DNS服务器IP地址，2个地址之间用逗号分开"};
constexpr Text kSecureDnsHint{
    "This DNS blocks phishing, virus and trojan sites  for safer banking, trading, shopping, "
    "gaming and private information",
    "此DNS拦截钓鱼、病毒、木马等网站  增强网银、证券、购物、游戏、隐私信息安全"};

// The hint texts break lines with carriage returns, but tool tips need newlines, so each '\r'
// becomes '\n'. A double "\r\r" gives an empty line between points.
QString hint(const Text& t) {
    return t.show().replace('\r', '\n');
}

}  // namespace

// FormCreate runs after build, so the stored values overwrite the design defaults that build put
// in the controls. The hot-key control is kept for load and store.
SettingsDialog::SettingsDialog(QWidget* parent, prefs::HotKeyControl hotkeys)
    : forms::FixedDialog(parent, "Form7", 470, 524, false), hotkeys_(std::move(hotkeys)) {
    build();
    FormCreate();
}

void SettingsDialog::build() {
    sGroupBox2 = make<QGroupBox>(this, "sGroupBox2", 8, 6, 454, 76);
    shortcutkeycheck = make<QCheckBox>(sGroupBox2, "shortcutkeycheck", 12, 22, 200, 20);
    shortcutname = make<QComboBox>(sGroupBox2, "shortcutname", 220, 22, 80, 20);
    shortcutname->addItems(prefs::hotKeyNames());
    shortcutdelcheck = make<QCheckBox>(sGroupBox2, "shortcutdelcheck", 12, 48, 430, 20);

    sGroupBox1 = make<QGroupBox>(this, "sGroupBox1", 8, 88, 454, 76);
    aclcheck = make<QCheckBox>(sGroupBox1, "aclcheck", 12, 22, 200, 20);
    sLabel1 = make<QLabel>(sGroupBox1, "sLabel1", 220, 24, 90, 16);
    acltime = make<QLineEdit>(sGroupBox1, "acltime", 312, 22, 60, 20);
    sLabel2 = make<QLabel>(sGroupBox1, "sLabel2", 376, 24, 60, 16);
    sLabel1->setBuddy(acltime);
    acldelcheck = make<QCheckBox>(sGroupBox1, "acldelcheck", 12, 48, 430, 20);

    sGroupBox3 = make<QGroupBox>(this, "sGroupBox3", 8, 170, 454, 52);
    redialcheck = make<QCheckBox>(sGroupBox3, "redialcheck", 12, 22, 200, 20);
    sLabel3 = make<QLabel>(sGroupBox3, "sLabel3", 220, 24, 90, 16);
    redialtime = make<QLineEdit>(sGroupBox3, "redialtime", 312, 22, 60, 20);
    sLabel4 = make<QLabel>(sGroupBox3, "sLabel4", 376, 24, 60, 16);
    sLabel3->setBuddy(redialtime);

    sGroupBox4 = make<QGroupBox>(this, "sGroupBox4", 8, 228, 454, 72);
    stoplocalcheck = make<QCheckBox>(sGroupBox4, "stoplocalcheck", 12, 22, 430, 20);
    taskmincheck = make<QCheckBox>(sGroupBox4, "taskmincheck", 12, 46, 430, 20);

    sGroupBox5 = make<QGroupBox>(this, "sGroupBox5", 8, 306, 454, 172);
    // Creation order sets the vertical position, so sRadioButton7 comes sixth and sRadioButton6
    // last. Row i sits at y = 20 + 21·i, which puts the last row at 146, the line of dnsiptxt.
    // Only that row is 110 wide, which leaves room for the box at x 126.
    const char* radios[] = {"sRadioButton1", "sRadioButton2", "sRadioButton3", "sRadioButton4",
                            "sRadioButton5", "sRadioButton7", "sRadioButton6"};
    QRadioButton* made[7];
    for (int i = 0; i < 7; ++i)
        made[i] =
            make<QRadioButton>(sGroupBox5, radios[i], 12, 20 + i * 21, i == 6 ? 110 : 430, 20);
    sRadioButton1 = made[0];
    sRadioButton2 = made[1];
    sRadioButton3 = made[2];
    sRadioButton4 = made[3];
    sRadioButton5 = made[4];
    sRadioButton7 = made[5];
    sRadioButton6 = made[6];
    dnsiptxt = make<QLineEdit>(sGroupBox5, "dnsiptxt", 126, 146, 316, 20);

    sButton1 = make<QPushButton>(this, "sButton1", 120, 490, 90, 26);
    sButton2 = make<QPushButton>(this, "sButton2", 260, 490, 90, 26);
    // OK is the default button, so Enter in a line edit triggers it. Cancel is kept from becoming
    // the default when it has the focus.
    sButton1->setDefault(true);
    sButton2->setAutoDefault(false);
    connect(sButton1, &QPushButton::clicked, this, &SettingsDialog::sButton1Click);
    connect(sButton2, &QPushButton::clicked, this, &SettingsDialog::sButton2Click);

    // Design defaults.
    sRadioButton1->setChecked(true);
    dnsiptxt->setText(QStringLiteral("202.96.128.86,202.96.134.33"));
    // These defaults stay visible only until FormCreate shows the loaded values. FormCreate starts
    // from a fresh Preferences, so any field prefs::load leaves unset shows its default there as
    // well.
    showValues(prefs::Preferences{});
    FormShow();
}

void SettingsDialog::FormCreate() {
    prefs::Preferences p;
    prefs::load(p, hotkeys_);
    showValues(p);
}

void SettingsDialog::showValues(const prefs::Preferences& p) {
    shortcutkeycheck->setChecked(p.shortcutkeycheck);
    // indexOf gives -1 for a name not in the list, which leaves the combo box with no selection;
    // values() then reads an empty text for it.
    shortcutname->setCurrentIndex(static_cast<int>(prefs::hotKeyNames().indexOf(p.shortcutname)));
    shortcutdelcheck->setChecked(p.shortcutdelcheck);
    aclcheck->setChecked(p.aclcheck);
    acltime->setText(p.acltime);
    acldelcheck->setChecked(p.acldelcheck);
    redialcheck->setChecked(p.redialcheck);
    redialtime->setText(p.redialtime);
    stoplocalcheck->setChecked(p.stoplocalcheck);
    taskmincheck->setChecked(p.taskmincheck);
}

prefs::Preferences SettingsDialog::values() const {
    prefs::Preferences p;
    p.shortcutkeycheck = shortcutkeycheck->isChecked();
    p.shortcutname = shortcutname->currentText();
    p.shortcutdelcheck = shortcutdelcheck->isChecked();
    p.aclcheck = aclcheck->isChecked();
    // The intervals are trimmed so that surrounding spaces do not reach prefs::check or the store.
    p.acltime = acltime->text().trimmed();
    p.acldelcheck = acldelcheck->isChecked();
    p.redialcheck = redialcheck->isChecked();
    p.redialtime = redialtime->text().trimmed();
    p.stoplocalcheck = stoplocalcheck->isChecked();
    p.taskmincheck = taskmincheck->isChecked();
    return p;
}

// The buttons are tested in a fixed order. The fallback Keep covers sRadioButton1 and also the
// case where no button is checked.
prefs::DnsChoice SettingsDialog::dnsChoice() const {
    using prefs::DnsChoice;
    if (sRadioButton2->isChecked()) return DnsChoice::RestoreLocal;
    if (sRadioButton3->isChecked()) return DnsChoice::DnsPod;
    if (sRadioButton4->isChecked()) return DnsChoice::OpenDns;
    if (sRadioButton5->isChecked()) return DnsChoice::Secure;
    if (sRadioButton7->isChecked()) return DnsChoice::Ali;
    if (sRadioButton6->isChecked()) return DnsChoice::Custom;
    return DnsChoice::Keep;
}

void SettingsDialog::FormShow() {
    setWindowTitle(Text{"Advanced settings", "高级设置"}.show());
    sGroupBox2->setTitle(Text{"Change Line Hotkey setting", "手工换IP热键设置"}.show());
    shortcutkeycheck->setText(Text{"Enable Hotkey", "启用手工换IP热键"}.show());
    shortcutdelcheck->setText(kCleanCache.show());
    sGroupBox1->setTitle(Text{"Auto Change IP setting", "自动换IP"}.show());
    aclcheck->setText(Text{"Enable Auto Change IP", "启用自动换IP"}.show());
    sLabel1->setText(Text{"Interval:", "时间间隔为："}.show());
    sLabel2->setText(kSeconds.show());
    acldelcheck->setText(kCleanCache.show());
    sGroupBox3->setTitle(Text{"Auto Redial", "自动断线设定"}.show());
    redialcheck->setText(Text{"Enable auto redial", "启用断线自动重拨"}.show());
    sLabel3->setText(Text{"redial interval:", "重拨间隔时间："}.show());
    sLabel4->setText(kSeconds.show());
    sGroupBox4->setTitle(Text{"Other", "其它"}.show());
    stoplocalcheck->setText(Text{"Automatically disable local networks when disconnected",
                                 "断线状态时自动禁止本地IP网络(掉线断网)"}
                                .show());
    taskmincheck->setText(
        Text{"Minimized to the tray After successful", "连接成功后最小化到任务栏"}.show());
    sGroupBox5->setTitle(Text{"DNS Settings", "DNS设置"}.show());
    sRadioButton1->setText(Text{"Maintain the current DNS settings", "保持当前DNS设置"}.show());
    sRadioButton2->setText(
        Text{"Recover the local default DNS settings", "恢复默认本地DNS设置"}.show());
    sRadioButton3->setText(Text{"Set to DNSPodDNS(119.29.29.29,182.254.116.116)",
                                "设置为DNSPodDNS(119.29.29.29,182.254.116.116)"}
                               .show());
    sRadioButton4->setText(Text{"Set to OpenDNS(208.67.222.222,208.67.220.220)",
                                "设置为OpenDNS(208.67.222.222,208.67.220.220)"}
                               .show());
    sRadioButton5->setText(Text{"Set to security DNS(114.114.114.119,114.114.115.119)",
                                "设置为安全DNS(114.114.114.119,114.114.115.119)"}
                               .show());
    sRadioButton7->setText(
        Text{"Set to Ali DNS(223.5.5.5,223.6.6.6)", "设置为阿里DNS(223.5.5.5,223.6.6.6)"}.show());
    sRadioButton6->setText(Text{"Custom setting:", "手工设置为:"}.show());
    sButton1->setText(Text{"OK", "确认"}.show());
    sButton2->setText(Text{"Cancel", "取消"}.show());
    stoplocalcheck->setToolTip(hint(kStopLocalHint));
    dnsiptxt->setToolTip(hint(kDnsIpHint));
    sRadioButton5->setToolTip(hint(kSecureDnsHint));

    // The IP-change groups only when the service offers IP changes.
    const bool ipchange = state().mainfrm.ipchangeenabled == QLatin1String("2");
    sGroupBox2->setVisible(ipchange);
    sGroupBox1->setVisible(ipchange);
    // While connected only the DNS choice can change.
    const bool connected = state().comm.vpnconnected;
    // sGroupBox5 (DNS) stays enabled, so OK while connected still applies a DNS choice. The
    // disabled controls keep their loaded values, and OK checks and stores them as they are.
    for (QGroupBox* g : {sGroupBox1, sGroupBox2, sGroupBox3, sGroupBox4}) g->setEnabled(!connected);
}

void SettingsDialog::sButton1Click() {
    // The DNS choice is applied before the other values are checked, so a later refusal returns
    // with the DNS change already made. Only an empty custom list stops OK at this point.
    if (!prefs::applyDns(dnsChoice(), dnsiptxt->text())) {
        msgbox::warning(this, Text{"DNS IP can not be empty", "DNS IP不能为空"}.show());
        dnsiptxt->setFocus();
        return;
    }
    const prefs::Preferences p = values();
    if (const auto r = prefs::check(p)) {
        msgbox::warning(this, r->show());
        // The refusal names its box by designed object name, and findChild looks for it among the
        // dialog's line edits. A name that matches no line edit leaves the focus where it is.
        if (!r->focus.isEmpty())
            if (auto* box = findChild<QLineEdit*>(r->focus)) box->setFocus();
        return;
    }
    // store applies each step's flags and the hot key as it writes. accept then closes the dialog
    // whatever each store step did.
    prefs::store(p, hotkeys_);
    accept();
}

void SettingsDialog::sButton2Click() {
    reject();
}

// The dialog lives on the stack: exec blocks until OK or Cancel, and the dialog is destroyed when
// the function returns.
void openSettings(QWidget* parent, const prefs::HotKeyControl& hotkeys) {
    SettingsDialog dialog(parent, hotkeys);
    dialog.exec();
}

}  // namespace dz
