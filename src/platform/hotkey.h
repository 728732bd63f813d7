#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

namespace dz {

// Virtual-key codes of the keys the IP-change hot key may use.
namespace vk {
constexpr int END = 0x23;
constexpr int HOME = 0x24;
constexpr int F6 = 0x75;
constexpr int F12 = 0x7B;
}  // namespace vk

// The virtual-key code of a key name ("F6" to "F12", "HOME", "END"), or 0.
int virtualKeyOf(const QString& name);

// The process's own atom table: an atom is a number from 0xC000 up, counted
// by reference. Adding a name that exists references it again.
namespace atoms {
int globalAdd(const QString& name);
// Drops one reference; the atom is gone when none is left. False for an
// unknown atom.
bool globalDelete(int atom);
}  // namespace atoms

// A global hot key: a key pressed without modifier keys anywhere on the
// desktop, whichever window has the focus. On X11 it is a passive grab of
// the key on the root window (Caps Lock and Num Lock do not matter), seen
// through a native event filter. Without X11 registration fails quietly.
class GlobalHotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    // The application's X connection (when the platform is X11).
    explicit GlobalHotKey(QObject* parent = nullptr);
    // An X connection of the caller's (`xcb_connection_t*`) and its root
    // window; events of that connection are handed to processEvent().
    GlobalHotKey(void* connection, quint32 root, QObject* parent = nullptr);
    ~GlobalHotKey() override;

    // Grabs virtual key `vkey` under identifier `id`, replacing a key held
    // before. False (and nothing grabbed) where there is no X11, for a key
    // this platform cannot name, or when another program holds the key.
    bool registerKey(int id, int vkey);
    // Releases the key of `id`; false when none is registered under it.
    bool unregisterKey(int id);
    // Releases whatever key is held.
    void release() { ungrab(); }
    bool isRegistered() const { return keycode_ != 0; }

    // One X event (`xcb_generic_event_t*`); true when it was the hot key.
    bool processEvent(void* event);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  signals:
    void pressed(int id);

  private:
    void ungrab();
    void* conn_ = nullptr;
    quint32 root_ = 0;
    bool filterInstalled_ = false;
    int id_ = 0;
    quint8 keycode_ = 0;
};

}  // namespace dz
