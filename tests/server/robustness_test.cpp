// Malformed and hostile requests get a clear answer and leave the service
// answering.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "accountservice.h"
#include "httpfront.h"
#include "store.h"
#include "testenv.h"

using namespace dz;
using namespace dz::server;

namespace {

class ServerRobustness : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.path() + "/service.db"));
        ASSERT_TRUE(store.seedDemo());
        // Each test gets its own database, and a front on a port the kernel chooses.
        port = front.listen("127.0.0.1:0");
        ASSERT_GT(port, 0);
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        // The 5 s read timeout makes a hung service fail the test instead of blocking it.
        c.set_read_timeout(5, 0);
        return c;
    }

    // Answers a plain node check: the service still works.
    bool alive() {
        auto r = client().Get("/sysadmin/useradmin/netcheckkw02.php");
        return r && r->status == 200 && r->body.rfind("127.0.0.1-", 0) == 0;
    }

    // A raw TCP connection to the service.
    int connectRaw() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    QTemporaryDir dir;
    Store store{HashCost::Minimal};
    AccountService svc{store};
    HttpFront front{svc};
    int port = 0;
};

const char* const kPostPaths[] = {
    "/sysadmin/useradmin/usercheckkw02.php",
    "/sysadmin/useradmin/usercheckkw02_tw.php",
    "/sysadmin/useradmin/ipcheckkw02.php",
    "/sysadmin/useradmin/statuscheckkw02.php",
    "/sysadmin/useradmin/datecheckkw02_en.php",
    "/sysadmin/useradmin/ipshowkw02.php",
    "/sysadmin/useradmin/user_self_new_savekw02.php",
    "/sysadmin/useradmin/reckon_new_savekw02.php",
    "/sysadmin/useradmin/mypass_savekw02.php",
};

}  // namespace

TEST_F(ServerRobustness, WrongMethodsAndUnknownPathsGetClearStatuses) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // A known path with the wrong method gets 405. Unknown paths, including ones with "..", get
    // 404. The VPN list with no token still gets 200.
    const Case cases[] = {
        {"GET", "/sysadmin/useradmin/usercheckkw02.php", 405},
        {"POST", "/sysadmin/useradmin/netcheckkw02.php", 405},
        {"POST", "/sysadmin/useradmin/vpnlistkw02.php", 405},
        {"GET", "/sysadmin/useradmin/ipcheckkw02_en.php", 404},
        {"POST", "/sysadmin/useradmin/ipcheckkw02_en.php", 404},
        {"GET", "/sysadmin/useradmin/nosuch.php", 404},
        {"GET", "/sysadmin/useradmin/../../etc/passwd", 404},
        {"GET", "/", 404},
        {"POST", "/dodivaza02/top.htm", 405},
        {"GET", "/dodivaza02/../service.db", 404},
        {"GET", "/sysadmin/useradmin/vpnlistkw02_en.php", 200},  // no token: an empty list
    };
    for (const Case& c : cases) {
        auto r = std::string(c.method) == "GET"
                     ? client().Get(c.path)
                     : client().Post(c.path, "a=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    }
    EXPECT_TRUE(alive());
}

TEST_F(ServerRobustness, GarbageBodiesGetAShortRefusal) {
    // The fixed seed gives the same bodies on every run: up to 2999 random bytes, NUL included,
    // five per path.
    std::mt19937 rng(7);
    for (const char* path : kPostPaths) {
        for (int i = 0; i < 5; ++i) {
            std::string body(static_cast<size_t>(rng() % 3000), '\0');
            for (char& ch : body) ch = static_cast<char>(rng());
            auto r = client().Post(path, body, "application/x-www-form-urlencoded");
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 200) << path;
            // Garbage still gets status 200, with a body of only "error" or "1".
            EXPECT_TRUE(r->body == "error" || r->body == "1") << path << ": " << r->body;
        }
    }
    EXPECT_TRUE(alive());
}

TEST_F(ServerRobustness, OversizedBodiesAreRefused) {
    // 200 KiB is far above the 64 KiB form limit, so the body gets 413.
    const std::string huge(200 * 1024, 'a');
    auto r = client().Post("/sysadmin/useradmin/usercheckkw02.php", "UserID=" + huge,
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(alive());
}

TEST_F(ServerRobustness, BrokenAndSilentConnectionsDoNotStopTheService) {
    // Not HTTP at all.
    const int junk = connectRaw();
    ASSERT_GE(junk, 0);
    const std::string garbage = "\x16\x03\x01 GARBAGE \xff\xfe\r\n\r\n";
    // Bytes that are not HTTP at all. Whatever comes back is read and ignored before closing.
    ASSERT_GT(write(junk, garbage.data(), garbage.size()), 0);
    char buf[256];
    (void)!read(junk, buf, sizeof buf);
    close(junk);
    // A request line without an end, then silence; and a connection that
    // never sends anything.
    const int half = connectRaw();
    // This head promises 100 body bytes that never come. silent sends nothing at all. The service
    // must answer while both are open, and again after they close.
    const std::string partial =
        "POST /sysadmin/useradmin/usercheckkw02.php HTTP/1.1\r\nContent-Length: 100\r\n";
    ASSERT_GT(write(half, partial.data(), partial.size()), 0);
    const int silent = connectRaw();
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(alive());
    close(half);
    close(silent);
    EXPECT_TRUE(alive());
}

TEST_F(ServerRobustness, ParallelLoginsAndRechargesStayConsistent) {
    std::atomic<int> ok{0}, charged{0};
    std::vector<std::thread> threads;
    // Four threads each log in ten times, so 40 successes are expected. Then each tries to spend
    // the same card, and exactly one may get "ok".
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            for (int i = 0; i < 10; ++i) {
                auto r =
                    c.Post("/sysadmin/useradmin/usercheckkw02_en.php",
                           "UserID=demo&Upassword=demo123", "application/x-www-form-urlencoded");
                if (r && r->body.rfind("Valid until ", 0) == 0) ++ok;
            }
            // Every thread tries to spend the same card.
            auto r = c.Post(
                "/sysadmin/useradmin/reckon_new_savekw02.php",
                "UserID=demo&Upassword=demo123&mycardid=DZ3000000000000002&mycardpass=100000000002",
                "application/x-www-form-urlencoded");
            if (r && r->body == "ok") ++charged;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 40);
    EXPECT_EQ(charged, 1);
}

TEST_F(ServerRobustness, TheRequestLogKeepsOneLinePerRequest) {
    QStringList lines;
    std::mutex m;
    // The callback runs on the service's threads, so the list is guarded by m.
    svc.setLog([&](const QString& line) {
        std::lock_guard lock(m);
        lines << line;
    });
    // Control characters and an overlong path reach the log made harmless;
    // a line break in the path is refused before it reaches the service.
    for (const std::string& path : {"/x%01%1B[31mred%7F" + std::string(500, 'a'),
                                    std::string("/x%0A%0DPOST%20/forged%20200")}) {
        auto r = client().Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 1);
    // The logged line must hold no character below 0x20 and no DEL, and must stay under 240
    // characters although the path was longer.
    for (QChar c : lines[0]) EXPECT_GE(c.unicode(), 0x20);
    EXPECT_FALSE(lines[0].contains(QChar(0x7f)));
    EXPECT_LT(lines[0].size(), 240);
}
