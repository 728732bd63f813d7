#pragma once

#include <QMainWindow>
#include <functional>

#include "dialup/dialsession.h"
#include "net/networksteps.h"
#include "ui/maincontrols.h"

class QTimer;

namespace dz {

class TrayIcon;
class LinesController;

// The main window: a fixed-size shell that builds its controls, owns its
// timers and the tray icon, and runs the first-show set-up and the close
// sequence. Commands leave it as signals; the work behind the controls lives
// in the subsystems, which are handed the controls (see app/client.h).
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    MainWindow();
    ~MainWindow() override;

    MainControls& controls() { return c_; }
    TrayIcon& tray() { return *tray_; }
    LinesController& lines() { return *lines_; }
    bool isClosed() const { return closed_; }

    // Timers, by their designed names; each disabled at creation.
    QTimer* mainshow;
    QTimer* Timer2;
    QTimer* Timer1;  // owned by the latency tester
    QTimer* statuscheck;
    QTimer* datecheck;
    QTimer* vercheck;
    QTimer* autodialstatus;
    QTimer* autochangeline;
    QTimer* onechangetime;

    QString mainshowflag;

    // Handlers.
    // The creation's work: the login (`runLogin` shows it modally), then the
    // tray and the route lists; without a login the window closes.
    void FormCreate(const std::function<void()>& runLogin);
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
    // The dial session's changes: the connection's announcement (labels,
    // tray balloon, end of a batch test) once it is up.
    void dialStateChanged(DialSession::State s, const QString& text);

    // The steps of the first showing and the close sequence that change the
    // machine (saving the local DNS, routes and DNS back at exit).
    net::Steps steps = net::Steps::real();

  signals:
    // The connect command (Enter, "启动连接", "连 接", the tray's N5).
    void connectRequested();
    // The disconnect command ("断 开", the tray's N6, "退出" while connected).
    void disconnectRequested();
    // The close sequence's hang-up, after routes and DNS are back.
    void hangUpAtExit();
    void closedForGood();

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    void announceConnected();
    QTimer* makeTimer(const char* name, int ms, void (MainWindow::*handler)());

    MainControls c_;
    TrayIcon* tray_ = nullptr;
    LinesController* lines_ = nullptr;
    bool closed_ = false;
    bool closing_ = false;
    bool shownOnce_ = false;  // the first-show set-up runs once per window
    DialSession::State dialState_ = DialSession::State::Idle;
    const QEvent* childKey_ = nullptr;  // the last key press sent to a child control
};

}  // namespace dz
