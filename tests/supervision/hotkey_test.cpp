// The IP-change hot key: key names, the atom, quiet failure without X11, and
// a real global grab on an X server of the test's own (Xvfb), pressed with
// XTest while a window of another client has the focus.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#ifdef DZ_HAVE_XTEST
#include <xcb/xtest.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include "fixture.h"
#include "platform/hotkey.h"

using namespace dz;
using namespace dz::test;

namespace {

// Only F6–F12, HOME and END map to a key; every other name gives 0, including F5, F13, the empty
// name and a modifier name.
TEST(HotKeyNames, VirtualKeysOfTheAllowedNames) {
    struct Case {
        const char* name;
        int vk;
    } cases[] = {{"F6", 0x75},  {"F7", 0x76},  {"F8", 0x77},   {"F9", 0x78},  {"F10", 0x79},
                 {"F11", 0x7A}, {"F12", 0x7B}, {"HOME", 0x24}, {"END", 0x23}, {"F5", 0},
                 {"F13", 0},    {"", 0},       {"CTRL", 0}};
    for (const Case& c : cases) EXPECT_EQ(virtualKeyOf(c.name), c.vk) << c.name;
}

// Adding a name that already exists, in any letter case, returns the same atom and adds a
// reference. Two adds of one name therefore need two deletes, and a third delete fails.
TEST(HotKeyAtoms, AddedOnceReferencedAgainAndDeleted) {
    const int a = atoms::globalAdd("TestAtomOne");
    ASSERT_GE(a, 0xC000);
    EXPECT_EQ(atoms::globalAdd("testatomone"), a);  // names compare without case
    EXPECT_NE(atoms::globalAdd("TestAtomTwo"), a);
    EXPECT_TRUE(atoms::globalDelete(a));
    EXPECT_TRUE(atoms::globalDelete(a));
    EXPECT_FALSE(atoms::globalDelete(a));
}

// Without an X connection every registration returns false. The window's atom is still added under
// "MyHotKey", and releaseHotKey removes it.
TEST(HotKeyWithoutX11, RegistrationFailsQuietly) {
    SupervisionFixture f;  // offscreen: no X connection
    EXPECT_FALSE(f.sup->SetHotKeyClick(vk::F6));
    EXPECT_FALSE(f.sup->SetHotKeyClick(vk::END));  // the same atom again
    // The supervisor keeps its atom as hotkeyid, an offset from 0xC000. Adding the name again
    // returns that same atom, and the delete below only undoes this test's own reference.
    const int atom = state().mainfrm.hotkeyid + 0xC000;
    EXPECT_EQ(atoms::globalAdd("MyHotKey"), atom);
    EXPECT_TRUE(atoms::globalDelete(atom));
    state().mainfrm.hotkeyid = 0;  // as the close sequence leaves it
    // hotkeyid is already 0 here, yet the release still removes the window's atom, as the failing
    // delete that follows shows.
    f.sup->releaseHotKey();
    EXPECT_FALSE(atoms::globalDelete(atom));  // the window's atom is gone
    f.sup->releaseHotKey();                   // releasing twice is harmless
    EXPECT_FALSE(f.sup->hotKey().isRegistered());
}

// An Xvfb of the test's own on a free display number.
class OwnXServer {
  public:
    // Starts from a display number derived from the process id, so parallel test processes tend to
    // try different numbers. It then steps by 7 while the number is below 1000. For example, pid
    // 1000 gives 140 + 100 = 240, then 247, 254 and so on. Numbers whose socket or lock file
    // exists are skipped.
    OwnXServer() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) {
            why = "Xvfb is not installed";
            return;
        }
        for (int n = 140 + static_cast<int>(QCoreApplication::applicationPid() % 300);
             n < 1000 && display.isEmpty(); n += 7) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            proc.start(xvfb, {QStringLiteral(":%1").arg(n), "-screen", "0", "640x480x24",
                              "-nolisten", "tcp"});
            // If the program cannot even be started, other display numbers would not help, so the
            // search ends.
            if (!proc.waitForStarted(5000)) break;
            QElapsedTimer t;
            t.start();
            // The server counts as ready once its socket file appears. If the process exits first
            // or 10 s pass, it is killed and the next number is tried.
            while (t.elapsed() < 10000 && proc.state() == QProcess::Running) {
                if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                    display = QStringLiteral(":%1").arg(n);
                    break;
                }
                QThread::msleep(20);
            }
            if (display.isEmpty()) proc.kill(), proc.waitForFinished(2000);
        }
        if (display.isEmpty()) why = "Xvfb did not start";
    }
    ~OwnXServer() {
        // Asks the server to stop first, and kills it only if it has not exited within 3 s.
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(3000)) {
                proc.kill();
                proc.waitForFinished(3000);
            }
        }
    }
    QString display, why;
    QProcess proc;
};

