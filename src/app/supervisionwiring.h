#pragma once

#include <memory>

class QObject;

namespace dz {

class MainWindow;
class DialupEngine;
class DialControl;
class Supervisor;
struct DialupTimers;

// The dial session over the dial-up engine and its monitoring timers.
std::unique_ptr<DialControl> makeEngineDial(DialupEngine& engine, const DialupTimers& timers);

// Creates the session supervision of the main window over the dial-up
// engine and connects its timers, the hidden IP-change menu item, the hot
// key and the tray. The supervisor is owned by the window.
Supervisor* wireSupervision(MainWindow& window, DialupEngine& engine);
// Hands the engine the supervision's steps: the current-IP thread and the
// automatic line change.
void hookEngine(DialupEngine& engine, Supervisor& sup);

}  // namespace dz
