// The helper as a service: started in a namespace of the test's own with its
// socket in a temporary folder, asked by root, by members of its group and by
// outsiders, with good and bad requests; and a client killed while connected.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <cstring>

#include "core/session.h"
#include "helperfixture.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "netns_fixture.h"
#include "platform/iphelper.h"
#include "platform/netlink.h"
#include "platform/privileged.h"
#include "platform/ui.h"
#include "platform/undojournal.h"

namespace dz::test {
namespace {

// Leaves root for `gid` (primary) and `groups`, as user kUser.
bool dropTo(gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
           ::setuid(kUser) == 0 && ::geteuid() == kUser;
}

TEST_F(HelperTest, MalformedAndOversizedRequestsAreRefusedAndOthersStillServed) {
    const int a = connectTo(socket_);
    const int b = connectTo(socket_);
    const int c = connectTo(socket_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    const QJsonObject exists{{"op", "reg.exists"}, {"key", "SYSTEM"}};
    EXPECT_TRUE(ask(a, exists).value("ok").toBool());

    // A request that stops half-way holds up nobody else.
    ASSERT_TRUE(sendRaw(c, header(100) + "{\"op\":"));

    // Refused, and the connection stays.
    const QByteArray badPayloads[] = {"not json", "[1,2]", "{\"op\":", "\"text\""};
    for (const QByteArray& p : badPayloads) {
        ASSERT_TRUE(sendRaw(a, header(quint32(p.size())) + p));
        EXPECT_TRUE(isRefusal(reply(a))) << p.toStdString();
    }
    const QJsonObject badRequests[] = {
        {{"op", "format the disk"}},
        {{"key", "SYSTEM"}},
        {{"op", "reg.exists"}},
        {{"op", "reg.exists"}, {"key", QString(600, 'k')}},
        {{"op", "reg.exists"}, {"key", "SYSTEM\\bad\nkey"}},
        {{"op", "reg.write"},
         {"key", "SYSTEM\\T"},
         {"name", "v"},
         {"type", 1},
         {"text", QString(privileged::kMaxText + 1, 'x')}},
        {{"op", "reg.write"},
         {"key", "SYSTEM\\T"},
         {"name", "v"},
         {"type", 4},
         {"number", 4294967296.0}},
        {{"op", "reg.write"}, {"key", "SYSTEM\\T"}, {"name", "v"}, {"type", 7}, {"text", "x"}},
        {{"op", "reg.read"}, {"key", "SYSTEM\\T"}, {"name", QString(300, 'n')}},
        {{"op", "adapter.open"},
         {"client", "10.0.0.1; reboot"},
         {"line", kLine},
         {"remoteDefault", true}},
        {{"op", "adapter.close"}, {"name", "eth0"}},
    };
    for (const QJsonObject& r : badRequests)
        EXPECT_TRUE(isRefusal(ask(a, r))) << QJsonDocument(r).toJson().toStdString();
    EXPECT_TRUE(ask(a, exists).value("ok").toBool());

    // A length out of bounds ends that connection after its refusal.
    ASSERT_TRUE(sendRaw(b, header(privileged::kMaxFrame + 1)));
    EXPECT_TRUE(isRefusal(reply(b)));
    EXPECT_TRUE(reply(b).value("eof").toBool());
    const int d = connectTo(socket_);
    ASSERT_TRUE(sendRaw(d, header(0)));
    EXPECT_TRUE(isRefusal(reply(d)));
    EXPECT_TRUE(reply(d).value("eof").toBool());

    EXPECT_TRUE(ask(a, exists).value("ok").toBool());
    // A written value reads back as written.
    EXPECT_TRUE(
        ask(a,
            {{"op", "reg.write"}, {"key", "SYSTEM\\T"}, {"name", "v"}, {"type", 4}, {"number", -7}})
            .value("ok")
            .toBool());
    const QJsonObject read = ask(a, {{"op", "reg.read"}, {"key", "system\\t"}, {"name", "V"}});
    EXPECT_EQ(read.value("type").toInt(), 4);
    EXPECT_EQ(read.value("number").toInt(), -7);
    for (int fd : {a, b, c, d}) ::close(fd);
}

TEST_F(HelperTest, RoutesAndResolverOutsideTheRulesAreRefusedAndNothingChanges) {
    const QStringList before = routeTableInside();
    const int a = connectTo(socket_);
    ASSERT_GE(a, 0);
    const QJsonObject refused[] = {
        {{"op", "route.add"}, {"route", routeJson("198.51.100.0", 24, "10.77.0.1")}},
        {{"op", "route.add"}, {"route", routeJson("127.0.0.2", 32, "10.77.0.1")}},
        {{"op", "route.add"}, {"route", routeJson("0.0.0.0", 1, "10.77.0.1")}},
        {{"op", "route.delete"}, {"route", routeJson("10.77.0.0", 24, "0.0.0.0")}},
        // A second default route beside the one in place.
        {{"op", "route.add"}, {"route", routeJson("0.0.0.0", 0, "10.77.0.3")}},
        {{"op", "route.add"}, {"route", QJsonObject{{"dst", 1}, {"plen", 40}}}},
        {{"op", "route.add"}, {"route", "198.51.100.7/32"}},
        {{"op", "resolver.set"}, {"servers", QJsonArray{"/etc/passwd"}}},
        {{"op", "resolver.set"}, {"servers", QJsonArray{"192.0.2.1\nnameserver 203.0.113.66"}}},
        {{"op", "resolver.set"}, {"servers", QJsonArray{"192.0.2.1 203.0.113.66"}}},
        {{"op", "resolver.set"}, {"servers", QJsonArray{1, 2}}},
        {{"op", "resolver.set"}, {"servers", "192.0.2.1"}},
        {{"op", "resolver.set"},
         {"servers", QJsonArray{"192.0.2.1"}},
         {"link", "../../etc/passwd"}},
        {{"op", "resolver.set"},
         {"servers", QJsonArray{"192.0.2.1"}},
         {"path", "/etc/shadow"},
         {"link", QJsonArray{"eth0"}}},
    };
    for (const QJsonObject& r : refused)
        EXPECT_TRUE(isRefusal(ask(a, r))) << QJsonDocument(r).toJson().toStdString();
    QJsonArray seventeen;
    for (int i = 1; i <= 17; ++i) seventeen.append(QString("192.0.2.%1").arg(i));
    EXPECT_TRUE(isRefusal(ask(a, {{"op", "resolver.set"}, {"servers", seventeen}})));
    EXPECT_EQ(routeTableInside(), before);
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));

