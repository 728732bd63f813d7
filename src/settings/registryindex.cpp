/*
 * Holds the table of every registry value the client keeps, and the helpers that read and write
 * preferences by it. lookup scans the table for a root, key and value name, and keyMatches lets
 * the interface entries match any single key below the interfaces key. StepReader and StepWriter
 * each carry one sticky failure flag, so a loading or storing step stops at its first type
 * mismatch or write error. Other steps, which use their own reader or writer, go on.
 */
#include "settings/registryindex.h"

namespace dz::prefs {

const char kPrefsKey[] = "Software\\dizizadoruz";
const char kSelectionKey[] = "SOFTWARE\\dizizadoruz";
const char kRasManKey[] = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
const char kInterfacesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

namespace {

constexpr RegRoot CU = RegRoot::CurrentUser;
constexpr RegRoot LM = RegRoot::LocalMachine;

// lookup scans these entries in order and returns the first match. Each root, key and name appears
// once, so the order only groups them by who uses them.
const IndexEntry kIndex[] = {
    // Written by a successful login, read by the login window.
    {CU, kPrefsKey, "savepassword", Kind::Boolean, "remember user name and password"},
    {CU, kPrefsKey, "saveautodial", Kind::Boolean, "reserved (a hidden check box)"},
    {CU, kPrefsKey, "savelang", Kind::Text,
     "interface language: 0 Simplified Chinese, 1 English, 2 Traditional Chinese"},
    {CU, kPrefsKey, "username", Kind::Text, "remembered user name"},
    {CU, kPrefsKey, "password", Kind::Text, "remembered password, in protected form"},
    // Written and read by the settings dialog.
    {CU, kPrefsKey, "shortcutkeycheck", Kind::Boolean, "IP-change hot key enabled"},
    {CU, kPrefsKey, "shortcutname", Kind::Text, "hot-key name"},
    {CU, kPrefsKey, "shortcutdelcheck", Kind::Boolean,
     "clean the browser cache on a hot-key change"},
    {CU, kPrefsKey, "aclcheck", Kind::Boolean, "automatic IP change enabled"},
    {CU, kPrefsKey, "acltime", Kind::Text, "automatic IP change interval, seconds"},
    {CU, kPrefsKey, "acldelcheck", Kind::Boolean, "clean the browser cache on an automatic change"},
    {CU, kPrefsKey, "redialcheck", Kind::Boolean, "automatic redial enabled"},
    {CU, kPrefsKey, "redialtime", Kind::Text, "redial interval, seconds"},
    {CU, kPrefsKey, "stoplocalcheck", Kind::Boolean, "block the local network while disconnected"},
    {CU, kPrefsKey, "taskmincheck", Kind::Boolean, "minimise to the tray after connecting"},
    // Read at the first show of the main window; nothing writes them.
    {CU, kPrefsKey, "selectdnsindex", Kind::Text, "when set and not \"1\", selectdnsvalue applies"},
    {CU, kPrefsKey, "selectdnsvalue", Kind::Text, "DNS servers to apply when connected"},
    // The main window's close and the area restore.
    {LM, kSelectionKey, "AREACombobox2", Kind::Text, "selected area index, \"-1\" for none"},
    {LM, kSelectionKey, "IPCombobox2", Kind::Text, "selected line index, \"-1\" for none"},
    // System values the client touches.
    {LM, kRasManKey, "ProhibitIpSec", Kind::Integer, "read, set to 1 before the first L2TP dial"},
    {LM, kInterfacesKey, "NameServer", Kind::Text, "an interface's static DNS servers"},
    {LM, kInterfacesKey, "DhcpNameServer", Kind::Text, "an interface's DHCP-supplied servers"},
};

// Both sides are normalised and compared without case. For example, the interfaces key plus
// "\{id}" matches the interface entries, but a key with a further "\sub" level does not, because
// the rest after the separator must hold no backslash. The test e.key == kInterfacesKey compares
// pointers, so it holds only for entries built on that array.
bool keyMatches(const IndexEntry& e, const QString& key) {
    const QString want = Registry::normaliseKey(QString::fromLatin1(e.key));
    const QString have = Registry::normaliseKey(key);
    if (have.compare(want, Qt::CaseInsensitive) == 0) return true;
    // Interface values live in a key of their own below the interfaces key.
    return e.key == kInterfacesKey && have.startsWith(want + '\\', Qt::CaseInsensitive) &&
           !have.mid(want.size() + 1).contains('\\');
}

}  // namespace

std::span<const IndexEntry> registryIndex() {
    return kIndex;
}

const IndexEntry* lookup(RegRoot root, const QString& key, const QString& name) {
    for (const IndexEntry& e : kIndex)
        if (e.root == root && keyMatches(e, key) &&
            name.compare(QLatin1String(e.name), Qt::CaseInsensitive) == 0)
            return &e;
    return nullptr;
}

RegType storedType(Kind kind) {
    return kind == Kind::Text ? RegType::Text : RegType::DWord;
}

// The check is sticky: once the reader has failed, no further value is even queried. A missing
// value (type None) passes, so the caller reads its default. Any type other than the wanted one
// marks the reader failed.
bool StepReader::typeIs(const char* name, RegType type) {
    if (failed_) return false;
    const RegType t = reg_.valueType(QString::fromLatin1(name));
    if (t != RegType::None && t != type) failed_ = true;
    return !failed_;
}

// Booleans are stored as DWord. On a type mismatch, *out is left untouched and false is returned.
bool StepReader::flag(const char* name, bool* out) {
    if (!typeIs(name, RegType::DWord)) return false;
    *out = reg_.readBool(QString::fromLatin1(name)).value_or(false);
    return true;
}

bool StepReader::text(const char* name, QString* out) {
    if (!typeIs(name, RegType::Text)) return false;
    *out = reg_.readString(QString::fromLatin1(name)).value_or(QString());
    return true;
}

// The write is short-circuited, so after a failure it is not attempted. A writer built with opened
// false starts failed, so none of its writes reach the store.
bool StepWriter::flag(const char* name, bool value) {
    failed_ = failed_ || !reg_.writeBool(QString::fromLatin1(name), value);
    return !failed_;
}

bool StepWriter::text(const char* name, const QString& value) {
    failed_ = failed_ || !reg_.writeString(QString::fromLatin1(name), value);
    return !failed_;
}

bool openPrefs(Registry& reg) {
    const QString key = QString::fromLatin1(kPrefsKey);
    // openKey is tried with true first, and with false only when that fails.
    return reg.openKey(key, true) || reg.openKey(key, false);
}

}  // namespace dz::prefs
