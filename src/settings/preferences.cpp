/*
 * Loads, checks and stores the option page's settings in the per-user registry and copies them
 * into the shared session as text flags, "2" for on and "1" for off. Loading and storing run in
 * independent steps, each with its own StepReader or StepWriter. A failed read or write ends only
 * the rest of that step and skips its apply call. check reports the first refusal for a
 * Preferences value, and applyDns hands the chosen server list to the net module.
 */
#include "settings/preferences.h"

#include "core/session.h"
#include "net/dnscontrol.h"
#include "platform/registry.h"
#include "settings/registryindex.h"

namespace dz::prefs {

namespace {

QString flagText(bool on) {
    return on ? QStringLiteral("2") : QStringLiteral("1");
}

// The drop-down list shows only its own entries: a stored name is matched
// without regard to case, anything else leaves the list without a choice.
QString listEntry(const QString& name) {
    // Examples: a stored "f9" becomes "F9", while "F5" gives an empty name and so no key.
    for (const QString& n : hotKeyNames())
        if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
    return QString();
}

// The name is read only when the key box is on; otherwise shortcutname keeps the value p came in
// with. Any failed read returns before applyHotKey, leaving the session and the hot key unchanged.
void loadHotKey(StepReader& r, Preferences& p, const HotKeyControl& hotkeys) {
    if (!r.flag("shortcutdelcheck", &p.shortcutdelcheck)) return;
    if (!r.flag("shortcutkeycheck", &p.shortcutkeycheck)) return;
    if (p.shortcutkeycheck) {
        QString name;
        if (!r.text("shortcutname", &name)) return;
        p.shortcutname = listEntry(name);
    }
    applyHotKey(p, hotkeys);
}

void loadAutoChange(StepReader& r, Preferences& p) {
    if (!r.flag("acldelcheck", &p.acldelcheck)) return;
    if (!r.flag("aclcheck", &p.aclcheck)) return;
    // The interval is read only when the box is on; with it off, acltime keeps the caller's text.
    // loadRedial below does the same for redialtime.
    if (p.aclcheck && !r.text("acltime", &p.acltime)) return;
    applyAutoChange(p);
}

void loadRedial(StepReader& r, Preferences& p) {
    if (!r.flag("redialcheck", &p.redialcheck)) return;
    if (p.redialcheck && !r.text("redialtime", &p.redialtime)) return;
    applyRedial(p);
}

void loadOther(StepReader& r, Preferences& p) {
    if (!r.flag("stoplocalcheck", &p.stoplocalcheck)) return;
    if (!r.flag("taskmincheck", &p.taskmincheck)) return;
    applyOther(p);
}

// An interval box: a whole number of seconds, at least `minimum`.
std::optional<Refusal> checkInterval(const QString& text, const char* box, int minimum,
                                     forms::Text empty, forms::Text tooShort) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return Refusal{empty, {}, box};
    bool ok = false;
    // Examples: "" gives the empty refusal; "abc" gives the empty message plus a detail, which
    // Refusal::show prefers; "20" against a minimum of 30 gives tooShort; "30" passes.
    const int seconds = t.toInt(&ok, 10);
    if (!ok) return Refusal{empty, QStringLiteral("'%1' is not a valid integer value").arg(t), box};
    if (seconds < minimum) return Refusal{tooShort, {}, box};
    return std::nullopt;
}

}  // namespace

const QStringList& hotKeyNames() {
    static const QStringList names{"F6", "F7", "F8", "F9", "F10", "F11", "F12", "HOME", "END"};
    return names;
}

int hotKeyFor(const QString& name) {
    // keys follows the order of hotKeyNames, so the index found there picks the key. The lookup is
    // case-sensitive; "HOME" gives Qt::Key_Home, and "F5" or "home" gives 0.
    static const int keys[] = {Qt::Key_F6,  Qt::Key_F7,  Qt::Key_F8,   Qt::Key_F9, Qt::Key_F10,
                               Qt::Key_F11, Qt::Key_F12, Qt::Key_Home, Qt::Key_End};
    const qsizetype i = hotKeyNames().indexOf(name);
    return i < 0 ? 0 : keys[i];
}

void applyHotKey(const Preferences& p, const HotKeyControl& hotkeys) {
    auto& m = state().mainfrm;
    if (p.shortcutkeycheck) {
        m.opt_shortcutkeycheck = flagText(true);
        m.opt_shortcutname = p.shortcutname;
        const int key = hotKeyFor(p.shortcutname);
        // A key of 0 or an unset SetHotKeyClick leaves the hot key as it was, while the session
        // still records the key box as on.
        if (key && hotkeys.SetHotKeyClick) hotkeys.SetHotKeyClick(key);
    } else {
        m.opt_shortcutkeycheck = flagText(false);
        if (hotkeys.release) hotkeys.release();
    }
    m.opt_shortcutdelcheck = flagText(p.shortcutdelcheck);
}

void applyAutoChange(const Preferences& p) {
    auto& m = state().mainfrm;
    m.opt_aclcheck = flagText(p.aclcheck);
    // The interval is copied only when the box is on, so turning the box off keeps the last
    // interval in the session; applyRedial does the same.
    if (p.aclcheck) m.opt_acltime = p.acltime;
    m.opt_acldelcheck = flagText(p.acldelcheck);
}

