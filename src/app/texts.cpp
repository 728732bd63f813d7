/*
 * Holds the program's visible texts as English and Simplified Chinese pairs and relabels the login
 * and main windows with them. Each pair picks its text through msgFor: langid 2 gives English, 3
 * gives the Simplified text converted to Traditional, and any other value gives Simplified.
 * applyLanguage stores the new langid in the session before building any text, so programName()
 * and msg() elsewhere follow it. It then sets the application title and relabels whichever windows
 * it is given. Labels are refitted after their texts change, because the fitting depends on the
 * new texts.
 */
#include "app/texts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>

#include "app/loginwindow.h"
#include "app/mainwindow.h"
#include "core/language.h"
#include "core/session.h"
#include "lines/lines.h"
#include "platform/ui.h"
#include "ui/maincontrols.h"

namespace dz {

namespace {

// One text of the tables: English and Simplified Chinese.
struct T {
    // Both members are UTF-8 literals, converted to QString on each call.
    const char* en;
    const char* zh;
    // Nothing is cached here; every call converts again, and only the Traditional conversion keeps
    // a per-character cache.
    QString in(int langid) const {
        return msgFor(langid, QString::fromUtf8(en), QString::fromUtf8(zh));
    }
};

// The program name; the application title and both window titles all come from it.
const T kProgram{"VU Davadiv Edoroz v2.0", "翎澜网游加速器 v2.0"};

void applyLoginTexts(LoginWindow& w, int langid) {
    w.sLabel1->setText(T{"UserName:", "用户名:"}.in(langid));
    w.sLabel2->setText(T{"Password:", "密  码:"}.in(langid));
    w.sLabel3->setText(T{"Language:", "语  言:"}.in(langid));
    w.chkpass->setText(T{"save pass", "记住密码"}.in(langid));
    w.sButton1->setText(T{"Register", "帐户注册"}.in(langid));
    w.sButton2->setText(T{"Top Up", "帐户充值"}.in(langid));
    w.sButton3->setText(T{"Service QQ", "客服QQ"}.in(langid));
    w.sButton4->setText(T{"Service Ali", "连接旺旺"}.in(langid));
    w.btn_login->setText(T{"Login", "登  录"}.in(langid));
    w.btn_exit->setText(T{"Cancel", "关  闭"}.in(langid));
    // In Traditional Chinese the status line shows the converted program name alone.
    w.Label3->setText(
        langid == 3
            ? kProgram.in(3)
            : T{"Welcome to use VU Davadiv Edoroz v2.0", "欢迎使用翎澜网游加速器 v2.0"}.in(langid));
    // Other language ids use the welcome sentence through the usual pair rule.
    w.sGroupBox1->setTitle(T{"Login", "登录"}.in(langid));
}

}  // namespace

QString programName() {
    // Reads langid from the session, so the result follows the last applyLanguage.
    return kProgram.in(state().mainfrm.langid);
}

void applyMainTexts(MainControls& c, int langid) {
    c.sLabel2->setText(T{"Area:", "地区:"}.in(langid));
    c.sLabel3->setText(T{"Line:", "线路:"}.in(langid));
    c.sLabel4->setText(T{"Protocol:", "协议:"}.in(langid));
    c.sCheckBox1->setText(T{"128bit Encryption", "增强加密"}.in(langid));
    c.sLabel5->setText(T{"Mode:", "模式:"}.in(langid));
    // Guarded because the mode list may still be empty; only item 0 is relabelled.
    if (c.routetype->count() > 0) c.routetype->setItemText(0, T{"global", "全局加速"}.in(langid));
    c.btn_speed->setText(T{"Bat Speed", "批量测速"}.in(langid));
    c.cesu->setText(T{"Speed test", "单个测速"}.in(langid));
    c.statuslabel->setText(T{"Disconnected", "未连接"}.in(langid));
    // The protocol the connect will use, as the protocol buttons show it.
    c.protocollabel->setText(c.rb_lp2p->isChecked() ? T{"Protocol: L2TP", "协议: L2TP"}.in(langid)
                                                    : T{"protocol: PPTP", "协议: PPTP"}.in(langid));
    // Headers are set only when the tree view has a model. The loop stops at the smaller of four
    // names and the model's column count, so a three-column model gets the first three names.
    if (auto* m = c.vt1->model()) {
        const T cols[4] = {{"Line name", "线路名称"},
                           {"Delay(ms)", "延时(ms)"},
                           {"Online rate", "在线率"},
                           {"L2TP", "L2TP"}};
        for (int i = 0; i < 4 && i < m->columnCount(); ++i)
            m->setHeaderData(i, Qt::Horizontal, cols[i].in(langid));
    }
    c.N1->setTitle(T{"User Management", "用户管理"}.in(langid));
    c.N2->setText(T{"Register", "用户注册"}.in(langid));
    c.N3->setText(T{"Top Up", "用户充值"}.in(langid));
    c.N4->setText(T{"Update Password", "修改密码"}.in(langid));
    c.N7->setTitle(T{"FAQ", "常见问题"}.in(langid));
    c.N8->setText(T{"Tutorial", "使用教程"}.in(langid));
    c.N9->setText(T{"FAQ", "常见问题"}.in(langid));
    c.N10->setText(T{"Readme", "用户须知"}.in(langid));
    c.N11->setText(T{"News", "新闻公告"}.in(langid));
    c.N12->setText(T{"About", "关于"}.in(langid));
    c.N23->setText(T{"About", "关于"}.in(langid));
    c.N13->setTitle(T{"Refresh line", "刷新线路"}.in(langid));
    c.N14->setText(T{"Refresh line", "刷新线路"}.in(langid));
    c.N15->setText(T{"Advanced settings", "高级设置"}.in(langid));
    c.N22->setText(T{"Advanced settings", "高级设置"}.in(langid));
    c.N17->setText(T{"Speed test", "单个测速"}.in(langid));
    c.N18->setText(T{"Connect", "启动连接"}.in(langid));
    c.N19->setText(T{"copy line name", "复制线路名称"}.in(langid));
    c.N20->setText(T{"Show Main Window", "显示主界面"}.in(langid));
    c.N21->setText(T{"Exit", "退出"}.in(langid));
    // In Traditional Chinese the connect button reads the conversion of "启 动".
    c.btn_conn->setText(langid == 3 ? toTraditional(QStringLiteral("启 动"))
                                    : T{"Connect", "连 接"}.in(langid));
    // The remaining buttons follow the plain pair rule, including in Traditional Chinese.
    c.btn_disconn->setText(T{"Disconnect", "断 开"}.in(langid));
    c.linenamesearch->setText(T{"Search", "搜索"}.in(langid));
}

void applyLanguage(int langid, LoginWindow* login, MainWindow* main) {
    // Written first so that code reading the session's langid during the relabelling, such as
    // programName or msg, sees the new value.
    state().mainfrm.langid = langid;
    const QString name = kProgram.in(langid);
    setAppTitle(name);
    // Either window may be null and is then skipped; with both null, only the session and the
    // application title change.
    if (login) {
        applyLoginTexts(*login, langid);
        // Runs after the texts are set, because the fit depends on them.
        login->fitLabels();
        login->setWindowTitle(name);
    }
    if (MainWindow* mw = main) {
        applyMainTexts(mw->controls(), langid);
        mw->controls().fitSelectorLabels();
        // The line list relabels its own texts.
        mw->lines().retranslate();
        mw->setWindowTitle(name);
    }
}

}  // namespace dz
