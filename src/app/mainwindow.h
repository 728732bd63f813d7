#pragma once

#include <QMainWindow>
#include <functional>

#include "app/maincontrols.h"

class QTimer;

namespace dz {

class TrayIcon;
class LoginWindow;
class LinesController;

// The main window: a fixed-size shell that builds its controls, owns the
// timers and the tray icon, runs the login while it is created, the
// first-show set-up, and the close sequence. The work behind the controls
// lives in the subsystems, which are handed the controls.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // `runLogin` shows the login modally; by default a LoginWindow is created,
    // kept in `_frmlogin` while shown, and freed.
    explicit MainWindow(std::function<void(MainWindow&)> runLogin = {});
    ~MainWindow() override;

    MainControls& controls() { return c_; }
    TrayIcon& tray() { return *tray_; }
    LinesController& lines() { return *lines_; }
    bool isClosed() const { return closed_; }

    // Timers, by their designed names; each disabled at creation.
    QTimer* mainshow;
    QTimer* Timer2;
    QTimer* Timer1;  // owned by the latency tester
    QTimer* dialupstatus;
    QTimer* dialupcheck;
    QTimer* rast12;
    QTimer* statuscheck;
    QTimer* datecheck;
    QTimer* vercheck;
    QTimer* autodialstatus;
    QTimer* autochangeline;
    QTimer* onechangetime;

    LoginWindow* _frmlogin = nullptr;
    QString mainshowflag;

    // Handlers.
    void FormShow();
    void mainshowTimer();
    void Timer2Timer();
    void vercheckTimer();
    bool FormCloseQuery();
    void FormClose();
    // The system asks the program to end: the close sequence runs without
    // asking (the connection is hung up, routes and DNS are put back).
    void closeOnSignal();
    void AboutClick();
    void N19Click();
    void N20Click();
    void N21Click();
    void startVersionReminder();

    // Hooks the subsystems fill in: the connect command (Enter, "启动连接",
    // "连 接"), the disconnect command, and the first-show listing.
    std::function<void()> onConnect;
    std::function<void()> onDisconnect;
    std::function<bool()> onFirstShowListing;
    std::function<void()> onStopBatchTest;
    std::function<QString()> connectionStatusText;
    // Close-sequence steps that belong to other subsystems, run in order
    // (set to the network layer's steps by default; tests may replace them).
    std::function<void()> onRoutesAtExit;
    std::function<void()> onRestoreDnsAtExit;
    std::function<void()> onHangUpAtExit;
    std::function<bool()> onSaveLocalDns;

  signals:
    void closedForGood();

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    void FormCreate(const std::function<void(MainWindow&)>& runLogin);
    QTimer* makeTimer(const char* name, int ms, void (MainWindow::*handler)());

    MainControls c_;
    TrayIcon* tray_ = nullptr;
    LinesController* lines_ = nullptr;
    bool closed_ = false;
    bool closing_ = false;
    const QEvent* childKey_ = nullptr;  // the last key press sent to a child control
};

}  // namespace dz
