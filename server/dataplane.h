#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/datachannel.h"

namespace dz::server {

// The line side of the data channels (platform/datachannel.h): one thread
// owns every session's channel and waits on every line's UDP socket and, when
// forwarding is on, the lines' tunnel device. Sessions come and go through a
// queue the thread takes at its next wake, so the packet path takes no lock.
//
// Each session has a responder channel under the key of its dial's
// credentials; its peer is the source of its last authenticated datagram,
// and a datagram counts for a session only on the socket of its own line.
//
// Forwarding (enableForwarding: root, in a named network namespace only)
// makes one tunnel device "dzline<N>" holding 10.99.0.1/16 (the client
// addresses' net) with MTU datachannel::kMtu, turns IPv4 forwarding on in the
// namespace, and keeps the nftables table "ip dizizadoruz" whose postrouting
// chain translates each session's client address to its exit address (a map
// updated as sessions come and go; the table goes at stop). A decrypted
// packet goes to the device only when its source is the session's client
// address; a packet from the device goes to the session whose client address
// is its destination. Without forwarding, handshakes and keep-alives are
// answered and data packets are counted and dropped.
class DataPlane {
  public:
    using Clock = std::function<std::int64_t()>;
    explicit DataPlane(Clock clock = {});
    ~DataPlane();
    DataPlane(const DataPlane&) = delete;
    DataPlane& operator=(const DataPlane&) = delete;

    // Before any session: the device, forwarding and the NAT table. False
    // with `error` when not allowed here or when a step fails (then nothing
    // is left behind).
    bool enableForwarding(QString* error);
    bool forwarding() const { return forwarding_.load(); }
    QString deviceName() const { return tunName_; }

    // Hands over a bound UDP socket of a line; the plane closes it at stop.
    void addSocket(int fd);
    // A new session on the line of socket `udpFd`: returns its session id
    // (random, not zero, not in use), or 0 when the NAT map refused it.
    quint32 addSession(int udpFd, const datachannel::Key& psk, const QString& clientAddress,
                       const QString& exitAddress);
    void removeSession(quint32 id);

    struct SessionStats {
        quint64 wireSent = 0, wireReceived = 0;  // UDP payload bytes
        quint64 packetsIn = 0, packetsOut = 0;   // to and from the device
        quint64 dropped = 0;                     // data packets not forwarded
        datachannel::Counters channel;
    };
    SessionStats stats(quint32 id) const;
    // Datagrams for no session of their line.
    quint64 strays() const { return strays_.load(); }
    // Packets from the device that could not be carried (not splittable).
    quint64 deviceDrops() const { return deviceDrops_.load(); }

    // Ends the thread; removes the device and the NAT table.
    void stop();

  private:
    struct Session;
    struct Command;
    void run();
    void post(Command c);
    bool nft(const QByteArray& script, QString* error = nullptr);

    Clock clock_;
    int epollFd_ = -1, wakeFd_ = -1, tunFd_ = -1;
    QString tunName_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forwarding_{false};
    std::atomic<quint64> strays_{0};
    std::atomic<quint64> deviceDrops_{0};
    mutable std::mutex mutex_;  // commands_, ids_, published_, sockets_
    std::vector<Command> commands_;
    std::map<quint32, std::uint32_t> ids_;  // session id -> client address
    std::map<quint32, SessionStats> published_;
    std::vector<int> sockets_;
    std::mutex nftMutex_;
};

// Runs `program` with `args` (no shell), `input` on its standard input;
// true when it exits with status 0. Its output goes to `output` when given.
bool runProgram(const char* program, const std::vector<QByteArray>& args, const QByteArray& input,
                QByteArray* output = nullptr);

}  // namespace dz::server
