#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <vector>

namespace dz {

// The in-memory INI document that holds the line catalogue.
//
// A "[name]" line opens a section (an area); each following "name=value" line
// is one entry (a line). The value is everything after the first "=", with
// surrounding white space removed; names are trimmed too. Sections and
// entries keep the order of the text. Lookups of sections and entry names
// ignore letter case. An entry name that occurs twice in one section is
// listed twice, and both occurrences read the first one's value.
//
// Malformed text never fails: lines without "=", lines starting with ";" or
// "#", entries with an empty name and entries before the first section are
// skipped; a section header without "]" takes the rest of the line as its
// name; a repeated section header continues the first section of that name.
//
// Reading the text, listing a section and looking up one entry are each
// linear in the size of the text. A document is used from one thread (it
// fills a cache on first use).
class IniDocument {
  public:
    IniDocument() = default;
    explicit IniDocument(const QString& text);

    // The text the document was read from.
    const QString& text() const { return text_; }

    int sectionCount() const { return static_cast<int>(sections_.size()); }
    QStringList sections() const;
    QString sectionName(int section) const;
    // Index of the section, or -1.
    int findSection(const QString& name) const;
    bool sectionExists(const QString& name) const { return findSection(name) >= 0; }

    // Entries of a section by position (0 <= i < entryCount).
    int entryCount(int section) const;
    QString entryName(int section, int i) const;
    // The value that entry i reads: that of the first entry with its name.
    QString entryValue(int section, int i) const;
    // For each entry of the section, the index of the first entry with the
    // same name (its own index when it is the first).
    std::vector<int> firstOccurrences(int section) const;

    // Every entry name of the section in document order (duplicates kept).
    QStringList keys(const QString& section) const;
    // The value of the first entry named `key`, or `fallback`.
    QString value(const QString& section, const QString& key,
                  const QString& fallback = QString()) const;
    bool valueExists(const QString& section, const QString& key) const;

  private:
    struct Span {
        qsizetype at = 0;
        qsizetype len = 0;
    };
    struct Entry {
        Span name;
        Span value;
    };
    struct Section {
        Span name;
        std::vector<Entry> entries;
        // For each entry, the index of the first entry with its name; filled
        // on first use (firstOf).
        mutable std::vector<int> first;
    };

    QStringView view(Span s) const { return QStringView(text_).mid(s.at, s.len); }
    int findEntry(int section, QStringView key) const;
    const std::vector<int>& firstOf(int section) const;

    QString text_;
    std::vector<Section> sections_;
};

}  // namespace dz
