// The adapter's descriptor handed from the helper to the client: the client's
// copy carries the adapter's packets both ways, the device lives exactly as
// long as that copy, and what is not the tunnel device the helper named (from
// a helper that is not the real one) is refused and closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "helperfixture.h"
#include "platform/privileged.h"
#include "platform/tunnel.h"

namespace dz::test {
namespace {

constexpr char kClient[] = "10.99.0.2";
constexpr char kFar[] = "203.0.113.9";
// The adapter's MTU: an Ethernet frame's 1500 less the largest outer headers,
// IPv6 (40) and UDP (8), and the data channel's header (16) and tag (16).
constexpr int kExpectedMtu = 1500 - 40 - 8 - 16 - 16;

// The privileged calls of this process go to the helper at `path`, as for a
// client that is not root; as before at the end of the scope.
class ForwardTo {
  public:
    explicit ForwardTo(const QString& path) : old_(qgetenv("DIZIZADORUZ_HELPER_SOCKET")) {
        qputenv("DIZIZADORUZ_HELPER_SOCKET", path.toLocal8Bit());
        privileged::setUnprivilegedForTests(true);
        privileged::resetForTests();
    }
    ~ForwardTo() {
        privileged::setUnprivilegedForTests(std::nullopt);
        privileged::resetForTests();
        if (old_.isEmpty())
            qunsetenv("DIZIZADORUZ_HELPER_SOCKET");
        else
            qputenv("DIZIZADORUZ_HELPER_SOCKET", old_);
    }
    ForwardTo(const ForwardTo&) = delete;
    ForwardTo& operator=(const ForwardTo&) = delete;

