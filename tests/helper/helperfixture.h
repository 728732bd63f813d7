#pragma once

// The helper as a service for the tests: started in the test's namespace with
// its socket in the test's temporary folder, and the frames to talk to it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <cstring>

#include "netns_fixture.h"
#include "platform/iphelper.h"
#include "platform/netlink.h"
#include "platform/privileged.h"
#include "platform/undojournal.h"

namespace dz::test {

constexpr gid_t kGroup = 54321;  // the helper's group in these tests
constexpr uid_t kUser = 65534;
constexpr char kLine[] = "198.51.100.7";

inline int connectTo(const QString& path) {
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

inline QByteArray header(quint32 n) {
    QByteArray h(4, '\0');
    h[0] = char(n >> 24);
    h[1] = char(n >> 16);
    h[2] = char(n >> 8);
    h[3] = char(n);
    return h;
}

inline bool sendRaw(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// One reply; an object with "eof" when the helper closed the connection. The
// descriptor that came with it goes to `received` (closed when null).
inline QJsonObject reply(int fd, privileged::OwnedFd* received = nullptr) {
    QByteArray payload;
    const int rc = privileged::readFrame(fd, &payload, received);
    if (rc == 0) return {{"eof", true}};
    if (rc != 1) return {{"readError", rc}};
    return privileged::parseObject(payload).value_or(QJsonObject{{"unparsable", true}});
}

inline QJsonObject ask(int fd, const QJsonObject& request,
                       privileged::OwnedFd* received = nullptr) {
    if (!sendRaw(fd, header(quint32(QJsonDocument(request).toJson(QJsonDocument::Compact).size())) +
                         QJsonDocument(request).toJson(QJsonDocument::Compact)))
        return {{"sendError", true}};
    return reply(fd, received);
}

inline QJsonObject routeJson(const char* dst, int plen, const char* gw) {
    netlink::Route r;
    r.dst = strtoip(dst);
    r.prefixLen = plen;
    r.gateway = strtoip(gw);
    return undo::routeToJson(r);
}

inline bool isRefusal(const QJsonObject& o) {
    return o.value("ok").isBool() && !o.value("ok").toBool() &&
           !o.value("error").toString().isEmpty();
}

class HelperTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        // The test user must reach the resolver file and the socket's folder.
        ::chmod(stores_->dir().toLocal8Bit().constData(), 0755);
        socket_ = stores_->dir() + "/run/helper.sock";
        journals_ = stores_->dir() + "/machine/clients";
        oldSocketEnv_ = qgetenv("DIZIZADORUZ_HELPER_SOCKET");
        qputenv("DIZIZADORUZ_HELPER_SOCKET", socket_.toLocal8Bit());
        startService();
    }

    // Starts the helper in the test's namespace and waits for its socket.
    void startService() {
        helper_.setProcessChannelMode(QProcess::MergedChannels);
        helper_.start("ip", {"netns", "exec", ns_->name(),
                             QString(DZ_BIN_DIR) + "/dizizadoruz-helper", "--socket", socket_,
                             "--gid", QString::number(kGroup), "--journal-dir", journals_});
        ASSERT_TRUE(helper_.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(socket_) && helper_.state() == QProcess::Running &&
               waited.elapsed() < 10000)
            QThread::msleep(10);
        ASSERT_TRUE(QFile::exists(socket_)) << helper_.readAll().toStdString();
    }

    void TearDown() override {
        if (helper_.state() == QProcess::Running) {
            helper_.terminate();
            if (!helper_.waitForFinished(10000)) helper_.kill();
            helper_.waitForFinished(5000);
        }
        if (!oldSocketEnv_.isEmpty()) qputenv("DIZIZADORUZ_HELPER_SOCKET", oldSocketEnv_);
        NetnsTest::TearDown();
    }

    // Journals of clients that still hold something.
    QStringList heldJournals() const {
        QStringList out;
        for (const QString& f : QDir(journals_).entryList({"*.json"}, QDir::Files)) out << f;
        return out;
    }

    // Waits up to `ms` for the route table and the resolver to be `table`
    // and the test's resolver file, with no journal left; true when they are.
    bool restoredWithin(const QStringList& table, int ms) const {
        QElapsedTimer t;
        t.start();
        do {
            if (routeTableInside() == table && resolvBytes() == QByteArray(kResolv) &&
                heldJournals().isEmpty())
                return true;
            QThread::msleep(10);
        } while (t.elapsed() < ms);
        return false;
    }

    // Whether the test's namespace has a link of that name.
    bool hasLink(const QString& name) const {
        Inside inside(ns_->name());
        for (const auto& l : netlink::links().rows)
            if (l.name == name) return true;
        return false;
    }

    // Waits up to `ms` for the link to go (the kernel removes a device a
    // moment after its last descriptor closes); true once it has.
    bool linkGoneWithin(const QString& name, int ms) const {
        QElapsedTimer t;
        t.start();
        while (hasLink(name) && t.elapsed() < ms) QThread::msleep(1);
        return !hasLink(name);
    }

    QString socket_, journals_;
    QByteArray oldSocketEnv_;
    QProcess helper_;
};

}  // namespace dz::test
