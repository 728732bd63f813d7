#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QStyle>

#include "account/accountdialogs.h"
#include "app/client.h"
#include "app/loginwindow.h"
#include "app/mainwindow.h"
#include "core/session.h"
#include "net/undoreplay.h"
#include "platform/termination.h"
#include "platform/ui.h"
#include "settings/preferences.h"
#include "supervision/updatedialog.h"
#include "ui/clientstyle.h"

namespace dz {

void prepareApplication(QApplication& app) {
    // The application title; not the toolkit's display name, which would be
    // appended to every window's caption.
    setAppTitle(QString::fromUtf8("翎澜网游加速器 v2.0"));
    app.setStyle(new ClientStyle(app.style()->name()));
    app.setQuitOnLastWindowClosed(false);
}

int runClient(QApplication& app) {
    state().comm.apppath = QDir(QCoreApplication::applicationDirPath()).absolutePath() + '/';
    prepareApplication(app);

    // A run that was killed may have left routes or the resolver changed:
    // put them back before anything else.
    net::replayUndoJournal();

    LoginWindow::setAccountDialogOpeners(account::openRegistration, account::openRecharge);
    // The main window first, then the login it runs, then the dial session.
    Client client;
    MainWindow& frmmain = client.window();
    if (frmmain.isClosed()) return 0;

    // The login window created second is never shown; its creation re-applies
    // the saved language to the main window.
    LoginWindow frmlogin(&frmmain);
    UpdateDialog Form6;
    prefs::loadAtStart(client.hotKeys());

    // The close sequence ends the process with exit code 0.
    QObject::connect(
        &frmmain, &MainWindow::closedForGood, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    // Asked to end by the system (log-out, kill, Ctrl+C): the same close
    // sequence, without the question.
    TerminationWatch termination([&frmmain](int) { frmmain.closeOnSignal(); });
    frmmain.show();
    if (QScreen* screen = frmmain.screen()) {
        QRect r = frmmain.frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        frmmain.move(r.topLeft());
    }
    return app.exec();
}

}  // namespace dz
