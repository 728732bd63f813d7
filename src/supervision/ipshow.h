#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

class QLabel;
class QThread;

namespace dz {

// The current-IP thread (`ipshowthread`): after the connection comes up it
// waits for the line to settle (1,000 ms for an own-account dial, 9,000 ms
// otherwise), asks the service for the public address of the line and shows
// it in `localiplabel`. Exclusive: a start while an execution runs does not
// start another. The thread never touches a widget; the text and colour are
// handed to the GUI thread.
class IpShowThread : public QObject {
    Q_OBJECT
  public:
    explicit IpShowThread(QLabel* localiplabel, QObject* parent = nullptr);
    // Cuts a pending wait short and waits for the execution to end.
    ~IpShowThread() override;

    // Starts an execution (true), or leaves the running one alone (true as
    // well); false when no thread could be started.
    bool start();
    bool isRunning() const;
    // The address last shown; empty when none.
    QString lineip() const { return lineip_; }

    // The exchange, run on the thread: the answer text, or nothing when the
    // request failed. The account service's current-IP query by default.
    std::function<std::optional<QString>(const QString& host, const QString& userid)> query;
    // Waits `ms` milliseconds (scaled) on the thread; the default wait ends
    // early when the object is destroyed.
    std::function<void(int ms)> sleep;

  signals:
    // An execution finished (whatever its outcome); for tests and callers.
    void finished();

  private:
    void ipshowthreadExecute(int waitMs, const QString& host, const QString& user, int langid);
    void show(const QString& address, bool hasAddress, int langid);
    void interruptibleSleep(int ms);
    // Marks the end of the thread's last touch of this object, and waits
    // for it (the thread is then joined).
    void leave();
    void join();

    QPointer<QLabel> label_;
    QThread* thread_ = nullptr;
    QString lineip_;
    std::atomic<bool> stopping_{false};  // the object is being destroyed
    std::atomic<bool> busy_{false};      // an execution has not yet ended its work
    std::atomic<bool> alive_{false};     // the thread still uses this object
};

}  // namespace dz
