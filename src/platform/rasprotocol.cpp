/*
 * Builds and parses the text messages of the dial session and carries them over a blocking TCP
 * socket. The client opens the socket with connectTo, wraps it in a LineSocket, sends dialMessage,
 * then reads one line with readLine and classifies it with parseAnswer. The line side reads a
 * line, hands it to parseDial and replies with acceptMessage or refuseMessage. User name and
 * password travel as base64, so blanks inside them cannot split the fields. The port override is
 * one process-wide atomic that linePort reads on every call.
 */
#include "platform/rasprotocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace dz::raswire {

namespace {

// The port set by setLinePort; 0 means no override, so linePort falls back to the environment and
// then the default.
std::atomic<int> g_port{0};

// Uses the steady clock, so deadlines built from it do not jump when the wall clock is changed.
qint64 monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray b64(const QString& s) {
    return s.toUtf8().toBase64();
}

// The decode is strict: a character outside the base64 alphabet fails the whole field rather than
// being skipped, so parseDial rejects the line.
bool unb64(const QByteArray& in, QString* out) {
    const auto r = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return false;
    *out = QString::fromUtf8(r.decoded);
    return true;
}

}  // namespace

// The stored override wins, then the environment variable when it parses as 1-65535, then
// kDefaultLinePort; for example DIZIZADORUZ_LINE_PORT=70000 gives 1723.
int linePort() {
    if (const int p = g_port.load(); p > 0) return p;
    bool ok = false;
    const int env = qEnvironmentVariableIntValue("DIZIZADORUZ_LINE_PORT", &ok);
    return ok && env > 0 && env < 65536 ? env : kDefaultLinePort;
}

// An out-of-range port stores 0, which clears the override instead of keeping a bad value.
void setLinePort(int port) {
    g_port.store(port > 0 && port < 65536 ? port : 0);
}

QByteArray dialMessage(Proto proto, const QString& user, const QString& pass) {
    return "DIAL 1 " + QByteArray(proto == Proto::L2tp ? "L2TP" : "PPTP") + " " + b64(user) + " " +
           b64(pass) + "\n";
}

// Exactly five fields are required; a doubled blank yields an empty extra field, so such a line
// fails.
bool parseDial(const QByteArray& line, Dial* out) {
    const QList<QByteArray> f = line.split(' ');
    if (f.size() != 5 || f[0] != "DIAL" || f[1] != "1") return false;
    if (f[2] == "PPTP")
        out->proto = Proto::Pptp;
    else if (f[2] == "L2TP")
        out->proto = Proto::L2tp;
    else
        return false;
    // On failure *out may already hold the protocol or the user, so its contents count only when
    // true is returned.
    return unb64(f[3], &out->user) && unb64(f[4], &out->pass);
}

// The session id is padded to 8 lowercase hex digits; for example 0x2a becomes "0000002a".
QByteArray acceptMessage(const QString& clientAddress, const QString& exitAddress, int udpPort,
                         quint32 sessionId) {
    return "ACCEPT " + clientAddress.toLatin1() + " " + exitAddress.toLatin1() + " " +
           QByteArray::number(udpPort) + " " +
           QByteArray::number(sessionId, 16).rightJustified(8, '0') + "\n";
}

QByteArray refuseMessage(int code) {
    return "REFUSE " + QByteArray::number(code) + "\n";
}

// Any line that does not match one of the two shapes exactly gives Kind::Invalid, an unreadable
// answer.
Answer parseAnswer(const QByteArray& line) {
    Answer a;
    const QList<QByteArray> f = line.split(' ');
    auto isQuad = [](const QByteArray& t) {
        in_addr x{};
        return inet_pton(AF_INET, t.constData(), &x) == 1;
    };
    // Digits only, no sign or blank: what toInt/toUInt would also take is not enough.
    auto digitsOf = [](const QByteArray& t, int maxLen, const char* set) {
        // strchr also finds the set's terminating NUL, so the extra check on c is what rejects an
        // embedded zero byte.
        return !t.isEmpty() && t.size() <= maxLen &&
               std::all_of(t.begin(), t.end(), [set](char c) { return std::strchr(set, c) && c; });
    };
    // The port takes no leading zero, and the id must be exactly 8 lowercase hex digits; "0443" or
    // "0000002A" makes the answer Invalid.
    if (f.size() == 5 && f[0] == "ACCEPT" && isQuad(f[1]) && isQuad(f[2]) &&
        digitsOf(f[3], 5, "0123456789") && f[3][0] != '0' && f[4].size() == 8 &&
        digitsOf(f[4], 8, "0123456789abcdef")) {
        const int port = f[3].toInt();
        const quint32 id = f[4].toUInt(nullptr, 16);
        // Five digits still allow 65536-99999, so the range is checked after conversion; an
        // all-zero session id is also refused.
        if (port >= 1 && port <= 65535 && id != 0) {
            a.kind = Answer::Kind::Accept;
            a.clientAddress = QString::fromLatin1(f[1]);
            a.exitAddress = QString::fromLatin1(f[2]);
            a.udpPort = port;
            a.sessionId = id;
        }
    } else if (f.size() == 2 && f[0] == "REFUSE") {
        bool ok = false;
        const int code = f[1].toInt(&ok);
        // A code of 0, a negative code or one of 100000 and above leaves the answer Invalid.
        if (ok && code > 0 && code < 100000) {
            a.kind = Answer::Kind::Refuse;
            a.code = code;
        }
    }
    return a;
}

