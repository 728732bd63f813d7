#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/wait.h"
#include "net/networksteps.h"
#include "ui/maincontrols.h"

class QTimer;

namespace dz {

class RasConnection;
class RasStatistics;
class RasEntryEditor;

// Traffic and online-time texts.
// Kilobytes of 1,000 bytes, rounded to the nearest (ties to even).
QString kilobytes(quint32 bytes);
// Days (the session's date-time form) as "hh:nn:ss" of the time of day.
QString onlineTime(double days);
// Identifiers of a dial from a clock reading (ms since the epoch, local time).
QString makeRasentryname(qint64 ms);
QString makeUniqueid(qint64 ms);  // without the eight random digits
// True for a name makeRasentryname can give: the phone-book entries this
// program writes.
bool isOwnEntryName(const QString& name);

// Timers of other parts that a dial starts and stops (any may be null): the
// announcement and the supervision's.
struct DialTimers {
    QTimer* Timer2 = nullptr;
    QTimer* statuscheck = nullptr;
    QTimer* datecheck = nullptr;
    QTimer* autodialstatus = nullptr;
    QTimer* autochangeline = nullptr;
};

// The dial session: the phone-book entry and the L2TP preparation, the
// connect sequence, the monitoring of the dial, the way back to idle and the
// traffic display, acting on the session state and the controls it is given.
//
// States and what moves between them:
//   Idle      --connect, the dial started-------------------> Dialling
//   Dialling  --status tick or watchdog sees it up----------> Connected
//   Dialling  --error code 602..1000 at a status tick-------> Idle
//   Dialling  --watchdog (dialupcheck) sees it not up-------> Idle
//   Dialling  --hang-up (btn_disconn, btn_disconn2)---------> Idle
//   Connected --hang-up---------------------------------------> Idle
//   Connected --line change (btn_conn2) or connect----------> Dialling
// A connect (btn_conn) while Dialling is refused; any way back to Idle runs
// enterIdle() once. A drop while Connected is left to the supervision's
// redial check, which hangs up (btn_disconn2) and dials again (btn_conn2).
//
// Contract for the supervision and the settings:
//   - state() and stateChanged() tell whether a dial is in progress.
//   - The design's handlers are the entry points; each returns at once when
//     the session has been shut down or when it is already running.
//   - The timers it does not own (the announcement Timer2 and the
//     supervision's statuscheck, datecheck, autodialstatus, autochangeline)
//     are handed over in `Timers` and started and stopped as designed.
//   - `autochangelineTimer` runs the automatic line change and
//     `startipshowthread` starts the current-IP thread (false: it could not).
//   - `steps` change the machine (routes and DNS); tests replace them.
class DialSession : public QObject {
    Q_OBJECT
  public:
    enum class State { Idle, Dialling, Connected };
    Q_ENUM(State)

    // Why the session went back to idle.
    enum class Reason {
        HangUp,      // btn_disconn, or a refusal before the dial
        LineChange,  // btn_disconn2: the automatic line change goes on
        DialFailed,  // the status tick saw an error code
        Watchdog,    // dialupcheck saw the dial not up
        NotStarted,  // the dial could not be started
    };

    // Timers of other parts that a dial starts and stops (any may be null).
    using Timers = DialTimers;

    DialSession(MainControls& controls, const Timers& timers = {}, QObject* parent = nullptr);
    ~DialSession() override;

    State state() const { return state_; }
    static QString stateName(State s);

    // The session's own timers, by their designed names, created disabled.
    QTimer* dialupstatus;
    QTimer* dialupcheck;
    QTimer* rast12;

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

    // The one way back to idle: timers, entry and connection, routes, DNS
    // and controls, as `why` asks; `text` is the status text to show.
    void enterIdle(Reason why, const QString& text = {});

    // The program is closing: ends every wait of the session, hangs up and
    // removes the entries this program wrote. No handler goes on afterwards.
    void shutDown();
    bool isShutDown() const { return gate_->isClosed(); }
    // Removes the phone-book entries this program wrote under earlier names
    // (a run that ended without its clean-up leaves them).
    void clearstaleentries();

    // Phone-book entry and L2TP preparation.
    void clearentry();
    // False when the preparation was cut short by the close.
    bool l2tpsetup();
    void setprohibitipsec();
    // False when the attempt ends (the key cannot be opened, or the close).
    bool l2tpcheck();

    RasConnection& rascon() { return *rascon_; }
    RasStatistics& rasper() { return *rasper_; }
    RasEntryEditor& rasedt() { return *rasedt_; }

    net::Steps steps = net::Steps::real();
    // The credential request (the account service's exchange by default).
    std::function<QString(const QString&)> credentialrequest;
    // Seams for the supervision: the automatic line change handler and the
    // start of the current-IP thread (false: it could not be started).
    std::function<void()> autochangelineTimer;
    std::function<bool()> startipshowthread;

  signals:
    // Each change of state, with the status text it shows.
    void stateChanged(dz::DialSession::State state, const QString& text);

  private:
    enum class Source { StatusTick, Watchdog };
    // The one entry for the remote-access state, fed by the monitoring timers.
    void remoteState(int rasState, bool online, Source from);
    void setState(State s, const QString& text);

    // The connect sequence in its named steps; each returns false when the
    // attempt ends there.
    void connectSequence(bool byUser);
    // True when the sequence that started at `returns` must stop: the
    // session went back to idle or shut down while it waited.
    bool abandoned(int returns) const { return isShutDown() || returns != returns_; }
    bool prepareEntry(bool byUser, QString* address);
    bool credentials(const QString& address);
    bool dial(bool byUser);

    void connectedActions(Source by);
    void autochangelineRestart();
    void lockControls(bool locked);
    QString errorText(int code) const;

    MainControls& c_;
    Timers t_;
    State state_ = State::Idle;
    bool busy_ = false;  // a connect sequence is running (it may wait)
    int returns_ = 0;    // returns to idle so far: a waiting sequence that
                         // sees this change was hung up and stops
    WaitGate* gate_;
    std::unique_ptr<RasConnection> rascon_;
    std::unique_ptr<RasStatistics> rasper_;
    std::unique_ptr<RasEntryEditor> rasedt_;
};

}  // namespace dz
