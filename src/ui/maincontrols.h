#pragma once

#include <QString>

class QWidget;
class QLabel;
class QComboBox;
class QPushButton;
class QRadioButton;
class QCheckBox;
class QLineEdit;
class QTreeView;
class QGroupBox;
class QFrame;
class QMenu;
class QMenuBar;
class QAction;
class QStatusBar;

namespace dz {

class WebView;

// Every control of the main window, by its designed name. The main window
// builds them; the subsystems act on the controls they are handed, so tests
// can build the controls alone and drive them without a window.
struct MainControls {
    QWidget* client = nullptr;  // the fixed 693 x 488 client area

    // Banner and news.
    WebView* web1 = nullptr;
    WebView* web2 = nullptr;

    // Selector group.
    QGroupBox* selectorGroup = nullptr;
    QLabel* sLabel2 = nullptr;  // 地区：
    QLabel* sLabel3 = nullptr;  // 线路：
    QLabel* sLabel4 = nullptr;  // 协议：
    QComboBox* AreaTxt2 = nullptr;
    QComboBox* IPAddrTxt = nullptr;
    QPushButton* btn_speed = nullptr;
    QPushButton* cesu = nullptr;
    QRadioButton* rb_pptp = nullptr;
    QRadioButton* rb_lp2p = nullptr;
    QCheckBox* sCheckBox1 = nullptr;

    // Search and line tree.
    QLineEdit* linenametxt = nullptr;
    QPushButton* linenamesearch = nullptr;
    QTreeView* vt1 = nullptr;

    // Connect buttons.
    QPushButton* btn_conn = nullptr;
    QPushButton* btn_disconn = nullptr;

    // Status panel.
    QFrame* statusPanel = nullptr;
    QLabel* statuslabel = nullptr;
    QLabel* protocollabel = nullptr;
    QLabel* linelabel = nullptr;
    QLabel* localiplabel = nullptr;
    QLabel* datalabel = nullptr;
    QLabel* userlabel = nullptr;

    // Never visible to the user: holders of state for other parts.
    QComboBox* AreaTxt = nullptr;
    QComboBox* com_game = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusBar1Panel[3] = {nullptr, nullptr, nullptr};
    QWidget* sb001 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Lab_card = nullptr;
    QFrame* pan_button = nullptr;
    QLabel* lbl_info = nullptr;
    QPushButton* btn_zz = nullptr;
    QLabel* LabelSpeed = nullptr;
    QLabel* LabelDataXmit = nullptr;
    QLabel* LabelDataRecv = nullptr;
    QLabel* connname = nullptr;
    QLabel* clientip = nullptr;
    QLabel* serverip = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* sLabel1 = nullptr;
    QComboBox* routetype = nullptr;  // 全局加速
    QLabel* sLabel5 = nullptr;
    QPushButton* btn_conn2 = nullptr;
    QRadioButton* sRadioButton1 = nullptr;
    QPushButton* sButton1 = nullptr;
    QPushButton* sButton2 = nullptr;

    // Menus. Main menu: 帐户管理 (注册, 充值, 修改密码), 刷新线路, 高级设置, 一键换IP
    // (never shown), a hidden help menu and About.
    QMenuBar* mainMenu = nullptr;
    QMenu* N1 = nullptr;               // 帐户管理
    QAction* N2 = nullptr;             // 帐户注册
    QAction* N3 = nullptr;             // 帐户充值
    QAction* N4 = nullptr;             // 修改密码
    QMenu* N13 = nullptr;              // 刷新线路 (menu)
    QAction* N14 = nullptr;            // 刷新线路 (entry)
    QAction* N15 = nullptr;            // 高级设置
    QAction* onechangeline = nullptr;  // 一键换IP (hidden; the IP-change hot key runs it)
    QMenu* N7 = nullptr;               // help menu (hidden)
    QAction* N8 = nullptr;             // 使用教程
    QAction* N9 = nullptr;             // 常见问题
    QAction* N10 = nullptr;            // 用户须知
    QAction* N11 = nullptr;            // 新闻公告
    QAction* N12 = nullptr;            // 关于 (main menu)
    // Tray menu.
    QMenu* traymenu = nullptr;
    QAction* N20 = nullptr;  // 显示主界面
    QAction* N21 = nullptr;  // 退出
    QAction* N22 = nullptr;  // 高级设置
    QAction* N23 = nullptr;  // 关于
    QAction* N5 = nullptr;   // 连接 (hidden)
    QAction* N6 = nullptr;   // 断开 (hidden)
    // Line-tree pop-up menu.
    QMenu* linemenu = nullptr;
    QAction* N17 = nullptr;  // 单个测速
    QAction* N18 = nullptr;  // 启动连接
    QAction* N19 = nullptr;  // 复制线路名称

    // Builds every control inside `client` (and the menus, owned by `menuOwner`).
    static MainControls build(QWidget* client, QWidget* menuOwner);
    // Fits the selector's labels to their captions: as designed the labels
    // are 40 wide at x 8 and their row goes on at x 48. A wider caption moves
    // its row right by the difference; a combo box gives that width up, so
    // the speed-test buttons keep their place, and the encryption box widens
    // to its caption within the group.
    void fitSelectorLabels();
};

}  // namespace dz
