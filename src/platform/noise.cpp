/*
 * Implements a two-message handshake in the Noise style with a pre-shared key, using libsodium's
 * BLAKE2b, ChaCha20-Poly1305 (IETF) and Curve25519. `CipherState` holds a key and a counting
 * nonce. `SymmetricState` keeps the chaining key and the handshake hash and rekeys its
 * `CipherState` through the HMAC-based `hkdf`. `HandshakeState` takes a prologue, then alternates
 * `writeMessage` and `readMessage`, with the initiator writing first and the responder second, and
 * `split` turns the final chaining key into two transport ciphers. Keys, hashes and intermediate
 * values are wiped with `sodium_memzero` once they are used.
 */
#include "platform/noise.h"

#include <sodium.h>

#include <cstring>
#include <limits>

namespace dz::noise {

namespace {

// The key fills only the first kHashLen bytes of the pad, and the rest keeps the pad byte, which
// amounts to a key zero-padded to the block length.
constexpr std::size_t kBlockLen = 128;  // BLAKE2b's block, HMAC's pad length
// The largest counter value is never used as a nonce: both cipher calls refuse once the counter
// reaches it.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

void wipe(void* p, std::size_t n) {
    sodium_memzero(p, n);
}

// libsodium wants its buffers non-null even when they are empty.
std::uint8_t gNothing[1];
std::uint8_t* orNothing(std::uint8_t* p) {
    return p ? p : gNothing;
}
const std::uint8_t* orNothing(const std::uint8_t* p) {
    return p ? p : gNothing;
}

// The 12-byte nonce is four zero bytes followed by the counter in little-endian order. For
// example, n = 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
void nonceBytes(std::uint64_t n, unsigned char out[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

// HMAC-BLAKE2b over the concatenation of up to two parts.
void hmac(const Hash& key, const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b,
          std::size_t bLen, Hash* out) {
    // Standard HMAC built on BLAKE2b: inner hash over key^0x36 and the data, outer hash over
    // key^0x5c and the inner result.
    std::uint8_t pad[kBlockLen];
    Hash inner;
    crypto_generichash_blake2b_state st;

    std::memset(pad, 0x36, sizeof pad);
    for (std::size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
    crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
    crypto_generichash_blake2b_update(&st, pad, sizeof pad);
    if (aLen) crypto_generichash_blake2b_update(&st, a, aLen);
    if (bLen) crypto_generichash_blake2b_update(&st, b, bLen);
    crypto_generichash_blake2b_final(&st, inner.data(), kHashLen);

    std::memset(pad, 0x5c, sizeof pad);
    for (std::size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
    crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
    crypto_generichash_blake2b_update(&st, pad, sizeof pad);
    crypto_generichash_blake2b_update(&st, inner.data(), kHashLen);
    crypto_generichash_blake2b_final(&st, out->data(), kHashLen);

    wipe(pad, sizeof pad);
    wipe(inner.data(), inner.size());
    wipe(&st, sizeof st);
}

// The cipher key is the first kKeyLen bytes of an HKDF output.
Key truncated(const Hash& h) {
    Key k;
    std::memcpy(k.data(), h.data(), kKeyLen);
    return k;
}

}  // namespace

bool ready() {
    // sodium_init runs once, since a function-local static is initialised only once even across
    // threads. A failure stays cached.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void encryptAt(const Key& k, std::uint64_t n, const std::uint8_t* ad, std::size_t adLen,
               std::uint8_t* buf, std::size_t len, std::uint8_t* tag) {
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonceBytes(n, nonce);
    buf = orNothing(buf);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf, tag, nullptr, buf, len, orNothing(ad),
                                                       adLen, nullptr, nonce, k.data());
}

bool decryptAt(const Key& k, std::uint64_t n, const std::uint8_t* ad, std::size_t adLen,
               std::uint8_t* buf, std::size_t len, const std::uint8_t* tag) {
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonceBytes(n, nonce);
    buf = orNothing(buf);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               buf, nullptr, buf, len, tag, orNothing(ad), adLen, nonce, k.data()) == 0;
}

// The first output is HMAC(temp, 0x01), and each later one chains the previous output with its
// counter byte. The third is computed only when asked for.
void hkdf(const Hash& chainingKey, const std::uint8_t* ikm, std::size_t ikmLen, Hash* out1,
          Hash* out2, Hash* out3) {
    Hash tempKey;
    const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
    hmac(chainingKey, ikm, ikmLen, nullptr, 0, &tempKey);
    hmac(tempKey, &one, 1, nullptr, 0, out1);
    hmac(tempKey, out1->data(), kHashLen, &two, 1, out2);
    if (out3) hmac(tempKey, out2->data(), kHashLen, &three, 1, out3);
    wipe(tempKey.data(), tempKey.size());
}

// ---- CipherState ----

CipherState::~CipherState() {
    wipe(k_.data(), k_.size());
}

void CipherState::initializeKey(const Key& k) {
    k_ = k;
    n_ = 0;
    hasKey_ = true;
}

bool CipherState::encryptWithAd(const std::uint8_t* ad, std::size_t adLen, const std::uint8_t* in,
                                std::size_t len, std::uint8_t* out) {
    // Before any key is set, messages pass through unchanged and without a tag, and the nonce does
    // not advance.
    if (!hasKey_) {
        if (out != in && len) std::memmove(out, in, len);
        return true;
    }
    if (n_ == kMaxNonce) return false;
    if (out != in && len) std::memmove(out, in, len);
    // The tag is written right after the ciphertext, so `out` needs room for len + kTagLen bytes.
    encryptAt(k_, n_, ad, adLen, out, len, out + len);
    ++n_;
    return true;
}

bool CipherState::decryptWithAd(const std::uint8_t* ad, std::size_t adLen, const std::uint8_t* in,
                                std::size_t len, std::uint8_t* out) {
    if (!hasKey_) {
        if (out != in && len) std::memmove(out, in, len);
        return true;
    }
    if (len < kTagLen || n_ == kMaxNonce) return false;
    const std::size_t plain = len - kTagLen;
    std::uint8_t tag[kTagLen];
    // The tag is copied out first because moving the ciphertext into an overlapping `out` could
    // overwrite it in `in`.
    std::memcpy(tag, in + plain, kTagLen);
    if (out != in && plain) std::memmove(out, in, plain);
    // The nonce advances only on success, so a rejected message can be retried with the same
    // counter.
    if (!decryptAt(k_, n_, ad, adLen, out, plain, tag)) return false;
    ++n_;
    return true;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(const char* protocolName) {
    // A name of at most kHashLen bytes is used as the hash directly; a longer one is hashed. The
    // chaining key starts equal to the hash.
    const std::size_t len = std::strlen(protocolName);
    if (len <= kHashLen)
        std::memcpy(h_.data(), protocolName, len);  // the rest stays zero
    else
        crypto_generichash_blake2b(h_.data(), kHashLen,
                                   reinterpret_cast<const unsigned char*>(protocolName), len,
                                   nullptr, 0);
    ck_ = h_;
}

SymmetricState::~SymmetricState() {
    wipe(ck_.data(), ck_.size());
    wipe(h_.data(), h_.size());
}

// Sets a new chaining key and a fresh cipher key whose nonce restarts at 0.
void SymmetricState::mixKey(const std::uint8_t* ikm, std::size_t len) {
    Hash ck, tempK;
    hkdf(ck_, ikm, len, &ck, &tempK, nullptr);
    ck_ = ck;
    cipher_.initializeKey(truncated(tempK));
    wipe(ck.data(), ck.size());
    wipe(tempK.data(), tempK.size());
}

// The new hash is BLAKE2b of the old hash followed by the data.
void SymmetricState::mixHash(const std::uint8_t* data, std::size_t len) {
    crypto_generichash_blake2b_state st;
    crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
    crypto_generichash_blake2b_update(&st, h_.data(), kHashLen);
    if (len) crypto_generichash_blake2b_update(&st, data, len);
    crypto_generichash_blake2b_final(&st, h_.data(), kHashLen);
}

// Used for the pre-shared key. The second HKDF output goes into the hash and the third becomes the
// cipher key.
void SymmetricState::mixKeyAndHash(const std::uint8_t* ikm, std::size_t len) {
    Hash ck, tempH, tempK;
    hkdf(ck_, ikm, len, &ck, &tempH, &tempK);
    ck_ = ck;
    mixHash(tempH.data(), kHashLen);
    cipher_.initializeKey(truncated(tempK));
    wipe(ck.data(), ck.size());
    wipe(tempH.data(), tempH.size());
    wipe(tempK.data(), tempK.size());
}

bool SymmetricState::encryptAndHash(const std::uint8_t* in, std::size_t len,
                                    std::vector<std::uint8_t>* out) {
    const std::size_t at = out->size();
    // Appends to `out`. Tag space is reserved only once a key exists. On failure `out` shrinks
    // back to its old size.
    out->resize(at + len + (cipher_.hasKey() ? kTagLen : 0));
    if (!cipher_.encryptWithAd(h_.data(), kHashLen, in, len, out->data() + at)) {
        out->resize(at);
        return false;
    }
    // The hash absorbs the ciphertext with its tag. The current hash served as associated data
    // before this update.
    mixHash(out->data() + at, out->size() - at);
    return true;
}

bool SymmetricState::decryptAndHash(const std::uint8_t* in, std::size_t len,
                                    std::vector<std::uint8_t>* out) {
    // Checked before the resize so that `len - kTagLen` cannot wrap around.
    if (cipher_.hasKey() && len < kTagLen) return false;
    const std::size_t at = out->size();
    out->resize(at + len - (cipher_.hasKey() ? kTagLen : 0));
    if (!cipher_.decryptWithAd(h_.data(), kHashLen, in, len, out->data() + at)) {
        out->resize(at);
        return false;
    }
    // The received ciphertext is hashed, not the plaintext, so both sides end with the same hash.
    mixHash(in, len);
    return true;
}

void SymmetricState::split(CipherState* c1, CipherState* c2) const {
    Hash k1, k2;
    // With empty input, the first output keys `c1` and the second keys `c2`, both starting at
    // nonce 0.
    hkdf(ck_, nullptr, 0, &k1, &k2, nullptr);
    c1->initializeKey(truncated(k1));
    c2->initializeKey(truncated(k2));
    wipe(k1.data(), k1.size());
    wipe(k2.data(), k2.size());
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(bool initiator, const std::uint8_t* prologue,
                               std::size_t prologueLen, const Key& psk)
    : symmetric_(kProtocolName), psk_(psk), initiator_(initiator) {
    ready();
    // The prologue goes into the hash before any token, so both sides must pass the same prologue
    // or the first message fails to decrypt.
    symmetric_.mixHash(prologue, prologueLen);
}

HandshakeState::~HandshakeState() {
    wipe(psk_.data(), psk_.size());
    wipe(ePriv_.data(), ePriv_.size());
    wipe(fixedEphemeral_.data(), fixedEphemeral_.size());
}

void HandshakeState::setEphemeralForTest(const Key& privateKey) {
    fixedEphemeral_ = privateKey;
    hasFixedEphemeral_ = true;
}

bool HandshakeState::writeTurn() const {
    // The initiator writes at step 0 and the responder at step 1; past step 1 neither side writes.
    return (initiator_ && step_ == 0) || (!initiator_ && step_ == 1);
}

bool HandshakeState::makeEphemeral() {
    // A test key is used for one message only; after that the ephemeral key is random again.
    if (hasFixedEphemeral_) {
        ePriv_ = fixedEphemeral_;
        hasFixedEphemeral_ = false;
    } else {
        randombytes_buf(ePriv_.data(), ePriv_.size());
    }
    return crypto_scalarmult_curve25519_base(ePub_.data(), ePriv_.data()) == 0;
}

// The tokens before the payload: psk (first message), then e (which a psk
// handshake also mixes into the key), then ee (second message).
bool HandshakeState::mixTokens(const Key& e) {
    // Step 0 mixes the psk first. At step 1 `re_` holds the other side's ephemeral key on both
    // sides (the responder saved it while reading step 0), so both compute the same ee value.
    if (step_ == 0) symmetric_.mixKeyAndHash(psk_.data(), psk_.size());
    symmetric_.mixHash(e.data(), e.size());
    symmetric_.mixKey(e.data(), e.size());
    if (step_ == 0) return true;
    Key dh;
    const bool ok = crypto_scalarmult_curve25519(dh.data(), ePriv_.data(), re_.data()) == 0;
    if (ok) symmetric_.mixKey(dh.data(), dh.size());
    wipe(dh.data(), dh.size());
    return ok;  // false for a peer key of small order
}

bool HandshakeState::writeMessage(const std::uint8_t* payload, std::size_t payloadLen,
                                  std::vector<std::uint8_t>* out) {
    // The message is the ephemeral public key followed by the encrypted payload with its tag,
    // which is present because mixTokens has already set a key.
    if (!writeTurn() || !makeEphemeral()) return false;
    const std::size_t at = out->size();
    out->insert(out->end(), ePub_.begin(), ePub_.end());
    if (!mixTokens(ePub_) || !symmetric_.encryptAndHash(payload, payloadLen, out)) {
        out->resize(at);
        return false;
    }
    ++step_;
    return true;
}

bool HandshakeState::readMessage(const std::uint8_t* msg, std::size_t len,
                                 std::vector<std::uint8_t>* payload) {
    // Every message carries a key and a tag, so a message shorter than kKeyLen + kTagLen is
    // rejected before anything is mixed.
    if (writeTurn() || finished() || len < kKeyLen + kTagLen) return false;
    std::memcpy(re_.data(), msg, kKeyLen);
    if (!mixTokens(re_) || !symmetric_.decryptAndHash(msg + kKeyLen, len - kKeyLen, payload))
        return false;
    ++step_;
    return true;
}

bool HandshakeState::split(CipherState* c1, CipherState* c2) const {
    // Keys come only from a finished handshake; before that the chaining key has not taken both
    // ephemeral keys.
    if (!finished()) return false;
    symmetric_.split(c1, c2);
    return true;
}

}  // namespace dz::noise
