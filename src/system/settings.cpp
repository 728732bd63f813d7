/*
 * Loads the shared settings from an INI file over SharedSettings' defaults, finds which file to
 * read, and keeps one process-wide copy behind a mutex. fromFile reads each key through small
 * helpers. A helper leaves a field at its default when the key is absent or, for numbers,
 * malformed, and collects the names of rejected keys for the error text. settings() loads on its
 * first call; setSettings replaces the copy at any time.
 */
#include "system/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <mutex>
#include <optional>

namespace dz {
namespace {

// g_settings stays empty until the first settings() or setSettings() call; both take this mutex.
std::mutex g_mutex;
std::optional<SharedSettings> g_settings;

// An absent key leaves `out` at its default. A key present with an empty value is still valid and
// overwrites it.
void readText(QSettings& ini, const char* key, QString& out) {
    const QVariant v = ini.value(key);
    if (!v.isValid()) return;
    // QSettings turns "a,b" into a list; the values here hold no commas except
    // in URLs, which are rejoined.
    out = v.typeId() == QMetaType::QStringList ? v.toStringList().join(',') : v.toString();
}

// An absent key counts as success and keeps the default. Example: " 12 " trims to 12 and is
// stored; "-1" with min 0 or "abc" is named in `bad`, and the default stays.
bool readInt(QSettings& ini, const char* key, int& out, int min, QStringList& bad) {
    const QVariant v = ini.value(key);
    if (!v.isValid()) return true;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok || n < min) {
        bad << key;
        return false;
    }
    out = n;
    return true;
}

// Every one of the N parts must be a positive integer. Parts are parsed into a local array first,
// so one bad part leaves all of `out` at its defaults. Example: "3,5" for N 3 has two parts and is
// rejected; "3,0,4" fails on the zero.
template <std::size_t N>
void readInts(QSettings& ini, const char* key, std::array<int, N>& out, QStringList& bad) {
    const QVariant v = ini.value(key);
    if (!v.isValid()) return;
    QStringList parts =
        v.typeId() == QMetaType::QStringList ? v.toStringList() : v.toString().split(',');
    if (static_cast<std::size_t>(parts.size()) != N) {
        bad << key;
        return;
    }
    std::array<int, N> vals{};
    for (std::size_t i = 0; i < N; ++i) {
        bool ok = false;
        vals[i] = parts[static_cast<int>(i)].trimmed().toInt(&ok);
        if (!ok || vals[i] <= 0) {
            bad << key;
            return;
        }
    }
    out = vals;
}

}  // namespace

SharedSettings SharedSettings::fromFile(const QString& path, QString* error) {
    SharedSettings s;
    QStringList bad;
    // With a missing path, the defaults are returned. The error is set only for a non-empty path,
    // because locate() returns empty when no file exists.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        if (error && !path.isEmpty()) *error = "settings file not found: " + path;
        return s;
    }
    QSettings ini(path, QSettings::IniFormat);
    readText(ini, "hosts/nodecheck", s.nodecheck);
    readText(ini, "hosts/nodecheckfallback", s.nodecheckfallback);
    readText(ini, "hosts/accountmanagement", s.accountmanagement);
    readText(ini, "hosts/banner", s.banner);
    readText(ini, "hosts/customerservice", s.customerservice);
    readText(ini, "digests/usermixin", s.usermixin);
    readText(ini, "digests/passmixin", s.passmixin);
    readText(ini, "digests/checkpart1mixin", s.checkpart1mixin);
    readText(ini, "digests/checkpart2mixin", s.checkpart2mixin);
    readText(ini, "digests/checkcodemixin", s.checkcodemixin);
    readInt(ini, "digests/viewstrcut", s.viewstrcut, 0, bad);
    readInt(ini, "digests/secstrpos1", s.secstrpos1, 0, bad);
    readInt(ini, "digests/secstrpos2", s.secstrpos2, 0, bad);
    readText(ini, "tokens/ownaccount", s.ownaccount);
    readText(ini, "tokens/credsep1", s.credsep1);
    readText(ini, "tokens/credsep2", s.credsep2);
    readText(ini, "tokens/overlimit", s.overlimit);
    readInts(ini, "codec/addrswaps", s.addrswaps, bad);
    readInts(ini, "codec/passswaps", s.passswaps, bad);
    readInt(ini, "codec/passdrop", s.passdrop, 0, bad);
    readText(ini, "text/codepage", s.codepage);
    if (error && !bad.isEmpty()) *error = "ignored malformed settings: " + bad.join(", ");
    return s;
}

QString SharedSettings::locate() {
    const QString env = qEnvironmentVariable("DIZIZADORUZ_CONFIG");
    if (!env.isEmpty()) return env;
    QString dir;
    if (QCoreApplication::instance()) {
        dir = QCoreApplication::applicationDirPath();
    } else {
        // Without an application object, the program's folder comes from the /proc link to the
        // running executable.
        dir = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    }
    const QString beside = QDir(dir).filePath("config/dizizadoruz.ini");
    if (QFileInfo::exists(beside)) return beside;
    // An installed client reads the machine's file.
    const QString installed = QStringLiteral("/etc/dizizadoruz/dizizadoruz.ini");
    return QFileInfo::exists(installed) ? installed : QString();
}

const SharedSettings& settings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_settings) g_settings = SharedSettings::fromFile(SharedSettings::locate());
    return *g_settings;
}

void setSettings(const SharedSettings& s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = s;
}

}  // namespace dz
