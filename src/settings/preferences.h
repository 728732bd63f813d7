#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "account/formkit.h"

// The stored preferences: loaded from the registry store into the session's
// `opt_` flags at program start and at each opening of the settings dialog,
// checked and stored by its OK.
namespace dz::prefs {

// The settings dialog's controls as values, with their design defaults.
struct Preferences {
    bool shortcutkeycheck = false;
    QString shortcutname = QStringLiteral("F6");
    bool shortcutdelcheck = false;
    bool aclcheck = false;
    QString acltime = QStringLiteral("180");
    bool acldelcheck = false;
    bool redialcheck = false;
    QString redialtime = QStringLiteral("30");
    bool stoplocalcheck = false;
    bool taskmincheck = false;
};

// The hot-key names of the drop-down list, in order.
const QStringList& hotKeyNames();
// The key (a Qt::Key value, no modifiers) of a name of the list; 0 otherwise.
int hotKeyFor(const QString& name);

// Registers and releases the IP-change hot key of the main window.
// `SetHotKeyClick` takes the key (a Qt::Key value) and makes it the one hot
// key, in place of any earlier one; `release` gives it up. Either may be
// unset: registering then fails quietly and releasing does nothing.
struct HotKeyControl {
    std::function<void(int key)> SetHotKeyClick;
    std::function<void()> release;
};

// Loading, in four independent steps (hot key, automatic IP change, redial,
// other): fills `p` from the store and sets the `opt_` flags; registers or
// releases the hot key. A value stored with another type than its own ends
// only its step.
void load(Preferences& p, const HotKeyControl& hotkeys);
// The program start's loading, without a dialog.
void loadAtStart(const HotKeyControl& hotkeys = {});

// The `opt_` flags (and the hot key) of each step from the control values.
void applyHotKey(const Preferences& p, const HotKeyControl& hotkeys);
void applyAutoChange(const Preferences& p);
void applyRedial(const Preferences& p);
void applyOther(const Preferences& p);

// OK's checks after the DNS choice, in order; the first that fails.
struct Refusal {
    forms::Text message;
    QString detail;  // when set, shown instead of the message (a conversion error)
    QString focus;   // designed name of the box that gets the focus, or empty
    QString show() const;
};
std::optional<Refusal> check(const Preferences& p);

// Stores in three independent steps and applies each step's flags; a
// registry error ends only its step.
void store(const Preferences& p, const HotKeyControl& hotkeys);

// The DNS choices, by radio button.
enum class DnsChoice { Keep, RestoreLocal, DnsPod, OpenDns, Secure, Ali, Custom };
// The servers a preset applies; empty for the others.
QString presetServers(DnsChoice choice);
// Applies a choice at once through the DNS control. False (nothing applied)
// when the custom list is empty.
bool applyDns(DnsChoice choice, const QString& custom);

}  // namespace dz::prefs