struct Conn {
    // xcb_connect returns a connection object even on failure, so the destructor can always
    // disconnect it. screen stays null on error, and ok() checks for that.
    explicit Conn(const QString& display) {
        c = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(c)) return;
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Conn() { xcb_disconnect(c); }
    bool ok() const { return screen && !xcb_connection_has_error(c); }
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
};

#ifdef DZ_HAVE_XTEST
// Fetches the whole keyboard map. Each keycode owns keysyms_per_keycode entries, and only the
// first entry of each is compared. For example, with min_keycode 8 and 7 entries per keycode,
// keycode 10 is k = 2 at syms[14]. Returns 0 when no keycode matches or the reply fails.
quint8 keycodeFor(xcb_connection_t* c, quint32 keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<quint8>(count)), nullptr);
    quint8 out = 0;
    if (map) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int k = 0; k < count && !out; ++k)
            if (syms[k * map->keysyms_per_keycode] == keysym)
                out = static_cast<quint8>(setup->min_keycode + k);
        // An xcb reply is allocated with malloc and belongs to the caller, so it is released with
        // free.
        free(map);
    }
    return out;
}

// XTest makes the server generate a press and then a release at the root window. The flush sends
// both at once, since xcb buffers requests.
void pressAndRelease(xcb_connection_t* c, xcb_window_t root, quint8 code) {
    xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(c);
}

// Hands the events of `c` to the hot key until it fires or time runs out.
bool pumpUntil(xcb_connection_t* c, GlobalHotKey& key, const bool& fired, int ms) {
    QElapsedTimer t;
    t.start();
    // Polls instead of blocking, so the deadline holds even when no event comes. Each event is
    // freed right after processEvent has seen it.
    while (!fired && t.elapsed() < ms) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            key.processEvent(ev);
            free(ev);
        }
        QThread::msleep(5);
    }
    return fired;
}

// The grab is made on one connection while the focused window belongs to another, so the key can
// only arrive through the global grab.
TEST(HotKeyOnX11, APressInAnotherClientsWindowReachesTheLineChange) {
    OwnXServer x;
    if (x.display.isEmpty()) GTEST_SKIP() << x.why.toStdString();
    Conn mine(x.display), other(x.display);
    ASSERT_TRUE(mine.ok());
    ASSERT_TRUE(other.ok());

    // Another program's window has the keyboard focus.
    const xcb_window_t win = xcb_generate_id(other.c);
    xcb_create_window(other.c, XCB_COPY_FROM_PARENT, win, other.screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, other.screen->root_visual, 0, nullptr);
    xcb_map_window(other.c, win);
    xcb_flush(other.c);
    // Gives the server a moment to map the window before the focus is set on it.
    QThread::msleep(50);
    xcb_set_input_focus(other.c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    xcb_flush(other.c);

    SupervisionFixture f;
    f.setLines({"电信一", "电信二"});
    f.focusRow(0);
    // The hot-key option is "2", the value the line-change tests use for on, so the press performs
    // a full change.
    state().mainfrm.opt_shortcutkeycheck = "2";
    GlobalHotKey key(mine.c, mine.screen->root);
    bool fired = false;
    // The slot plays the application's part: it checks the id registered below, then runs the
    // supervisor's hot-key handler.
    QObject::connect(&key, &GlobalHotKey::pressed, &f.client, [&](int id) {
        EXPECT_EQ(id, 7);
        fired = true;
        f.sup->HotKeyDown();
    });
    ASSERT_TRUE(key.registerKey(7, vk::F6 + 3));

    // While we hold F9, another client cannot take it.
    GlobalHotKey rival(other.c, other.screen->root);
    // The X server grants each key and modifier combination to one passive grab only, so the
    // second client's grab fails while ours is held.
    EXPECT_FALSE(rival.registerKey(1, vk::F6 + 3));

    const quint8 f9 = keycodeFor(other.c, 0xFFC6);
    ASSERT_NE(f9, 0);
    pressAndRelease(other.c, other.screen->root, f9);
    ASSERT_TRUE(pumpUntil(mine.c, key, fired, 5000));
    // Row 0 has the focus, so the change connects the next row's line.
    EXPECT_EQ(f.dial.calls, (QStringList{"disconnectForChange", "connectSelected:电信二"}));
    // A successful change arms the guard timer against repeated presses.
    EXPECT_TRUE(f.timers.onechangetime->isActive());

    // Another key does nothing; after the release F9 does nothing either.
    fired = false;
    // F10 is not grabbed, so no event reaches our connection within the 300 ms.
    pressAndRelease(other.c, other.screen->root, keycodeFor(other.c, 0xFFC7));  // F10
    EXPECT_FALSE(pumpUntil(mine.c, key, fired, 300));
    EXPECT_TRUE(key.unregisterKey(7));
    pressAndRelease(other.c, other.screen->root, f9);
    EXPECT_FALSE(pumpUntil(mine.c, key, fired, 300));
    // Released, the key is free for another program.
    EXPECT_TRUE(rival.registerKey(1, vk::F6 + 3));
}
#endif

}  // namespace
