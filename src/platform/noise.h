#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The Noise protocol framework (revision 34) for the one pattern the data
// channel uses, NNpsk0, with the functions 25519 (X25519), ChaChaPoly (IETF
// ChaCha20-Poly1305) and BLAKE2b (HASHLEN 64, HMAC-BLAKE2b for HKDF), all
// from libsodium:
//
//   NNpsk0:
//     -> psk, e
//     <- e, ee
//
// CipherState, SymmetricState and HandshakeState follow the framework's
// definitions name for name. Every secret they hold is wiped with
// sodium_memzero when it is replaced or destroyed.
namespace dz::noise {

constexpr std::size_t kKeyLen = 32;   // cipher keys, DH keys and the pre-shared key
constexpr std::size_t kHashLen = 64;  // BLAKE2b
constexpr std::size_t kTagLen = 16;
constexpr char kProtocolName[] = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b";

using Key = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;

// Whether libsodium is ready (sodium_init ran and succeeded); the functions
// below call it themselves.
bool ready();

// ChaCha20-Poly1305 with the framework's nonce: four zero bytes, then `n` as
// a 64-bit little-endian number. `buf` is encrypted in place and the tag
// written to `tag`; `decryptAt` checks the tag before anything is written and
// returns false (buf untouched) when it does not match.
void encryptAt(const Key& k, std::uint64_t n, const std::uint8_t* ad, std::size_t adLen,
               std::uint8_t* buf, std::size_t len, std::uint8_t* tag);
bool decryptAt(const Key& k, std::uint64_t n, const std::uint8_t* ad, std::size_t adLen,
               std::uint8_t* buf, std::size_t len, const std::uint8_t* tag);

// HKDF(chainingKey, ikm) with HMAC-BLAKE2b: two or three outputs of HASHLEN
// (`out3` may be null).
void hkdf(const Hash& chainingKey, const std::uint8_t* ikm, std::size_t ikmLen, Hash* out1,
          Hash* out2, Hash* out3);

class CipherState {
  public:
    CipherState() = default;
    CipherState(const CipherState& other) = default;
    CipherState& operator=(const CipherState& other) = default;
    ~CipherState();

    void initializeKey(const Key& k);
    bool hasKey() const { return hasKey_; }
    void setNonce(std::uint64_t n) { n_ = n; }
    std::uint64_t nonce() const { return n_; }
    const Key& key() const { return k_; }

    // out receives len + kTagLen bytes (plaintext copied when there is no
    // key); out may equal in. False when the nonce is used up.
    bool encryptWithAd(const std::uint8_t* ad, std::size_t adLen, const std::uint8_t* in,
                       std::size_t len, std::uint8_t* out);
    // `len` counts the tag; out receives len - kTagLen bytes (all len without
    // a key). False on a failed tag, a short input or a used-up nonce.
    bool decryptWithAd(const std::uint8_t* ad, std::size_t adLen, const std::uint8_t* in,
                       std::size_t len, std::uint8_t* out);

  private:
    Key k_{};
    std::uint64_t n_ = 0;
    bool hasKey_ = false;
};

class SymmetricState {
  public:
    explicit SymmetricState(const char* protocolName);
    SymmetricState(const SymmetricState& other) = default;
    SymmetricState& operator=(const SymmetricState& other) = default;
    ~SymmetricState();

    void mixKey(const std::uint8_t* ikm, std::size_t len);
    void mixHash(const std::uint8_t* data, std::size_t len);
    void mixKeyAndHash(const std::uint8_t* ikm, std::size_t len);
    const Hash& handshakeHash() const { return h_; }
    // Appends the ciphertext (or plaintext before any key) to `out`.
    bool encryptAndHash(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>* out);
    // Appends the plaintext to `out`; false when authentication fails.
    bool decryptAndHash(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>* out);
    void split(CipherState* c1, CipherState* c2) const;

  private:
    CipherState cipher_;
    Hash ck_{};
    Hash h_{};
};

// One side of an NNpsk0 handshake. A failed readMessage leaves the state
// unusable (the framework's rule); a caller that wants to survive a forged
// message reads into a copy and keeps it only on success.
class HandshakeState {
  public:
    HandshakeState(bool initiator, const std::uint8_t* prologue, std::size_t prologueLen,
                   const Key& psk);
    HandshakeState(const HandshakeState& other) = default;
    HandshakeState& operator=(const HandshakeState& other) = default;
    ~HandshakeState();

    // Test hook: the next ephemeral key pair is made from this private key
    // instead of a random one (for published test vectors).
    void setEphemeralForTest(const Key& privateKey);

    bool initiator() const { return initiator_; }
    // Whether it is this side's turn to write (false once finished).
    bool writeTurn() const;
    bool finished() const { return step_ >= 2; }

    // Appends the next message, carrying `payload`, to `out`. False when it
    // is not this side's turn or the key exchange failed.
    bool writeMessage(const std::uint8_t* payload, std::size_t payloadLen,
                      std::vector<std::uint8_t>* out);
    // Reads the peer's next message, appending its payload to `payload`.
    // False when it is not the peer's turn or the message is malformed or
    // fails authentication.
    bool readMessage(const std::uint8_t* msg, std::size_t len, std::vector<std::uint8_t>* payload);

    // After the handshake: c1 encrypts from initiator to responder, c2 the
    // other way. False before the handshake is finished.
    bool split(CipherState* c1, CipherState* c2) const;
    const Hash& handshakeHash() const { return symmetric_.handshakeHash(); }

  private:
    bool makeEphemeral();
    bool mixTokens(const Key& e);

    SymmetricState symmetric_;
    Key psk_{};
    Key ePriv_{};
    Key ePub_{};
    Key re_{};
    Key fixedEphemeral_{};
    bool hasFixedEphemeral_ = false;
    bool initiator_;
    int step_ = 0;  // messages written or read so far
};

}  // namespace dz::noise
