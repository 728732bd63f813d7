#pragma once

namespace dz {

class MainWindow;
class DialupEngine;
class Supervisor;

// Creates the session supervision of the main window over the dial-up
// engine and connects its timers, the hidden IP-change menu item, the hot
// key and the tray. The supervisor is owned by the window.
Supervisor* wireSupervision(MainWindow& window, DialupEngine& engine);

}  // namespace dz
