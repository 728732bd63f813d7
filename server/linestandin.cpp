#include "linestandin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QList>
#include <algorithm>
#include <cstring>

#include "dataplane.h"
#include "httpfront.h"
#include "platform/ras.h"
#include "platform/rasprotocol.h"
#include "store.h"
#include "system/codecs.h"

namespace dz::server {

// Held both by sessions_ and by its serving thread's lambda, so it stays alive until the list
// drops it and the thread has returned.
struct LineStandIns::Session {
    QString line, account, clientAddress, exitAddress;
    int udpFd = -1;  // the line's data-channel socket (the data plane's)
    int port = 0;
    quint32 id = 0;  // the data channel's session id, once accepted
    raswire::LineSocket sock;
    // Set only by serve's closing guard, under mutex_; reapLocked joins and erases a session once
    // it sees this.
    std::atomic<bool> done{false};
    std::thread thread;
};

// Owned by listeners_; its accepting thread gets a raw pointer, which stays valid because stop
// joins the thread before the listener is destroyed.
struct LineStandIns::Listener {
    QString address;
    int fd = -1;
    int udpFd = -1;
    int port = 0;
    std::thread thread;
};

namespace {

// A bound socket of `type` on address:port, listening when it is a stream
// socket; -1 with `error` set.
int bindSocket(int type, const QString& address, int port, int* boundPort, QString* error) {
    // A malformed address fails here, before any socket is opened.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<quint16>(port));
    if (inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + address;
        return -1;
    }
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        return -1;
    }
    const int one = 1;
    // Only the TCP socket reuses addresses, so a UDP port already taken makes the bind fail and
    // lets listen try another number.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
        if (error)
            *error = QStringLiteral("cannot %1 on %2:%3: %4")
                         .arg(type == SOCK_STREAM ? "listen" : "bind UDP")
                         .arg(address)
                         .arg(port)
                         .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return -1;
    }
    // Reads the port back: with port 0 this is the kernel's choice, for example 0 becomes 41234,
    // which listen then asks for on UDP.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *boundPort = ntohs(sa.sin_port);
    return fd;
}

int bindListener(const QString& address, int port, int* boundPort, QString* error) {
    return bindSocket(SOCK_STREAM, address, port, boundPort, error);
}

}  // namespace

LineStandIns::LineStandIns(Store& store) : store_(store), plane_(std::make_unique<DataPlane>()) {}

LineStandIns::~LineStandIns() {
    stop();
}

int LineStandIns::listen(const QString& address, int port, QString* error) {
    int bound = 0, fd = -1, udp = -1;
    // Any free port: one whose number is free for UDP too.
    for (int attempt = 0; attempt < (port == 0 ? 16 : 1) && udp < 0; ++attempt) {
        fd = bindListener(address, port, &bound, error);
        // A TCP failure ends the whole call at once, on any attempt.
        if (fd < 0) return 0;
        int udpPort = 0;
        udp = bindSocket(SOCK_DGRAM, address, bound, &udpPort, error);
        if (udp < 0) ::close(fd);
    }
    if (udp < 0) return 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The data plane answers on the UDP socket; the listener only keeps its descriptor to hand to
    // sessions.
    plane_->addSocket(udp);
    auto l = std::make_unique<Listener>();
    l->address = address;
    l->fd = fd;
    l->udpFd = udp;
    l->port = bound;
    Listener* raw = l.get();
    // The thread starts and the listener is recorded under one lock, so the thread's first lock
    // waits until its listener is in listeners_.
    std::lock_guard lock(mutex_);
    l->thread = std::thread([this, raw] { acceptLoop(raw); });
    listeners_.push_back(std::move(l));
    return bound;
}

bool LineStandIns::enableDataPlane(QString* error) {
    return plane_->enableForwarding(error);
}

