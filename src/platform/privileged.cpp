/*
 * Carries privileged calls to the helper over one Unix stream connection, made lazily and shared
 * by the whole process under gLock. callOk and call go through callWithDescriptor, which
 * serialises the JSON request, writes it with writeFrame and takes the reply with readFrame and
 * parseObject. Each frame is a 4-byte big-endian length and a payload, and descriptors ride along
 * as SCM_RIGHTS and are owned by OwnedFd. A failed exchange drops the connection and retries once
 * on a fresh one. A caller-set notice runs at most once per process when an unprivileged call is
 * refused.
 */
#include "platform/privileged.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonDocument>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/undojournal.h"

namespace dz::privileged {

namespace {

// A reply slower than this means the helper is stuck; the call fails.
constexpr int kReplyWaitMs = 30000;

// gLock also guards gFd, gNoticeGiven, the notice slot and the test override, so every reader or
// writer of these takes it first.
std::mutex gLock;  // the connection: one request and its reply at a time
int gFd = -1;
// Set from other files' static initialisers: constructed on first use.
std::function<void()>& noticeSlot() {
    static std::function<void()> notice;
    return notice;
}
bool gNoticeGiven = false;
std::optional<bool> gUnprivilegedOverride;

// With no test override, any effective user other than root counts as unprivileged.
bool unprivileged() {
    return gUnprivilegedOverride ? *gUnprivilegedOverride : ::geteuid() != 0;
}

int connectTo(const QString& path) {
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un addr{};
    // sun_path is zeroed by the initialiser, so a path must leave room for the terminating NUL; an
    // empty path or one that long gives -1 without touching a socket.
    if (p.isEmpty() || size_t(p.size()) >= sizeof(addr.sun_path)) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Room for a few descriptors: any beyond the first are closed, not lost
// open in this process.
constexpr int kMaxFdsPerRead = 4;

// Reads exactly `len` bytes; false at the end of the stream or on error (with
// `ended` set when the stream ended before the first byte). Descriptors that
// come with the bytes are added to `fds`.
bool readAll(int fd, char* buf, size_t len, std::vector<OwnedFd>* fds, bool* ended = nullptr) {
    size_t done = 0;
    while (done < len) {
        pollfd pfd{fd, POLLIN, 0};
        // The wait is per chunk, not per frame, so a reply that trickles in can take longer than
        // kReplyWaitMs in all; a timeout (0) or a poll error ends the read with false.
        const int pr = ::poll(&pfd, 1, kReplyWaitMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        iovec iov{buf + done, len - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC keeps received descriptors from passing into programs this process
        // later executes.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Descriptors are collected before the end or error check below, so even those arriving
        // with a failed read land in `fds` and are closed by its owner rather than left open.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The payload length gives the descriptor count; for example a cmsg_len of CMSG_LEN(8)
            // holds two 4-byte ints.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds->emplace_back(passed);
            }
        }
        // Only a clean end before any byte of this read counts as ended; a stream cut partway
        // through reads as an error.
        if (n == 0 && done == 0 && ended) *ended = true;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The connection, made when there is none; -1 when the helper cannot be
// reached. Called with gLock held.
int connection() {
    // A failed connect leaves gFd at -1, so every later call tries to connect again.
    if (gFd < 0) gFd = connectTo(socketPath());
    return gFd;
}

void dropConnection() {
    if (gFd >= 0) ::close(gFd);
    gFd = -1;
}

// The callback is copied under the lock and run after it is released, because gLock is not
// recursive and the callback may call back into this module.
void giveNotice() {
    std::function<void()> notice;
    {
        std::lock_guard lock(gLock);
        if (gNoticeGiven || !noticeSlot()) return;
        gNoticeGiven = true;
        notice = noticeSlot();
    }
    notice();
}

}  // namespace

QString socketPath() {
    const QString env = qEnvironmentVariable("DIZIZADORUZ_HELPER_SOCKET");
    return env.isEmpty() ? QStringLiteral("/run/dizizadoruz/helper.sock") : env;
}

// As root this never connects; otherwise a reachable helper keeps its connection open for the
// calls that follow.
bool forwarding() {
    if (!unprivileged()) return false;
    {
        std::lock_guard lock(gLock);
        if (connection() >= 0) return true;
    }
    return false;
}

void refusedHere() {
    if (unprivileged()) giveNotice();
}

// For example, a 300-byte payload is prefixed with 00 00 01 2C.
QByteArray frameOf(const QByteArray& payload) {
    const quint32 n = quint32(payload.size());
    QByteArray out;
    out.reserve(payload.size() + 4);
    out.append(char((n >> 24) & 0xFF))
        .append(char((n >> 16) & 0xFF))
        .append(char((n >> 8) & 0xFF))
        .append(char(n & 0xFF));
    out.append(payload);
    return out;
}

void OwnedFd::reset(int fd) {
    // Resetting to the descriptor already held leaves it open instead of closing it.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool writeFrame(int fd, const QByteArray& payload, int passFd) {
    const QByteArray bytes = frameOf(payload);
    qsizetype done = 0;
    while (done < bytes.size()) {
        iovec iov{const_cast<char*>(bytes.constData() + done), size_t(bytes.size() - done)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The descriptor rides on the first bytes of the frame.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor goes only with the first sendmsg; if that sends part of the frame, the
        // rest is resent without control data, so the descriptor is passed once.
        if (passFd >= 0 && done == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

int readFrame(int fd, QByteArray* payload, OwnedFd* received) {
    std::vector<OwnedFd> fds;  // whatever is not handed on closes here
    unsigned char head[4];
    bool ended = false;
    if (!readAll(fd, reinterpret_cast<char*>(head), 4, &fds, &ended)) return ended ? 0 : -1;
    const quint32 n = (quint32(head[0]) << 24) | (quint32(head[1]) << 16) |
                      (quint32(head[2]) << 8) | quint32(head[3]);
    // The length is checked before any allocation; after -2 the stream cannot be resynchronised,
    // which is why callers drop the connection.
    if (n == 0 || n > kMaxFrame) return -2;
    payload->resize(qsizetype(n));
    if (!readAll(fd, payload->data(), n, &fds)) return -1;
    // Descriptors beyond the first stay in `fds` and are closed when it goes out of scope.
    if (received && !fds.empty()) *received = std::move(fds.front());
    return 1;
}

std::optional<QJsonObject> parseObject(const QByteArray& payload) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<ReplyWithFd> callWithDescriptor(const QJsonObject& request) {
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);
    std::lock_guard lock(gLock);
    // A helper that restarted closed the old connection: one new try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = connection();
        if (fd < 0) return std::nullopt;
        QByteArray reply;
        OwnedFd received;
        if (writeFrame(fd, payload) && readFrame(fd, &reply, &received) == 1) {
            if (auto o = parseObject(reply)) return ReplyWithFd{std::move(*o), std::move(received)};
        }
        dropConnection();
    }
    return std::nullopt;
}

std::optional<QJsonObject> call(const QJsonObject& request) {
    // A descriptor on a reply that should carry none is closed here.
    auto answer = callWithDescriptor(request);
    if (!answer) return std::nullopt;
    return std::move(answer->reply);
}

std::optional<QJsonObject> callOk(const QJsonObject& request) {
    auto reply = call(request);
    // A reply without "ok", or with a non-boolean "ok", reads as false and gives nothing.
    if (!reply || !reply->value("ok").toBool()) return std::nullopt;
    return reply;
}

QString changeName(netlink::Change c) {
    switch (c) {
        case netlink::Change::Done:
            return QStringLiteral("done");
        case netlink::Change::Exists:
            return QStringLiteral("exists");
        case netlink::Change::NotFound:
            return QStringLiteral("notfound");
        case netlink::Change::Denied:
            return QStringLiteral("denied");
        case netlink::Change::Failed:
            break;
    }
    return QStringLiteral("failed");
}

netlink::Change changeFromName(const QString& name) {
    // Failed is left out of the loop, so both "failed" and any unknown name map to Failed.
    for (auto c : {netlink::Change::Done, netlink::Change::Exists, netlink::Change::NotFound,
                   netlink::Change::Denied})
        if (changeName(c) == name) return c;
    return netlink::Change::Failed;
}

netlink::Change forwardRoute(const QString& op, const netlink::Route& r) {
    const auto reply = call(QJsonObject{{"op", op}, {"route", undo::routeToJson(r)}});
    if (!reply) return netlink::Change::Failed;
    // A refusal maps to Denied whatever "change" says; only an accepted reply is read further.
    if (!reply->value("ok").toBool()) return netlink::Change::Denied;
    return changeFromName(reply->value("change").toString());
}

void setUnavailableNotice(std::function<void()> notice) {
    std::lock_guard lock(gLock);
    noticeSlot() = std::move(notice);
}

QString unavailableText() {
    return QString::fromUtf8(
               "连接需要翎澜网游加速器的系统服务（dizizadoruz-helper），但它没有运行，"
               "或者您不在 dizizadoruz 组中。\n"
               "请让管理员启动服务：sudo systemctl enable --now dizizadoruz-helper\n"
               "并把您加入组：sudo adduser $USER dizizadoruz（然后重新登录）。") +
           QStringLiteral(
               "\n\nConnecting needs the system service dizizadoruz-helper, which is not "
               "running or does not serve you.\n"
               "Start it: sudo systemctl enable --now dizizadoruz-helper\n"
               "Join its group: sudo adduser $USER dizizadoruz (then log in again).");
}

void setUnprivilegedForTests(std::optional<bool> unprivileged) {
    std::lock_guard lock(gLock);
    gUnprivilegedOverride = unprivileged;
}

void resetForTests() {
    // The notice callback and the unprivileged override survive this reset; only the connection
    // and the once-given flag are cleared.
    std::lock_guard lock(gLock);
    dropConnection();
    gNoticeGiven = false;
}

}  // namespace dz::privileged
