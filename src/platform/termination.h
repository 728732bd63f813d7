#pragma once

#include <signal.h>

#include <QObject>
#include <functional>

class QSocketNotifier;

// Ends the program in order when the system asks it to: SIGTERM, SIGINT and
// SIGHUP are turned into a call on the event loop's thread (the signal
// handler only writes a byte to a socket pair), so the caller can run its
// close sequence and put back what it changed. While the object lives, those
// signals no longer end the process at once; its end restores the actions
// they had before.
namespace dz {

// For programs without an event loop that wait for their end with sigwait:
// blocks SIGINT and SIGTERM in the calling thread (every thread started from
// it afterwards inherits the mask), ignores SIGPIPE, and returns the set of
// the two.
sigset_t blockStopSignals();

class TerminationWatch : public QObject {
    Q_OBJECT
  public:
    explicit TerminationWatch(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TerminationWatch() override;
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    bool ok() const { return ok_; }

  private:
    void onReadable();

    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
    bool ok_ = false;
};

}  // namespace dz
