#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>

// The dial session between the remote-access stand-in (client) and a line
// stand-in (server). One TCP connection per dial, to the line's address on the
// line port. Every message is one line of ASCII text ending in LF, at most
// kMaxLine bytes; fields are separated by one blank.
//
//   client -> line   "DIAL 1 <PPTP|L2TP> <base64 user> <base64 password>"
//   line -> client   "ACCEPT <client address> <exit address> <udp port> <session id>"
//                                                              the session is up
//                    "REFUSE <error code>"                      the dial failed
//                    nothing at all                             a line that never answers
//   while up:
//   line -> client   "PING <payload>"   every keep-alive interval
//   client -> line   "PONG <payload>"   the same payload back
//   either side      "BYE"              then the connection closes
//
// An accepted session's packets travel in UDP datagrams between the client
// and the line's address at <udp port> (1-65535), under the session id (8
// lowercase hex digits, not zero) of platform/datachannel.h.
//
// Both sides count every byte they send and receive on the session as the
// traffic of the connection. The user name and password travel as in a PAP
// login: the line checks them against the account service's store.
namespace dz::raswire {

constexpr int kMaxLine = 2048;
// The line port when no setting names another.
constexpr int kDefaultLinePort = 1723;

// The line port: $DIZIZADORUZ_LINE_PORT when it holds a port number, else
// kDefaultLinePort; setLinePort overrides both (0 restores them).
int linePort();
void setLinePort(int port);

enum class Proto { Pptp, L2tp };

QByteArray dialMessage(Proto proto, const QString& user, const QString& pass);
struct Dial {
    Proto proto = Proto::Pptp;
    QString user;
    QString pass;
};
bool parseDial(const QByteArray& line, Dial* out);

QByteArray acceptMessage(const QString& clientAddress, const QString& exitAddress, int udpPort,
                         quint32 sessionId);
QByteArray refuseMessage(int code);
struct Answer {
    enum class Kind { Invalid, Accept, Refuse } kind = Kind::Invalid;
    int code = 0;                        // Refuse
    QString clientAddress, exitAddress;  // Accept
    int udpPort = 0;                     // Accept
    quint32 sessionId = 0;               // Accept
};
Answer parseAnswer(const QByteArray& line);

// A connected stream socket with a bounded line reader and byte counters.
// Not thread-safe except for the counters and shutdownBoth().
class LineSocket {
  public:
    explicit LineSocket(int fd = -1) : fd_(fd) {}
    ~LineSocket();
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    int fd() const { return fd_; }
    void reset(int fd);
    // Sends the whole buffer; false on any failure.
    bool send(const QByteArray& data);
    enum class Read { Line, Timeout, Closed, Error };
    // Waits up to `timeoutMs` (-1: no limit) for one complete line (without
    // its LF). A line longer than kMaxLine is an error.
    Read readLine(QByteArray* line, int timeoutMs);
    // Wakes a reader blocked in readLine (it then sees Closed).
    void shutdownBoth();

    quint64 sent() const { return sent_.load(); }
    quint64 received() const { return received_.load(); }

  private:
    int fd_ = -1;
    QByteArray buf_;
    std::atomic<quint64> sent_{0}, received_{0};
};

// Opens a TCP connection to the dotted-quad address and port, waiting up to
// `timeoutMs`; gives up early once `*cancel` is true. Returns the socket, or
// -1 when it cannot be reached.
int connectTo(const QString& address, int port, int timeoutMs,
              const std::atomic<bool>* cancel = nullptr);

}  // namespace dz::raswire
