#pragma once

#include <gtest/gtest.h>

#include <QFile>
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
    static QStringList routesTo(const QString& destination);  // rows whose destination is this
    static bool journalEmpty();

    std::unique_ptr<TempStores> stores_;
    std::unique_ptr<Netns> ns_;
    QString resolv_;
    QByteArray oldResolvEnv_, oldResolvectlEnv_;
};

// Enters the test's namespace or fails the test.
#define DZ_ENTER_NETNS(ns)                      \
    ::dz::test::Inside dz_inside((ns)->name()); \
    ASSERT_TRUE(dz_inside.ok());                \
    ASSERT_TRUE(::dz::test::awayFromHome())

}  // namespace dz::test
