// A hang-up while the dial is held in a host lookup of the line's name: the
// lookup goes to a name server in the test's own namespace that never
// answers, and the hang-up still returns within its 3000 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <thread>

#include "netns_fixture.h"
#include "platform/ras.h"

namespace dz::test {
namespace {

class HangUpTest : public NetnsTest {
  protected:
    Netns::Shape shape() const override { return Netns::Empty; }
};

// Runs `body` on a thread of its own inside the namespace, with a private
// mount namespace whose /etc/resolv.conf names a server that never answers. Threads it starts
// inherit both; the test's own thread and the machine keep theirs.
template <class F>
void withSilentNameServer(const QString& ns, const QString& resolvFile, F&& body) {
    std::thread t([&] {
        Inside inside(ns);
        ASSERT_TRUE(inside.ok());
        ASSERT_TRUE(awayFromHome());
        // The name server of the namespace: port 53 on its loopback, bound
        // and never read, so every query waits for the resolver's time-out.
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "cannot make a mount namespace";
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount(QFile::encodeName(resolvFile).constData(), "/etc/resolv.conf", nullptr,
                          MS_BIND, nullptr),
                  0)
            << "cannot bind the test's resolver file";
        body();
        ::close(server);
        // The thread ends here; a dial thread still in its lookup keeps the
        // private mount namespace until the lookup gives up.
    });
    t.join();
}

TEST_F(HangUpTest, HangUpDuringAHostLookupReturnsWithinItsTimeOut) {
    const QString resolvFile = stores_->dir() + "/silent-resolv.conf";
    {
        QFile f(resolvFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    }

    RasEntryEditor e;
    e.PPPDefault();
    e.DeviceType = "vpn";
    e.VpnStrategy = ras::VS_PptpOnly;
    e.LocalPhoneNumber = "line.never-answers.test";
    e.UserName = "demo";
    e.Password = "demo123";
    ASSERT_EQ(e.PutAllEntryProps("hangup"), 0);
    ASSERT_EQ(e.PutDialProps("hangup"), 0);

    withSilentNameServer(ns_->name(), resolvFile, [&] {
        RasConnection con;
        con.EntryName = "hangup";
        ASSERT_EQ(con.GetDialParams(), 0);
        int handle = 0;
        ASSERT_EQ(con.ConnectEx(handle), 0);
        // The lookup is under way and stays so: no answer, no failure.
        QThread::msleep(500);
        ASSERT_EQ(con.CurrentStatusEx(handle, 0), 0);
        ASSERT_EQ(con.ConnectState(), ras::RASCS_ConnectDevice)
            << "the lookup did not hang, so the test shows nothing";

        QElapsedTimer took;
        took.start();
        EXPECT_EQ(con.DisconnectEx(handle, 0, true, 3000), 0);
        const qint64 ms = took.elapsed();
        EXPECT_LT(ms, 6000) << "the hang-up waited for the lookup";
        EXPECT_EQ(con.ConnectState(), ras::RASCS_Disconnected);
        EXPECT_TRUE(ras::activeConnections().empty());
        // The abandoned dial changes nothing any more.
        QThread::msleep(200);
        EXPECT_EQ(con.ConnectState(), ras::RASCS_Disconnected);
    });
}

}  // namespace
}  // namespace dz::test
