#pragma once

#include <memory>

#include "settings/preferences.h"

class QTimer;

namespace dz {

class MainWindow;
class DialSession;
class DialControl;
class Supervisor;

// The dial session as the supervision sees it; a drop's teardown keeps
// `autodialstatus` (the redial check) running.
std::unique_ptr<DialControl> makeSessionDial(DialSession& session, QTimer* autodialstatus);

// Creates the session supervision of the main window over the dial session
// and connects its timers, the hidden IP-change menu item, the hot key and
// the tray. The supervisor is owned by the window.
Supervisor* wireSupervision(MainWindow& window, DialSession& session);
// Hands the session the supervision's steps: the current-IP thread and the
// automatic line change.
void hookSession(DialSession& session, Supervisor& sup);
// The settings' hot-key registration, carried out by the supervisor.
prefs::HotKeyControl hotKeysOf(Supervisor& sup);

}  // namespace dz
