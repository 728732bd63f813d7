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

#include "platform/undojournal.h"

namespace dz::privileged {

namespace {

// A reply slower than this means the helper is stuck; the call fails.
constexpr int kReplyWaitMs = 30000;

std::mutex gLock;  // the connection: one request and its reply at a time
int gFd = -1;
// Set from other files' static initialisers: constructed on first use.
std::function<void()>& noticeSlot() {
    static std::function<void()> notice;
    return notice;
}
bool gNoticeGiven = false;
std::optional<bool> gUnprivilegedOverride;

bool unprivileged() {
    return gUnprivilegedOverride ? *gUnprivilegedOverride : ::geteuid() != 0;
}

int connectTo(const QString& path) {
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un addr{};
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

// Reads exactly `len` bytes; false at the end of the stream or on error (with
// `ended` set when the stream ended before the first byte).
bool readAll(int fd, char* buf, size_t len, bool* ended = nullptr) {
    size_t done = 0;
    while (done < len) {
        pollfd pfd{fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, kReplyWaitMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        const ssize_t n = ::recv(fd, buf + done, len - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && done == 0 && ended) *ended = true;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The connection, made when there is none; -1 when the helper cannot be
// reached. Called with gLock held.
int connection() {
    if (gFd < 0) gFd = connectTo(socketPath());
    return gFd;
}

void dropConnection() {
    if (gFd >= 0) ::close(gFd);
    gFd = -1;
}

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

bool writeFrame(int fd, const QByteArray& payload) {
    const QByteArray bytes = frameOf(payload);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

int readFrame(int fd, QByteArray* payload) {
    unsigned char head[4];
    bool ended = false;
    if (!readAll(fd, reinterpret_cast<char*>(head), 4, &ended)) return ended ? 0 : -1;
    const quint32 n = (quint32(head[0]) << 24) | (quint32(head[1]) << 16) |
                      (quint32(head[2]) << 8) | quint32(head[3]);
    if (n == 0 || n > kMaxFrame) return -2;
    payload->resize(qsizetype(n));
    return readAll(fd, payload->data(), n) ? 1 : -1;
}

std::optional<QJsonObject> parseObject(const QByteArray& payload) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<QJsonObject> call(const QJsonObject& request) {
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);
    std::lock_guard lock(gLock);
    // A helper that restarted closed the old connection: one new try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = connection();
        if (fd < 0) return std::nullopt;
        QByteArray reply;
        if (writeFrame(fd, payload) && readFrame(fd, &reply) == 1) {
            if (auto o = parseObject(reply)) return o;
        }
        dropConnection();
    }
    return std::nullopt;
}

std::optional<QJsonObject> callOk(const QJsonObject& request) {
    auto reply = call(request);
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
    for (auto c : {netlink::Change::Done, netlink::Change::Exists, netlink::Change::NotFound,
                   netlink::Change::Denied})
        if (changeName(c) == name) return c;
    return netlink::Change::Failed;
}

netlink::Change forwardRoute(const QString& op, const netlink::Route& r) {
    const auto reply = call(QJsonObject{{"op", op}, {"route", undo::routeToJson(r)}});
    if (!reply) return netlink::Change::Failed;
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
    std::lock_guard lock(gLock);
    dropConnection();
    gNoticeGiven = false;
}

}  // namespace dz::privileged