    // Within the rules: a line's host route and a server list are done ...
    const QJsonObject added =
        ask(a, {{"op", "route.add"}, {"route", routeJson(kLine, 32, "10.77.0.1")}});
    EXPECT_EQ(added.value("change").toString(), "done");
    EXPECT_TRUE(ask(a, {{"op", "resolver.set"}, {"servers", QJsonArray{"208.67.222.222"}}})
                    .value("ok")
                    .toBool());
    EXPECT_NE(routeTableInside(), before);
    EXPECT_EQ(resolvBytes(),
              QByteArray("# written by the test\nnameserver 208.67.222.222\noptions edns0\n"));
    // ... and undone as soon as the client goes.
    ::close(a);
    EXPECT_TRUE(restoredWithin(before, 1000));
    EXPECT_TRUE(heldJournals().isEmpty()) << heldJournals().join(' ').toStdString();
}

TEST_F(HelperTest, PhonebookEntriesGoWithTheClientThatMadeThem) {
    const int keeper = connectTo(socket_);
    const int leaver = connectTo(socket_);
    ASSERT_GE(keeper, 0);
    ASSERT_GE(leaver, 0);
    const auto write = [](int fd, const QString& key) {
        return ask(fd, {{"op", "reg.write"},
                        {"key", key},
                        {"name", "PhoneNumber"},
                        {"type", 1},
                        {"text", "198.51.100.7"}})
            .value("ok")
            .toBool();
    };
    const auto exists = [&](const QString& key) {
        return ask(keeper, {{"op", "reg.exists"}, {"key", key}}).value("exists").toBool();
    };
    ASSERT_TRUE(write(keeper, "SYSTEM\\RasPhonebook\\kept"));
    ASSERT_TRUE(write(leaver, "SYSTEM\\RasPhonebook\\gone\\Options"));
    // Writing into an entry another client made does not make it this one's.
    ASSERT_TRUE(write(leaver, "SYSTEM\\RasPhonebook\\kept"));
    ASSERT_TRUE(write(leaver, "SYSTEM\\Other"));
    ASSERT_TRUE(exists("SYSTEM\\RasPhonebook\\gone"));
    ::close(leaver);
    QElapsedTimer t;
    t.start();
    while (exists("SYSTEM\\RasPhonebook\\gone") && t.elapsed() < 1000) QThread::msleep(10);
    EXPECT_FALSE(exists("SYSTEM\\RasPhonebook\\gone"));
    EXPECT_TRUE(exists("SYSTEM\\RasPhonebook\\kept"));
    EXPECT_TRUE(exists("SYSTEM\\Other"));
    ::close(keeper);
}

TEST_F(HelperTest, HelperKilledWithAClientPutsItsChangesBackAtItsNextStart) {
    const QStringList before = routeTableInside();
    const int a = connectTo(socket_);
    ASSERT_GE(a, 0);
    EXPECT_EQ(ask(a, {{"op", "route.add"}, {"route", routeJson(kLine, 32, "10.77.0.1")}})
                  .value("change")
                  .toString(),
              "done");
    EXPECT_TRUE(ask(a, {{"op", "resolver.set"}, {"servers", QJsonArray{"208.67.222.222"}}})
                    .value("ok")
                    .toBool());
    helper_.kill();
    ASSERT_TRUE(helper_.waitForFinished(10000));
    ::close(a);
    EXPECT_NE(routeTableInside(), before);
    EXPECT_NE(resolvBytes(), QByteArray(kResolv));
    EXPECT_FALSE(heldJournals().isEmpty());
    // The new helper listens once it has put back what the old one left.
    QFile::remove(socket_);
    ASSERT_NO_FATAL_FAILURE(startService());
    EXPECT_TRUE(restoredWithin(before, 1000)) << routeTableInside().join('\n').toStdString();
}

TEST_F(HelperTest, PeersOutsideTheGroupAreRefusedAndMembersServed) {
    // Opened up, so that only the helper's own check stands in the way.
    ASSERT_EQ(::chmod(socket_.toLocal8Bit().constData(), 0666), 0);
    const QByteArray socketPath = socket_.toLocal8Bit();
    const QByteArray request = QJsonDocument(QJsonObject{{"op", "reg.exists"}, {"key", "SYSTEM"}})
                                   .toJson(QJsonDocument::Compact);
    const QByteArray frame = header(quint32(request.size())) + request;

    // In a child that leaves root: 0 when the reply holds `expect` and, for a
    // refusal, the connection ends after it.
    const auto childAsks = [&](gid_t gid, std::vector<gid_t> groups, const char* expect,
                               bool thenClosed) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!dropTo(gid, groups)) ::_exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
            char buf[4096] = {};
            size_t got = 0;
            for (;;) {
                const ssize_t n = ::recv(fd, buf + got, sizeof(buf) - 1 - got, 0);
                if (n <= 0) break;
                got += size_t(n);
                if (!thenClosed && got > 4) break;
            }
            if (got <= 4 || !std::strstr(buf + 4, expect)) ::_exit(12);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childAsks(kUser, {}, "not allowed", true), 0) << "outsider";
    EXPECT_EQ(childAsks(kUser, {kGroup + 1}, "not allowed", true), 0) << "other group";
    EXPECT_EQ(childAsks(kGroup, {}, "\"ok\":true", false), 0) << "primary group";
    EXPECT_EQ(childAsks(kUser, {kGroup}, "\"ok\":true", false), 0) << "supplementary group";

    // The helper still serves root afterwards.
    const int a = connectTo(socket_);
    EXPECT_TRUE(ask(a, {{"op", "reg.exists"}, {"key", "SYSTEM"}}).value("ok").toBool());
    ::close(a);
}