void LineStandIns::stop() {
    // Set first, so every loop that wakes from the shutdowns below sees it.
    stopping_.store(true);
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
    }
    // Shutdown wakes the accepting threads from poll; each descriptor is closed only after its
    // thread is joined, so its number cannot be reused while still polled.
    for (auto& l : listeners) ::shutdown(l->fd, SHUT_RDWR);
    for (auto& l : listeners) {
        if (l->thread.joinable()) l->thread.join();
        ::close(l->fd);
    }
    // No listener adds a session any more.
    {
        std::lock_guard lock(mutex_);
        sessions.swap(sessions_);
        // Done under mutex_ because a session's closing guard resets its socket under the same
        // lock, so no shutdown reaches a closed descriptor.
        for (auto& s : sessions) s->sock.shutdownBoth();
    }
    for (auto& s : sessions)
        if (s->thread.joinable()) s->thread.join();
    // After the session threads are joined, since their closing guards call removeSession on the
    // plane.
    plane_->stop();
    // Shutdown makes the admin thread's accept4 fail, which ends adminLoop before the join.
    if (adminFd_ >= 0) ::shutdown(adminFd_, SHUT_RDWR);
    if (adminThread_.joinable()) adminThread_.join();
    if (adminFd_ >= 0) ::close(adminFd_);
    adminFd_ = -1;
}

