/*
 * Grabs one key on the X root window through XCB and turns its presses, read from Qt's native
 * event stream, into the pressed signal; it also parses key names into vk codes and keeps a
 * process-local table of numbered, reference-counted names. registerKey turns a vk code into a
 * keysym and then a keycode, and grabs that keycode under each combination of Caps Lock and Num
 * Lock. processEvent matches key presses against the grabbed keycode and root, and ungrab releases
 * the grab and clears the id, so registerKey must succeed before any press is reported.
 */
#include "platform/hotkey.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QMap>
#include <memory>

namespace dz {

namespace {

// X key symbols of the keys the hot key may use.
quint32 keysymOf(int vkey) {
    // F6 through F12 map by offset onto consecutive keysyms; any other code gives 0, which
    // registerKey refuses.
    if (vkey >= vk::F6 && vkey <= vk::F12) return 0xFFC3 + static_cast<quint32>(vkey - vk::F6);
    if (vkey == vk::HOME) return 0xFF50;
    if (vkey == vk::END) return 0xFF57;
    return 0;
}

// The lock modifiers a grab ignores: none, Caps Lock, Num Lock, both.
constexpr quint16 kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Fetches the whole keyboard map and scans only the first two symbols of each keycode, so a key is
// found by its plain or shifted symbol; 0 when nothing matches or the request fails.
quint8 keycodeOf(xcb_connection_t* c, quint32 keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> map(
        xcb_get_keyboard_mapping_reply(
            c,
            xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first),
                                     static_cast<quint8>(count)),
            nullptr),
        &free);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < per && i < 2; ++i)
            if (syms[k * per + i] == keysym) return static_cast<quint8>(first + k);
    return 0;
}

struct AtomTable {
    struct Entry {
        QString name;
        int refs = 0;
    };
    QMap<int, Entry> byAtom;
};
AtomTable& atomTable() {
    static AtomTable t;
    return t;
}

}  // namespace

// Trimmed and case-insensitive: " f7 " gives vk::F6 + 1; any other name gives 0.
int virtualKeyOf(const QString& name) {
    const QString n = name.trimmed().toUpper();
    if (n == QLatin1String("HOME")) return vk::HOME;
    if (n == QLatin1String("END")) return vk::END;
    for (int f = 6; f <= 12; ++f)
        if (n == QStringLiteral("F%1").arg(f)) return vk::F6 + f - 6;
    return 0;
}

namespace atoms {

// Names match case-insensitively, so adding one again bumps its count and returns its number. A
// new name takes the lowest free number from 0xC000 (0xC002 when 0xC000 and 0xC001 are taken), or
// 0 once 0xFFFF is passed.
int globalAdd(const QString& name) {
    AtomTable& t = atomTable();
    for (auto it = t.byAtom.begin(); it != t.byAtom.end(); ++it) {
        if (it->name.compare(name, Qt::CaseInsensitive) == 0) {
            ++it->refs;
            return it.key();
        }
    }
    int atom = 0xC000;
    while (t.byAtom.contains(atom)) ++atom;
    if (atom > 0xFFFF) return 0;
    t.byAtom.insert(atom, {name, 1});
    return atom;
}

// Each call undoes one add; the entry goes at count zero, and an unknown number returns false.
bool globalDelete(int atom) {
    AtomTable& t = atomTable();
    auto it = t.byAtom.find(atom);
    if (it == t.byAtom.end()) return false;
    if (--it->refs <= 0) t.byAtom.erase(it);
    return true;
}

}  // namespace atoms

// Only on X11 with an error-free connection does it keep the connection and the first screen's
// root and install the event filter.
GlobalHotKey::GlobalHotKey(QObject* parent) : QObject(parent) {
    if (auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        auto* c = x11->connection();
        if (c && !xcb_connection_has_error(c)) {
            conn_ = c;
            xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            root_ = screen ? screen->root : 0;
            qGuiApp->installNativeEventFilter(this);
            filterInstalled_ = true;
        }
    }
}

// Installs no event filter, so events reach processEvent only when the caller passes them in.
GlobalHotKey::GlobalHotKey(void* connection, quint32 root, QObject* parent)
    : QObject(parent), conn_(connection), root_(root) {}

GlobalHotKey::~GlobalHotKey() {
    ungrab();
    if (filterInstalled_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

// Any earlier grab is released first, so one key is held at a time and a failed call leaves none.
bool GlobalHotKey::registerKey(int id, int vkey) {
    ungrab();
    auto* c = static_cast<xcb_connection_t*>(conn_);
    const quint32 sym = keysymOf(vkey);
    if (!c || !root_ || !sym || xcb_connection_has_error(c)) return false;
    const quint8 code = keycodeOf(c, sym);
    if (!code) return false;
    bool ok = true;
    for (quint16 mods : kLockVariants) {
        xcb_void_cookie_t ck =
            xcb_grab_key_checked(c, 1, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // xcb_request_check waits for the server's answer to each grab, and the error it returns
        // must be freed.
        if (xcb_generic_error_t* err = xcb_request_check(c, ck)) {
            free(err);
            ok = false;
        }
    }
    if (!ok) {
        // Another program holds the key: release what was grabbed.
        for (quint16 mods : kLockVariants) xcb_ungrab_key(c, code, root_, mods);
        xcb_flush(c);
        return false;
    }
    xcb_flush(c);
    id_ = id;
    keycode_ = code;
    return true;
}

bool GlobalHotKey::unregisterKey(int id) {
    // Only the id that was registered releases the grab.
    if (!keycode_ || id != id_) return false;
    ungrab();
    return true;
}

void GlobalHotKey::ungrab() {
    auto* c = static_cast<xcb_connection_t*>(conn_);
    // A broken connection skips the server calls, but the local state is still cleared.
    if (keycode_ && c && !xcb_connection_has_error(c)) {
        for (quint16 mods : kLockVariants) xcb_ungrab_key(c, keycode_, root_, mods);
        xcb_flush(c);
    }
    keycode_ = 0;
    id_ = 0;
}

bool GlobalHotKey::processEvent(void* event) {
    auto* ev = static_cast<xcb_generic_event_t*>(event);
    // The high bit of response_type marks an event sent by another client; masking it off accepts
    // those presses too.
    if (!ev || !keycode_ || (ev->response_type & ~0x80) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    // With the lock modifiers removed, the low byte holds the other modifier masks, so a press
    // with Shift, Control or any other modifier held does not count.
    const quint16 held = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    if (key->detail != keycode_ || key->root != root_ || (held & 0xFF) != 0) return false;
    emit pressed(id_);
    return true;
}

// Returning true consumes the event, so Qt does not pass it on.
bool GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    return processEvent(message);
}

}  // namespace dz
