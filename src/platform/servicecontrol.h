#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// A stand-in for the system's service manager: the services the client asks
// to start do not exist on this platform, so the stand-in only records each
// start request and answers it. A service counts as running after its first
// accepted start; starting it again is refused, as a real manager refuses a
// running service. Handles are small non-zero numbers; 0 is "no handle".
namespace dz::svc {

quint32 openManager(const QString& machineName);  // only the local computer (empty name)
quint32 openService(quint32 manager, const QString& serviceName);
bool startService(quint32 service);
void closeHandle(quint32 handle);

// What the stand-in saw and holds (tests and diagnostics).
QStringList startRequests();  // every start request, in order, accepted or not
bool isRunning(const QString& serviceName);
void setAvailable(bool available);  // false: the manager cannot be reached
void reset();

}  // namespace dz::svc
