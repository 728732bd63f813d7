#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "service/exchanges.h"
#include "supervision/dialcontrol.h"
#include "ui/maincontrols.h"

class QTimer;

namespace dz {

class GlobalHotKey;
class WaitGate;
class IpShowThread;

// The main window's timers the supervision runs.
struct SupervisionTimers {
    QTimer* statuscheck = nullptr;
    QTimer* datecheck = nullptr;
    QTimer* autodialstatus = nullptr;
    QTimer* autochangeline = nullptr;
    QTimer* onechangetime = nullptr;
};

// The row that follows `current` among `count` rows in display order: the
// first row after the last one, or when `current` is not a row. -1 when
// there are no rows.
int nextLineRow(int count, int current);

// Session supervision of a connection: the online status report, the
// account date check, the redial of a dropped connection, the automatic and
// the hot-key line change, and the current-IP display. It acts on the dial
// session through DialControl and on the main window's controls it is given.
class Supervisor : public QObject {
    Q_OBJECT
  public:
    Supervisor(MainControls& controls, DialControl& dial, const SupervisionTimers& timers,
               QObject* parent = nullptr);
    ~Supervisor() override;

    // Timer handlers.
    void statuscheckTimer();
    void datecheckTimer();
    void autodialstatusTimer();
    void autochangelineTimer();
    void onechangetimeTimer();
    // The hidden menu item "一键换IP", the single entry of a manual IP change.
    void onechangelineClick();

    // The IP-change hot key: registers virtual key `vkey` (F6 to F12, HOME,
    // END) without modifiers; `hotkeyid` holds its identifier. False when it
    // could not be registered (another program holds it, or no X11).
    bool SetHotKeyClick(int vkey);
    // Releases the hot key and its atom; errors are ignored.
    void releaseHotKey();
    // The hot-key message: whatever the identifier, a manual IP change.
    void HotKeyDown();

    // The dial session changed state: starts or stops the connection's
    // timers and the current-IP thread.
    void dialStateChanged(DialState s);
    // Starts the current-IP thread; false when it could not be started.
    bool startIpShow();

    int autodialticks() const { return autodialticks_; }
    IpShowThread& ipshow() { return *ipshow_; }
    GlobalHotKey& hotKey() { return *hotkey_; }

    // Seams, set to the product's by default.
    std::function<void(const QString& title, const QString& text, int ms)> balloon;
    // Cleans the cookies, then the web cache; false on an error.
    std::function<bool()> clean;
    std::function<QString(const service::StatusFields&)> statusreport;
    std::function<QString()> datecheck;
    std::function<void(int ms)> waitms;

    // The program is closing: every wait of the supervision ends at once.
    void shutDown();

  private:
    void announceDisconnected(const QString& en, const QString& zh);
    void status(const QString& en, const QString& zh);
    bool cleanBeforeChange();
    bool selectRow(int row);
    void changeToNextLine();

    MainControls& c_;
    DialControl& dial_;
    SupervisionTimers t_;
    IpShowThread* ipshow_;
    GlobalHotKey* hotkey_;
    WaitGate* gate_;  // closed when the program closes: every wait ends
    int autodialticks_ = 0;
    bool changing_ = false;  // a manual change is running
    int atom_ = 0;           // the atom "MyHotKey" while held
    bool redialBusy_ = false, changeBusy_ = false, guardBusy_ = false;
};

}  // namespace dz
