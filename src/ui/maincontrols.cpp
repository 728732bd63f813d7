/*
 * Lays out the main window's controls at fixed pixel rectangles inside the client area and returns
 * their pointers in one MainControls value, so other parts reach each control by its designed
 * name. build creates the visible controls, hidden state-holding controls, the main menu bar, the
 * tray menu and the line tree's pop-up menu; every widget has a Qt parent that owns and deletes
 * it. fitSelectorLabels can run after build to widen the selector labels and shift their rows.
 */
#include "ui/maincontrols.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTreeView>
#include <algorithm>
#include <utility>

#include "ui/webview.h"
#include "ui/widgets.h"

namespace dz {

namespace {

using widgets::button;
using widgets::label;
using widgets::make;

// Sets the designed object name as well as the caption, so an entry can be found by name whatever
// its text.
QAction* action(QMenu* menu, const char* name, const QString& text) {
    auto* a = menu->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

// Controls that only hold state: built hidden, outside the visible area.
template <typename W>
W* hidden(QWidget* parent, const char* name) {
    auto* w = make<W>(parent, name, -1000, -1000, 10, 10);
    w->hide();
    return w;
}

// The selector group's designed places: labels at x 8, 40 wide; each row
// goes on at x 48 (the combo boxes 110 wide); the L2TP button at x 106; the
// encryption box at x 170, 100 wide.
constexpr int kSelLabelX = 8, kSelLabelWidth = 40, kSelRowX = 48, kSelComboWidth = 110,
              kSelL2tpX = 106, kSelBoxX = 170, kSelBoxWidth = 100;

}  // namespace

// Every rectangle is absolute (x, y, width, height) in its parent's coordinates and no layouts are
// used, so moving one control means checking its neighbours' numbers by hand.
MainControls MainControls::build(QWidget* client, QWidget* menuOwner) {
    MainControls c;
    c.client = client;
    // The size is fixed because the rectangles below are laid out for exactly it: for example,
    // web1 spans x 3 to 690, and the status panel ends at y 452 + 36 = 488.
    client->setFixedSize(693, 488);
    // A 12-pixel font set on the client area is inherited by every child that sets no font of its
    // own.
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(12);
    client->setFont(f);

    c.web1 = make<WebView>(client, "web1", 3, 1, 687, 75);
    c.web1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    c.web1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Children of the group are placed relative to the group's top-left corner at (3, 77). The
    // k-prefixed constants hold the columns that fitSelectorLabels later shifts.
    c.selectorGroup = make<QGroupBox>(client, "selectorGroup", 3, 77, 308, 84);
    QWidget* g = c.selectorGroup;
    c.sLabel2 = label(g, "sLabel2", QStringLiteral("地区："), kSelLabelX, 10, kSelLabelWidth, 20);
    c.AreaTxt2 = make<QComboBox>(g, "AreaTxt2", kSelRowX, 8, kSelComboWidth, 20);
    c.sLabel3 = label(g, "sLabel3", QStringLiteral("线路："), kSelLabelX, 34, kSelLabelWidth, 20);
    c.IPAddrTxt = make<QComboBox>(g, "IPAddrTxt", kSelRowX, 32, kSelComboWidth, 20);
    c.btn_speed = button(g, "btn_speed", QStringLiteral("批量测速"), 166, 8, 66, 22);
    c.cesu = button(g, "cesu", QStringLiteral("单个测速"), 236, 8, 66, 22);
    c.sLabel4 = label(g, "sLabel4", QStringLiteral("协议："), kSelLabelX, 58, kSelLabelWidth, 20);
    c.rb_pptp = make<QRadioButton>(g, "rb_pptp", kSelRowX, 58, 56, 20);
    c.rb_pptp->setText(QStringLiteral("PPTP"));
    c.rb_lp2p = make<QRadioButton>(g, "rb_lp2p", kSelL2tpX, 58, 56, 20);
    c.rb_lp2p->setText(QStringLiteral("L2TP"));
    // Both protocol buttons share the group as parent, so Qt's auto-exclusivity keeps just one of
    // them checked.
    c.rb_lp2p->setChecked(true);
    const QString protoHint = QStringLiteral(
        "PPTP连接：最常用的连接方式，连接速度快而稳定，适合大部分网络\n"
        "L2TP连接：适合少数网吧网/教育网/铁通网/公司局域网等多样化网络");
    c.rb_pptp->setToolTip(protoHint);
    c.rb_lp2p->setToolTip(protoHint);
    c.sCheckBox1 = make<QCheckBox>(g, "sCheckBox1", kSelBoxX, 58, kSelBoxWidth, 20);
    c.sCheckBox1->setText(QStringLiteral("增加加密"));
    c.sCheckBox1->setToolTip(QStringLiteral("采用128位强加密；用于增强web访问的稳定性和安全性"));
    // The protocol label's buddy is the PPTP button, the first control of its row.
    c.sLabel2->setBuddy(c.AreaTxt2);
    c.sLabel3->setBuddy(c.IPAddrTxt);
    c.sLabel4->setBuddy(c.rb_pptp);

    c.linenametxt = make<QLineEdit>(client, "linenametxt", 316, 84, 308, 20);
    c.linenametxt->setAccessibleName(QStringLiteral("搜索"));
    c.linenamesearch = button(client, "linenamesearch", QStringLiteral("搜索"), 628, 84, 62, 20);

    c.vt1 = make<QTreeView>(client, "vt1", 316, 109, 375, 342);
    c.vt1->setRootIsDecorated(false);
    c.vt1->setUniformRowHeights(true);
    c.vt1->setSelectionBehavior(QAbstractItemView::SelectRows);
    c.vt1->setSelectionMode(QAbstractItemView::SingleSelection);
    // With this policy, the tree emits customContextMenuRequested and shows no menu by itself;
    // showing linemenu is left to whatever handles that signal.
    c.vt1->setContextMenuPolicy(Qt::CustomContextMenu);
    c.vt1->header()->setSectionsMovable(true);
    c.vt1->setAccessibleName(QStringLiteral("线路列表"));

    c.btn_conn = button(client, "btn_conn", QStringLiteral("连 接"), 24, 175, 120, 35);
    c.btn_disconn = button(client, "btn_disconn", QStringLiteral("断 开"), 172, 175, 120, 35);
    // Disconnect starts disabled, matching the not-connected text that statuslabel starts with.
    c.btn_disconn->setEnabled(false);

    c.web2 = make<WebView>(client, "web2", 3, 224, 307, 228);

    c.statusPanel = make<QFrame>(client, "statusPanel", 3, 452, 688, 36);
    QWidget* p = c.statusPanel;
    c.statuslabel = label(p, "statuslabel", QStringLiteral("未连接"), 4, 2, 116, 16);
    // L2TP is the protocol selected at start (`rb_lp2p`).
    c.protocollabel = label(p, "protocollabel", QStringLiteral("协议: L2TP"), 124, 2, 110, 16);
    c.linelabel = label(p, "linelabel", QString(), 238, 2, 200, 16);
    c.localiplabel = label(p, "localiplabel", QString(), 4, 19, 300, 16);
    c.datalabel = label(p, "datalabel", QString(), 440, 2, 244, 16);
    c.datalabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.userlabel = label(p, "userlabel", QString(), 316, 19, 368, 16);
    c.userlabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // State holders, never shown.
    c.AreaTxt = hidden<QComboBox>(client, "AreaTxt");
    c.com_game = hidden<QComboBox>(client, "com_game");
    c.StatusBar1 = hidden<QStatusBar>(client, "StatusBar1");
    // Three panels with fixed widths of 200, 220 and 200 are added to the hidden status bar in
    // index order and named StatusBar1Panel0 to StatusBar1Panel2.
    const int widths[3] = {200, 220, 200};
    for (int i = 0; i < 3; ++i) {
        c.StatusBar1Panel[i] = new QLabel(c.StatusBar1);
        c.StatusBar1Panel[i]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
        c.StatusBar1Panel[i]->setFixedWidth(widths[i]);
        c.StatusBar1->addWidget(c.StatusBar1Panel[i]);
    }
    c.sb001 = hidden<QWidget>(client, "sb001");
    c.GroupBox1 = hidden<QGroupBox>(client, "GroupBox1");
    // Lab_card, lbl_info and btn_zz get no geometry of their own; they stay unseen because their
    // parents are hidden.
    c.Lab_card = new QLabel(c.GroupBox1);
    c.Lab_card->setObjectName(QStringLiteral("Lab_card"));
    c.pan_button = hidden<QFrame>(client, "pan_button");
    c.lbl_info = new QLabel(c.pan_button);
    c.lbl_info->setObjectName(QStringLiteral("lbl_info"));
    c.btn_zz = new QPushButton(c.pan_button);
    c.btn_zz->setObjectName(QStringLiteral("btn_zz"));
    c.LabelSpeed = hidden<QLabel>(client, "LabelSpeed");
    c.LabelDataXmit = hidden<QLabel>(client, "LabelDataXmit");
    c.LabelDataRecv = hidden<QLabel>(client, "LabelDataRecv");
    c.connname = hidden<QLabel>(client, "connname");
    c.clientip = hidden<QLabel>(client, "clientip");
    c.serverip = hidden<QLabel>(client, "serverip");
    c.Label1 = hidden<QLabel>(client, "Label1");
    c.Label2 = hidden<QLabel>(client, "Label2");
    c.sLabel1 = hidden<QLabel>(client, "sLabel1");
    c.routetype = hidden<QComboBox>(client, "routetype");
    c.routetype->addItem(QStringLiteral("全局加速"));
    c.sLabel5 = hidden<QLabel>(client, "sLabel5");
    c.sLabel5->setText(QStringLiteral("模式:"));
    c.btn_conn2 = hidden<QPushButton>(client, "btn_conn2");
    c.sRadioButton1 = hidden<QRadioButton>(client, "sRadioButton1");
    c.sButton1 = hidden<QPushButton>(client, "sButton1");
    c.sButton2 = hidden<QPushButton>(client, "sButton2");

    // Main menu.
    c.mainMenu = new QMenuBar(menuOwner);
    c.mainMenu->setObjectName(QStringLiteral("MainMenu1"));
    c.N1 = c.mainMenu->addMenu(QStringLiteral("帐户管理"));
    c.N1->setObjectName(QStringLiteral("N1"));
    c.N2 = action(c.N1, "N2", QStringLiteral("帐户注册"));
    c.N3 = action(c.N1, "N3", QStringLiteral("帐户充值"));
    c.N4 = action(c.N1, "N4", QStringLiteral("修改密码"));
    c.N13 = c.mainMenu->addMenu(QStringLiteral("刷新线路"));
    c.N13->setObjectName(QStringLiteral("N13"));
    c.N14 = action(c.N13, "N14", QStringLiteral("刷新线路"));
    c.N15 = c.mainMenu->addAction(QStringLiteral("高级设置"));
    c.N15->setObjectName(QStringLiteral("N15"));
    c.onechangeline = c.mainMenu->addAction(QStringLiteral("一键换IP"));
    c.onechangeline->setObjectName(QStringLiteral("onechangeline"));
    c.onechangeline->setVisible(false);
    c.N7 = c.mainMenu->addMenu(QStringLiteral("常见问题"));
    c.N7->setObjectName(QStringLiteral("N7"));
    c.N8 = action(c.N7, "N8", QStringLiteral("使用教程"));
    c.N9 = action(c.N7, "N9", QStringLiteral("常见问题"));
    c.N10 = action(c.N7, "N10", QStringLiteral("用户须知"));
    c.N11 = action(c.N7, "N11", QStringLiteral("新闻公告"));
    // Hiding the submenu's menuAction removes the whole help menu from the bar, while its four
    // entries still exist and can still be triggered.
    c.N7->menuAction()->setVisible(false);
    c.N12 = c.mainMenu->addAction(QStringLiteral("关于"));
    c.N12->setObjectName(QStringLiteral("N12"));
    c.N12->setVisible(false);

    // Tray menu.
    c.traymenu = new QMenu(menuOwner);
    c.traymenu->setObjectName(QStringLiteral("traymenu"));
    c.N20 = action(c.traymenu, "N20", QStringLiteral("显示主界面"));
    c.N21 = action(c.traymenu, "N21", QStringLiteral("退出"));
    c.N22 = action(c.traymenu, "N22", QStringLiteral("高级设置"));
    c.N23 = action(c.traymenu, "N23", QStringLiteral("关于"));
    c.N5 = action(c.traymenu, "N5", QStringLiteral("连接"));
    c.N5->setVisible(false);
    c.N6 = action(c.traymenu, "N6", QStringLiteral("断开"));
    c.N6->setVisible(false);

    // Line-tree pop-up menu.
    c.linemenu = new QMenu(c.vt1);
    c.linemenu->setObjectName(QStringLiteral("linemenu"));
    c.N17 = action(c.linemenu, "N17", QStringLiteral("单个测速"));
    c.N18 = action(c.linemenu, "N18", QStringLiteral("启动连接"));
    c.N19 = action(c.linemenu, "N19", QStringLiteral("复制线路名称"));
    // Returned by value: the struct holds only non-owning pointers, so every copy refers to the
    // same widgets.
    return c;
}

// Every position is computed from the design constants rather than from the controls' current x,
// so calling this again gives the same result for the same captions and font.
void MainControls::fitSelectorLabels() {
    // With the designed group width of 308, `inside` is 306.
    const int inside = selectorGroup->width() - 2;  // within the group's frame
    // The label's width for its caption, and how far its row moves.
    auto fit = [&](QLabel* l) {
        // Example: a caption 50 pixels wide gives max(40, 52) = 52, a shift of 12. The area combo
        // then goes to x 60 with width 98, so its right edge stays at 158. A caption narrower than
        // 38 keeps width 40 and shift 0.
        const int width =
            std::max(kSelLabelWidth, l->fontMetrics().horizontalAdvance(l->text()) + 2);
        l->setGeometry(kSelLabelX, l->y(), width, l->height());
        return width - kSelLabelWidth;
    };
    for (auto [l, box] : {std::pair{sLabel2, AreaTxt2}, std::pair{sLabel3, IPAddrTxt}}) {
        const int shift = fit(l);
        box->setGeometry(kSelRowX + shift, box->y(), kSelComboWidth - shift, box->height());
    }
    const int shift = fit(sLabel4);
    rb_pptp->move(kSelRowX + shift, rb_pptp->y());
    rb_lp2p->move(kSelL2tpX + shift, rb_lp2p->y());
    // The encryption box follows; where its caption would pass the group's
    // edge it moves left, up to just after the L2TP button's caption.
    const int hint = sCheckBox1->sizeHint().width();
    // Example: with shift 12 the box starts at x 182. If its caption needs 130, then 182 + 130 =
    // 312 passes 306, so the box moves to max(176, 118 + the L2TP button's hint + 4), which is 176
    // when that hint is 50. Its width becomes max(100, min(130, 130)) = 130.
    int boxX = kSelBoxX + shift;
    if (boxX + hint > inside)
        boxX = std::max(inside - hint, rb_lp2p->x() + rb_lp2p->sizeHint().width() + 4);
    sCheckBox1->setGeometry(boxX, sCheckBox1->y(),
                            std::max(kSelBoxWidth, std::min(hint, inside - boxX)),
                            sCheckBox1->height());
}

}  // namespace dz
