#include "core/wait.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "platform/clock.h"

namespace dz {

void WaitGate::close() {
    if (closed_) return;
    closed_ = true;
    emit closed();
}

bool waitms(int ms, WaitGate* gate) {
    QPointer<WaitGate> g(gate);
    if (g && g->isClosed()) return false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (g) QObject::connect(g, &WaitGate::closed, &loop, &QEventLoop::quit);
    timer.start(clock::scaled(ms));
    loop.exec();
    // A gate that went away with its owner ends the handler as well.
    return gate == nullptr || (g && !g->isClosed());
}

}  // namespace dz
