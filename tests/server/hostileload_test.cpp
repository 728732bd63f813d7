// The service and the line stand-ins under hostile load on loopback: bodies
// and heads that would cost memory without end, peers that send slowly or
// not at all, pipelined requests, and connection floods on a line port. Every
// loop is bounded in count and time.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accountservice.h"
#include "httpfront.h"
#include "linestandin.h"
#include "platform/ras.h"
#include "platform/rasprotocol.h"
#include "store.h"
#include "testenv.h"

using namespace dz;
using namespace dz::server;

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock milliseconds, which wall-clock changes do not move.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A raw TCP connection to 127.0.0.x:port; -1 when refused.
int connectTo(int port, const char* address = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    // On a failed connect the socket is closed here, so callers only ever see -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends as much of `data` as the peer takes within `ms`; false when the
// peer closed or reset the connection before all of it went.
bool sendFor(int fd, const std::string& data, int ms = 2000) {
    const auto start = Clock::now();
    size_t done = 0;
    // Each pass waits up to 50 ms for room, then sends what fits without blocking. EAGAIN and
    // EINTR just retry until the deadline. MSG_NOSIGNAL turns a write to a closed peer into EPIPE
    // instead of a SIGPIPE that would end the test process.
    while (done < data.size() && msSince(start) < ms) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n =
            send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    // Running out of time also returns false.
    return done == data.size();
}

// Everything the peer sends until it closes or `ms` pass.
struct Received {
    std::string bytes;
    bool closed = false;  // end of stream or reset seen
};
Received receiveFor(int fd, int ms) {
    Received r;
    const auto start = Clock::now();
    // The time left is recomputed from start on every pass, so the total wait never exceeds ms
    // however many reads succeed. A poll timeout or error just loops.
    for (long long left = ms; left > 0; left = ms - msSince(start)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 from recv is end of stream and a negative value is a reset or error. Both end the read
        // and set closed.
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

// One answer taken off the front of `bytes`: status, headers and body by
// Content-Length. Status 0 when no whole answer is there.
struct Answer {
    int status = 0;
    std::string head, body;
};
Answer takeAnswer(std::string* bytes) {
    Answer a;
    const size_t end = bytes->find("\r\n\r\n");
    // Parsing starts only when the bytes begin with the status line and hold a whole head.
    // Anything else leaves the bytes untouched and status 0.
    if (end == std::string::npos || bytes->rfind("HTTP/1.1 ", 0) != 0) return a;
    a.head = bytes->substr(0, end);
    const size_t cl = a.head.find("Content-Length: ");
    // The header is matched case-sensitively, with one space after the colon. Without it the body
    // is taken as empty.
    const size_t length = cl == std::string::npos ? 0 : std::stoul(a.head.substr(cl + 16));
    // With the body still incomplete nothing is consumed, so a caller can append more bytes and
    // try again. That lets it peel pipelined answers off one at a time until status is 0.
    if (bytes->size() < end + 4 + length) return a;
    // "HTTP/1.1 " is nine characters, so the status is the three characters from index 9:
    // "HTTP/1.1 413 ..." gives 413.
    a.status = std::stoi(bytes->substr(9, 3));
    a.body = bytes->substr(end + 4, length);
    bytes->erase(0, end + 4 + length);
    return a;
}

// The peak resident size of this process, in KiB, since the last reset.
long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
void resetPeak() {
    // On Linux, writing 5 to clear_refs resets the peak resident size to the current size. Each
    // measurement then covers only what came after.
    std::ofstream("/proc/self/clear_refs") << "5";
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

const char* const kLogin = "/sysadmin/useradmin/usercheckkw02_en.php";
const char* const kForm = "application/x-www-form-urlencoded";

// extraHeaders must end each of its lines with CRLF. The blank line between head and body is added
// here. No Content-Length is added, so each caller states the framing in extraHeaders.
std::string formPost(const std::string& extraHeaders, const std::string& body) {
    return std::string("POST ") + kLogin +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kForm + "\r\n" + extraHeaders +
           "\r\n" + body;
}

class ServiceUnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh database in its own temporary directory. The demo account seeded
        // here is the one the logins use.
        ASSERT_TRUE(store.open(dir.path() + "/service.db"));
        ASSERT_TRUE(store.seedDemo());
    }

    int start(const HttpLimits& limits = HttpLimits{}) {
        // Limits are set before listening. Port 0 lets the kernel choose a free port, which is
        // returned.
        front.setLimits(limits);
        port = front.listen("127.0.0.1:0");
        return port;
    }

    // Sends one raw request and reads until the connection closes.
    Received exchange(const std::string& request, int ms = 3000) {
        // A refused connect returns an empty Received with closed false, which the callers' status
        // checks then catch.
        const int fd = connectTo(port);
        if (fd < 0) return {};
        sendFor(fd, request);
        Received r = receiveFor(fd, ms);
        close(fd);
        return r;
    }

    // A login through a fresh connection; its time in ms, or -1 when it failed.
    long long timedLogin() {
        const auto t = Clock::now();
        // A fresh client for every login, so the time includes opening a new connection. Success
        // is recognised by a body that begins "Valid until ".
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(3, 0);
        c.set_read_timeout(3, 0);
        auto r = c.Post(kLogin, "UserID=demo&Upassword=demo123", kForm);
        if (!r || r->body.rfind("Valid until ", 0) != 0) return -1;
        return msSince(t);
    }

    // Members are built in declaration order, and each of store, svc and front is constructed from
    // the one before. Destruction runs the other way, so front goes first.
    QTemporaryDir dir;
    Store store{HashCost::Minimal};
    AccountService svc{store};
    HttpFront front{svc};
    int port = 0;
};

}  // namespace

// Each request must be refused from its head alone. The test checks the status, a "Connection:
// close" header, an actual close, and peak memory growth under 16 MiB, then checks that a normal
// login still works.
TEST_F(ServiceUnderLoad, BodiesOfUnknownOrExcessiveLengthAreRefusedWithoutBeingRead) {
    ASSERT_GT(start(), 0);
    // A gzip bomb: 64 MiB of zeros, sent chunked.
    std::string bomb;
    {
        httplib::detail::gzip_compressor gz;
        const std::string zeros(1 << 20, '\0');
        // 64 passes of 1 MiB of zeros, with the stream finished on the last one (i == 63). The
        // result stays under 256 KiB, so a service that inflated it would grow by about 64 MiB.
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(
                gz.compress(zeros.data(), zeros.size(), i == 63, [&](const char* d, size_t n) {
                    bomb.append(d, n);
                    return true;
                }));
    }
    ASSERT_LT(bomb.size(), 256u * 1024);
    std::string chunked;
    // Chunked framing: each piece of at most 16384 bytes is preceded by its size in hex and CRLF,
    // and "0\r\n\r\n" ends the body.
    for (size_t at = 0; at < bomb.size(); at += 16384) {
        const size_t n = std::min<size_t>(16384, bomb.size() - at);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + bomb.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Any chunked body gets 411, even with a Content-Length beside it. Any Content-Encoding gets
    // 415. A declared length over 65536 gets 413 before the body is read. A non-numeric or
    // repeated length gets 400, and an unknown Expect gets 417.
    const Case cases[] = {
        {"chunked gzip bomb",
         formPost("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked), 411},
        {"plain chunked", formPost("Transfer-Encoding: chunked\r\n", "5\r\nUserI\r\n0\r\n\r\n"),
         411},
        {"chunked with a length too",
         formPost("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nUserI\r\n0\r\n\r\n"),
         411},
        {"gzip with a length",
         formPost(
             "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n",
             bomb),
         415},
        {"deflate", formPost("Content-Encoding: deflate\r\nContent-Length: 3\r\n", "abc"), 415},
        {"declared over 64 KiB", formPost("Content-Length: 65537\r\n", std::string(1000, 'a')),
         413},
        {"length not a number", formPost("Content-Length: 12abc\r\n", "UserID=demo"), 400},
        {"two lengths", formPost("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
        {"unknown expectation", formPost("Expect: magic\r\nContent-Length: 3\r\n", "abc"), 417},
    };
    for (const Case& c : cases) {
        // The peak is reset before each case, so an earlier case's peak cannot hide this one's
        // growth.
        resetPeak();
        const long before = peakKb();
        Received r = exchange(c.request);
        const long grew = peakKb() - before;
        const Answer a = takeAnswer(&r.bytes);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_LT(grew, 16 * 1024) << c.name << ": peak grew by " << grew << " KiB";
    }
    EXPECT_GE(timedLogin(), 0);
}

TEST_F(ServiceUnderLoad, FormBodiesUpTo64KiBInTheFormTypeAreRead) {
    ASSERT_GT(start(), 0);
    struct Case {
        const char* type;  // nullptr: no Content-Type header
        size_t bodySize;
        int status;
    };
    // The limit is inclusive: 65536 bytes are read and 65537 get 413. The type is matched
    // case-insensitively and with parameters allowed. Other types, or no Content-Type at all, get
    // 415.
    const Case cases[] = {
        {kForm, 20 * 1024, 200},  // over the old 8 KiB form limit
        {kForm, 64 * 1024, 200},
        {kForm, 64 * 1024 + 1, 413},
        {"application/x-www-form-urlencoded; charset=GBK", 100, 200},
        {"Application/X-WWW-Form-Urlencoded", 100, 200},
        {"text/plain", 100, 415},
        {"multipart/form-data; boundary=x", 100, 415},
        {"application/json", 100, 415},
        {nullptr, 100, 415},
    };
    for (const Case& c : cases) {
        // The login fields first, padding after: a read body logs in.
        std::string body = "UserID=demo&Upassword=demo123&pad=";
        // Padding brings the body to exactly bodySize, e.g. 20480 bytes for the first case. It
        // relies on bodySize being at least the 34-byte prefix.
        body += std::string(c.bodySize - body.size(), 'p');
        const std::string type = c.type ? std::string("Content-Type: ") + c.type + "\r\n" : "";
        Received r = exchange(std::string("POST ") + kLogin + " HTTP/1.1\r\nHost: x\r\n" + type +
                              "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
        const Answer a = takeAnswer(&r.bytes);
        EXPECT_EQ(a.status, c.status) << (c.type ? c.type : "none") << " " << c.bodySize;
        if (c.status == 200) {
            EXPECT_EQ(a.body.rfind("Valid until ", 0), 0u) << a.body;
        }
    }
}

TEST_F(ServiceUnderLoad, HeadFloodsAreAnswered431AndCostNoMemory) {
    ASSERT_GT(start(), 0);
    // Host counts as one header, so count is the total number of headers. 64 pass and 65 get 431.
    auto withHeaders = [](int count, size_t valueSize) {
        std::string r = "GET /sysadmin/useradmin/netcheckkw02.php HTTP/1.1\r\nHost: x\r\n";
        for (int i = 1; i < count; ++i)
            r += "X-H" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
        return r + "\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"64 headers", withHeaders(64, 10), 200},
        {"65 headers", withHeaders(65, 10), 431},
        {"one header of 20 KiB", withHeaders(2, 20 * 1024), 431},
        {"request line of 9 KiB", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
        {"no version", "GET /\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400},
        {"blank before the colon", "GET / HTTP/1.1\r\nX-A : b\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        Received r = exchange(c.request);
        const Answer a = takeAnswer(&r.bytes);
        EXPECT_EQ(a.status, c.status) << c.name;
    }

    // A million headers (about 20 MB) on one connection: the answer comes
    // long before they are all sent, and memory does not follow them.
    resetPeak();
    const long before = peakKb();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string block;
    while (block.size() < 64 * 1024) block += "X-Flood: 0123456789\r\n";
    std::string pending = "GET / HTTP/1.1\r\n" + block;
    size_t sent = 0;
    const auto t = Clock::now();
    while (sent < 20u * 1024 * 1024 && msSince(t) < 3000) {
        if (pending.empty()) pending = block;
        const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            pending.erase(0, static_cast<size_t>(n));
        } else if (errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) break;  // the answer is there
        } else if (errno != EINTR) {
            break;  // closed by the service
        }
    }
    Received r = receiveFor(fd, 2000);
    close(fd);
    EXPECT_EQ(takeAnswer(&r.bytes).status, 431);
    // Growth must stay under 16 MiB, although up to 20 MiB of headers were sent.
    EXPECT_LT(peakKb() - before, 16 * 1024);
    EXPECT_GE(timedLogin(), 0);
}

// 40 connections that send nothing, and 8 that sent only a request line, stay open during five
// fresh logins. Each login must finish in under 500 ms.
TEST_F(ServiceUnderLoad, IdleAndSlowPeersDoNotDelayALogin) {
    ASSERT_GT(start(), 0);
    std::vector<int> idle, slow;
    for (int i = 0; i < 40; ++i) idle.push_back(connectTo(port));
    for (int i = 0; i < 8; ++i) {
        slow.push_back(connectTo(port));
        sendFor(slow.back(), std::string("POST ") + kLogin + " HTTP/1.1\r\n");
    }
    for (int fd : idle) ASSERT_GE(fd, 0);
    for (int fd : slow) ASSERT_GE(fd, 0);
    // The slow peers add a header line every 100 ms while the logins run.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // At most 40 rounds of 100 ms, about 4 s. done ends the loop early once the logins are
        // over. Results of send are ignored, as the service may already have closed these peers.
        for (int round = 0; round < 40 && !done.load(); ++round) {
            for (int fd : slow) send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 5; ++i) {
        const long long ms = timedLogin();
        EXPECT_GE(ms, 0) << "login " << i << " failed";
        EXPECT_LT(ms, 500) << "login " << i;
    }
    done.store(true);
    trickle.join();
    for (int fd : idle) close(fd);
    for (int fd : slow) close(fd);
}

TEST_F(ServiceUnderLoad, EachRequestHeadHasATotalDeadline) {
    HttpLimits limits;
    limits.headMs = 300;
    ASSERT_GT(start(limits), 0);
    // One header line every 50 ms: every read is quick, the whole is not.
    const int slow = connectTo(port);
    const int idle = connectTo(port);
    ASSERT_GE(slow, 0);
    ASSERT_GE(idle, 0);
    const auto t = Clock::now();
    sendFor(slow, "GET / HTTP/1.1\r\n");
    std::string got;
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        Received r = receiveFor(slow, 50);
        got += r.bytes;
        closed = r.closed;
    }
    const long long slowMs = msSince(t);
    EXPECT_TRUE(closed);
    EXPECT_EQ(takeAnswer(&got).status, 408);
    EXPECT_LT(slowMs, 2500);
    // The idle one was closed at its deadline too, without a word.
    const Received r = receiveFor(idle, 2000);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.bytes.empty());
    close(slow);
    close(idle);
}

// Eight idle connections fill a front limited to 8. Each login needs a slot, so the service closes
// waiting peers, the first opened first, and idle[0] must see its close within 1 s.
TEST_F(ServiceUnderLoad, AFullFrontMakesRoomByClosingTheOldestWaitingPeer) {
    HttpLimits limits;
    limits.maxConnections = 8;
    ASSERT_GT(start(limits), 0);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(connectTo(port));
    for (int i = 0; i < 3; ++i) EXPECT_GE(timedLogin(), 0) << i;
    // The first idle connections were closed to make the room.
    EXPECT_TRUE(receiveFor(idle[0], 1000).closed);
    for (int fd : idle) close(fd);
}

TEST_F(ServiceUnderLoad, PipelinedRequestsAreAllAnsweredInOrder) {
    ASSERT_GT(start(), 0);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Three kinds of request in turn, each with an answer of its own; the
    // last one asks to close.
    std::string requests;
    // Requests cycle through a node check, a static page and a missing path. All 200 go in one
    // send, so the service reads them pipelined.
    for (int i = 0; i < 200; ++i) {
        const char* path = i % 3 == 0   ? "/sysadmin/useradmin/netcheckkw02.php"
                           : i % 3 == 1 ? "/dodivaza02/news.htm"
                                        : "/nothing-here";
        requests += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n" +
                    (i == 199 ? "Connection: close\r\n" : "") + "\r\n";
    }
    ASSERT_TRUE(sendFor(fd, requests));
    std::string bytes;
    std::vector<Answer> answers;
    bool closed = false;
    const auto t = Clock::now();
    // The loop reads 100 ms at a time and peels off every complete answer. It stops at 200
    // answers, at a close, or after 5 s.
    while (answers.size() < 200 && !closed && msSince(t) < 5000) {
        Received r = receiveFor(fd, 100);
        bytes += r.bytes;
        closed = r.closed;
        for (Answer a = takeAnswer(&bytes); a.status; a = takeAnswer(&bytes)) answers.push_back(a);
    }
    // If all 200 answers came before the close, it waits up to 1 s more for the close the last
    // request asked for.
    if (!closed) closed = receiveFor(fd, 1000).closed;
    close(fd);
    ASSERT_EQ(answers.size(), 200u);
    // Answers are checked by index, so they must come back in the order the requests were sent.
    for (size_t i = 0; i < answers.size(); ++i) {
        const Answer& a = answers[i];
        if (i % 3 == 0) {
            EXPECT_EQ(a.status, 200) << i;
            EXPECT_EQ(a.body.rfind("127.0.0.1-", 0), 0u) << i;
        } else if (i % 3 == 1) {
            EXPECT_EQ(a.status, 200) << i;
            EXPECT_NE(a.body.find("<h4>"), std::string::npos) << i;
        } else {
            EXPECT_EQ(a.status, 404) << i;
        }
    }
    EXPECT_NE(answers.back().head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closed);
}

// ---- the line stand-ins -----------------------------------------------------

namespace {

class LinesUnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.path() + "/service.db"));
        ASSERT_TRUE(store.seedDemo());
        lines.setKeepAlive(100, 10);
        // Own-account lines (type "1") of the demo data.
        for (const char* a : {"127.0.0.11", "127.0.0.19", "127.0.0.27"}) {
            port = lines.listen(a, port);
            ASSERT_GT(port, 0) << a;
        }
    }
    void TearDown() override { lines.stop(); }

    struct Dial {
        raswire::Answer answer;
        // after stays Error when dial does not wait, or when the connect or send fails.
        raswire::LineSocket::Read after = raswire::LineSocket::Read::Error;
    };
    // Dials `line` as demo; with `waitForClose`, also waits (up to 1 s) for
    // what follows the answer.
    Dial dial(const char* line, const char* pass = "demo123", bool waitForClose = false) {
        Dial d;
        auto sock = std::make_unique<raswire::LineSocket>(connectTo(port, line));
        // If the connect or the dial message fails, a default Dial is returned and the socket is
        // dropped.
        if (sock->fd() < 0 || !sock->send(raswire::dialMessage(raswire::Proto::Pptp, "demo", pass)))
            return d;
        QByteArray text;
        if (sock->readLine(&text, 3000) == raswire::LineSocket::Read::Line)
            d.answer = raswire::parseAnswer(text);
        if (waitForClose) {
            const auto t = Clock::now();
            // Lines after the answer are read for up to about 1 s, skipping those that start with
            // PING. after keeps the first other result: a non-PING line, a close, a timeout or an
            // error.
            do {
                d.after = sock->readLine(&text, 1000);
            } while (d.after == raswire::LineSocket::Read::Line && text.startsWith("PING") &&
                     msSince(t) < 1000);
        }
        // Sockets are kept in held until the fixture ends. Accepted sessions therefore stay open
        // and keep counting against the limits.
        held.push_back(std::move(sock));
        return d;
    }

    QTemporaryDir dir;
    Store store{HashCost::Minimal};
    LineStandIns lines{store};
    int port = 0;
    std::vector<std::unique_ptr<raswire::LineSocket>> held;
};

}  // namespace

TEST_F(LinesUnderLoad, IdleConnectionsTakeNoThreadsAndLeaveRoomForADial) {
    const int before = threadCount();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(port, "127.0.0.11");
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // The listener has seen them all once a later connection gets answered.
    const Dial d = dial("127.0.0.11");
    EXPECT_EQ(d.answer.kind, raswire::Answer::Kind::Accept);
    // Waiting connections take no thread: the dial's own session is the only
    // one started.
    EXPECT_LE(threadCount() - before, 1);
    for (int fd : idle) close(fd);
}

TEST_F(LinesUnderLoad, RefusedSessionsAreClosedAtOnce) {
    using Read = raswire::LineSocket::Read;
    // Line .19 is set to refuse with code 619, and .11 gets a wrong password. Both must answer
    // Refuse and close within 1 s of the dial.
    lines.setMode("127.0.0.19", LineStandIns::Mode::Refuse, 619);
    struct Case {
        const char* line;
        const char* pass;
        int code;
    };
    const Case cases[] = {
        {"127.0.0.19", "demo123", 619},  // a refusing line
        {"127.0.0.11", "wrong-password", ras::ERROR_AUTHENTICATION_FAILURE},
    };
    for (const Case& c : cases) {
        const auto t = Clock::now();
        const Dial d = dial(c.line, c.pass, true);
        ASSERT_EQ(d.answer.kind, raswire::Answer::Kind::Refuse) << c.line;
        EXPECT_EQ(d.answer.code, c.code);
        EXPECT_EQ(d.after, Read::Closed) << c.line;
        EXPECT_LT(msSince(t), 1000) << c.line;
    }
}

TEST_F(LinesUnderLoad, DialsBeyondTheSessionLimitsAreRefusedAndClosed) {
    using Read = raswire::LineSocket::Read;
    // With 2 sessions per line and 3 in all: two dials on .11 are accepted, and the third is
    // refused with ERROR_REMOTE_DISCONNECTION. .19 then takes the third slot, .27 is refused over
    // the total, and three sessions remain.
    LineStandIns::Limits limits;
    limits.sessionsPerLine = 2;
    limits.sessions = 3;
    lines.setLimits(limits);
    EXPECT_EQ(dial("127.0.0.11").answer.kind, raswire::Answer::Kind::Accept);
    EXPECT_EQ(dial("127.0.0.11").answer.kind, raswire::Answer::Kind::Accept);
    const Dial thirdOnLine = dial("127.0.0.11", "demo123", true);  // over the line's limit
    EXPECT_EQ(thirdOnLine.answer.kind, raswire::Answer::Kind::Refuse);
    EXPECT_EQ(thirdOnLine.answer.code, ras::ERROR_REMOTE_DISCONNECTION);
    EXPECT_EQ(thirdOnLine.after, Read::Closed);
    EXPECT_EQ(dial("127.0.0.19").answer.kind, raswire::Answer::Kind::Accept);
    const Dial fourth = dial("127.0.0.27", "demo123", true);  // over the total
    EXPECT_EQ(fourth.answer.kind, raswire::Answer::Kind::Refuse);
    EXPECT_EQ(fourth.after, Read::Closed);
    EXPECT_EQ(lines.sessions().size(), 3u);
    // A session that ends makes room.
    held.front()->send("BYE\n");
    held.front()->shutdownBoth();
    const auto t = Clock::now();
    raswire::Answer again;
    while (again.kind != raswire::Answer::Kind::Accept && msSince(t) < 2000)
        again = dial("127.0.0.27").answer;
    EXPECT_EQ(again.kind, raswire::Answer::Kind::Accept);
}