// ---- LineSocket ---------------------------------------------------------------

LineSocket::~LineSocket() {
    reset(-1);
}

// Closes any socket already held and drops its buffered bytes, so data from the old socket never
// reaches a reader of the new one. The byte counters are kept.
void LineSocket::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    buf_.clear();
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. With no socket held, the call returns false.
bool LineSocket::send(const QByteArray& data) {
    qsizetype done = 0;
    while (fd_ >= 0 && done < data.size()) {
        const ssize_t n = ::send(fd_, data.constData() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
        sent_ += static_cast<quint64>(n);
    }
    return fd_ >= 0;
}

// The deadline is fixed once, so EINTR retries do not extend the wait. A complete line already
// buffered is returned before any poll, so two lines arriving in one recv come out one per call.
LineSocket::Read LineSocket::readLine(QByteArray* line, int timeoutMs) {
    const qint64 deadline = timeoutMs < 0 ? -1 : monoMs() + timeoutMs;
    for (;;) {
        const qsizetype nl = buf_.indexOf('\n');
        if (nl >= 0) {
            // A line of exactly kMaxLine bytes is allowed; a longer one is an Error even when its
            // LF has arrived.
            if (nl > kMaxLine) return Read::Error;
            *line = buf_.left(nl);
            if (line->endsWith('\r')) line->chop(1);
            buf_.remove(0, nl + 1);
            return Read::Line;
        }
        // Without an LF, more than kMaxLine buffered bytes means the line is already too long;
        // this bounds the buffer.
        if (buf_.size() > kMaxLine) return Read::Error;
        if (fd_ < 0) return Read::Closed;
        int wait = -1;
        if (deadline >= 0) {
            wait = static_cast<int>(deadline - monoMs());
            if (wait <= 0) return Read::Timeout;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Read::Error;
        if (r == 0) return Read::Timeout;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset by the peer counts as an ordinary close rather than an error.
        if (n < 0) return errno == ECONNRESET ? Read::Closed : Read::Error;
        if (n == 0) return Read::Closed;
        received_ += static_cast<quint64>(n);
        buf_.append(chunk, n);
    }
}

// Uses shutdown rather than close, so the descriptor stays valid for a thread inside readLine. Its
// poll wakes, recv returns 0, and it sees Closed.
void LineSocket::shutdownBoth() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Connects non-blocking so the wait can be bounded and cancelled, then switches the socket back to
// blocking for LineSocket. An address that is not a dotted quad returns -1 without any lookup, and
// a negative timeout means one hour.
int connectTo(const QString& address, int port, int timeoutMs, const std::atomic<bool>* cancel) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<quint16>(port));
    if (inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r < 0 && errno == EINPROGRESS) {
        // Short slices, so that a hang-up during the connect is seen at once.
        const qint64 deadline = monoMs() + (timeoutMs < 0 ? 3600000 : timeoutMs);
        pollfd p{fd, POLLOUT, 0};
        do {
            const qint64 left = deadline - monoMs();
            // On timeout or cancel, r is set to 0 and the loop ends; since r is not 1, the check
            // below then fails the connect.
            if (left <= 0 || (cancel && cancel->load())) {
                r = 0;
                break;
            }
            r = ::poll(&p, 1, static_cast<int>(qMin<qint64>(left, 50)));
        } while ((r < 0 && errno == EINTR) || r == 0);
        int err = 0;
        socklen_t len = sizeof err;
        // Writability alone does not mean success; SO_ERROR holds the connect's outcome, such as
        // ECONNREFUSED.
        if (r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            r = 0;
        else
            r = -1;
    }
    // An immediate success skips the wait; an immediate failure other than EINPROGRESS lands here
    // and closes the socket.
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    // Back to blocking mode, which LineSocket::send relies on. TCP_NODELAY sends each short
    // message line at once, and failures of these two calls are ignored.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace dz::raswire