void applyRedial(const Preferences& p) {
    auto& m = state().mainfrm;
    m.opt_redialcheck = flagText(p.redialcheck);
    if (p.redialcheck) m.opt_redialtime = p.redialtime;
}

void applyOther(const Preferences& p) {
    auto& m = state().mainfrm;
    m.opt_stoplocalcheck = flagText(p.stoplocalcheck);
    m.opt_taskmincheck = flagText(p.taskmincheck);
}

void load(Preferences& p, const HotKeyControl& hotkeys) {
    Registry reg(RegRoot::CurrentUser);
    // Without the prefs key nothing is loaded, and p keeps its values.
    if (!openPrefs(reg)) return;
    // Each step has a reader of its own: an error ends that step only.
    StepReader hot(reg), acl(reg), redial(reg), other(reg);
    loadHotKey(hot, p, hotkeys);
    loadAutoChange(acl, p);
    loadRedial(redial, p);
    loadOther(other, p);
}

// Applies the stored values to the session and the hot key; the Preferences value read is
// discarded afterwards.
void loadAtStart(const HotKeyControl& hotkeys) {
    Preferences p;
    load(p, hotkeys);
}

QString Refusal::show() const {
    // A detail text, set when a number failed to parse, wins over the message.
    return detail.isEmpty() ? message.show() : detail;
}

std::optional<Refusal> check(const Preferences& p) {
    // Both features being on is refused first. Both intervals are checked even when their boxes
    // are off, the auto-change one first; for example, an empty redial time is refused while
    // redial is disabled.
    if (p.aclcheck && p.redialcheck)
        return Refusal{{"Auto redial and Auto Change IP cannot simultaneously enabled",
                        "自动换IP和自动重拨不能同时启用"},
                       {},
                       {}};
    if (auto r = checkInterval(
            p.acltime, "acltime", 30, {"Interval can not be empty", "间隔时间不能为空"},
            {"Interval Time cannot be less than 30 seconds", "间隔时间不能小于30秒"}))
        return r;
    return checkInterval(p.redialtime, "redialtime", 15,
                         {"auto redial Interval can not be empty", "自动重拨间隔时间不能为空"},
                         {"auto redial Interval Time cannot be less than 15 seconds",
                          "自动重拨间隔时间不能小于15秒"});
}

void store(const Preferences& p, const HotKeyControl& hotkeys) {
    Registry reg(RegRoot::CurrentUser);
    // A failed open does not end store; the result goes to each StepWriter, and the three steps
    // still run in turn.
    const bool opened = openPrefs(reg);

    StepWriter hot(reg, opened);
    if (hot.flag("shortcutdelcheck", p.shortcutdelcheck) &&
        hot.flag("shortcutkeycheck", p.shortcutkeycheck) &&
        hot.text("shortcutname", p.shortcutname))
        applyHotKey(p, hotkeys);

    StepWriter acl(reg, opened);
    // This step also writes taskmincheck and stoplocalcheck, so applyOther runs only when all five
    // of its values are written.
    if (acl.flag("taskmincheck", p.taskmincheck) && acl.flag("stoplocalcheck", p.stoplocalcheck) &&
        acl.flag("acldelcheck", p.acldelcheck) && acl.flag("aclcheck", p.aclcheck) &&
        acl.text("acltime", p.acltime)) {
        applyAutoChange(p);
        applyOther(p);
    }

    StepWriter redial(reg, opened);
    if (redial.flag("redialcheck", p.redialcheck) && redial.text("redialtime", p.redialtime))
        applyRedial(p);
}

// Only the four preset choices have a server list; Keep, RestoreLocal and Custom give an empty
// text.
QString presetServers(DnsChoice choice) {
    switch (choice) {
        case DnsChoice::DnsPod:
            // The servers its caption names.
            return QStringLiteral("119.29.29.29,182.254.116.116");
        case DnsChoice::OpenDns:
            return QStringLiteral("208.67.222.222,208.67.220.220");
        case DnsChoice::Secure:
            return QStringLiteral("114.114.114.119,114.114.115.119");
        case DnsChoice::Ali:
            return QStringLiteral("223.5.5.5,223.6.6.6");
        case DnsChoice::Keep:
        case DnsChoice::RestoreLocal:
        case DnsChoice::Custom:
            break;
    }
    return QString();
}

// Returns false only for a custom list that is blank after trimming; every other choice returns
// true.
bool applyDns(DnsChoice choice, const QString& custom) {
    auto& m = state().mainfrm;
    QString list;
    switch (choice) {
        case DnsChoice::Keep:
            return true;
        case DnsChoice::RestoreLocal:
            // Only a DNS setting the client changed is put back.
            if (m.dnsstate != QLatin1String("2")) return true;
            // Source "2" puts back the saved localdns text and "3" sends a fixed value; any other
            // source leaves DNS as it is.
            if (m.dnssource == QLatin1String("2"))
                net::setlocaldns(m.localdns);
            else if (m.dnssource == QLatin1String("3"))
                net::setlocaldns(QStringLiteral("aa"));
            return true;
        case DnsChoice::Custom:
            list = custom.trimmed();
            if (list.isEmpty()) return false;
            break;
        default:
            list = presetServers(choice);
            break;
    }
    // The same list text is set as both the local and the VPN DNS setting.
    net::setlocaldns(list);
    net::setvpndns(list);
    return true;
}

}  // namespace dz::prefs
