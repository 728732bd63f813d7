// The undo journal on disk and the resolver file edits.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "net/dnscontrol.h"
#include "platform/resolver.h"
#include "platform/undojournal.h"
#include "testenv.h"

inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << '"' << b.toStdString() << '"';
}

namespace dz {
namespace {

netlink::Route route(quint32 dst, int plen) {
    netlink::Route r;
    r.dst = dst;
    r.prefixLen = plen;
    r.gateway = 0x01004D0A;
    r.ifindex = 12;
    r.metric = 100;
    r.protocol = 16;
    return r;
}

TEST(UndoJournal, RecordsForgetsAndRemovesItsFile) {
    test::TempStores stores;
    EXPECT_TRUE(undo::load().empty());
    ASSERT_TRUE(undo::recordDeleted(route(0, 0)));
    ASSERT_TRUE(undo::recordAdded(route(0x0764336C, 32)));
    ASSERT_TRUE(undo::recordResolver(
        {"file", "/x/resolv.conf", "nameserver 1.2.3.4\n", {}, {}, "nameserver 9.9.9.9\n", {}}));
    // A second record keeps the first original and takes the newer write.
    ASSERT_TRUE(undo::recordResolver({"file", "/other", "later", {}, {}, "newer", {}}));
    const undo::Journal j = undo::load();
    ASSERT_EQ(j.deleted.size(), 1u);
    EXPECT_EQ(j.deleted[0].metric, 100u);
    EXPECT_EQ(j.deleted[0].protocol, 16);
    ASSERT_EQ(j.added.size(), 1u);
    ASSERT_TRUE(j.resolver);
    EXPECT_EQ(j.resolver->original, QByteArray("nameserver 1.2.3.4\n"));
    EXPECT_EQ(j.resolver->path, "/x/resolv.conf");
    EXPECT_EQ(j.resolver->written, QByteArray("newer"));
    EXPECT_FALSE(QFile::exists(undo::path() + ".tmp"));

    undo::forgetDeleted(route(0, 0));
    undo::forgetAdded(route(0x0764336C, 32));
    undo::forgetResolver();
    EXPECT_FALSE(QFile::exists(undo::path()));
}

TEST(UndoJournal, ForeignOrDamagedFilesAreSetAside) {
    test::TempStores stores;
    const QByteArray bad[] = {
        "not json",
        R"({"version":2,"added":[],"deleted":[]})",
        R"({"version":1,"added":[{"dst":1,"plen":33,"gw":0,"oif":1,"metric":0,"proto":3,)"
        R"("type":1,"scope":0,"table":254,"src":0}],"deleted":[]})",
        R"({"version":1,"added":[],"deleted":[],"resolver":{"mode":"shell","path":"/x"}})",
    };
    for (const QByteArray& text : bad) {
        QDir().mkpath(QFileInfo(undo::path()).absolutePath());
        QFile f(undo::path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        EXPECT_TRUE(undo::load().empty()) << text.constData();
        EXPECT_FALSE(QFile::exists(undo::path()));
        EXPECT_TRUE(QFile::exists(undo::path() + ".bad"));
    }
    undo::Journal j;
    j.added.push_back(route(5, 32));
    EXPECT_EQ(undo::fromJson(undo::toJson(j))->added.size(), 1u);
}

TEST(ResolverFile, ServersAreReadAndReplacedInPlace) {
    const QByteArray conf =
        "# comment\nsearch example.test\nnameserver 192.0.2.1\nnameserver   bogus\n"
        "nameservers 1.1.1.1\noptions edns0\nnameserver 2001:db8::1\n";
    EXPECT_EQ(resolver::parseServers(conf), QStringList({"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(resolver::withServers(conf, {"208.67.222.222", "208.67.220.220"}),
              QByteArray("# comment\nsearch example.test\nnameserver 208.67.222.222\n"
                         "nameserver 208.67.220.220\nnameservers 1.1.1.1\noptions edns0\n"));
    EXPECT_EQ(resolver::withServers("options edns0", {"192.0.2.9"}),
              QByteArray("options edns0\nnameserver 192.0.2.9\n"));
}

TEST(ResolverFile, ServerListsAcceptCommasAndBlanks) {
    struct Case {
        const char* list;
        QStringList servers;
    };
    const Case cases[] = {
        {"208.67.222.222,208.67.220.220", {"208.67.222.222", "208.67.220.220"}},
        {"192.0.2.1 192.0.2.2", {"192.0.2.1", "192.0.2.2"}},
        {" 192.0.2.1 , 192.0.2.2 ,", {"192.0.2.1", "192.0.2.2"}},
        {"192.0.2.1\nsearch evil.test", {"192.0.2.1"}},
        {"1.2.3.256,x", {}},
        {"aa", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(resolver::splitServerList(c.list), c.servers) << c.list;
}

// A resolver file of the test's own (never the machine's): the client's write
// is journalled first, and a later run puts the original back only over
// exactly what the client wrote.
TEST(ResolverFile, ChangesNeedTheirRecordAndComeBackOnlyOverTheClientsOwn) {
    test::TempStores stores;
    const QString path = stores.dir() + "/resolv.conf";
    const QByteArray original = "nameserver 192.0.2.1\n";
    const auto write = [&](const QByteArray& b) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(b);
    };
    const QByteArray oldEnv = qgetenv("DIZIZADORUZ_RESOLV_CONF");
    const QByteArray oldCtl = qgetenv("DIZIZADORUZ_RESOLVECTL");
    qputenv("DIZIZADORUZ_RESOLV_CONF", path.toLocal8Bit());
    qunsetenv("DIZIZADORUZ_RESOLVECTL");
    write(original);

    // No record can be written (a directory stands where it goes): no change.
    ASSERT_TRUE(QDir().mkpath(undo::path()));
    EXPECT_FALSE(net::applyresolver("eth0", {"208.67.222.222"}));
    EXPECT_EQ(resolver::readFile(path), original);
    ASSERT_TRUE(QDir(undo::path()).removeRecursively());

    // The record holds what was written; the run is killed here. The next
    // start finds the file as the client left it and puts the original back.
    ASSERT_TRUE(net::applyresolver("eth0", {"208.67.222.222"}));
    const QByteArray written = "nameserver 208.67.222.222\n";
    EXPECT_EQ(resolver::readFile(path), written);
    ASSERT_TRUE(undo::load().resolver);
    EXPECT_EQ(undo::load().resolver->written, written);
    QStringList dropped;
    EXPECT_TRUE(net::undoJournalResolver(&dropped));
    EXPECT_EQ(resolver::readFile(path), original);
    EXPECT_TRUE(dropped.isEmpty());
    EXPECT_TRUE(undo::load().empty());

    // This time someone rewrites the file before the next start: it stays.
    ASSERT_TRUE(net::applyresolver("eth0", {"208.67.222.222"}));
    write("nameserver 198.51.100.1\n");
    EXPECT_TRUE(net::undoJournalResolver(&dropped));
    EXPECT_EQ(resolver::readFile(path), QByteArray("nameserver 198.51.100.1\n"));
    EXPECT_EQ(dropped.size(), 1);
    EXPECT_TRUE(undo::load().empty());

    if (oldEnv.isEmpty())
        qunsetenv("DIZIZADORUZ_RESOLV_CONF");
    else
        qputenv("DIZIZADORUZ_RESOLV_CONF", oldEnv);
    if (!oldCtl.isEmpty()) qputenv("DIZIZADORUZ_RESOLVECTL", oldCtl);
}

// With systemd-resolved managing DNS the link's servers are set through its
// command; a stand-in command records what it was asked.
TEST(ResolverResolved, LinkServersAreSetAndPutBack) {
    test::TempStores stores;
    const QString log = stores.dir() + "/calls";
    const QString prog = stores.dir() + "/resolvectl";
    {
        QFile f(prog);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\necho \"$@\" >> '" + log +
                 "'\n"
                 "if [ $# -eq 2 ]; then echo \"Link 9 ($2): 192.0.2.1 192.0.2.2\"; fi\n")
                    .toLocal8Bit());
        f.setPermissions(f.permissions() | QFile::ExeOwner);
    }
    const QByteArray old = qgetenv("DIZIZADORUZ_RESOLVECTL");
    qputenv("DIZIZADORUZ_RESOLVECTL", prog.toLocal8Bit());
    EXPECT_EQ(resolver::mode(), resolver::Mode::Resolved);
    EXPECT_TRUE(net::applyresolver("eth9", {"208.67.222.222"}));
    ASSERT_TRUE(undo::load().resolver);
    EXPECT_EQ(undo::load().resolver->servers, QStringList({"192.0.2.1", "192.0.2.2"}));
    EXPECT_TRUE(net::applyresolver("eth9", {}));
    EXPECT_TRUE(undo::load().empty());
    // A journalled change left by a killed run is put back while the link
    // still holds the servers the client set...
    ASSERT_TRUE(undo::recordResolver(
        {"resolved", {}, {}, "eth9", {"192.0.2.7"}, {}, {"192.0.2.1", "192.0.2.2"}}));
    QStringList dropped;
    EXPECT_TRUE(net::undoJournalResolver(&dropped));
    EXPECT_TRUE(undo::load().empty());
    EXPECT_TRUE(dropped.isEmpty());
    // ...and dropped, untouched, when the link's servers changed since.
    ASSERT_TRUE(
        undo::recordResolver({"resolved", {}, {}, "eth9", {"192.0.2.7"}, {}, {"208.67.222.222"}}));
    EXPECT_TRUE(net::undoJournalResolver(&dropped));
    EXPECT_TRUE(undo::load().empty());
    EXPECT_EQ(dropped.size(), 1);
    if (old.isEmpty())
        qunsetenv("DIZIZADORUZ_RESOLVECTL");
    else
        qputenv("DIZIZADORUZ_RESOLVECTL", old);

    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(),
              QByteArray("dns eth9\ndns eth9\ndns eth9 208.67.222.222\ndns eth9 192.0.2.1 "
                         "192.0.2.2\ndns eth9\ndns eth9 192.0.2.7\ndns eth9\n"));
}

}  // namespace
}  // namespace dz
