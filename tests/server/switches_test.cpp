// The service program's switches: a value it cannot use is refused with a
// message naming the switch, before anything listens.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

TEST(ServiceSwitches, MalformedValuesAreRefusedByName) {
    struct Case {
        QStringList args;
        const char* named;  // what the message must name
    };
    const Case cases[] = {
        {{"--line-port", "abc"}, "--line-port"},
        {{"--line-port", "0"}, "--line-port"},
        {{"--line-port", "65536"}, "--line-port"},
        {{"--line-port", "-5"}, "--line-port"},
        {{"--line-port", "80x"}, "--line-port"},
        {{"--seed-demo", "--line-net", "10.77.256"}, "--line-net"},
        {{"--seed-demo", "--line-net", "10.77"}, "--line-net"},
        {{"--seed-demo", "--line-net", "10.77.1.5"}, "--line-net"},
        {{"--line-net", "10.77.1"}, "--seed-demo"},  // nothing to seed
        {{"--line-net"}, "--line-net"},              // no value
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        QProcess service;
        service.setProcessChannelMode(QProcess::MergedChannels);
        // --set-only: a switch taken by mistake ends the program at once
        // instead of leaving it listening.
        service.start(QString(DZ_BIN_DIR) + "/dizizadoruz-service",
                      QStringList{"--data", dir.path(), "--set-only"} + c.args);
        ASSERT_TRUE(service.waitForFinished(20000)) << c.args.join(' ').toStdString();
        const QString out = QString::fromLocal8Bit(service.readAll());
        EXPECT_EQ(service.exitCode(), 2) << c.args.join(' ').toStdString() << "\n"
                                         << out.toStdString();
        EXPECT_TRUE(out.contains(c.named)) << out.toStdString();
    }
}

}  // namespace
