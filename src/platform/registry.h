#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace dz {

class SqliteDb;

// The two registry roots the client uses.
enum class RegRoot { CurrentUser, LocalMachine };

// Value types: text (REG_SZ) and 32-bit integer (REG_DWORD).
enum class RegType { None = 0, Text = 1, DWord = 4 };

// A typed, case-insensitive key/value store standing in for the registry.
// Keys are backslash paths ("Software\dizizadoruz"); key and value names
// compare without case. Each root is one SQLite file:
//   current user:  $XDG_CONFIG_HOME/dizizadoruz/registry.db
//   local machine: $DIZIZADORUZ_MACHINE_DIR/registry.db (default /var/lib/dizizadoruz)
// Every write is one transaction, so a kill never leaves half a value. When the
// store cannot be written (no rights), writes and "create" opens fail and
// return false; nothing throws. A client that is not root reaches the
// local-machine store through the privileged helper (platform/privileged.h).
class Registry {
  public:
    explicit Registry(RegRoot root);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Opens `key` as the current key; with `canCreate` a missing key (and its
    // parents) is created. Returns false when missing and not created.
    bool openKey(const QString& key, bool canCreate);
    bool openKeyReadOnly(const QString& key) { return openKey(key, false); }
    void closeKey();
    QString currentKey() const { return current_; }
    bool keyExists(const QString& key);
    bool deleteKey(const QString& key);  // the key, its values and its sub-keys
    QStringList subKeyNames(const QString& key);

    bool valueExists(const QString& name);
    RegType valueType(const QString& name);
    QStringList valueNames();
    // Reads give nothing when the value is missing or of the other type.
    std::optional<QString> readString(const QString& name);
    std::optional<qint32> readInteger(const QString& name);
    std::optional<bool> readBool(const QString& name);  // an integer, non-zero = true
    bool writeString(const QString& name, const QString& value);
    bool writeInteger(const QString& name, qint32 value);
    bool writeBool(const QString& name, bool value) { return writeInteger(name, value ? 1 : 0); }
    bool deleteValue(const QString& name);

    // Where a root's file lives.
    static QString storeDir(RegRoot root);
    static QString storePath(RegRoot root);
    // Normalised key path: backslashes, no leading/trailing or doubled delimiters.
    static QString normaliseKey(const QString& key);

  private:
    // The local-machine store of a client that is not root is the helper's.
    bool remoteStore() const;
    bool ensureOpen(bool forWrite);
    bool openStore(bool forWrite);
    bool write(const QString& name, RegType type, const QString& text, qint32 number);

    RegRoot root_;
    std::unique_ptr<SqliteDb> db_;
    bool writable_ = false;
    QString current_;
    bool hasKey_ = false;
};

}  // namespace dz
