#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "net/networksteps.h"
#include "settings/preferences.h"

namespace dz {

class MainWindow;
class DialSession;
class Supervisor;

// The composition root: creates the main window, runs the login, then
// creates the dial session on the window's controls and connects the two.
// The window forwards its commands as signals; the session announces its
// changes to the window.
class Client : public QObject {
    Q_OBJECT
  public:
    // Shows the login modally for `window`; by default a LoginWindow.
    using LoginRunner = std::function<void(MainWindow& window)>;

    explicit Client(LoginRunner runLogin = {}, const net::Steps& steps = net::Steps::real());
    ~Client() override;

    MainWindow& window() { return *window_; }
    // The dial session; null when the login did not succeed.
    DialSession* session() { return session_; }
    bool loggedIn() const { return session_ != nullptr; }
    // The supervision of the connection; null when the login did not succeed.
    Supervisor* supervisor() { return supervisor_; }
    // The IP-change hot key's registration, for the stored preferences.
    prefs::HotKeyControl hotKeys();

  private:
    std::unique_ptr<MainWindow> window_;
    DialSession* session_ = nullptr;    // owned by the window
    Supervisor* supervisor_ = nullptr;  // owned by the window
};

}  // namespace dz
