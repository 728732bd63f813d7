/*
 * Runs one delayed query of the line's current address on a worker QThread and shows the answer in
 * a label on the GUI thread. start reads the session values on the GUI thread and launches the
 * execution. The execution sleeps, queries, clears busy_, and posts show or finished back through
 * the event loop. busy_ tells whether work is pending, alive_ whether the worker still touches the
 * object, and stopping_ cuts the sleep short; the destructor sets stopping_ and joins.
 */
#include "supervision/ipshow.h"

#include <QLabel>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/language.h"
#include "core/session.h"
#include "platform/clock.h"
#include "service/exchanges.h"

namespace dz {

IpShowThread::IpShowThread(QLabel* localiplabel, QObject* parent)
    : QObject(parent), label_(localiplabel) {
    // These are the defaults of the public query and sleep hooks. Either hook may be replaced or
    // cleared, and the execution skips an empty one.
    query = [](const QString& host, const QString& user) -> std::optional<QString> {
        const http::Reply r = service::currentIpExchange(host, user);
        if (!r.ok) return std::nullopt;
        return r.text();
    };
    sleep = [this](int ms) { interruptibleSleep(ms); };
}

IpShowThread::~IpShowThread() {
    stopping_ = true;
    join();
}

void IpShowThread::join() {
    if (!thread_) return;
    while (alive_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

void IpShowThread::leave() {
    // The last touch: the object may be gone right after.
    alive_ = false;
}

bool IpShowThread::isRunning() const {
    return busy_.load();
}

bool IpShowThread::start() {
    // A query that is still running counts as started. A finished thread is joined and freed
    // before a new one is created.
    if (busy_.load()) return true;
    join();
    // The session's values are stable while connected; they are read here,
    // on the GUI thread, and handed to the execution.
    const Session& st = state();
    const int waitMs = st.comm.ownaccountdial ? 1000 : 9000;
    const QString host = st.mainfrm.ipshowhost;
    const QString user = st.comm.userid;
    const int langid = st.mainfrm.langid;
    thread_ = QThread::create(
        [this, waitMs, host, user, langid] { ipshowthreadExecute(waitMs, host, user, langid); });
    if (!thread_) return false;
    thread_->setObjectName(QStringLiteral("ipshowthread"));
    busy_ = true;
    alive_ = true;
    thread_->start();
    return true;
}

void IpShowThread::interruptibleSleep(int ms) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + milliseconds(clock::scaled(ms));
    // stopping_ is polled in slices of at most 10 ms, so the destructor waits about one slice at
    // most for the sleep to end.
    while (!stopping_.load()) {
        const auto left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(10)));
    }
}

void IpShowThread::ipshowthreadExecute(int waitMs, const QString& host, const QString& user,
                                       int langid) {
    if (sleep) sleep(waitMs);
    if (stopping_.load()) {
        busy_ = false;
        leave();
        return;
    }
    std::optional<QString> answer;
    try {
        if (query) answer = query(host, user);
    } catch (...) {
        answer.reset();
    }
    // The execution's work ends here; showing the answer belongs to the GUI
    // thread.
    busy_ = false;
    if (answer) {
        const QString address = service::parseCurrentIp(*answer);
        // An empty answer or the text "error" counts as no address, and show then clears the
        // label.
        const bool has = !answer->isEmpty() && *answer != QLatin1String("error");
        // The call is queued with this as context, so it runs on the object's thread and is
        // dropped if the object is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, address, has, langid] { show(address, has, langid); },
            Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(
            this, [this] { emit finished(); }, Qt::QueuedConnection);
    }
    leave();
}

void IpShowThread::show(const QString& address, bool hasAddress, int langid) {
    lineip_ = hasAddress ? address : QString();
    if (label_) {
        if (hasAddress) {
            QPalette p = label_->palette();
            p.setColor(QPalette::WindowText, QColor(Qt::blue));
            label_->setPalette(p);
            label_->setText(
                msgFor(langid, QStringLiteral("Current IP："), QStringLiteral("当前线路IP为：")) +
                address);
        } else {
            label_->clear();
        }
    }
    emit finished();
}

}  // namespace dz
