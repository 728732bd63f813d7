// The time limits of the account service's requests: each endpoint's read
// time-out, the read time-out counted from the moment the connection is up,
// and the bound on a request's whole time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/session.h"
#include "platform/clock.h"
#include "rawserver.h"
#include "service/exchanges.h"
#include "service/http.h"
#include "system/settings.h"

using namespace dz;
using dz::test::RawHttpServer;

namespace {

class HttpLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        resetState();
        setSettings(SharedSettings{});
    }
    void TearDown() override {
        http::setRequestObserver({});
        clock::setScale(1.0);
        resetState();
    }
};

// A loopback listener driven by hand, for what a QTcpServer cannot do: hold
// back the handshake or trickle an answer.
class Listener {
  public:
    explicit Listener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, backlog) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    // A connection that completes its handshake and is never accepted by the
    // client under test: with a backlog of 0 it fills the accept queue, so the
    // kernel drops the next SYN and the connecting side tries again after its
    // first retransmission time-out (1 s).
    int connectFiller() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
    }
    // The next connection, or -1 after `ms` without one.
    int accept(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    quint16 port_ = 0;
};

// Reads a request's head (and a body of Content-Length bytes).
bool readRequest(int fd) {
    QByteArray buf;
    char chunk[4096];
    for (;;) {
        const qsizetype head = buf.indexOf("\r\n\r\n");
        if (head >= 0) {
            const qsizetype at = buf.toLower().indexOf("content-length:");
            const qsizetype len =
                at < 0 ? 0
                       : buf.mid(at + 15, buf.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (buf.size() >= head + 4 + len) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, n);
    }
}

void sendAll(int fd, const QByteArray& b) {
    ::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL);
}

// Every exchange's read time-out, and the total bound of its kind.
TEST_F(HttpLimits, EachEndpointHasItsReadTimeout) {
    QList<http::RequestInfo> seen;
    http::setRequestObserver([&](const http::RequestInfo& r) { seen << r; });
    SharedSettings s;
    s.nodecheck = s.nodecheckfallback = s.accountmanagement = "127.0.0.1:1";  // refused at once
    setSettings(s);
    state().mainfrm.svrhost = state().mainfrm.svrhostbak = "127.0.0.1:1";

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* method;
        int readMs;
        int requests;  // with the host fallback, two
    } cases[] = {
        {"node check", [] { service::nodeCheck(); }, "GET", 30000, 2},
        {"user check", [] { service::userCheck("u", "p"); }, "POST", 2000, 2},
        {"line list", [] { service::lineList("v", "u"); }, "GET", 30000, 1},
        {"credential request", [] { service::credentialRequest("10.0.0.1"); }, "POST", 4000, 1},
        {"status report", [] { service::statusReport({}); }, "POST", 2000, 1},
        {"date check", [] { service::dateCheck(); }, "POST", 2000, 2},
        {"current IP", [] { service::currentIpQuery("127.0.0.1:1", "u"); }, "POST", 2000, 1},
        {"registration", [] { service::registration({}); }, "POST", 2000, 1},
        {"recharge", [] { service::recharge({}); }, "POST", 2000, 1},
        {"password change", [] { service::passwordChange({}); }, "POST", 2000, 1},
    };
    for (const Case& c : cases) {
        seen.clear();
        c.call();
        ASSERT_EQ(seen.size(), c.requests) << c.name;
        for (const http::RequestInfo& r : seen) {
            EXPECT_EQ(r.method, c.method) << c.name;
            EXPECT_EQ(r.readTimeoutMs, c.readMs) << c.name;
            // The bound on the whole request: 30 s for a form post, 60 s for a
            // fetch (whose read time-out alone is 30 s).
            EXPECT_EQ(r.totalMs, QString(c.method) == "GET" ? 60000 : 30000) << c.name;
        }
    }
}

// A slow TCP connect to the account host (its first SYN lost) is no read
// time-out: the user check waits for the connection, gets its answer from the
// account host and does not move to the fallback host.
TEST_F(HttpLimits, ReadTimeoutCountsFromTheConnection) {
    clock::setScale(0.25);  // the user check's 2000 ms read time-out: 500 ms
    Listener slow(0);
    ASSERT_TRUE(slow.ok());
    const int filler = slow.connectFiller();
    ASSERT_GE(filler, 0);
    std::atomic<bool> answered{false};
    std::thread server([&] {
        // The queue stays full past the read time-out; the client's SYN
        // comes again after about a second and is taken then.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const int f = slow.accept(1000);
        if (f >= 0) ::close(f);
        const int c = slow.accept(10000);
        if (c < 0) return;
        if (readRequest(c)) {
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nprimary");
            answered = true;
        }
        ::close(c);
    });
    RawHttpServer backup;
    backup.setAnswer("/sysadmin/useradmin/usercheckkw02.php", "backup");
    state().mainfrm.svrhost = slow.host();
    state().mainfrm.svrhostbak = backup.host();

    QElapsedTimer took;
    took.start();
    const QString answer = service::userCheck("u", "p");
    const qint64 ms = took.elapsed();
    server.join();
    ::close(filler);
    EXPECT_GE(ms, 500) << "the connect was not held back; the test shows nothing";
    EXPECT_EQ(answer, "primary");
    EXPECT_TRUE(answered);
    EXPECT_EQ(state().mainfrm.svrhost, slow.host());
    EXPECT_TRUE(backup.requests().isEmpty());
}

// An answer that trickles in one byte at a time restarts the read time-out
// with every byte; the total bound still ends the request.
TEST_F(HttpLimits, TotalBoundEndsATricklingAnswer) {
    clock::setScale(0.05);  // read time-outs 100 ms (post) and 1.5 s (fetch);
                            // total bounds 1.5 s (post) and 3 s (fetch)
    for (const bool post : {true, false}) {
        Listener trickle(4);
        ASSERT_TRUE(trickle.ok());
        std::atomic<bool> stop{false};
        std::thread server([&] {
            const int c = trickle.accept(10000);
            if (c < 0) return;
            if (readRequest(c)) {
                sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
                // A byte every 20 ms for at most 15 s (the test's own limit).
                for (int i = 0; i < 750 && !stop; ++i) {
                    if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            ::close(c);
        });
        const QString url = service::url(trickle.host(), service::userCheckPath());
        QElapsedTimer took;
        took.start();
        const http::Reply r =
            post ? http::formPost(url, {{"UserID", "u"}}, 2000) : http::fetch(url);
        const qint64 ms = took.elapsed();
        stop = true;
        server.join();
        EXPECT_FALSE(r.ok) << (post ? "post" : "fetch");
        EXPECT_TRUE(r.body.isEmpty());
        // Ended by the bound (1.5 s or 3 s; a coarse timer may fire up to 5%
        // early), long before the 15 s trickle ends.
        EXPECT_GE(ms, post ? 1400 : 2800);
        EXPECT_LT(ms, 12000) << (post ? "post" : "fetch");
    }
}

}  // namespace
