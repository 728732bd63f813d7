/*
 * Sends one ICMP echo request over IPv4 and waits for the matching reply, returning the outcome as
 * an EchoResult status rather than throwing. The request goes through resolveIPv4, then openSocket
 * (a datagram ICMP socket first, else a raw one), and is built with an identifier, sequence number
 * and token taken from one process-wide counter. The wait is a poll loop that drains every queued
 * packet and skips any that are not this request's reply. The round-trip time comes from the
 * kernel's receive timestamp where one is attached. canOpen uses the same socket opening as a
 * permission probe.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "platform/packetpump.h"

namespace dz::icmp {

namespace {

constexpr quint8 kEchoReply = 0;
constexpr quint8 kEchoRequest = 8;
constexpr int kHeaderBytes = 8;
constexpr int kTokenBytes = 8;
// Caps the caller's dataSize so that header plus data never exceed 65507 bytes.
constexpr int kMaxDataBytes = 65507 - kHeaderBytes;
// With a cancel flag, each poll waits at most this long, so a raised flag is seen within about 50
// ms.
constexpr int kCancelSliceMs = 50;
// Raw ICMP socket filter (linux/icmp.h): a bit set per ICMP type to drop.
constexpr int kSolRaw = 255;
// Set only on raw sockets, below.
constexpr int kIcmpFilter = 1;

// Every request gets its own number: the low 16 bits are the identifier of a
// raw request, the next 16 its sequence number, and the whole, mixed with a
// per-process salt, is the token carried in the data.
std::atomic<quint64> g_counter{0};

// Computed once, on first use, by a thread-safe static initialisation from two random_device draws
// and the pid; XOR with the counter keeps tokens from equal counter values apart between
// processes.
quint64 salt() {
    static const quint64 s = [] {
        std::random_device rd;
        return (static_cast<quint64>(rd()) << 32) ^ rd() ^ static_cast<quint64>(::getpid());
    }();
    return s;
}

// Big-endian (network order), as the ICMP header fields are laid out.
void put16(quint8* p, quint16 v) {
    p[0] = static_cast<quint8>(v >> 8);
    p[1] = static_cast<quint8>(v);
}
quint16 get16(const quint8* p) {
    return static_cast<quint16>(p[0] << 8 | p[1]);
}

// Milliseconds from a to b; negative when b is earlier, which echo checks for after a clock step.
double msBetween(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1000.0 +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1.0e6;
}

timespec nowTs(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return t;
}

// Owns one descriptor and closes it on destruction; copying is deleted so it is closed exactly
// once.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Auto tries datagram then raw, Datagram tries only datagram and Raw only raw. On success *used is
// set and a non-blocking close-on-exec descriptor is returned; on failure -1 is returned and *why
// holds the errno text of each attempt, joined by "; ".
int openSocket(SocketKind want, SocketKind* used, QString* why) {
    QStringList reasons;
    if (want != SocketKind::Raw) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (fd >= 0) {
            *used = SocketKind::Datagram;
            return fd;
        }
        reasons << QStringLiteral("datagram ICMP socket: %1")
                       .arg(QString::fromLocal8Bit(strerror(errno)));
    }
    if (want != SocketKind::Datagram) {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (fd >= 0) {
            *used = SocketKind::Raw;
            return fd;
        }
        reasons
            << QStringLiteral("raw ICMP socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    *why = QStringLiteral(
               "ICMP echo is not permitted (%1); allow the group in "
               "net.ipv4.ping_group_range or grant CAP_NET_RAW")
               .arg(reasons.join(QStringLiteral("; ")));
    return -1;
}

}  // namespace

bool resolveIPv4(const QString& host, quint32* addr, QString* dotted) {
    const QByteArray name = host.trimmed().toUtf8();
    if (name.isEmpty()) return false;
    in_addr a{};
    // inet_pton accepts only a full dotted quad, so anything else goes to the name lookup.
    if (::inet_pton(AF_INET, name.constData(), &a) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(name.constData(), nullptr, &hints, &res) != 0 || !res) return false;
        bool found = false;
        // Takes the first IPv4 entry of the lookup; later entries are ignored.
        for (addrinfo* p = res; p; p = p->ai_next) {
            if (p->ai_family == AF_INET && p->ai_addr) {
                a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
                found = true;
                break;
            }
        }
        ::freeaddrinfo(res);
        if (!found) return false;
    }
    if (addr) *addr = a.s_addr;
    if (dotted) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, buf, sizeof buf);
        *dotted = QString::fromLatin1(buf);
    }
    return true;
}

// Opens and closes at once; says nothing about whether any host answers.
bool canOpen(SocketKind kind) {
    SocketKind used = SocketKind::Auto;
    QString why;
    const int fd = openSocket(kind, &used, &why);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Every return goes through finish, so elapsedMs counts from entry and includes the name lookup
// and socket opening.
EchoResult echo(const QString& host, const EchoOptions& o) {
    EchoResult r;
    const timespec started = nowTs(CLOCK_MONOTONIC);
    auto finish = [&](Status s) {
        r.status = s;
        r.elapsedMs = msBetween(started, nowTs(CLOCK_MONOTONIC));
        return r;
    };

    quint32 target = 0;
    if (!resolveIPv4(host, &target, &r.address)) {
        r.error = QStringLiteral("host not found: %1").arg(host);
        return finish(Status::ResolveFailed);
    }

    Fd sock(openSocket(o.kind, &r.used, &r.error));
    if (sock.get() < 0) return finish(Status::NotPermitted);
    const int fd = sock.get();

    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int ttl = std::clamp(o.ttl, 1, 255);
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (r.used == SocketKind::Raw) {
        // One bit per ICMP type; all bits but type 0 (echo reply) are set, so the kernel drops
        // every other type before it is queued.
        const quint32 dropAllButReply = ~(1u << kEchoReply);
        ::setsockopt(fd, kSolRaw, kIcmpFilter, &dropAllButReply, sizeof dropAllButReply);
    }

    // Relaxed order is enough: only a distinct value per request is needed.
    const quint64 number = g_counter.fetch_add(1, std::memory_order_relaxed);
    const quint64 token = number ^ salt();
    // Example: number 0x12345 gives ident 0x2345 and seq 0x0001; the token is the whole 64-bit
    // number XOR the salt.
    quint16 ident = static_cast<quint16>(number);
    const quint16 seq = static_cast<quint16>(number >> 16);
    const int dataSize = std::clamp(o.dataSize, 0, kMaxDataBytes);

    std::vector<quint8> packet(static_cast<size_t>(kHeaderBytes + dataSize));
    packet[0] = kEchoRequest;
    packet[1] = 0;
    put16(&packet[4], ident);
    put16(&packet[6], seq);
    // Data bytes count 0, 1, 2 and on, wrapping at 256; the first eight are then replaced by the
    // token when there is room.
    for (int i = 0; i < dataSize; ++i) packet[kHeaderBytes + i] = static_cast<quint8>(i);
    // With fewer than 8 data bytes there is no token, and matching rests on identifier, sequence
    // number and source only.
    const bool hasToken = dataSize >= kTokenBytes;
    if (hasToken) memcpy(&packet[kHeaderBytes], &token, kTokenBytes);
    // The checksum field is zero while the sum is taken.
    packet::storeChecksum(&packet[2], packet::addChecksum(packet.data(), packet.size()));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    // Real time pairs with the kernel's real-time receive timestamp; monotonic time drives the
    // deadline and the fallback.
    const timespec sentAt = nowTs(CLOCK_REALTIME);
    const timespec sentMono = nowTs(CLOCK_MONOTONIC);
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
        r.error = QStringLiteral("send failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return finish(Status::Error);
    }
    if (r.used == SocketKind::Datagram) {
        // The kernel puts the socket's own identifier in a datagram request.
        sockaddr_in self{};
        socklen_t len = sizeof self;
        // Read after sendto, once the socket has its local port; replies carry that identifier, so
        // ident is replaced. If getsockname fails, the counter's value stays.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0)
            ident = ntohs(self.sin_port);
    }

    // Sized from dataSize so a reply echoing the same data fits together with the IP header a raw
    // socket delivers.
    std::vector<quint8> buf(static_cast<size_t>(kHeaderBytes + dataSize + 60 + 64));
    alignas(cmsghdr) char control[256];
    // A negative timeout becomes 0, and the first pass returns TimedOut without polling.
    const double timeout = std::max(0, o.timeoutMs);
    for (;;) {
        if (o.cancel && o.cancel->load(std::memory_order_relaxed)) return finish(Status::Cancelled);
        const double waited = msBetween(sentMono, nowTs(CLOCK_MONOTONIC));
        if (waited >= timeout) return finish(Status::TimedOut);
        // Rounds up by one so poll does not wake just short of the deadline and spin; 12.4 ms left
        // gives 13.
        int slice = static_cast<int>(timeout - waited) + 1;
        if (o.cancel) slice = std::min(slice, kCancelSliceMs);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, slice);
        if (ready < 0 && errno != EINTR) {
            r.error =
                QStringLiteral("wait failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return finish(Status::Error);
        }
        // Poll timed out or was interrupted: loop back to recheck the cancel flag and the
        // deadline.
        if (ready <= 0) continue;
        if (p.revents & POLLERR) {
            // An ICMP error about the request (unreachable and the like): the
            // request stays unanswered until the time-out.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        // Drains everything queued; packets for other requests or programs are skipped by
        // continue, and the outer loop polls again.
        for (;;) {
            sockaddr_in from{};
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) break;  // nothing more queued (or an error report, already cleared)
            const timespec arrivedNow = nowTs(CLOCK_REALTIME);
            const quint8* icmp = buf.data();
            size_t len = static_cast<size_t>(n);
            quint32 source = from.sin_addr.s_addr;
            if (r.used == SocketKind::Raw) {
                if (len < 20) continue;
                // The header length is the low nibble of the first byte in 32-bit words: 0x45
                // gives 20 bytes. The source is taken from bytes 12–15 of the IP header.
                const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
                if (ihl < 20 || len < ihl) continue;
                memcpy(&source, &buf[12], 4);
                icmp += ihl;
                len -= ihl;
            }
            if (len < static_cast<size_t>(kHeaderBytes)) continue;
            if (icmp[0] != kEchoReply || icmp[1] != 0) continue;
            if (get16(icmp + 4) != ident || get16(icmp + 6) != seq) continue;
            // Both addresses are in network order.
            if (source != target) continue;
            if (hasToken) {
                if (len < static_cast<size_t>(kHeaderBytes + kTokenBytes)) continue;
                if (memcmp(icmp + kHeaderBytes, &token, kTokenBytes) != 0) continue;
            }
            timespec arrived = arrivedNow;
            // The kernel timestamp overrides arrivedNow when present; without it the time of
            // reading is used.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
                    memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            }
            double rtt = msBetween(sentAt, arrived);
            if (rtt < 0) rtt = msBetween(sentMono, nowTs(CLOCK_MONOTONIC));  // clock stepped
            r.rttMs = rtt;
            return finish(Status::Reply);
        }
    }
}

}  // namespace dz::icmp
