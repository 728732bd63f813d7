// The Noise handshake against a published vector, and the dial's pre-shared key.
#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "platform/datachannel.h"
#include "platform/noise.h"

namespace dz {
namespace {

// Parses pairs of hex digits into bytes; a trailing odd digit is ignored.
std::vector<std::uint8_t> hex(const std::string& s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Turns hex text into a fixed array, recording a failure when the length is not N. It copies at
// most N bytes and leaves any missing ones zero.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& s) {
    const std::vector<std::uint8_t> v = hex(s);
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(v.size(), N);
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b from the cacophony test vectors
// (github.com/haskell-cryptography/cacophony, vectors/cacophony.txt, public
// domain): prologue "John Galt", one psk, both ephemeral keys, the handshake
// hash, then six messages: two handshake messages and four transport
// messages alternating initiator -> responder, responder -> initiator.
const char kPrologue[] = "4a6f686e2047616c74";
// Each constant is hex text, decoded with hex or fixed before use.
const char kPsk[] = "54686973206973206d7920417573747269616e20706572737065637469766521";
const char kInitEphemeral[] = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char kRespEphemeral[] = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
const char kHandshakeHash[] =
    "ed5e9692d0ab507b6c2beec3f584fd5b127817a9d20b26cd50aa72c507260fa31aa7d88dd3723316338af37ce0b4"
    "cfb2923aeb848bbf2b934911306f01ffc963";
// Entries 0 and 1 are the handshake messages, 2 to 5 transport; each ciphertext includes its tag.
const struct {
    const char* payload;
    const char* ciphertext;
} kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944ed63df2f5a12aee1185ee9c503"
     "05f2ecf12421dcb53c047a63b784cf7c54a105"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088430e0fe7d5c0c9b92f7478716c88"
     "52f1b4f389edb75e3ebe546fafafd5b6f0f7"},
    {"462e20412e20486179656b", "0fe04b26dcfbb69f8a6a94c61f1a26ef88769218d32f5d17c068a6"},
    {"4361726c204d656e676572", "2239e0c540c01f09eb1f4cc5258fd5acfefff18a5a3773f21b7bfe"},
    {"4a65616e2d426170746973746520536179",
     "f216cb03d30fb8af1e561fe02a07552d09b416e27a75e62c77d193718b0bdaae9f"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "6e8baf98b944184dd7dc5ef14d8108cbeca626de118a5460f3308e294d61e17238bce29bd9"},
};

TEST(Noise, NNpsk0MatchesTheCacophonyVector) {
    const std::vector<std::uint8_t> prologue = hex(kPrologue);
    const noise::Key psk = fixed<32>(kPsk);
    noise::HandshakeState init(true, prologue.data(), prologue.size(), psk);
    noise::HandshakeState resp(false, prologue.data(), prologue.size(), psk);
    // Fixing both ephemerals makes each side's output deterministic, so it can match the vector
    // byte for byte.
    init.setEphemeralForTest(fixed<32>(kInitEphemeral));
    resp.setEphemeralForTest(fixed<32>(kRespEphemeral));

    // The handshake: initiator writes, responder reads, then the other way.
    noise::HandshakeState* writer = &init;
    noise::HandshakeState* reader = &resp;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::uint8_t> payload = hex(kMessages[i].payload);
        std::vector<std::uint8_t> msg, read;
        ASSERT_TRUE(writer->writeMessage(payload.data(), payload.size(), &msg));
        EXPECT_EQ(msg, hex(kMessages[i].ciphertext));
        ASSERT_TRUE(reader->readMessage(msg.data(), msg.size(), &read));
        EXPECT_EQ(read, payload);
        // Swapping after each message makes message 0 go initiator to responder and message 1 come
        // back.
        std::swap(writer, reader);
    }
    // Two messages complete this pattern, after which both sides must hold the same 64-byte
    // handshake hash.
    ASSERT_TRUE(init.finished());
    ASSERT_TRUE(resp.finished());
    const noise::Hash expectedHash = fixed<64>(kHandshakeHash);
    EXPECT_EQ(init.handshakeHash(), expectedHash);
    EXPECT_EQ(resp.handshakeHash(), expectedHash);

