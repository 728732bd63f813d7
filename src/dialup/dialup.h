#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "app/maincontrols.h"

class QTimer;

namespace dz {

class RasConnection;
class RasStatistics;
class RasEntryEditor;
class MainWindow;

// Waits `ms` (scaled) while the window keeps processing its events; ends
// early when the application is closing down.
void waitms(int ms);

// Traffic and online-time texts.
// Kilobytes of 1,000 bytes, rounded to the nearest (ties to even).
QString kilobytes(quint32 bytes);
// Days (the session's date-time form) as "hh:nn:ss" of the time of day.
QString onlineTime(double days);
// Identifiers of a dial from a clock reading (ms since the epoch, local time).
QString makeRasentryname(qint64 ms);
QString makeUniqueid(qint64 ms);  // without the eight random digits

// The main window's timers the dial-up engine starts and stops.
struct DialupTimers {
    QTimer* dialupstatus = nullptr;
    QTimer* dialupcheck = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* rast12 = nullptr;
    QTimer* statuscheck = nullptr;
    QTimer* datecheck = nullptr;
    QTimer* autodialstatus = nullptr;
    QTimer* autochangeline = nullptr;
};

// The dial-up engine: the phone-book entry and the L2TP preparation, the
// connect sequence, monitoring of the dial, disconnection and the traffic
// display, acting on the session state and the controls it is given. It owns
// the three remote-access components and publishes them in the session
// (`rascon`, `rasper`, `rasedt`).
class DialupEngine : public QObject {
    Q_OBJECT
  public:
    DialupEngine(MainControls& controls, const DialupTimers& timers, QObject* parent = nullptr);
    ~DialupEngine() override;

    // Connect and disconnect handlers.
    void btn_connClick();
    void btn_conn2Click();
    void btn_disconnClick();
    void btn_disconn2Click();
    // Monitoring and traffic timers.
    void dialupstatusTimer();
    void dialupcheckTimer();
    void rast12Timer();
    // Protocol buttons.
    void rb_pptpClick();
    void rb_lp2pClick();

    // Phone-book entry and L2TP preparation.
    void clearentry();
    void l2tpsetup();
    void setprohibitipsec();
    // False when the attempt ends (the key cannot be opened).
    bool l2tpcheck();

    RasConnection& rascon() { return *rascon_; }
    RasStatistics& rasper() { return *rasper_; }
    RasEntryEditor& rasedt() { return *rasedt_; }

    // The steps of other subsystems, set to theirs by default; tests replace
    // the ones that would change this machine's routes or resolver.
    std::function<void(const QString&)> routesbeforedial;
    std::function<void()> routesafterdisconnect;
    std::function<void()> dnsafterconnect;
    std::function<void()> restoredns;
    // The credential request (the account service's exchange by default).
    std::function<QString(const QString&)> credentialrequest;
    // Seams for the supervision: the automatic line change handler and the
    // start of the current-IP thread (false: it could not be started).
    std::function<void()> autochangelineTimer;
    std::function<bool()> startipshowthread;

  private:
    enum class Monitor { Status, Check };
    void connectSequence(bool byUser);
    void connectedActions(Monitor by);
    void failureActions(Monitor by, const QString& text);
    void autochangelineRestart();
    void disconnect(bool stopLineChange);
    void lockControls(bool locked);
    QString errorText(int code) const;

    MainControls& c_;
    DialupTimers t_;
    std::unique_ptr<RasConnection> rascon_;
    std::unique_ptr<RasStatistics> rasper_;
    std::unique_ptr<RasEntryEditor> rasedt_;
};

// Wires the engine into the main window: its hooks, its timers' handlers,
// the protocol buttons and the hidden L2TP button.
class DialupController : public QObject {
    Q_OBJECT
  public:
    explicit DialupController(MainWindow& window);
    DialupEngine& engine() { return *engine_; }

  private:
    DialupEngine* engine_;
};

}  // namespace dz
