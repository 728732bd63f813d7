#pragma once

#include <QString>
#include <span>

#include "platform/registry.h"

// Every value the client keeps in the registry store, with its root, key and
// type. "Boolean" values are integers 0 or 1, read as true when not 0; a
// missing value reads as false or as an empty text.
namespace dz::prefs {

// Preferences and the remembered login (current user).
extern const char kPrefsKey[];
// The last area and line (local machine).
extern const char kSelectionKey[];
// The remote-access parameters (local machine).
extern const char kRasManKey[];
// The interface keys (local machine); each interface has a key below it.
extern const char kInterfacesKey[];

enum class Kind { Boolean, Text, Integer };

struct IndexEntry {
    RegRoot root;
    const char* key;  // for kInterfacesKey: any interface key below it
    const char* name;
    Kind kind;
    const char* meaning;
};

std::span<const IndexEntry> registryIndex();

// The entry for a value (names compare without case); null when the client
// does not keep such a value.
const IndexEntry* lookup(RegRoot root, const QString& key, const QString& name);

// The registry type a kind is stored as.
RegType storedType(Kind kind);

// Reads the values of one loading step by the index's types. A value stored
// with another type is an error that ends the step: the read returns false
// and every later read of the same reader fails too.
class StepReader {
  public:
    explicit StepReader(Registry& reg) : reg_(reg) {}
    [[nodiscard]] bool flag(const char* name, bool* out);     // missing: false
    [[nodiscard]] bool text(const char* name, QString* out);  // missing: empty
    bool failed() const { return failed_; }

  private:
    bool typeIs(const char* name, RegType type);
    Registry& reg_;
    bool failed_ = false;
};

// Writes of one store step; after the first failed write, the later writes
// of the same writer are skipped and fail too.
class StepWriter {
  public:
    explicit StepWriter(Registry& reg, bool opened) : reg_(reg), failed_(!opened) {}
    bool flag(const char* name, bool value);
    bool text(const char* name, const QString& value);
    bool failed() const { return failed_; }

  private:
    Registry& reg_;
    bool failed_;
};

// Opens the preferences key of the current user, created when missing.
bool openPrefs(Registry& reg);

}  // namespace dz::prefs
