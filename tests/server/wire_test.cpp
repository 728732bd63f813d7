/*
 * Checks the service's wire helpers against what the client expects: segment swapping and its
 * inverse, the address and password encoders round-tripping through the client's decoders under
 * several swap settings, parsing of form-body fields, and text conversion to and from the
 * configured code page. The encoders and toWire read the shared settings, so SettingsScope lets a
 * test change them and puts the previous ones back when it leaves scope, keeping one test's
 * settings out of the next.
 */
#include <gtest/gtest.h>

#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"
#include "wire.h"

using namespace dz;
using namespace dz::server;

namespace {

// Installs other shared settings for one test and restores the old ones.
class SettingsScope {
  public:
    // The current settings are copied before the new ones are installed, and the destructor
    // reinstalls that copy, so a failed ASSERT that returns early still restores them.
    explicit SettingsScope(const SharedSettings& s) : old_(settings()) { setSettings(s); }
    ~SettingsScope() { setSettings(old_); }

  private:
    SharedSettings old_;
};

}  // namespace

TEST(ServerWire, UnswapUndoesSwapForEveryLength) {
    QString text;
    // The text grows by one letter per outer pass, starting empty, so each segment length from 1
    // to 7 is tried on lengths 0 to 20, including texts shorter than the segment and lengths it
    // does not divide.
    for (int n = 0; n <= 20; ++n) {
        for (int k = 1; k <= 7; ++k) {
            EXPECT_EQ(swapsegments(unswapsegments(text, k), k), text) << "n=" << n << " k=" << k;
        }
        text += QChar('a' + n);
    }
}

// The service's encoders against the client's decoders, with the shipped swap
// lengths and with lengths that leave short segments on short texts.
TEST(ServerWire, EncodersRoundTripThroughTheClientDecoders) {
    struct Case {
        std::array<int, 3> addr;
        std::array<int, 4> pass;
        int drop;
    };
    // The all-ones lengths cut every segment to one character, and the third case's lengths exceed
    // the length of most texts below.
    const Case cases[] = {
        {{3, 5, 4}, {4, 6, 3, 5}, 2},
        {{1, 1, 1}, {1, 1, 1, 1}, 0},
        {{9, 13, 17}, {11, 19, 23, 29}, 7},
    };
    // The empty and one-character inputs are shorter than any swap length, so the encoders must
    // cope with texts that have no full segment.
    const QStringList addresses{"127.0.0.11", "10.200.3.4", "a", "", "line-7.example.net"};
    const QStringList passwords{"Xy7pQ2mN9rT4", "a", "",
                                "pass word/+=", QString::fromUtf8("\xc3\xa9t\xc3\xa9")};
    for (const Case& c : cases) {
        SharedSettings s = settings();
        s.addrswaps = c.addr;
        s.passswaps = c.pass;
        s.passdrop = c.drop;
        SettingsScope scope(s);
        for (const QString& a : addresses) {
            const QString enc = encodeaddr(a);
            EXPECT_EQ(decodeaddr(enc), a);
            // An encoded address must carry no '=' padding.
            EXPECT_FALSE(enc.contains('=')) << enc.toStdString();
        }
        for (const QString& p : passwords) {
            // The client decodes bytes as characters: compare Latin-1 texts.
            const QString bytes = QString::fromLatin1(p.toUtf8());
            // Each password is encoded once without junk and once with ten digits of junk, and
            // decoding must give the same bytes either way.
            for (const QString& junk : {QString(), QString("0123456789")})
                EXPECT_EQ(decodepass(encodepass(bytes, junk)), bytes);
        }
    }
    // The user name is Base64-encoded twice, so two decodes give it back.
    EXPECT_EQ(base64decode(base64decode(encodeuser("dzabc123"))), "dzabc123");
}

TEST(ServerWire, FormFieldsDecodeLikeAFormBody) {
    struct Case {
        const char* body;
        const char* name;
        QString value;
        bool present;
    };
    // Taken together, these cases show that empty pieces between '&' are skipped, '+' becomes a
    // blank, bad percent escapes stay literal, the first of repeated names wins, a name without
    // '=' is present with an empty value, and %00 gives a NUL character.
    const Case cases[] = {
        {"viewstr=ab12&&viewuser=demo", "viewuser", "demo", true},
        {"viewstr=ab12&&viewuser=demo", "viewstr", "ab12", true},
        {"a=1+2", "a", "1 2", true},
        {"a=%41%2b%zz%4", "a", "A+%zz%4", true},
        {"a=%C4%E3%BA%C3", "a", QString::fromUtf8("你好"), true},  // GBK
        {"a=first&a=second", "a", "first", true},
        {"flag&b=2", "flag", "", true},
        {"b=2&", "b", "2", true},
        {"", "a", "", false},
        {"&&&", "a", "", false},
        {"a=%00x", "a", QString(QChar(0)) + "x", true},
    };
    for (const Case& c : cases) {
        const FormFields f = FormFields::parse(c.body);
        EXPECT_EQ(f.value(c.name), c.value) << c.body;
        // value() is empty both for an absent name and for an empty one, so has() is the only way
        // to tell them apart.
        EXPECT_EQ(f.has(c.name), c.present) << c.body;
    }
}

TEST(ServerWire, AnswersUseTheCodePageAndFallBackToUtf8) {
    const QString text = QString::fromUtf8("剩余天数:3");
    // Expected bytes are the configured code page's encoding of the text, and fromWire must
    // restore the original.
    EXPECT_EQ(toWire(text), std::string("\xca\xa3\xd3\xe0\xcc\xec\xca\xfd:3"));
    EXPECT_EQ(fromWire(toWire(text)), text);

    SharedSettings s = settings();
    // With an unknown code page name, toWire falls back to UTF-8 instead of failing.
    s.codepage = "no-such-code-page";
    SettingsScope scope(s);
    EXPECT_EQ(toWire(text), text.toUtf8().toStdString());
}
