#pragma once

#include <QString>
#include <QtGlobal>

// Service control and process helpers of the L2TP preparation.
namespace dz {

// Access rights the client asks for (kept for the callers' sake; the
// stand-in manager grants every request).
constexpr quint32 SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr quint32 SERVICE_ALL_ACCESS = 0xF01FF;

// Connects to the service manager, opens one service at a time and starts it.
// Calling order: Connect, then per service OpenServiceConnection and
// StartService. Owns its handles; opening another service closes the last.
class TServiceManager {
  public:
    TServiceManager() = default;
    ~TServiceManager();
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    // An empty machine name is the local computer; an empty database name (or
    // "ServicesActive") the active one. Other computers and databases fail.
    bool Connect(const QString& MachineName = QString(), const QString& DatabaseName = QString(),
                 quint32 Access = SC_MANAGER_ALL_ACCESS);
    bool OpenServiceConnection(const QString& ServiceName);
    // True when the start request was accepted; a running service refuses it.
    bool StartService();

    quint32 serviceControlManager() const { return ServiceControlManager; }
    quint32 serviceHandle() const { return ServiceHandle; }

  private:
    quint32 ServiceControlManager = 0;
    quint32 ServiceHandle = 0;
};

// The command line of another process; empty when it cannot be read (also for
// a process that has exited).
void GetProcessCommandLine(qint64 processId, QString& commandLine);

// Nothing to switch on here: opening another process needs no extra privilege
// beyond what the user has.
void EnableDebugPrivilege();

}  // namespace dz
