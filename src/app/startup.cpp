#include "app/startup.h"

#include <QApplication>
#include <QDir>

#include "app/session.h"

namespace dz {

int runClient(QApplication& app) {
    state().comm.apppath = QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) + '/';
    app.setApplicationDisplayName(QString::fromUtf8("翎澜网游加速器 v2.0"));
    return 0;
}

}  // namespace dz
