/*
 * Gives each network-namespace test its own registry stores, its own resolver file and a fresh
 * namespace, and undoes all of these afterwards. SetUp saves two environment variables, points the
 * resolver variable at a file holding kResolv and resets route and DNS control before the
 * namespace is made. TearDown drops the namespace first, restores the variables only if SetUp got
 * past the root check, then resets control and removes the stores. The helpers read and rewrite
 * the resolver file and filter the route table text.
 */
#include "netns_fixture.h"

#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "platform/iphelper.h"
#include "platform/undojournal.h"
#include "system/codecs.h"

namespace dz::test {

void NetnsTest::SetUp() {
    // Skipping here leaves stores_ null, so TearDown does not touch the environment.
    if (!isRoot()) GTEST_SKIP() << "needs root to make network namespaces";
    stores_ = std::make_unique<TempStores>();
    oldResolvEnv_ = qgetenv("DIZIZADORUZ_RESOLV_CONF");
    oldResolvectlEnv_ = qgetenv("DIZIZADORUZ_RESOLVECTL");
    resolv_ = stores_->dir() + "/resolv.conf";
    writeResolv(kResolv);
    qputenv("DIZIZADORUZ_RESOLV_CONF", resolv_.toLocal8Bit());
    qunsetenv("DIZIZADORUZ_RESOLVECTL");
    net::resetroutecontrol();
    net::resetdnscontrol();
    net::sizeroutelists();
    ns_ = std::make_unique<Netns>(shape());
    // TearDown still runs after this skip, and since stores_ is set it restores the saved
    // variables.
    if (!ns_->ok())
        GTEST_SKIP() << "cannot make a network namespace: " << ns_->error().toStdString();
}

void NetnsTest::TearDown() {
    ns_.reset();
    if (stores_) {
        const auto restore = [](const char* name, const QByteArray& old) {
            // A variable that was set but empty before the test ends up unset.
            if (old.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, old);
        };
        restore("DIZIZADORUZ_RESOLV_CONF", oldResolvEnv_);
        restore("DIZIZADORUZ_RESOLVECTL", oldResolvectlEnv_);
    }
    net::resetroutecontrol();
    net::resetdnscontrol();
    stores_.reset();
}

QByteArray NetnsTest::resolvBytes() const {
    QFile f(resolv_);
    // The marker makes a failed read show up as a mismatch rather than as empty bytes.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void NetnsTest::writeResolv(const QByteArray& bytes) const {
    QFile f(resolv_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QStringList NetnsTest::routeTable() {
    QStringList rows;
    routetext(&rows);
    return rows;
}

QStringList NetnsTest::routesTo(const QString& destination) {
    QStringList out;
    for (const QString& r : routeTable())
        if (delspaces(r.section('|', 0, 0)) == destination) out << r;
    return out;
}

bool NetnsTest::journalEmpty() {
    // The journal counts as empty only if it loads as empty and its file is gone.
    return undo::load().empty() && !QFile::exists(undo::path());
}

}  // namespace dz::test
