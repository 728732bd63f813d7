#include "app/client.h"

#include <QAction>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "account/accountdialogs.h"
#include "app/loginwindow.h"
#include "app/mainwindow.h"
#include "app/supervisionwiring.h"
#include "core/guard.h"
#include "core/session.h"
#include "dialup/dialsession.h"
#include "settings/settingsdialog.h"
#include "supervision/supervisor.h"

namespace dz {

Client::Client(LoginRunner runLogin, const net::Steps& steps)
    : window_(std::make_unique<MainWindow>()) {
    MainWindow& w = *window_;
    w.steps = steps;
    w.FormCreate([&w, &runLogin] {
        if (runLogin) {
            runLogin(w);
            return;
        }
        LoginWindow login(&w);
        QObject::connect(&login, &LoginWindow::newVersionFound, &w,
                         &MainWindow::startVersionReminder);
        login.exec();
    });
    if (!state().comm.loginok) return;

    // The dial session: connect, monitoring, disconnect, traffic. It lives
    // with the window, so its timers are found there by name.
    DialSession::Timers t;
    t.Timer2 = w.Timer2;
    t.statuscheck = w.statuscheck;
    t.datecheck = w.datecheck;
    t.autodialstatus = w.autodialstatus;
    t.autochangeline = w.autochangeline;
    session_ = new DialSession(w.controls(), t, &w);
    DialSession* s = session_;
    s->steps = steps;
    // Entries a run that ended without its clean-up left behind.
    s->clearstaleentries();

    connect(&w, &MainWindow::connectRequested, s, guarded([s] { s->btn_connClick(); }));
    connect(&w, &MainWindow::disconnectRequested, s, guarded([s] { s->btn_disconnClick(); }));
    connect(&w, &MainWindow::hangUpAtExit, s, guarded([s] { s->shutDown(); }));
    connect(s, &DialSession::stateChanged, &w, &MainWindow::dialStateChanged);
    MainControls& c = w.controls();
    connect(c.btn_conn2, &QPushButton::clicked, s, guarded([s] { s->btn_conn2Click(); }));
    connect(c.rb_pptp, &QRadioButton::clicked, s, [s] { s->rb_pptpClick(); });
    connect(c.rb_lp2p, &QRadioButton::clicked, s, [s] { s->rb_lp2pClick(); });

    // The supervision of a connection: status report, date check, redial,
    // line change, hot key, current IP.
    supervisor_ = wireSupervision(w, *s);
    Supervisor* sup = supervisor_;
    connect(&w, &MainWindow::hangUpAtExit, sup, guarded([sup] { sup->shutDown(); }));

    // The account dialogs and the settings, from the main menu and the tray.
    MainWindow* win = &w;
    connect(c.N2, &QAction::triggered, &w, guarded([win] { account::openRegistration(win); }));
    connect(c.N3, &QAction::triggered, &w, guarded([win] { account::openRecharge(win); }));
    connect(c.N4, &QAction::triggered, &w, guarded([win] { account::openPasswordChange(win); }));
    const prefs::HotKeyControl keys = hotKeys();
    for (QAction* settings : {c.N15, c.N22})
        connect(settings, &QAction::triggered, &w,
                guarded([win, keys] { openSettings(win, keys); }));
}

prefs::HotKeyControl Client::hotKeys() {
    return supervisor_ ? hotKeysOf(*supervisor_) : prefs::HotKeyControl{};
}

Client::~Client() = default;

}  // namespace dz
