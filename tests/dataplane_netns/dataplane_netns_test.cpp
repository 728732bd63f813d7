// The data plane end to end in three network namespaces the test makes: a
// client, a line and a game server. The line stand-in forwards with NAT
// through its tunnel device; the client dials from inside its namespace as
// root (it makes its own adapter). Connected, ping and TCP from the client
// reach the game server, which sees the line's address; hung up, they go the
// client's own way again and the routes are as before; stopped, the line's
// device and NAT table are gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dataplane.h"
#include "linestandin.h"
#include "netns.h"
#include "platform/ras.h"
#include "platform/rasprotocol.h"
#include "store.h"
#include "testenv.h"

using namespace dz;

namespace {

constexpr char kLine[] = "10.77.1.11";
constexpr char kGame[] = "10.77.2.2";
constexpr char kClientOwn[] = "10.77.0.2";
constexpr int kGamePort = 5201;

// Runs a command line (test-made names and fixed addresses only); its
// output when `out` is given. Spawned rather than run through QProcess: Qt's
// vfork-style child shares the parent's memory and runs the sanitizers' hooks
// there, which leaves ThreadSanitizer blind to the main thread's locks.
bool sh(const QString& cmd, QByteArray* out = nullptr) {
    QByteArray output;
    const bool ok = server::runProgram("/bin/sh", {"-c", cmd.toLocal8Bit()}, {}, &output);
    if (out) *out = output;
    return ok;
}

// The byte at position k of every transfer's stream: no short period, so a
// lost, repeated, reordered or damaged segment shows in the content.
std::uint8_t streamByte(std::uint64_t k) {
    return static_cast<std::uint8_t>((k * 2654435761u) >> 11 ^ k >> 16);
}

// A TCP server in the game namespace: each connection is read to its end,
// then answered with the number of bytes and the caller's address, or with
// "corrupt at <position>" when a byte was not streamByte of its place.
class GameServer {
  public:
    explicit GameServer(const std::string& ns) {
        test::NetnsScope inside(ns);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kGamePort);
        inet_pton(AF_INET, kGame, &a.sin_addr);
        ok_ = inside.ok() && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, 8) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~GameServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in peer{};
            socklen_t l = sizeof peer;
            const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &l, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::uint64_t total = 0, corrupt = ~0ull;
            std::uint8_t buf[65536];
            for (;;) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n && corrupt == ~0ull; ++i)
                    if (buf[i] != streamByte(total + static_cast<std::uint64_t>(i)))
                        corrupt = total + static_cast<std::uint64_t>(i);
                total += static_cast<std::uint64_t>(n);
            }
            char who[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
            const std::string answer =
                (corrupt == ~0ull ? std::to_string(total)
                                  : "corrupt at " + std::to_string(corrupt)) +
                " " + who + "\n";
            (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends `bytes` to the game server from the calling thread's namespace;
// returns its answer ("<bytes> <address>"), empty when it failed.
QString transfer(std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGamePort);
    inet_pton(AF_INET, kGame, &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    QString answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<std::uint8_t> stream(bytes);
        for (std::size_t k = 0; k < bytes; ++k) stream[k] = streamByte(k);
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t n = ::send(fd, stream.data() + sent,
                                     std::min<std::size_t>(65536, bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[128] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
        if (n > 0) answer = QString::fromLatin1(buf, static_cast<int>(n)).trimmed();
    }
    ::close(fd);
    return answer;
}

class DataPlaneNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make network namespaces, devices and NAT rules";
        const QString tag = QString::number(::getpid());
        client_ = "dzdpc" + tag;
        line_ = "dzdpl" + tag;
        game_ = "dzdpg" + tag;
        made_ = true;
        const QString c = client_, l = line_, g = game_;
        const QString script =
            "set -e\n"
            "ip netns add " +
            c + "\nip netns add " + l + "\nip netns add " + g +
            "\n"
            "ip link add vc" +
            tag + " netns " + c + " type veth peer name vl" + tag + " netns " + l +
            "\n"
            "ip link add vg" +
            tag + " netns " + l + " type veth peer name vh" + tag + " netns " + g +
            "\n"
            "ip -n " +
            c + " addr add 10.77.0.2/24 dev vc" + tag +
            "\n"
            "ip -n " +
            c + " link set vc" + tag + " up\nip -n " + c +
            " link set lo up\n"
            "ip -n " +
            c +
            " route add 10.77.1.0/24 via 10.77.0.1\n"
            "ip -n " +
            c +
            " route add default via 10.77.0.1\n"
            "ip -n " +
            l + " addr add 10.77.0.1/24 dev vl" + tag +
            "\n"
            "ip -n " +
            l + " addr add 10.77.2.1/24 dev vg" + tag +
            "\n"
            "ip -n " +
            l + " addr add " + kLine +
            "/32 dev lo\n"
            "ip -n " +
            l + " link set vl" + tag + " up\nip -n " + l + " link set vg" + tag +
            " up\n"
            "ip -n " +
            l +
            " link set lo up\n"
            "ip netns exec " +
            l +
            " sysctl -qw net.ipv4.ip_forward=1\n"
            "ip -n " +
            g + " addr add " + kGame + "/24 dev vh" + tag +
            "\n"
            "ip -n " +
            g + " link set vh" + tag + " up\nip -n " + g +
            " link set lo up\n"
            "ip -n " +
            g + " route add default via 10.77.2.1\n";
        QByteArray out;
        ASSERT_TRUE(sh(script, &out)) << out.toStdString();

        ASSERT_TRUE(store_.open(dir_.path() + "/service.db") && store_.seedDemo());
        {
            test::NetnsScope inside(line_.toStdString());
            ASSERT_TRUE(inside.ok());
            lines_ = std::make_unique<server::LineStandIns>(store_);
            QString error;
            ASSERT_TRUE(lines_->enableDataPlane(&error)) << error.toStdString();
            linePort_ = lines_->listen(kLine, 0, &error);
            ASSERT_GT(linePort_, 0) << error.toStdString();
        }
        raswire::setLinePort(linePort_);
        game_server_ = std::make_unique<GameServer>(game_.toStdString());
        ASSERT_TRUE(game_server_->ok());

        RasEntryEditor e;
        e.PPPDefault();
        e.PBLocation = 1;
        e.DeviceType = "vpn";
        e.VpnStrategy = ras::VS_PptpOnly;
        e.LocalPhoneNumber = kLine;
        e.UserName = "demo";
        e.Password = "demo123";
        ASSERT_EQ(e.PutAllEntryProps("lab"), 0);
        ASSERT_EQ(e.PutDialProps("lab"), 0);
    }
    void TearDown() override {
        ras::hangUpAll();
        raswire::setLinePort(0);
        game_server_.reset();
        stopLine();
        if (made_)
            sh("ip netns del " + client_ + "; ip netns del " + line_ + "; ip netns del " + game_);
    }
    void stopLine() {
        if (!lines_) return;
        test::NetnsScope inside(line_.toStdString());
        lines_->stop();
        lines_.reset();
    }
    QByteArray inNs(const QString& ns, const QString& cmd) {
        QByteArray out;
        sh("ip netns exec " + ns + " " + cmd, &out);
        return out;
    }
    bool ping(int count) {
        return sh("ip netns exec " + client_ + " ping -n -q -c " + QString::number(count) +
                  " -i 0.2 -W 2 " + kGame);
    }
    // Dials the line from a thread inside the client namespace; the dial's
    // own threads stay there.
    int dial(RasConnection& con) {
        int handle = 0;
        test::NetnsScope inside(client_.toStdString());
        EXPECT_TRUE(inside.ok());
        con.EntryName = "lab";
        con.PBLocation = 1;
        EXPECT_EQ(con.GetDialParams(), 0);
        EXPECT_EQ(con.ConnectEx(handle), 0);
        return handle;
    }
    QString clientTransfer(std::size_t bytes) {
        test::NetnsScope inside(client_.toStdString());
        return transfer(bytes);
    }

    test::TempStores stores_;
    QTemporaryDir dir_;
    server::Store store_{server::HashCost::Minimal};
    std::unique_ptr<server::LineStandIns> lines_;
    std::unique_ptr<GameServer> game_server_;
    QString client_, line_, game_;
    int linePort_ = 0;
    bool made_ = false;
};

TEST_F(DataPlaneNetns, ConnectedTrafficLeavesFromTheExitAndHangUpRestoresTheOwnPath) {
    const QByteArray routesBefore = inNs(client_, "ip route show");
    // Not connected: the game server sees the client's own address.
    EXPECT_EQ(clientTransfer(1000), QString("1000 ") + kClientOwn);

    RasConnection con;
    const int h = dial(con);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            con.CurrentStatusEx(h, 0);
            const int s = con.ConnectState();
            return s == ras::RASCS_Connected || (s > 600 && s < 8192);
        },
        10000));
    ASSERT_EQ(con.ConnectState(), ras::RASCS_Connected);
    EXPECT_TRUE(inNs(client_, "ip route show").contains("default dev dzvpn"))
        << inNs(client_, "ip route show").toStdString();

    // Ping and a TCP transfer reach the game server through the line, which
    // sees the exit address.
    EXPECT_TRUE(ping(3));
    const std::size_t bytes = 4 << 20;
    EXPECT_EQ(clientTransfer(bytes), QString::number(bytes) + " " + kLine);
    const auto sessions = lines_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto st = lines_->dataPlane().stats(sessions[0].sessionId);
    EXPECT_GT(st.packetsIn, bytes / datachannel::kMtu);
    EXPECT_GT(st.packetsOut, 3u);
    EXPECT_EQ(st.channel.tampered + st.channel.replayed + st.channel.malformed, 0u);
    EXPECT_TRUE(inNs(line_, "nft list map ip dizizadoruz exits").contains(kLine));
    // The client's statistics count the datagrams that carried it.
    RasStatistics per;
    per.bind(1, h);
    per.GetPerfStats();
    EXPECT_GT(per.PerfXmitCur[1], bytes);

    EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
    EXPECT_EQ(inNs(client_, "ip route show"), routesBefore);
    EXPECT_FALSE(inNs(client_, "ip link show").contains("dzvpn"));
    EXPECT_EQ(clientTransfer(1000), QString("1000 ") + kClientOwn);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines_->sessions().empty(); }, 3000));
    EXPECT_FALSE(inNs(line_, "nft list map ip dizizadoruz exits").contains(kLine));

    // Stopped: the line's device and table are gone.
    EXPECT_TRUE(inNs(line_, "ip link show").contains("dzline"));
    stopLine();
    EXPECT_FALSE(inNs(line_, "ip link show").contains("dzline"));
    EXPECT_FALSE(inNs(line_, "nft list tables").contains("dizizadoruz"));
}

TEST_F(DataPlaneNetns, WrongKeyPassesNoTraffic) {
    ras::setHandshakeTimeoutMs(500);
    ras::setPskForTests(datachannel::derivePsk("demo", "wrong"));
    RasConnection con;
    const int h = dial(con);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            con.CurrentStatusEx(h, 0);
            return con.ConnectState() == ras::ERROR_AUTHENTICATION_FAILURE;
        },
        5000));
    ras::setPskForTests(std::nullopt);
    ras::setHandshakeTimeoutMs(0);
    EXPECT_FALSE(inNs(client_, "ip link show").contains("dzvpn"));
    EXPECT_EQ(clientTransfer(1000), QString("1000 ") + kClientOwn);
    con.DisconnectEx(h, 0, true, 3000);
}

TEST(DataPlaneSwitch, RefusedOutsideANamedNamespace) {
    // The process's own namespace is never one the plane may change.
    server::DataPlane plane;
    QString error;
    EXPECT_FALSE(plane.enableForwarding(&error));
    EXPECT_TRUE(error.contains("named network namespace")) << error.toStdString();
    EXPECT_FALSE(plane.forwarding());
}

}  // namespace
