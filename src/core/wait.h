#pragma once

#include <QObject>

namespace dz {

// Ends the waits of one owner for good: once closed, every wait given this
// gate returns at once, and the handler that waited knows not to go on.
class WaitGate : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    void close();
    bool isClosed() const { return closed_; }

  signals:
    void closed();

  private:
    bool closed_ = false;
};

// Waits `ms` (scaled) in an event loop, so the window keeps painting and
// timers keep firing; nothing spins. Returns false, at once or as soon as it
// happens, when `gate` is closed: the caller must not go on.
bool waitms(int ms, WaitGate* gate);

}  // namespace dz
