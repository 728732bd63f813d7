// Machine identity: SID form, OS name and bitness, computer name, host lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include "system/identity.h"
#include "testenv.h"

namespace dz {
namespace {

TEST(Identity, SidTextForm) {
    struct Case {
        std::array<quint8, 6> authority;
        std::vector<quint32> subs;
        const char* text;
    };
    // The six authority bytes are read big-endian. For example, 0xFF000001 is 4278190081 in
    // decimal. Once either high byte is nonzero, the authority prints as 0x and twelve hex digits.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1000}, "S-1-5-21-1-2-3-1000"},
        {{0, 0, 0, 0, 0, 5}, {18}, "S-1-5-18"},
        {{0, 0, 0xFF, 0, 0, 1}, {}, "S-1-4278190081"},  // decimal while the high two bytes are 0
        {{0, 1, 0, 0, 0, 0}, {7}, "S-1-0x000100000000-7"},
        {{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}, {4294967295u}, "S-1-0xABCDEF012345-4294967295"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatsid(1, c.authority, c.subs), c.text);

    // The text buffer holds 261 characters with the terminator.
    std::vector<quint32> subs(25, 4000000000u);  // "S-1-5" + 25 * 11 = 280 characters
    EXPECT_EQ(formatsid(1, {0, 0, 0, 0, 0, 5}, subs), "");
    subs.resize(23);  // 258 characters: fits
    EXPECT_EQ(formatsid(1, {0, 0, 0, 0, 0, 5}, subs).size(), 258);
    // With a limit of 9, up to eight characters plus the terminator fit, so the nine-character
    // "S-1-5-123" gives empty.
    EXPECT_EQ(formatsid(1, {0, 0, 0, 0, 0, 5}, {1}, 9), "S-1-5-1");
    EXPECT_EQ(formatsid(1, {0, 0, 0, 0, 0, 5}, {12}, 9), "S-1-5-12");
    EXPECT_EQ(formatsid(1, {0, 0, 0, 0, 0, 5}, {123}, 9), "");
}

TEST(Identity, SidFromMachineId) {
    // The first three groups of eight hex digits become sub-authorities, followed by the uid. For
    // example, 0x01234567 gives 19088743 and 0x89abcdef gives 2309737967. The trailing newline is
    // accepted.
    EXPECT_EQ(sidfrommachineid("0123456789abcdef00000001ffffffff\n", 1000),
              "S-1-5-21-19088743-2309737967-1-1000");
    // Empty input, only sixteen digits, or a non-hex 'g' each give empty.
    for (const char* bad : {"", "0123456789abcdef", "0123456789abcdef00000001fffffffg"})
        EXPECT_EQ(sidfrommachineid(bad, 0), "") << bad;
    const QString own = getusersid();
    // The own SID can be empty, so it is checked only when present.
    if (!own.isEmpty()) {
        EXPECT_TRUE(own.startsWith("S-1-5-21-"));
        EXPECT_TRUE(own.endsWith("-" + QString::number(::getuid())));
    }
}

TEST(Identity, OsName) {
    EXPECT_EQ(osreleasename("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                            "(bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Single quotes work too, and PRETTY_NAME wins over NAME when both appear.
    EXPECT_EQ(osreleasename("NAME='Plain'\n"), "Plain");
    EXPECT_EQ(osreleasename("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
    // Without a NAME or PRETTY_NAME key the result is empty.
    EXPECT_EQ(osreleasename("# nothing\nID=x\n"), "");
    for (const char* m : {"x86_64", "aarch64", "ppc64le", "s390x", "riscv64"})
        EXPECT_TRUE(is64bitmachine(m)) << m;
    for (const char* m : {"i686", "armv7l", "s390", ""}) EXPECT_FALSE(is64bitmachine(m)) << m;
    const QString name = getosname();
    EXPECT_TRUE(name.endsWith(isos64() ? " (64)" : " (32)")) << name.toStdString();
}

TEST(Identity, ComputerNameAndNumericHost) {
    const QString pc = getpcname();
    EXPECT_LE(pc.size(), 15);
    EXPECT_FALSE(pc.contains('.'));
    QString out = "unchanged";
    EXPECT_TRUE(gethostip("127.0.0.1", out));
    EXPECT_EQ(out, "127.0.0.1");
    out = "unchanged";
    // A name with an embedded NUL fails and leaves out untouched.
    EXPECT_FALSE(gethostip(QString::fromLatin1("a\0b", 3), out));
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace dz