void LineStandIns::setLimits(const Limits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void LineStandIns::acceptLoop(Listener* l) {
    // Connections that have not sent their whole dial line yet. A part of a
    // line is looked at again after a short pause, not on every wake.
    struct Waiting {
        int fd;
        qint64 deadline;
        qint64 recheck;
    };
    constexpr qint64 kRecheckMs = 50;
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    qint64 acceptPausedUntil = 0;
    while (!stopping_.load()) {
        qint64 now = monotonicMs();
        // Poll waits at most 100 ms, so stopping_ is noticed within about that.
        qint64 wait = 100;
        fds.clear();
        const bool acceptPaused = acceptPausedUntil > now;
        if (acceptPaused) wait = std::min(wait, acceptPausedUntil - now);
        // The listening socket always sits at index 0, so waiting[i] matches fds[i + 1]; while
        // accepting is paused it asks for no events.
        fds.push_back({l->fd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        for (const Waiting& w : waiting) {
            const bool look = w.recheck <= now;
            fds.push_back({w.fd, static_cast<short>(look ? POLLIN : 0), 0});
            // A connection due for a look waits on its deadline, otherwise on its recheck.
            // Example: recheck in 30 ms and deadline in 9 s gives a 30 ms wait.
            wait = std::min(wait, std::max<qint64>(0, (look ? w.deadline : w.recheck) - now));
        }
        // Any poll error other than an interrupt ends the loop.
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
        if (stopping_.load()) break;
        now = monotonicMs();
        Limits limits;
        {
            std::lock_guard lock(mutex_);
            limits = limits_;
            reapLocked();
        }
        std::vector<Waiting> still;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting w = waiting[i];
            const short ev = fds[i + 1].revents;
            bool keep = w.deadline > now;
            if (keep && (ev & (POLLERR | POLLHUP))) {
                keep = false;
            } else if (keep && (ev & POLLIN)) {
                // Two bytes beyond kMaxLine let a line that is already too long be told apart from
                // one still arriving.
                char peek[raswire::kMaxLine + 2];
                const ssize_t n = ::recv(w.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
                const void* nl = n > 0 ? std::memchr(peek, '\n', static_cast<size_t>(n)) : nullptr;
                if (nl) {
                    // lineLength counts through the newline, for example a newline at offset 40
                    // gives 41. The descriptor now belongs to startSession, so it is neither kept
                    // nor closed here.
                    startSession(l, w.fd, static_cast<const char*>(nl) - peek + 1);
                    continue;
                }
                // Closed on end of stream, on more than kMaxLine bytes without a newline, or on a
                // real receive error.
                if (n == 0 || n > raswire::kMaxLine ||
                    (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    keep = false;
                // A partial line is looked at again only after 50 ms, however many bytes arrive in
                // between.
                w.recheck = now + kRecheckMs;
            }
            if (keep) {
                still.push_back(w);
            } else {
                ::close(w.fd);
            }
        }
        waiting.swap(still);
        if (!(fds[0].revents & POLLIN)) continue;
        // At most 64 accepts per wake, so waiting connections are not starved by a flood.
        for (int i = 0; i < 64; ++i) {
            // The listening socket does not block; the accepted one does.
            const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
            // After room is made the failed accept still breaks the burst, and the next wake tries
            // again.
            if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                // Out of descriptors: the oldest waiting connection gives
                // its own back, or accepting rests for a moment.
                if (waiting.empty()) {
                    acceptPausedUntil = now + 100;
                } else {
                    ::close(waiting.front().fd);
                    waiting.erase(waiting.begin());
                }
            }
            if (fd < 0) break;
            // The oldest waiting connection makes room; a limit of 0 or less still lets one
            // connection wait.
            if (static_cast<int>(waiting.size()) >= std::max(1, limits.waitingPerLine)) {
                ::close(waiting.front().fd);
                waiting.erase(waiting.begin());
            }
            // recheck is now, so the new connection is peeked at on the next round.
            waiting.push_back({fd, now + limits.dialWaitMs, now});
        }
    }
    for (const Waiting& w : waiting) ::close(w.fd);
}

// Caller holds mutex_. A session marks itself done under that lock, so once done is seen here its
// thread has released the lock and is only returning, and the join cannot deadlock.
void LineStandIns::reapLocked() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->done.load()) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void LineStandIns::startSession(Listener* l, int fd, qsizetype lineLength) {
    {
        std::lock_guard lock(mutex_);
        reapLocked();
        int onLine = 0;
        // Just reaped, so only live sessions of this line are counted.
        for (const auto& s : sessions_) onLine += s->line == l->address ? 1 : 0;
        // Example: with sessionsPerLine 32 and 32 sessions on the line, the dial is refused even
        // when the total is below sessions.
        if (onLine < limits_.sessionsPerLine &&
            static_cast<int>(sessions_.size()) < limits_.sessions) {
            auto s = std::make_shared<Session>();
            s->line = l->address;
            s->udpFd = l->udpFd;
            s->port = l->port;
            s->sock.reset(fd);
            // Started under the lock; serve's own locks wait until the session is in sessions_.
            s->thread = std::thread([this, s] { serve(s); });
            sessions_.push_back(s);
            return;
        }
    }
    // Full: the dial line is taken off the connection first, so that it
    // closes cleanly and the caller reads the refusal.
    ++dials_;
    QByteArray line(lineLength, Qt::Uninitialized);
    (void)!::recv(fd, line.data(), static_cast<size_t>(lineLength), MSG_DONTWAIT);
    const QByteArray refusal = raswire::refuseMessage(ras::ERROR_REMOTE_DISCONNECTION);
    (void)!::send(fd, refusal.constData(), static_cast<size_t>(refusal.size()),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

QString LineStandIns::nextClientAddress() {
    std::lock_guard lock(mutex_);
    quint32 n = 0;
    // nextClient_ runs from 2 up to 0xfffe and wraps to 2. Example: 0x01ff and 0x0200 are skipped,
    // and 0x0201 gives 10.99.2.1.
    do {  // host numbers ending in 0 or 255 are left out
        n = nextClient_++;
        if (nextClient_ > 0xfffe) nextClient_ = 2;
    } while ((n & 0xff) == 0 || (n & 0xff) == 0xff);
    return QStringLiteral("10.99.%1.%2").arg(n >> 8).arg(n & 0xff);
}

void LineStandIns::serve(const std::shared_ptr<Session>& s) {
    // However the session ends, its connection closes now, so the caller
    // sees the end at once.
    struct Done {
        LineStandIns* self;
        Session* s;
        ~Done() {
            if (s->id) self->plane_->removeSession(s->id);
            std::lock_guard lock(self->mutex_);
            s->sock.reset(-1);
            s->done.store(true);
        }
    } done{this, s.get()};
    QByteArray line;
    // A failed or timed-out read ends the session without counting a dial.
    if (s->sock.readLine(&line, 10000) != raswire::LineSocket::Read::Line) return;
    ++dials_;
    raswire::Dial dial;
    if (!raswire::parseDial(line, &dial)) {
        s->sock.send(raswire::refuseMessage(ras::ERROR_PPP_LCP_TERMINATED));
        return;
    }
    LineMode mode;
    {
        std::lock_guard lock(mutex_);
        // A line with no mode set stays Normal.
        if (const auto it = modes_.find(s->line); it != modes_.end()) mode = it->second;
    }
    if (mode.mode == Mode::Silent) {
        // Never answers; waits until the caller gives up or the line stops.
        while (s->sock.readLine(&line, -1) == raswire::LineSocket::Read::Line) {
        }
        return;
    }
    if (mode.mode == Mode::Refuse) {
        s->sock.send(raswire::refuseMessage(mode.code));
        return;
    }
    const std::optional<Line> known = store_.lineByAddress(s->line);
    // A line the store does not know is not refused for L2TP.
    if (known && dial.proto == raswire::Proto::L2tp && !known->l2tp) {
        s->sock.send(raswire::refuseMessage(ras::ERROR_VPN_REFUSED));
        return;
    }
    const QString account = store_.checkDialLogin(s->line, dial.user, dial.pass);
    // An empty account is how the store reports a failed login.
    if (account.isEmpty()) {
        s->sock.send(raswire::refuseMessage(ras::ERROR_AUTHENTICATION_FAILURE));
        return;
    }
    const QString client = nextClientAddress();
    // The data channel's key comes from the credentials just checked.
    const quint32 id =
        plane_->addSession(s->udpFd, datachannel::derivePsk(dial.user, dial.pass), client, s->line);
    // The data plane returns 0 when it cannot add the session.
    if (!id) {
        s->sock.send(raswire::refuseMessage(ras::ERROR_REMOTE_DISCONNECTION));
        return;
    }
    {
        // Set under the lock because sessions() reads these fields under it; a non-empty account
        // is what makes the session visible there.
        std::lock_guard lock(mutex_);
        s->account = account;
        s->clientAddress = client;
        s->exitAddress = s->line;
        s->id = id;
    }
    if (!s->sock.send(raswire::acceptMessage(s->clientAddress, s->exitAddress, s->port, id)))
        return;
    // The payload size is read once per session; the interval is read again on every round.
    const QByteArray payload(payload_.load(), 'k');
    for (;;) {
        if (!s->sock.send("PING " + payload + "\n")) return;
        const int interval = keepAliveMs_.load();
        const auto r = s->sock.readLine(&line, interval);
        // On a timeout without any answer, the next PING goes out at once.
        if (r == raswire::LineSocket::Read::Timeout) continue;
        if (r != raswire::LineSocket::Read::Line || line == "BYE") return;
        // Answers arrive within the interval; the rest of it is waited out so
        // the pace stays one keep-alive per interval.
        while (s->sock.readLine(&line, interval) == raswire::LineSocket::Read::Line) {
            if (line == "BYE") return;
        }
        if (s->done.load()) return;
    }
}

// The code matters only for Refuse, and the mode applies to dials read after this; sessions
// already accepted carry on.
void LineStandIns::setMode(const QString& address, Mode mode, int code) {
    std::lock_guard lock(mutex_);
    modes_[address] = LineMode{mode, code};
}

int LineStandIns::drop(const QString& address) {
    // Under the lock: an ending session closes its socket under it too.
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : sessions_) {
        // Sessions not yet accepted count too; their shutdown makes serve's read fail, and its
        // guard closes them.
        if (s->line != address || s->done.load()) continue;
        s->sock.shutdownBoth();
        ++n;
    }
    return n;
}

std::vector<LineStandIns::SessionInfo> LineStandIns::sessions() {
    std::lock_guard lock(mutex_);
    std::vector<SessionInfo> out;
    for (const auto& s : sessions_) {
        // Sessions without an account have not been accepted yet and are left out.
        if (s->done.load() || s->account.isEmpty()) continue;
        const DataPlane::SessionStats st = plane_->stats(s->id);
        out.push_back({s->line, s->account, s->clientAddress, s->exitAddress,
                       s->sock.sent() + st.wireSent, s->sock.received() + st.wireReceived, s->id});
    }
    return out;
}

// The interval is at least 1 ms. The payload is capped at kMaxLine - 8, so "PING " plus payload
// plus newline, 6 more bytes, stays within kMaxLine.
void LineStandIns::setKeepAlive(int intervalMs, int payloadBytes) {
    keepAliveMs_.store(qMax(1, intervalMs));
    payload_.store(qBound(0, payloadBytes, raswire::kMaxLine - 8));
}

QString LineStandIns::command(const QString& text) {
    const QStringList f = text.simplified().split(' ', Qt::SkipEmptyParts);
    if (f.isEmpty()) return QStringLiteral("error empty command");
    const QString& verb = f[0];
    if (verb == "sessions" && f.size() == 1) {
        QStringList rows;
        for (const SessionInfo& s : sessions())
            rows << s.line + " " + s.account + " " + s.clientAddress + " " +
                        QString::number(s.sent) + " " + QString::number(s.received);
        // Example: two sessions give "ok 2; row; row", and none give just "ok 0".
        return "ok " + QString::number(rows.size()) + (rows.isEmpty() ? "" : "; ") +
               rows.join("; ");
    }
    // Any verb other than sessions needs an address, so an unknown single word gets this answer
    // rather than "unknown command".
    if (f.size() < 2) return QStringLiteral("error missing address");
    const QString& address = f[1];
    if (verb == "refuse" && f.size() == 3) {
        bool ok = false;
        const int code = f[2].toInt(&ok);
        if (!ok || code <= 0) return QStringLiteral("error code must be a positive number");
        setMode(address, Mode::Refuse, code);
        return QStringLiteral("ok");
    }
    if (verb == "silent" && f.size() == 2) {
        setMode(address, Mode::Silent);
        return QStringLiteral("ok");
    }
    if (verb == "normal" && f.size() == 2) {
        setMode(address, Mode::Normal);
        return QStringLiteral("ok");
    }
    if (verb == "drop" && f.size() == 2) return "ok " + QString::number(drop(address));
    return QStringLiteral("error unknown command");
}

int LineStandIns::listenAdmin(const QString& hostPort, QString* error) {
    QString host;
    int port = 0;
    if (!splitHostPort(hostPort, &host, &port)) {
        if (error) *error = "not host:port: " + hostPort;
        return 0;
    }
    // Only the text prefix is checked, so any 127.x.y.z address passes.
    if (!host.startsWith("127.")) {
        if (error) *error = "the admin listener takes loopback addresses only";
        return 0;
    }
    int bound = 0;
    const int fd = bindListener(host, port, &bound, error);
    if (fd < 0) return 0;
    adminFd_ = fd;
    adminThread_ = std::thread([this, fd] { adminLoop(fd); });
    return bound;
}

void LineStandIns::adminLoop(int listenFd) {
    for (;;) {
        // Fails for good once stop shuts the socket down, and any failure other than an interrupt
        // or an aborted connection ends the loop.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // One client at a time, each for a bounded time.
        raswire::LineSocket sock(fd);
        QByteArray line;
        // A client is served until it is idle for 5 s, fails a read or send, or the service stops;
        // only then is the next one accepted.
        while (!stopping_.load() && sock.readLine(&line, 5000) == raswire::LineSocket::Read::Line) {
            if (!sock.send(command(QString::fromUtf8(line)).toUtf8() + "\n")) break;
        }
    }
}

QStringList catalogueAddresses(const QString& catalogue) {
    QStringList out;
    for (const QString& raw : catalogue.split('\n')) {
        const QString row = raw.trimmed();
        const qsizetype eq = row.indexOf('=');
        // Section headers and rows without a key before '=' are skipped.
        if (row.startsWith('[') || eq <= 0) continue;
        // The address is the decoded first comma field of the row's value; empty and repeated
        // addresses are dropped, and first-seen order is kept.
        const QString address = decodeaddr(splitfields(row.mid(eq + 1), ",", 5).value(0));
        if (!address.isEmpty() && !out.contains(address)) out << address;
    }
    return out;
}

}  // namespace dz::server
