#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dz::server {

class Store;
class DataPlane;

// The line stand-ins: one listener per line address on the line port,
// speaking the dial session of platform/rasprotocol.h. A dial is checked
// against the store (Store::checkDialLogin: the account's own password, or
// the credentials the credential request issued for that line); an L2TP dial
// on a line without L2TP is refused with 809. An accepted session gets a
// client address from 10.99.0.0/16 and the line's address as its exit
// address, and is kept alive by a keep-alive every interval, whose bytes
// count as traffic both ways.
//
// What a line does can be changed at any time (tests, the admin listener):
// refuse every dial with a given error code, never answer, or drop its
// sessions now.
//
// Each line also has a UDP socket on its address at the same port number:
// the ACCEPT names it and the session id of the session's data channel,
// which the line's data plane (dataplane.h) answers under the key of the
// dial's credentials. With the data plane's forwarding on, the session's
// packets leave through the lines' tunnel device, translated to the exit
// address. A session's traffic counts its datagrams too.
//
// Resources are bounded: a connection waits for its dial line on the line's
// accepting thread (the oldest waiting connection makes room when too many
// wait), and only a dial gets a thread of its own. Dials beyond the session
// limits of the line or of all lines are refused with 628 at once; every
// refused or ended session's connection is closed at once.
class LineStandIns {
  public:
    explicit LineStandIns(Store& store);
    ~LineStandIns();
    LineStandIns(const LineStandIns&) = delete;
    LineStandIns& operator=(const LineStandIns&) = delete;

    // Listens on address:port (port 0: any free port). Returns the bound port,
    // or 0 with `error` set.
    // The TCP and the UDP socket take the same port number.
    int listen(const QString& address, int port, QString* error = nullptr);
    void stop();

    // Forwarding of the sessions' packets (DataPlane::enableForwarding):
    // before the first listen.
    bool enableDataPlane(QString* error = nullptr);
    DataPlane& dataPlane() { return *plane_; }

    enum class Mode { Normal, Refuse, Silent };
    void setMode(const QString& address, Mode mode, int code = 0);
    // Ends every session of the line at once; returns how many.
    int drop(const QString& address);

    struct SessionInfo {
        QString line, account, clientAddress, exitAddress;
        quint64 sent = 0, received = 0;  // the session's bytes and its datagrams'
        quint32 sessionId = 0;           // of its data channel
    };
    std::vector<SessionInfo> sessions();
    // Dials seen (accepted or not) since the start.
    int dialCount() const { return dials_.load(); }

    // Keep-alive interval and payload size (defaults 1000 ms, 1000 bytes).
    void setKeepAlive(int intervalMs, int payloadBytes);

    struct Limits {
        int sessionsPerLine = 32;
        int sessions = 256;       // of all lines together
        int waitingPerLine = 64;  // connections that have not sent their dial yet
        int dialWaitMs = 10000;   // for the dial line after the connection opens
    };
    // Takes effect for dials and connections from then on.
    void setLimits(const Limits& limits);

    // One admin command, as the admin listener takes it:
    //   "refuse <address> <code>", "silent <address>", "normal <address>",
    //   "drop <address>", "sessions". Returns the answer text.
    QString command(const QString& line);
    // A text admin listener on host:port (loopback only); one command per
    // line, one answer line back.
    int listenAdmin(const QString& hostPort, QString* error = nullptr);

  private:
    struct Session;
    struct Listener;
    void acceptLoop(Listener* l);
    // A connection that has sent its dial line: a session thread, or a
    // refusal when the limits are reached.
    void startSession(Listener* l, int fd, qsizetype lineLength);
    void reapLocked();
    void serve(const std::shared_ptr<Session>& s);
    void adminLoop(int fd);
    QString nextClientAddress();

    Store& store_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::shared_ptr<Session>> sessions_;
    struct LineMode {
        Mode mode = Mode::Normal;
        int code = 0;
    };
    std::map<QString, LineMode> modes_;
    std::atomic<int> dials_{0};
    std::atomic<int> keepAliveMs_{1000}, payload_{1000};
    std::atomic<bool> stopping_{false};
    Limits limits_;  // under mutex_
    quint32 nextClient_ = 2;
    int adminFd_ = -1;
    std::thread adminThread_;
    std::unique_ptr<DataPlane> plane_;
};

// Every line address of a catalogue text (the decoded address fields).
QStringList catalogueAddresses(const QString& catalogue);

}  // namespace dz::server