// In a client process started by a test below: enters the test's namespace
// for good (without root there is no way back), leaves root for a member of
// the helper's group and checks that the privileged calls go to the helper.
void becomeMember(const QString& ns) {
    // Never destroyed (its way back would fail), and still reachable.
    static const Inside* inside = nullptr;
    inside = new Inside(ns);
    ASSERT_TRUE(inside->ok());
    ASSERT_TRUE(awayFromHome());
    ASSERT_TRUE(dropTo(kUser, {kGroup}));
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user cleared it
    ASSERT_TRUE(privileged::forwarding());
}

// Connects as a member, says so, and waits to be killed.
TEST(HelperClient, DISABLED_ConnectAsMemberUntilKilled) {
    const QString ns = helper::namespaceToEnter();
    if (ns.isEmpty()) GTEST_SKIP() << "runs only as the helper test's client";
    ASSERT_NO_FATAL_FAILURE(becomeMember(ns));
    ASSERT_NO_FATAL_FAILURE(connectWithCut(kLine, "208.67.222.222,208.67.220.220"));
    helper::readyAndWait();
}

TEST_F(HelperTest, ClientKilledWhileConnectedIsUndoneWithinASecond) {
    const QStringList before = routeTableInside();
    // The client leaves root: it says it is ready in a folder it may write.
    const QString ready = stores_->dir() + "/ready";
    ASSERT_TRUE(QDir().mkpath(ready));
    ASSERT_EQ(::chmod(ready.toLocal8Bit().constData(), 0777), 0);
    QProcess run;
    std::string output;
    ASSERT_TRUE(helper::start(run, "HelperClient.DISABLED_ConnectAsMemberUntilKilled", ns_->name(),
                              ready + "/client", &output))
        << output;
    {
        DZ_ENTER_NETNS(ns_);
        EXPECT_TRUE(routesTo("0.0.0.0").isEmpty());  // the cut is in force
        EXPECT_EQ(routesTo(kLine).size(), 1);
        EXPECT_EQ(routesTo("203.0.113.9").size(), 1);
        EXPECT_EQ(routesTo("192.0.2.53").size(), 1);  // the machine's DNS server
        EXPECT_EQ(resolvBytes(), QByteArray("# written by the test\nnameserver 208.67.222.222\n"
                                            "nameserver 208.67.220.220\noptions edns0\n"));
    }
    EXPECT_FALSE(heldJournals().isEmpty());
    ASSERT_TRUE(helper::kill(run));
    EXPECT_TRUE(restoredWithin(before, 1000)) << routeTableInside().join('\n').toStdString();
    EXPECT_TRUE(heldJournals().isEmpty()) << heldJournals().join(' ').toStdString();
}

