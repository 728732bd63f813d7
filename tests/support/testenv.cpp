/*
 * Points the user and machine stores at subfolders of a temporary folder and saves both variables
 * for restoring. It resets the session state at construction and destruction. Also checks for root
 * and makes timers with scaled intervals.
 */
#include "testenv.h"

#include <unistd.h>

#include <QDir>

#include "core/session.h"
#include "platform/clock.h"

namespace dz::test {

TempStores::TempStores() {
    oldXdg_ = qgetenv("XDG_CONFIG_HOME");
    oldMachine_ = qgetenv("DIZIZADORUZ_MACHINE_DIR");
    QDir().mkpath(dir_.path() + "/user");
    QDir().mkpath(dir_.path() + "/machine");
    qputenv("XDG_CONFIG_HOME", (dir_.path() + "/user").toUtf8());
    qputenv("DIZIZADORUZ_MACHINE_DIR", (dir_.path() + "/machine").toUtf8());
    resetState();
}

TempStores::~TempStores() {
    // A variable that was unset comes back set but empty.
    qputenv("XDG_CONFIG_HOME", oldXdg_);
    qputenv("DIZIZADORUZ_MACHINE_DIR", oldMachine_);
    resetState();
}

bool isRoot() {
    return ::geteuid() == 0;
}

QTimer* namedTimer(QObject* parent, const char* name, int ms) {
    auto* t = new QTimer(parent);
    t->setObjectName(QString::fromLatin1(name));
    t->setInterval(clock::scaled(ms));
    return t;
}

}  // namespace dz::test
