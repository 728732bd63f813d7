#include "platform/servicecontrol.h"

#include <QMutex>
#include <QSet>
#include <map>

namespace dz::svc {

namespace {

struct Handle {
    bool manager = false;
    QString service;  // as asked; names compare without case
};

struct StandIn {
    QMutex lock;
    bool available = true;
    // Numbering starts at 1 so 0 stays "no handle"; reset() does not rewind it, so numbers are
    // never reused.
    quint32 next = 1;
    std::map<quint32, Handle> handles;
    QSet<QString> running;
    QStringList requests;
};

StandIn& si() {
    static StandIn s;
    return s;
}

bool validName(const QString& name) {
    return !name.isEmpty() && name.size() <= 256 && !name.contains('/') && !name.contains('\\');
}

}  // namespace

quint32 openManager(const QString& machineName) {
    QMutexLocker l(&si().lock);
    if (!si().available || !machineName.isEmpty()) return 0;
    const quint32 h = si().next++;
    si().handles[h] = Handle{true, {}};
    return h;
}

quint32 openService(quint32 manager, const QString& serviceName) {
    QMutexLocker l(&si().lock);
    const auto it = si().handles.find(manager);
    if (it == si().handles.end() || !it->second.manager || !validName(serviceName)) return 0;
    const quint32 h = si().next++;
    si().handles[h] = Handle{false, serviceName};
    return h;
}

bool startService(quint32 service) {
    QMutexLocker l(&si().lock);
    const auto it = si().handles.find(service);
    if (it == si().handles.end() || it->second.manager) return false;
    // The name is logged as asked before the running check, so refused repeats appear too; running
    // holds lower-cased names for case-blind matching.
    si().requests << it->second.service;
    const QString key = it->second.service.toLower();
    if (si().running.contains(key)) return false;
    si().running.insert(key);
    return true;
}

void closeHandle(quint32 handle) {
    QMutexLocker l(&si().lock);
    si().handles.erase(handle);
}

QStringList startRequests() {
    QMutexLocker l(&si().lock);
    return si().requests;
}

bool isRunning(const QString& serviceName) {
    QMutexLocker l(&si().lock);
    return si().running.contains(serviceName.toLower());
}

void setAvailable(bool available) {
    QMutexLocker l(&si().lock);
    si().available = available;
}

void reset() {
    QMutexLocker l(&si().lock);
    si().available = true;
    si().handles.clear();
    si().running.clear();
    si().requests.clear();
}

}  // namespace dz::svc
