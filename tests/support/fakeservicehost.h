#pragma once

// A process that looks like the service host the L2TP preparation ends: a
// shell copied as "svchost.exe" with "-k netsvc" on its command line. It
// waits on its input until killed.
#include <QFile>
#include <QProcess>
#include <QString>

namespace dz::test {

class FakeServiceHost {
  public:
    explicit FakeServiceHost(const QString& dir) {
        const QString exe = dir + "/svchost.exe";
        QFile::copy("/bin/sh", exe);
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::ExeOwner);
        p.start(exe, {"-c", "read x", "-k", "netsvc"});
        p.waitForStarted();
    }
    ~FakeServiceHost() {
        p.kill();
        p.waitForFinished();
    }
    QProcess p;
};

}  // namespace dz::test
