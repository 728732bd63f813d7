#pragma once

#include <QObject>
#include <QString>

namespace dz {

// Where the dial session stands.
enum class DialState { Idle, Dialling, Connected };

// What the link looks like right now, read from the connection itself.
struct LinkReading {
    bool up = false;         // the connection is in the connected state
    quint32 xmit = 0;        // bytes sent
    quint32 recv = 0;        // bytes received
    QString clientip;        // the address the line assigned; empty when unknown
    bool entryRead = false;  // the phone-book entry's properties could be read
    QString entryPhone;      // its canonical phone number (the line address)
};

// What the supervision needs from the dial session: its state, the link,
// and the connect and disconnect commands. Implemented over the dial-up
// engine by the application's wiring.
class DialControl : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~DialControl() override = default;

    virtual DialState dialState() const = 0;
    // The current dial uses the subscriber's own account (no negotiated
    // credentials).
    virtual bool ownAccountDial() const = 0;
    // Asks the connection for its state, counters, projection and entry.
    virtual LinkReading readLink() = 0;

    // The user's connect of the line chosen in the selectors.
    virtual void connectLine() = 0;
    // Connect of the line selected in the line selector, for a line change.
    virtual void connectSelected() = 0;
    // The user's disconnect: also stops the automatic line change.
    virtual void disconnect() = 0;
    // A disconnect that keeps the automatic line change running.
    virtual void disconnectForChange() = 0;
    // A connection found dropped: the window goes back to its disconnected
    // state, the line is hung up and its entry removed, the connection's
    // timers stop (the redial timer keeps running), routes and DNS go back.
    virtual void teardownAfterDrop() = 0;

  signals:
    void stateChanged(DialState state);
};

}  // namespace dz
