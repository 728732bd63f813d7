/*
 * Checks how `IniDocument` parses catalogue text. Sections and keys keep their text order, and
 * lookups by name ignore case. A value is everything after the first `=`, trimmed of surrounding
 * spaces. Duplicate names stay listed, but reading any of them resolves to the first. Malformed
 * lines are skipped rather than failing.
 */
#include "lines/inidocument.h"

#include <gtest/gtest.h>

#include "testenv.h"

namespace dz {
namespace {

TEST(IniDocument, KeepsOrderIgnoresCaseAndTakesAllAfterFirstEquals) {
    // CRLF and LF line ends are mixed, and `" x "` comes back as `"x"`.
    const IniDocument d(QStringLiteral("[East]\r\nb=1,2=3\r\na = x \r\n[West]\nz=\n"));
    EXPECT_EQ(d.sections(), (QStringList{"East", "West"}));
    EXPECT_EQ(d.keys(QStringLiteral("east")), (QStringList{"b", "a"}));
    EXPECT_EQ(d.value(QStringLiteral("EAST"), QStringLiteral("B")), QStringLiteral("1,2=3"));
    EXPECT_EQ(d.value(QStringLiteral("East"), QStringLiteral("a")), QStringLiteral("x"));
    EXPECT_TRUE(d.valueExists(QStringLiteral("West"), QStringLiteral("z")));
    // A key that exists with an empty value gives the empty string, not the default `"?"`. Only a
    // missing section or key gives the default, as the next check shows.
    EXPECT_EQ(d.value(QStringLiteral("West"), QStringLiteral("z"), QStringLiteral("?")), QString());
    EXPECT_EQ(d.value(QStringLiteral("North"), QStringLiteral("z"), QStringLiteral("?")),
              QStringLiteral("?"));
}

TEST(IniDocument, DuplicateNamesAreListedTwiceAndReadTheFirst) {
    const IniDocument d(QStringLiteral("[A]\nx=1\ny=2\nX=3\n"));
    EXPECT_EQ(d.keys(QStringLiteral("A")), (QStringList{"x", "y", "X"}));
    // Each entry index maps to the index of its first case-insensitive namesake: `x`→0, `y`→1,
    // `X`→0.
    EXPECT_EQ(d.firstOccurrences(0), (std::vector<int>{0, 1, 0}));
    // Entry 2 (`X=3`) reads as `1` because it follows that map back to entry 0.
    EXPECT_EQ(d.entryValue(0, 2), QStringLiteral("1"));
    EXPECT_EQ(d.value(QStringLiteral("A"), QStringLiteral("X")), QStringLiteral("1"));
}

// Malformed lines are skipped, never fatal: each case gives the sections and
// the entries (name=value) they keep.
TEST(IniDocument, MalformedText) {
    struct Case {
        const char* text;
        QStringList sections;
        QStringList entries;  // "section/name=value"
    };
    const Case cases[] = {
        {"", {}, {}},
        {"x=1\n[A]\ny=2", {"A"}, {"A/y=2"}},  // entry before any section
        {"[A]\nno equals\n; c=1\n# d=2\n=v\ny=2", {"A"}, {"A/y=2"}},
        {"[A\ny=1", {"A"}, {"A/y=1"}},  // header without "]"
        {"[]\ny=1", {""}, {"/y=1"}},
        {"[A]\ny=1\n[B]\n[a]\nz=2", {"A", "B"}, {"A/y=1", "A/z=2"}},  // repeated header
        {"\xEF\xBB\xBF[A]\ny=1", {"A"}, {"A/y=1"}},                   // byte-order mark
        {"[A]\n\x01x=\x02\x03", {"A"}, {"A/\x01x=\x02\x03"}},         // control characters
    };
    for (const Case& c : cases) {
        const IniDocument d(QString::fromUtf8(c.text));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(d.sections(), c.sections);
        QStringList entries;
        for (int s = 0; s < d.sectionCount(); ++s)
            for (int i = 0; i < d.entryCount(s); ++i)
                entries << d.sectionName(s) + "/" + d.entryName(s, i) + "=" + d.entryValue(s, i);
        EXPECT_EQ(entries, c.entries);
    }
}

}  // namespace
}  // namespace dz
