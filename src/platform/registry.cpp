/*
 * Keeps a registry-like tree of keys and typed values in one SQLite file per root: the
 * local-machine store under DIZIZADORUZ_MACHINE_DIR or /var/lib/dizizadoruz, and the user's store
 * under the XDG config directory. Key paths are backslash-joined and live in regkeys; values live
 * in regvalues under their path and name, both compared case-insensitively. openKey sets the
 * current key that every value call works on, and value calls made before it fail or return None.
 * When the local-machine root is forwarded, each operation becomes one helper request instead of
 * touching the file. The database opens lazily on first use and is reopened for writing on the
 * first write.
 */
#include "platform/registry.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>

#include "platform/privileged.h"
#include "platform/sqlitedb.h"

namespace dz {

namespace {

// The local-machine store through the helper: one request per call.
std::optional<QJsonObject> remote(const char* op, QJsonObject args) {
    // The op name is added to the caller's arguments; every caller here treats an empty reply as
    // failure.
    args.insert("op", QLatin1String(op));
    return privileged::callOk(args);
}

// A missing reply gives an empty list, so a helper failure looks the same as a key with no names.
QStringList namesOf(const std::optional<QJsonObject>& reply) {
    QStringList out;
    if (reply)
        for (const QJsonValue& v : reply->value("names").toArray()) out << v.toString();
    return out;
}

}  // namespace

Registry::Registry(RegRoot root) : root_(root) {}
Registry::~Registry() = default;

QString Registry::storeDir(RegRoot root) {
    if (root == RegRoot::LocalMachine) {
        const QString dir = qEnvironmentVariable("DIZIZADORUZ_MACHINE_DIR");
        return dir.isEmpty() ? QStringLiteral("/var/lib/dizizadoruz") : dir;
    }
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + "/.config";
    return base + "/dizizadoruz";
}

QString Registry::storePath(RegRoot root) {
    return storeDir(root) + "/registry.db";
}

// Accepts either slash and drops empty parts; "/Software//Foo/" becomes "Software\Foo", and "" or
// "\" becomes the root.
QString Registry::normaliseKey(const QString& key) {
    QStringList parts = QString(key).replace('/', '\\').split('\\', Qt::SkipEmptyParts);
    return parts.join('\\');
}

// Only the local-machine root is ever forwarded; the user's store is always the local file.
bool Registry::remoteStore() const {
    return root_ == RegRoot::LocalMachine && privileged::forwarding();
}

// A writable handle serves reads too, while a read-only one is reopened when a write needs it. A
// refused local-machine write is passed to privileged::refusedHere.
bool Registry::ensureOpen(bool forWrite) {
    if (db_ && (writable_ || !forWrite)) return true;
    const bool ok = openStore(forWrite);
    if (!ok && forWrite && root_ == RegRoot::LocalMachine) privileged::refusedHere();
    return ok;
}

bool Registry::openStore(bool forWrite) {
    const QString dir = storeDir(root_);
    const QString path = storePath(root_);
    if (forWrite) {
        // Only a write creates the directory and file, so a read against a store that does not
        // exist yet fails without creating anything.
        if (!QDir().mkpath(dir)) return false;
        auto db = std::make_unique<SqliteDb>();
        if (!db->open(path, true, false)) return false;
        // The schema write also proves the store is writable.
        if (!db->exec("CREATE TABLE IF NOT EXISTS regkeys (path TEXT NOT NULL COLLATE NOCASE "
                      "PRIMARY KEY)") ||
            !db->exec("CREATE TABLE IF NOT EXISTS regvalues (path TEXT NOT NULL COLLATE "
                      "NOCASE, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, "
                      "text TEXT, number INTEGER, PRIMARY KEY (path, name))")) {
            return false;
        }
        // The user's store is limited to owner read and write.
        if (root_ == RegRoot::CurrentUser) {
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        db_ = std::move(db);
        writable_ = true;
        return true;
    }
    // A missing file means nothing exists yet, so keyExists and the read calls report nothing.
    if (!QFileInfo::exists(path)) return false;
    auto db = std::make_unique<SqliteDb>();
    // Read-write when we may (so a later write reuses it), else read-only.
    if (db->open(path, false, false)) {
        // The CREATE TABLE statement is the write probe; if it fails, the handle is reopened
        // read-only.
        writable_ = db->exec(
            "CREATE TABLE IF NOT EXISTS regkeys (path TEXT NOT NULL COLLATE "
            "NOCASE PRIMARY KEY)");
        if (!writable_) {
            db->close();
            if (!db->open(path, false, true)) return false;
        }
    } else if (!db->open(path, false, true)) {
        return false;
    }
    db_ = std::move(db);
    return true;
}

// An existing key just becomes current with no write. Creating "A\B\C" inserts "A", "A\B" and
// "A\B\C", so subKeyNames of every parent finds the new key; keys already present are ignored. On
// failure the current key is left unchanged.
bool Registry::openKey(const QString& key, bool canCreate) {
    const QString path = normaliseKey(key);
    if (keyExists(path)) {
        current_ = path;
        hasKey_ = true;
        return true;
    }
    if (!canCreate) return false;
    if (remoteStore()) {
        if (!remote("reg.create", {{"key", path}})) return false;
        current_ = path;
        hasKey_ = true;
        return true;
    }
    if (!ensureOpen(true)) return false;
    const bool ok = db_->transaction([&] {
        QStringList parts = path.split('\\', Qt::SkipEmptyParts);
        QString acc;
        for (const QString& p : parts) {
            acc = acc.isEmpty() ? p : acc + '\\' + p;
            if (!db_->exec("INSERT OR IGNORE INTO regkeys(path) VALUES (?)", {acc})) return false;
        }
        return true;
    });
    if (!ok) return false;
    current_ = path;
    hasKey_ = true;
    return true;
}

void Registry::closeKey() {
    current_.clear();
    hasKey_ = false;
}

bool Registry::keyExists(const QString& key) {
    const QString path = normaliseKey(key);
    // The root always exists, so openKey("") succeeds and values can be stored under the empty
    // path.
    if (path.isEmpty()) return true;  // the root itself
    if (remoteStore()) {
        const auto r = remote("reg.exists", {{"key", path}});
        return r && r->value("exists").toBool();
    }
    if (!ensureOpen(false)) return false;
    return db_->scalar("SELECT 1 FROM regkeys WHERE path = ?", {path}).isValid();
}

// The root cannot be deleted. The current key is not cleared when it is among those removed.
bool Registry::deleteKey(const QString& key) {
    const QString path = normaliseKey(key);
    if (path.isEmpty() || !keyExists(path)) return false;
    if (remoteStore()) return remote("reg.deleteKey", {{"key", path}}).has_value();
    if (!ensureOpen(true)) return false;
    // Escapes LIKE wildcards with '!', and the "\%" suffix matches only descendants. For "Ras_1"
    // the pattern is "Ras!_1\%", so neither "RasX1\..." nor the sibling "Ras_10" is removed.
    const QString like =
        QString(path).replace('!', "!!").replace('%', "!%").replace('_', "!_") + "\\%";
    return db_->transaction([&] {
        return db_->exec("DELETE FROM regvalues WHERE path = ? OR path LIKE ? ESCAPE '!'",
                         {path, like}) &&
               db_->exec("DELETE FROM regkeys WHERE path = ? OR path LIKE ? ESCAPE '!'",
                         {path, like});
    });
}

// Scans every key and keeps those exactly one level below; with "A", "A\B" and "A\B\C" stored, key
// "A" gives "B", and the root gives "A". A key that does not exist gives an empty list.
QStringList Registry::subKeyNames(const QString& key) {
    QStringList out;
    const QString path = normaliseKey(key);
    if (remoteStore()) return namesOf(remote("reg.subKeys", {{"key", path}}));
    if (!ensureOpen(false)) return out;
    db_->query("SELECT path FROM regkeys ORDER BY path", {}, [&](const std::vector<QVariant>& r) {
        const QString p = r[0].toString();
        QString rest;
        if (path.isEmpty()) {
            rest = p;
        } else if (p.size() > path.size() && p.startsWith(path + '\\', Qt::CaseInsensitive)) {
            rest = p.mid(path.size() + 1);
        } else {
            return;
        }
        if (!rest.contains('\\')) out << rest;
    });
    return out;
}

bool Registry::valueExists(const QString& name) {
    return valueType(name) != RegType::None;
}

// Remote type codes map 4 to DWord and 1 to Text, anything else to None; locally, every stored
// type other than 4 reads as Text.
RegType Registry::valueType(const QString& name) {
    if (hasKey_ && remoteStore()) {
        const auto r = remote("reg.read", {{"key", current_}, {"name", name}});
        const int t = r ? r->value("type").toInt() : 0;
        return t == 4 ? RegType::DWord : t == 1 ? RegType::Text : RegType::None;
    }
    if (!hasKey_ || !ensureOpen(false)) return RegType::None;
    const QVariant t =
        db_->scalar("SELECT type FROM regvalues WHERE path = ? AND name = ?", {current_, name});
    if (!t.isValid()) return RegType::None;
    return t.toInt() == 4 ? RegType::DWord : RegType::Text;
}

QStringList Registry::valueNames() {
    QStringList out;
    if (hasKey_ && remoteStore()) return namesOf(remote("reg.valueNames", {{"key", current_}}));
    if (!hasKey_ || !ensureOpen(false)) return out;
    // Rowid order gives names in the order they were first written; overwriting updates the row in
    // place, so it does not move the name.
    db_->query("SELECT name FROM regvalues WHERE path = ? ORDER BY rowid", {current_},
               [&](const std::vector<QVariant>& r) { out << r[0].toString(); });
    return out;
}

// A value of the other type reads as nullopt and is not converted.
std::optional<QString> Registry::readString(const QString& name) {
    if (hasKey_ && remoteStore()) {
        const auto r = remote("reg.read", {{"key", current_}, {"name", name}});
        if (!r || r->value("type").toInt() != int(RegType::Text)) return std::nullopt;
        return r->value("text").toString();
    }
    if (!hasKey_ || !ensureOpen(false)) return std::nullopt;
    std::optional<QString> out;
    db_->query("SELECT type, text FROM regvalues WHERE path = ? AND name = ?", {current_, name},
               [&](const std::vector<QVariant>& r) {
                   if (r[0].toInt() == static_cast<int>(RegType::Text)) out = r[1].toString();
               });
    return out;
}

// The stored number is narrowed to 32 bits.
std::optional<qint32> Registry::readInteger(const QString& name) {
    if (hasKey_ && remoteStore()) {
        const auto r = remote("reg.read", {{"key", current_}, {"name", name}});
        if (!r || r->value("type").toInt() != int(RegType::DWord)) return std::nullopt;
        return qint32(r->value("number").toInteger());
    }
    if (!hasKey_ || !ensureOpen(false)) return std::nullopt;
    std::optional<qint32> out;
    db_->query("SELECT type, number FROM regvalues WHERE path = ? AND name = ?", {current_, name},
               [&](const std::vector<QVariant>& r) {
                   if (r[0].toInt() == static_cast<int>(RegType::DWord))
                       out = static_cast<qint32>(r[1].toLongLong());
               });
    return out;
}

// Any nonzero number is true; a text value gives nullopt.
std::optional<bool> Registry::readBool(const QString& name) {
    const auto n = readInteger(name);
    if (!n) return std::nullopt;
    return *n != 0;
}

bool Registry::write(const QString& name, RegType type, const QString& text, qint32 number) {
    if (hasKey_ && remoteStore()) {
        QJsonObject args{{"key", current_}, {"name", name}, {"type", int(type)}};
        if (type == RegType::Text)
            args.insert("text", text);
        else
            args.insert("number", number);
        return remote("reg.write", args).has_value();
    }
    if (!hasKey_ || !ensureOpen(true)) return false;
    // The key row is inserted again in case deleteKey removed it after openKey, so a value never
    // lacks its key. The upsert replaces the type too: writing a number over a text value changes
    // its type and leaves text NULL.
    return db_->transaction([&] {
        return db_->exec("INSERT OR IGNORE INTO regkeys(path) VALUES (?)", {current_}) &&
               db_->exec(
                   "INSERT INTO regvalues(path, name, type, text, number) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT(path, name) DO UPDATE SET "
                   "type = excluded.type, text = excluded.text, number = excluded.number",
                   {current_, name, static_cast<int>(type),
                    type == RegType::Text ? QVariant(text) : QVariant(),
                    type == RegType::DWord ? QVariant(number) : QVariant()});
    });
}

bool Registry::writeString(const QString& name, const QString& value) {
    return write(name, RegType::Text, value, 0);
}

bool Registry::writeInteger(const QString& name, qint32 value) {
    return write(name, RegType::DWord, QString(), value);
}

// Checks existence first, so removing a missing value returns false; when forwarded, this costs an
// extra helper request.
bool Registry::deleteValue(const QString& name) {
    if (!hasKey_ || !valueExists(name)) return false;
    if (remoteStore())
        return remote("reg.deleteValue", {{"key", current_}, {"name", name}}).has_value();
    if (!ensureOpen(true)) return false;
    return db_->exec("DELETE FROM regvalues WHERE path = ? AND name = ?", {current_, name});
}

}  // namespace dz
