/*
 * Builds the namespace test fixture and starts its helper processes. SetUp saves the two resolver
 * variables and points one of them at a resolver file in a temporary store. It then resets route
 * and DNS control and makes the namespace last. TearDown drops the namespace first and then undoes
 * the rest. A helper is this same program restarted on one disabled test, with the namespace and a
 * ready file passed through the environment. The test polls for that file, and the helper creates
 * it and then pauses until it is killed.
 */
#include "netns_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "core/session.h"
#include "net/dnscontrol.h"
#include "net/routecontrol.h"
#include "platform/iphelper.h"
#include "platform/undojournal.h"
#include "system/codecs.h"

namespace dz::test {

// Skipping here leaves stores_ null, so TearDown restores no variables and only resets the
// controls.
void NetnsTest::SetUp() {
    if (!isRoot()) GTEST_SKIP() << "needs root to make network namespaces";
    stores_ = std::make_unique<TempStores>();
    // An unset variable reads as empty here, and TearDown treats empty as "unset it".
    oldResolvEnv_ = qgetenv("DIZIZADORUZ_RESOLV_CONF");
    oldResolvectlEnv_ = qgetenv("DIZIZADORUZ_RESOLVECTL");
    resolv_ = stores_->dir() + "/resolv.conf";
    // The file holds kResolv before the variable points at it.
    writeResolv(kResolv);
    qputenv("DIZIZADORUZ_RESOLV_CONF", resolv_.toLocal8Bit());
    qunsetenv("DIZIZADORUZ_RESOLVECTL");
    net::resetroutecontrol();
    net::resetdnscontrol();
    net::sizeroutelists();
    // On failure the test is skipped, but TearDown still runs and restores the variables.
    ns_ = std::make_unique<Netns>(shape());
    if (!ns_->ok())
        GTEST_SKIP() << "cannot make a network namespace: " << ns_->error().toStdString();
}

void NetnsTest::TearDown() {
    // The namespace goes before the environment is restored.
    ns_.reset();
    if (stores_) {
        const auto restore = [](const char* name, const QByteArray& old) {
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
    // Keeps rows whose first '|' field, with blanks removed, equals the destination.
    for (const QString& r : routeTable())
        if (delspaces(r.section('|', 0, 0)) == destination) out << r;
    return out;
}

QStringList NetnsTest::routeTableInside() const {
    // Inside leaves the namespace again in its destructor, so the route table is read inside the
    // namespace while the caller stays outside.
    Inside inside(ns_->name());
    return inside.ok() ? routeTable() : QStringList{"<cannot enter the namespace>"};
}

bool NetnsTest::startHelper(QProcess& p, const QString& test, std::string* output) const {
    return helper::start(p, test, ns_->name(), stores_->dir() + "/helper-ready", output);
}

// Counts as empty only when no entries load and no journal file exists.
bool NetnsTest::journalEmpty() {
    return undo::load().empty() && !QFile::exists(undo::path());
}

namespace helper {

namespace {
constexpr char kNsEnv[] = "DZ_NETNS_HELPER_NS";
constexpr char kReadyEnv[] = "DZ_NETNS_HELPER_READY";
}  // namespace

QString namespaceToEnter() {
    const QByteArray ns = qgetenv(kNsEnv);
    // A normal run, with either variable missing, returns empty and changes nothing. A helper asks
    // for SIGKILL when its parent dies and arms a 120-second alarm, whose default action ends it.
    if (ns.isEmpty() || qgetenv(kReadyEnv).isEmpty()) return QString();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);  // never outlive a test that lost track of us
    return QString::fromLocal8Bit(ns);
}

void readyAndWait() {
    QFile f(QString::fromLocal8Bit(qgetenv(kReadyEnv)));
    // start only checks that the file exists, not what it contains.
    if (f.open(QIODevice::WriteOnly)) f.write("ready");
    f.close();
    for (;;) ::pause();
}

bool start(QProcess& p, const QString& test, const QString& ns, const QString& readyFile,
           std::string* output) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kNsEnv, ns);
    env.insert(kReadyEnv, readyFile);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Reruns this executable on just the one test; the flag lets a disabled test run.
    p.start(QCoreApplication::applicationFilePath(),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    if (!p.waitForStarted()) return false;
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms until the file appears, the helper exits, or 60 s pass.
    while (!QFile::exists(readyFile) && p.state() == QProcess::Running && waited.elapsed() < 60000)
        QThread::msleep(20);
    // Checks once more, so a file made as the loop ended still counts.
    if (QFile::exists(readyFile)) return true;
    *output = p.readAll().toStdString();
    return false;
}

bool kill(QProcess& p) {
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    // SIGKILL yields a crash exit, so this is true only if the helper finishes within 30 s after
    // the kill.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::CrashExit;
}

}  // namespace helper

void connectWithCut(const QString& line, const QString& vpndns) {
    resetState();
    net::sizeroutelists();
    auto& m = state().mainfrm;
    state().login.bypassip = "203.0.113.9";
    // ASSERT returns from here when the local DNS cannot be read, before any routes change.
    ASSERT_TRUE(net::getlocaldns());
    m.dnsstate = "1";
    m.opt_stoplocalcheck = "2";
    m.vpndns = vpndns;
    net::routesbeforedial(line);
    net::dnsafterconnect();
}

}  // namespace dz::test
