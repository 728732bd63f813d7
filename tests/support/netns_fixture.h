#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <memory>

#include "netns_env.h"
#include "testenv.h"

// Readable byte arrays in test failures.
inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << '"' << b.toStdString() << '"';
}

namespace dz::test {

// A test inside a namespace of its own, with temporary registry stores and a
// resolver file of its own (never the machine's). Skips without root.
class NetnsTest : public ::testing::Test {
  protected:
    static constexpr char kResolv[] =
        "# written by the test\nnameserver 192.0.2.53\nnameserver 192.0.2.54\noptions edns0\n";

    virtual Netns::Shape shape() const { return Netns::Standard; }
    void SetUp() override;
    void TearDown() override;

    QString resolvPath() const { return resolv_; }
    QByteArray resolvBytes() const;
    void writeResolv(const QByteArray& bytes) const;
    static QStringList routeTable();
    // The route table of the test's namespace, read from outside it.
    QStringList routeTableInside() const;
    // Starts a helper (one disabled test of this program) for the test's
    // namespace; true once it is ready, else false with its output.
    bool startHelper(QProcess& p, const QString& test, std::string* output) const;
    static QStringList routesTo(const QString& destination);  // rows whose destination is this
    static bool journalEmpty();

    std::unique_ptr<TempStores> stores_;
    std::unique_ptr<Netns> ns_;
    QString resolv_;
    QByteArray oldResolvEnv_, oldResolvectlEnv_;
};

// A helper process for the tests that kill a run: one disabled test of this
// program, started again in a process of its own, enters the test's namespace,
// makes its changes, says it is ready and waits to be killed.
namespace helper {
// In the helper: the namespace to enter, empty when this process was not
// started as a helper. Also makes sure the helper never outlives its test.
QString namespaceToEnter();
// In the helper: says it is ready, then waits for the end.
[[noreturn]] void readyAndWait();
// In the test: starts `test` as a helper for namespace `ns`; true once it is
// ready, else false with its output in `output`.
bool start(QProcess& p, const QString& test, const QString& ns, const QString& readyFile,
           std::string* output);
// In the test: kills the helper and waits for its end; true when it died.
bool kill(QProcess& p);
}  // namespace helper

// The connect steps of a crash test, from a fresh session: bypass address
// 203.0.113.9, the local DNS saved, stop-local on, the routes before dialling
// `line`, then DNS switched to `vpndns`. Fails the test when the local DNS
// cannot be read.
void connectWithCut(const QString& line, const QString& vpndns);

// Enters the test's namespace or fails the test.
#define DZ_ENTER_NETNS(ns)                      \
    ::dz::test::Inside dz_inside((ns)->name()); \
    ASSERT_TRUE(dz_inside.ok());                \
    ASSERT_TRUE(::dz::test::awayFromHome())

}  // namespace dz::test