// Started by the test below: as a member of the helper's group, connects
// (stop-local cut, DNS switch), disconnects and ends through the helper, and
// checks that its own steps put everything back while still connected.
TEST(HelperClient, DISABLED_ConnectAndDisconnectAsMember) {
    const QString ns = helper::namespaceToEnter();
    if (ns.isEmpty()) GTEST_SKIP() << "runs only as the helper test's client";
    ASSERT_NO_FATAL_FAILURE(becomeMember(ns));
    const QString resolv = qEnvironmentVariable("DIZIZADORUZ_RESOLV_CONF");
    const auto read = [&resolv] {
        QFile f(resolv);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QStringList before;
    routetext(&before);
    const QByteArray resolvBefore = read();
    ASSERT_NO_FATAL_FAILURE(connectWithCut(kLine, "208.67.222.222"));
    QStringList during;
    routetext(&during);
    EXPECT_NE(during, before);
    EXPECT_NE(read(), resolvBefore);
    net::restoredns();
    net::routesafterdisconnect();
    net::routesatexit();  // the stop-local cut lasts until the client ends
    QStringList after;
    routetext(&after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(read(), resolvBefore);
    EXPECT_TRUE(undo::load().empty());
}

TEST_F(HelperTest, MemberConnectsAndDisconnectsThroughTheHelper) {
    const QStringList before = routeTableInside();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DZ_NETNS_HELPER_NS", ns_->name());
    env.insert("DZ_NETNS_HELPER_READY", stores_->dir() + "/unused");
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests",
               "--gtest_filter=HelperClient.DISABLED_ConnectAndDisconnectAsMember"});
    ASSERT_TRUE(run.waitForFinished(60000));
    const QByteArray output = run.readAll();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_EQ(routeTableInside(), before);
    EXPECT_EQ(resolvBytes(), QByteArray(kResolv));
}

// A client that may not change the system and has no helper says so once.
class NoHelperTest : public NetnsTest {
  protected:
    void TearDown() override {
        privileged::setUnprivilegedForTests(std::nullopt);
        privileged::resetForTests();
        msgbox::setHandler(nullptr);
        NetnsTest::TearDown();
    }
};

TEST_F(NoHelperTest, RefusedChangeWithoutHelperIsExplainedOnce) {
    QStringList boxes;
    msgbox::setHandler([&](const msgbox::Box& b) {
        boxes << b.text;
        return msgbox::Answer::Ok;
    });
    const QByteArray oldSocketEnv = qgetenv("DIZIZADORUZ_HELPER_SOCKET");
    qputenv("DIZIZADORUZ_HELPER_SOCKET", (stores_->dir() + "/no-such.sock").toLocal8Bit());
    privileged::setUnprivilegedForTests(true);
    privileged::resetForTests();
    EXPECT_FALSE(privileged::forwarding());
    {
        DZ_ENTER_NETNS(ns_);
        WithoutCaps caps({CAP_NET_ADMIN});
        ASSERT_TRUE(caps.ok());
        netlink::Route r;
        r.dst = strtoip(kLine);
        r.prefixLen = 32;
        r.gateway = strtoip("10.77.0.1");
        EXPECT_EQ(netlink::addRoute(r), netlink::Change::Denied);
        EXPECT_EQ(netlink::addRoute(r), netlink::Change::Denied);
    }
    QCoreApplication::processEvents();
    qputenv("DIZIZADORUZ_HELPER_SOCKET", oldSocketEnv);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains("dizizadoruz-helper"));
    EXPECT_TRUE(boxes[0].contains("systemctl"));
    EXPECT_TRUE(boxes[0].contains("adduser"));
}

}  // namespace
}  // namespace dz::test