  private:
    QByteArray old_;
};

// The Internet checksum (RFC 1071) of `len` bytes.
quint16 internetChecksum(const unsigned char* p, size_t len) {
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (quint32(p[i]) << 8) | p[i + 1];
    if (len & 1) sum += quint32(p[len - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

// An IPv4 UDP packet (no UDP checksum, which IPv4 allows).
QByteArray udpPacket(const char* src, quint16 sport, const char* dst, quint16 dport,
                     const QByteArray& data) {
    QByteArray p(28 + data.size(), '\0');
    auto* b = reinterpret_cast<unsigned char*>(p.data());
    b[0] = 0x45;
    b[2] = quint8(p.size() >> 8);
    b[3] = quint8(p.size());
    b[8] = 64;  // TTL
    b[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, b + 12);
    inet_pton(AF_INET, dst, b + 16);
    const quint16 sum = internetChecksum(b, 20);
    b[10] = quint8(sum >> 8);
    b[11] = quint8(sum);
    b[20] = quint8(sport >> 8);
    b[21] = quint8(sport);
    b[22] = quint8(dport >> 8);
    b[23] = quint8(dport);
    b[24] = quint8((8 + data.size()) >> 8);
    b[25] = quint8(8 + data.size());
    std::memcpy(b + 28, data.constData(), size_t(data.size()));
    return p;
}

// Whether every read end of the pipe of `writeEnd` is closed within a second
// (the fake helper closes its own copy just after sending it): the write end
// then reports an error.
bool readersGone(int writeEnd) {
    QElapsedTimer waited;
    waited.start();
    do {
        pollfd p{writeEnd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) return true;
        QThread::msleep(1);
    } while (waited.elapsed() < 1000);
    return false;
}

int mtuOf(const QString& name) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
    const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    return rc == 0 ? ifr.ifr_mtu : -1;
}

// A tunnel or tap device named `name`, made in the calling thread's namespace;
// -1 when it cannot be made.
int makeDevice(const char* name, short flags) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class AdapterFdTest : public HelperTest {
  protected:
    void SetUp() override {
        HelperTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        forward_ = std::make_unique<ForwardTo>(socket_);
    }
    void TearDown() override {
        forward_.reset();
        HelperTest::TearDown();
    }
    std::unique_ptr<ForwardTo> forward_;
};

TEST_F(AdapterFdTest, TheClientsDescriptorCarriesTheAdaptersPacketsBothWays) {
    const QStringList before = routeTableInside();
    QString error;
    auto adapter = TunnelAdapter::open(kClient, kLine, true, &error);
    ASSERT_NE(adapter, nullptr) << error.toStdString();
    ASSERT_GE(adapter->fd(), 0);
    // The helper made it with the vnet header (10 bytes before each packet,
    // both ways) and the offloads, and the client saw that on the descriptor.
    ASSERT_TRUE(adapter->vnetHeader());
    constexpr int kVnet = 10;
    const QString name = adapter->name();
    EXPECT_TRUE(hasLink(name));
    EXPECT_NE(routeTableInside(), before);
    {
        DZ_ENTER_NETNS(ns_);
        EXPECT_EQ(mtuOf(name), kExpectedMtu);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        timeval tv{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in far{};
        far.sin_family = AF_INET;
        far.sin_port = htons(4000);
        inet_pton(AF_INET, kFar, &far.sin_addr);
        const QByteArray out("out through the adapter");
        ASSERT_EQ(::sendto(s, out.constData(), size_t(out.size()), 0,
                           reinterpret_cast<sockaddr*>(&far), sizeof(far)),
                  out.size());
        sockaddr_in mine{};
        socklen_t mineLen = sizeof(mine);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mineLen), 0);

        // The default route leads into the adapter: the datagram is read from
        // the client's descriptor as the packet the kernel made of it.
        const QByteArray expected = udpPacket(kClient, ntohs(mine.sin_port), kFar, 4000, out);
        bool seen = false;
        for (int i = 0; i < 20 && !seen; ++i) {
            pollfd p{adapter->fd(), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            char buf[2048];
            const ssize_t n = ::read(adapter->fd(), buf, sizeof(buf));
            ASSERT_GT(n, 0);
            ASSERT_GE(n, kVnet);
            const QByteArray got(buf + kVnet, int(n) - kVnet);
            // Other traffic of the new link (IPv6 solicitations) is passed over.
            if (got.size() != expected.size() || (got[0] & 0xF0) != 0x40) continue;
            // Compared without identification, flags and checksums, which the kernel picks.
            EXPECT_EQ(got.mid(12, 14), expected.mid(12, 14));
            EXPECT_EQ(got.mid(28), out);
            EXPECT_EQ(quint8(got[9]), IPPROTO_UDP);
            seen = true;
        }
        EXPECT_TRUE(seen);

        // A packet written to the descriptor comes out of the adapter.
        const QByteArray in("in from the line");
        const QByteArray packet = udpPacket(kFar, 4000, kClient, ntohs(mine.sin_port), in);
        const QByteArray framed = QByteArray(kVnet, '\0') + packet;
        ASSERT_EQ(::write(adapter->fd(), framed.constData(), size_t(framed.size())), framed.size());
        char buf[256];
        const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
        EXPECT_EQ(QByteArray(buf, int(std::max<ssize_t>(n, 0))), in);
        ::close(s);
    }
    adapter.reset();
    EXPECT_TRUE(linkGoneWithin(name, 1000));
    EXPECT_EQ(routeTableInside(), before);
}

TEST_F(HelperTest, AdaptersLiveAsLongAsTheClientsDescriptor) {
    const QStringList before = routeTableInside();
    const int a = connectTo(socket_);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(ask(a, {{"op", "adapter.allowed"}}).value("allowed").toBool());
    const auto open = [a](bool remoteDefault, privileged::OwnedFd* fd) {
        return ask(a,
                   {{"op", "adapter.open"},
                    {"client", kClient},
                    {"line", kLine},
                    {"remoteDefault", remoteDefault}},
                   fd);
    };
    privileged::OwnedFd kept, dropped;
    const QJsonObject first = open(true, &kept);
    const QJsonObject second = open(false, &dropped);
    ASSERT_TRUE(first.value("ok").toBool()) << first.value("error").toString().toStdString();
    ASSERT_TRUE(second.value("ok").toBool()) << second.value("error").toString().toStdString();
    ASSERT_TRUE(kept.valid());
    ASSERT_TRUE(dropped.valid());
    const QString keptName = first.value("name").toString();
    const QString droppedName = second.value("name").toString();
    EXPECT_TRUE(hasLink(keptName));
    EXPECT_TRUE(hasLink(droppedName));
    EXPECT_NE(routeTableInside(), before);  // the default route and the line's host route

    // The helper keeps no copy: the client's descriptor alone holds the device.
    dropped.reset();
    EXPECT_TRUE(linkGoneWithin(droppedName, 1000));
    EXPECT_TRUE(hasLink(keptName));
    // Another client cannot close it.
    const int b = connectTo(socket_);
    EXPECT_TRUE(isRefusal(ask(b, {{"op", "adapter.close"}, {"name", keptName}})));
    EXPECT_TRUE(hasLink(keptName));

    // Its client's descriptor closed while the client stays connected: the
    // device goes at once, and the helper forgets it and undoes the line's
    // host route.
    kept.reset();
    EXPECT_TRUE(linkGoneWithin(keptName, 1000));
    EXPECT_TRUE(restoredWithin(before, 1000)) << routeTableInside().join('\n').toStdString();
    EXPECT_TRUE(isRefusal(ask(a, {{"op", "adapter.close"}, {"name", keptName}})));

    // A reply read without taking its descriptor leaves no device behind.
    const QJsonObject third = open(true, nullptr);
    ASSERT_TRUE(third.value("ok").toBool()) << third.value("error").toString().toStdString();
    EXPECT_TRUE(linkGoneWithin(third.value("name").toString(), 1000));
    EXPECT_TRUE(restoredWithin(before, 1000)) << routeTableInside().join('\n').toStdString();
    ::close(a);
    ::close(b);
}

// A helper that is not the real one: answers each request as its script says,
// with the descriptors it gives (closed here once sent), and notes the requests.
class FakeHelper {
  public:
    struct Answer {
        QJsonObject reply;
        std::vector<int> fds;
    };
    using Script = std::function<Answer(const QJsonObject&)>;

    FakeHelper(const QString& path, Script script) : script_(std::move(script)) {
        const QByteArray p = path.toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(listenFd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeHelper() {
        stop_ = true;
        const int conn = conn_.load();
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listenFd_);
    }
    bool ok() const { return ok_; }
    QStringList requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        try {
            while (!stop_) {
                pollfd p{listenFd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                conn_ = conn;
                QByteArray payload;
                while (!stop_ && privileged::readFrame(conn, &payload) == 1) {
                    const QJsonObject request =
                        privileged::parseObject(payload).value_or(QJsonObject{});
                    {
                        std::lock_guard lock(mutex_);
                        requests_ << (request.value("op").toString() + ' ' +
                                      request.value("name").toString())
                                         .trimmed();
                    }
                    const Answer answer = script_(request);
                    send(conn, QJsonDocument(answer.reply).toJson(QJsonDocument::Compact),
                         answer.fds);
                    for (int fd : answer.fds) ::close(fd);
                }
                conn_ = -1;
                ::close(conn);
            }
        } catch (...) {
        }
    }

    static void send(int conn, const QByteArray& payload, const std::vector<int>& fds) {
        const QByteArray frame = privileged::frameOf(payload);
        iovec iov{const_cast<char*>(frame.constData()), size_t(frame.size())};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ::sendmsg(conn, &msg, MSG_NOSIGNAL);
    }

    Script script_;
    int listenFd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> conn_{-1};
    std::thread thread_;
    mutable std::mutex mutex_;
    QStringList requests_;
};

// A pipe: the read end to be sent, the write end kept to see it closed.
struct Pipe {
    Pipe() {
        int p[2] = {-1, -1};
        if (::pipe2(p, O_CLOEXEC) == 0) {
            read.reset(p[0]);
            write.reset(p[1]);
        }
    }
    privileged::OwnedFd read;  // released to the fake helper, which closes it once sent
    privileged::OwnedFd write;
};

QJsonObject adapterReply(const QString& name) {
    return {{"ok", true}, {"name", name}, {"ifindex", 7}};
}

TEST(AdapterFromHelper, WhatIsNoTunnelDeviceIsRefusedClosedAndGivenBack) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* what;
        const char* name;  // announced
        int pipes;         // sent with the reply
        const char* error;
    };
    const Case cases[] = {
        {"a pipe", "dzvpn3", 1, "no tunnel device"},
        {"no descriptor", "dzvpn3", 0, "no descriptor"},
        {"two pipes", "dzvpn3", 2, "no tunnel device"},
        {"no adapter name", "eth0", 1, "no adapter name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Pipe> pipes(size_t(c.pipes));
        const QString path = dir.filePath(QString("fake%1.sock").arg(&c - cases));
        FakeHelper fake(path, [&](const QJsonObject& request) {
            FakeHelper::Answer a{{{"ok", true}}, {}};
            if (request.value("op") == "adapter.open") {
                a.reply = adapterReply(c.name);
                for (Pipe& p : pipes) a.fds.push_back(p.read.release());
            }
            return a;
        });
        ASSERT_TRUE(fake.ok());
        ForwardTo forward(path);
        QString error;
        EXPECT_EQ(TunnelAdapter::open(kClient, kLine, true, &error), nullptr);
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
        for (const Pipe& p : pipes) EXPECT_TRUE(readersGone(p.write.get()));
        EXPECT_EQ(fake.requests(),
                  QStringList({"adapter.open", QString("adapter.close ") + c.name}));
    }
}

TEST(AdapterFromHelper, ADescriptorOnAReplyThatCarriesNoneIsClosed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Pipe pipe;
    const QString path = dir.filePath("fake.sock");
    FakeHelper fake(path, [&](const QJsonObject&) {
        FakeHelper::Answer a{{{"ok", true}, {"allowed", true}}, {}};
        if (pipe.read.valid()) a.fds.push_back(pipe.read.release());
        return a;
    });
    ASSERT_TRUE(fake.ok());
    ForwardTo forward(path);
    EXPECT_TRUE(TunnelAdapter::allowed());
    EXPECT_TRUE(readersGone(pipe.write.get()));
}

// Devices of the wrong kind or name need a namespace to be made in.
class AdapterFromFakeHelperTest : public NetnsTest {};

TEST_F(AdapterFromFakeHelperTest, OnlyTheAnnouncedTunnelDeviceIsTaken) {
    DZ_ENTER_NETNS(ns_);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* what;
        const char* made;  // the device sent
        short flags;
        bool extraPipe;     // a second descriptor beside it
        const char* error;  // null: taken
    };
    const Case cases[] = {
        {"another tunnel device", "dzvpn9", IFF_TUN | IFF_NO_PI, false,
         "device dzvpn9, not dzvpn3"},
        {"a tap device", "dzvpn3", IFF_TAP | IFF_NO_PI, false, "no IP tunnel device"},
        {"the announced device and a pipe", "dzvpn3", IFF_TUN | IFF_NO_PI, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        privileged::OwnedFd device(makeDevice(c.made, c.flags));
        ASSERT_TRUE(device.valid());
        Pipe pipe;
        const QString path = dir.filePath(QString("fake%1.sock").arg(&c - cases));
        FakeHelper fake(path, [&](const QJsonObject& request) {
            FakeHelper::Answer a{{{"ok", true}}, {}};
            if (request.value("op") == "adapter.open") {
                a.reply = adapterReply("dzvpn3");
                a.fds.push_back(device.release());
                if (c.extraPipe) a.fds.push_back(pipe.read.release());
            }
            return a;
        });
        ASSERT_TRUE(fake.ok());
        {
            ForwardTo forward(path);
            QString error;
            auto adapter = TunnelAdapter::open(kClient, kLine, true, &error);
            if (c.error) {
                EXPECT_EQ(adapter, nullptr);
                EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
            } else {
                ASSERT_NE(adapter, nullptr) << error.toStdString();
                EXPECT_EQ(adapter->name(), "dzvpn3");
                ifreq ifr{};
                ASSERT_EQ(::ioctl(adapter->fd(), TUNGETIFF, &ifr), 0);
                EXPECT_STREQ(ifr.ifr_name, "dzvpn3");
                EXPECT_TRUE(readersGone(pipe.write.get()));
                EXPECT_EQ(fake.requests(), QStringList({"adapter.open"}));
            }
        }
        // Refused or closed: the device went with the client's descriptor.
        QElapsedTimer waited;
        waited.start();
        while (::if_nametoindex(c.made) != 0 && waited.elapsed() < 1000) QThread::msleep(1);
        EXPECT_EQ(::if_nametoindex(c.made), 0u);
        EXPECT_EQ(fake.requests(), QStringList({"adapter.open", "adapter.close dzvpn3"}));
    }
}

}  // namespace
}  // namespace dz::test