    // Transport: c1 carries initiator -> responder, c2 the other way.
    noise::CipherState i1, i2, r1, r2;
    // Each side's split yields two cipher states, one for each direction.
    ASSERT_TRUE(init.split(&i1, &i2));
    ASSERT_TRUE(resp.split(&r1, &r2));
    for (int i = 2; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Even indexes are initiator to responder (i1 encrypts, r1 decrypts); odd ones use r2 and
        // i2.
        const bool fromInitiator = i % 2 == 0;
        noise::CipherState& enc = fromInitiator ? i1 : r2;
        noise::CipherState& dec = fromInitiator ? r1 : i2;
        const std::vector<std::uint8_t> payload = hex(kMessages[i].payload);
        // The ciphertext is the payload plus kTagLen; there is no associated data.
        std::vector<std::uint8_t> ct(payload.size() + noise::kTagLen), pt(payload.size());
        ASSERT_TRUE(enc.encryptWithAd(nullptr, 0, payload.data(), payload.size(), ct.data()));
        EXPECT_EQ(ct, hex(kMessages[i].ciphertext));
        ASSERT_TRUE(dec.decryptWithAd(nullptr, 0, ct.data(), ct.size(), pt.data()));
        EXPECT_EQ(pt, payload);
    }
}

TEST(Noise, ForgedOrShortMessagesAreRefused) {
    // otherPsk is value-initialised and differs from psk, so the responder holds a mismatching
    // key.
    const noise::Key psk = fixed<32>(kPsk), otherPsk{};
    const std::uint8_t prologue[] = {1, 2, 3};
    struct Case {
        const char* name;
        const noise::Key* responderPsk;
        // Each case alters the first message (a flipped byte, a shorter length or a different
        // responder key), and readMessage must refuse it.
        std::size_t flipAt;  // byte of the first message to flip; npos keeps it
        std::size_t keep;    // bytes of it delivered
    } const cases[] = {
        {"wrong psk", &otherPsk, std::string::npos, 48},
        {"flipped ephemeral", &psk, 3, 48},
        {"flipped tag", &psk, 40, 48},
        {"tag cut", &psk, std::string::npos, 47},
        {"empty", &psk, std::string::npos, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        noise::HandshakeState init(true, prologue, sizeof prologue, psk);
        noise::HandshakeState resp(false, prologue, sizeof prologue, *c.responderPsk);
        std::vector<std::uint8_t> msg, read;
        ASSERT_TRUE(init.writeMessage(nullptr, 0, &msg));
        // With no payload the first message is 48 bytes; the cases' offsets and lengths are based
        // on that size.
        ASSERT_EQ(msg.size(), 48u);
        if (c.flipAt != std::string::npos) msg[c.flipAt] ^= 0x01;
        EXPECT_FALSE(resp.readMessage(msg.data(), c.keep, &read));
        // A refused message must not advance the responder to finished.
        EXPECT_FALSE(resp.finished());
    }
}

TEST(DataChannel, PreSharedKeyIsKeyedBlake2bOfUserZeroPassword) {
    // Worked out with python3: hashlib.blake2b(user.encode() + b"\0" +
    // password.encode(), key=b"dizizadoruz dial pre-shared key1", digest_size=32).
    const struct {
        const char* user;
        const char* password;
        // Expected key as hex, compared through fixed<32>.
        const char* psk;
    } cases[] = {
        {"gamer01", "s3cret!", "ee5826b21d6e63b2f4c31202efcec7e94e03d9c07b0d02bf5204135362b8ccb6"},
        {"oyuncu",
         "\xc5\x9f"
         "ifre",
         "7d54cfe7ccc97f2e226c194cea21e4cc16d4c5d3787e051cd02b6d1bd7f43ec9"},
        {"", "", "f72404fc1cd622dc8714993c35dbcbeda08a24085495c38a0e511b605a3afda4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // Both strings go through QString::fromUtf8, so the non-ASCII password reaches derivePsk
        // as the intended characters.
        EXPECT_EQ(datachannel::derivePsk(QString::fromUtf8(c.user), QString::fromUtf8(c.password)),
                  fixed<32>(c.psk));
    }
}

}  // namespace
}  // namespace dz
