/*
 * Parses INI text once into sections whose entries are kept as offset-and-length spans into the
 * stored copy of the text, so names and values are sliced from that copy on demand. Headers whose
 * names match without regard to case share one section, and later lines are appended to it.
 * Look-ups by name compare case-insensitively and return the first matching entry. entryValue also
 * resolves an index to the first entry of that name, through a per-section table that firstOf
 * builds on first use.
 */
#include "lines/inidocument.h"

#include <QHash>

namespace dz {

namespace {

bool isBlank(QChar c) {
    // Also true for '\r', so text with CRLF line endings trims the same as text with LF endings.
    return c.isSpace();
}

// Narrows [at, at+len) of `text` to its non-blank middle.
void trimSpan(const QString& text, qsizetype& at, qsizetype& len) {
    while (len > 0 && isBlank(text[at])) {
        ++at;
        --len;
    }
    while (len > 0 && isBlank(text[at + len - 1])) --len;
}

bool sameName(QStringView a, QStringView b) {
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

IniDocument::IniDocument(const QString& text) : text_(text) {
    const QString& t = text_;
    const qsizetype n = t.size();
    qsizetype pos = 0;
    // A byte-order mark is skipped only at the very start of the text.
    if (n > 0 && t[0] == QChar(0xFEFF)) pos = 1;  // byte-order mark
    int current = -1;
    QHash<QString, int> byName;  // case-folded section name -> index
    while (pos < n) {
        qsizetype end = t.indexOf(QLatin1Char('\n'), pos);
        if (end < 0) end = n;
        qsizetype at = pos;
        qsizetype len = end - pos;
        // A last line without a newline ends at n, and pos then becomes n+1, which ends the loop.
        pos = end + 1;
        trimSpan(t, at, len);
        if (len == 0) continue;
        const QChar first = t[at];
        // Only whole-line comments are skipped; a ';' after a value stays part of that value.
        if (first == QLatin1Char(';') || first == QLatin1Char('#')) continue;
        if (first == QLatin1Char('[')) {
            qsizetype nameAt = at + 1;
            qsizetype nameLen = len - 1;
            // Searches stay inside the line, so a catalogue of many malformed
            // lines is still read in one pass.
            const qsizetype close = QStringView(t).mid(at, len).lastIndexOf(QLatin1Char(']'));
            // Example: in "[ Net ]" the ']' is at 6, so nameLen is 5 (" Net "), which is trimmed
            // to "Net". Without a ']' the rest of the line is the name, and "[]" gives an empty
            // name.
            if (close > 0) nameLen = close - 1;
            trimSpan(t, nameAt, nameLen);
            const QString key = QStringView(t).mid(nameAt, nameLen).toString().toCaseFolded();
            auto it = byName.constFind(key);
            if (it != byName.constEnd()) {
                // A repeated header reopens the earlier section, which keeps the first header's
                // name span.
                current = *it;
            } else {
                current = static_cast<int>(sections_.size());
                byName.insert(key, current);
                sections_.push_back(Section{Span{nameAt, nameLen}, {}, {}});
            }
            continue;
        }
        // Entry lines before any header are dropped.
        if (current < 0) continue;
        const qsizetype inLine = QStringView(t).mid(at, len).indexOf(QLatin1Char('='));
        if (inLine < 0) continue;
        // The split is at the first '=', so "a = b = c" gives the name "a" and the value "b = c".
        // An empty value is kept, but a line with an empty name is skipped.
        const qsizetype eq = at + inLine;
        qsizetype nameAt = at;
        qsizetype nameLen = eq - at;
        trimSpan(t, nameAt, nameLen);
        if (nameLen == 0) continue;
        qsizetype valAt = eq + 1;
        qsizetype valLen = at + len - valAt;
        trimSpan(t, valAt, valLen);
        sections_[current].entries.push_back(Entry{Span{nameAt, nameLen}, Span{valAt, valLen}});
    }
}

QStringList IniDocument::sections() const {
    QStringList out;
    out.reserve(static_cast<qsizetype>(sections_.size()));
    for (const Section& s : sections_) out << view(s.name).toString();
    return out;
}

QString IniDocument::sectionName(int section) const {
    if (section < 0 || section >= sectionCount()) return QString();
    return view(sections_[section].name).toString();
}

int IniDocument::findSection(const QString& name) const {
    // Trimmed here because stored names were trimmed when parsed.
    const QStringView key = QStringView(name).trimmed();
    for (int i = 0; i < sectionCount(); ++i)
        if (sameName(view(sections_[i].name), key)) return i;
    return -1;
}

int IniDocument::entryCount(int section) const {
    if (section < 0 || section >= sectionCount()) return 0;
    return static_cast<int>(sections_[section].entries.size());
}

QString IniDocument::entryName(int section, int i) const {
    if (i < 0 || i >= entryCount(section)) return QString();
    return view(sections_[section].entries[i].name).toString();
}

int IniDocument::findEntry(int section, QStringView key) const {
    const int count = entryCount(section);
    const auto& entries = sections_[section].entries;
    for (int i = 0; i < count; ++i)
        if (sameName(view(entries[i].name), key)) return i;
    return -1;
}

QString IniDocument::entryValue(int section, int i) const {
    if (i < 0 || i >= entryCount(section)) return QString();
    const std::vector<int>& first = firstOf(section);
    // This is the value of the first entry with the same name: with entries A, b, a, index 2
    // yields A's value.
    return view(sections_[section].entries[first[size_t(i)]].value).toString();
}

const std::vector<int>& IniDocument::firstOf(int section) const {
    const Section& s = sections_[size_t(section)];
    // Entries never change after construction, so a table of full length means it was already
    // built. A section with no entries returns here at once with an empty table.
    if (s.first.size() == s.entries.size()) return s.first;
    // Worked out once per section, on first use, with one hash look-up per
    // entry: listing an area stays linear in its size.
    const int count = static_cast<int>(s.entries.size());
    s.first.assign(size_t(count), 0);
    QHash<QString, int> seen;
    seen.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString key = view(s.entries[size_t(i)].name).toString().toCaseFolded();
        const auto it = seen.constFind(key);
        if (it == seen.constEnd()) {
            seen.insert(key, i);
            s.first[size_t(i)] = i;
        } else {
            // Example: the names A, b, a give first = [0, 1, 0].
            s.first[size_t(i)] = *it;
        }
    }
    return s.first;
}

std::vector<int> IniDocument::firstOccurrences(int section) const {
    // An empty or out-of-range section returns before firstOf would index sections_.
    if (entryCount(section) == 0) return {};
    return firstOf(section);
}

QStringList IniDocument::keys(const QString& section) const {
    QStringList out;
    const int s = findSection(section);
    const int count = entryCount(s);
    out.reserve(count);
    for (int i = 0; i < count; ++i) out << view(sections_[s].entries[i].name).toString();
    return out;
}

QString IniDocument::value(const QString& section, const QString& key,
                           const QString& fallback) const {
    const int s = findSection(section);
    // A missing section or key gives the fallback, but a key that is present with an empty value
    // gives an empty string.
    if (s < 0) return fallback;
    const int i = findEntry(s, QStringView(key).trimmed());
    if (i < 0) return fallback;
    return view(sections_[s].entries[i].value).toString();
}

bool IniDocument::valueExists(const QString& section, const QString& key) const {
    const int s = findSection(section);
    return s >= 0 && findEntry(s, QStringView(key).trimmed()) >= 0;
}

}  // namespace dz
