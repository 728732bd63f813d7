/*
 * Wraps the platform's service-control calls in one object that holds a manager handle and a
 * service handle (0 when not open) and closes both on destruction. The calls must go in order:
 * Connect, then OpenServiceConnection, then StartService. Two free helpers pass straight through
 * to the process layer.
 */
#include "system/servicemanager.h"

#include "platform/processes.h"
#include "platform/servicecontrol.h"

namespace dz {

TServiceManager::~TServiceManager() {
    if (ServiceHandle) svc::closeHandle(ServiceHandle);
    if (ServiceControlManager) svc::closeHandle(ServiceControlManager);
}

bool TServiceManager::Connect(const QString& MachineName, const QString& DatabaseName,
                              quint32 Access) {
    (void)Access;
    // A second Connect closes the previous manager handle before replacing it, so a manager handle
    // is never leaked.
    if (ServiceControlManager) svc::closeHandle(ServiceControlManager);
    const bool active =
        DatabaseName.isEmpty() || DatabaseName.compare("ServicesActive", Qt::CaseInsensitive) == 0;
    ServiceControlManager = active ? svc::openManager(MachineName) : 0;
    return ServiceControlManager != 0;
}

bool TServiceManager::OpenServiceConnection(const QString& ServiceName) {
    if (ServiceHandle) svc::closeHandle(ServiceHandle);
    ServiceHandle = svc::openService(ServiceControlManager, ServiceName);
    return ServiceHandle != 0;
}

bool TServiceManager::StartService() {
    // With no open service (handle 0), this returns false without calling the platform.
    return ServiceHandle && svc::startService(ServiceHandle);
}

void GetProcessCommandLine(qint64 processId, QString& commandLine) {
    commandLine = proc::commandLine(processId);
}

void EnableDebugPrivilege() {}

}  // namespace dz
