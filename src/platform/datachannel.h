#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The data channel of a connection: the adapter's packets travel between the
// client and the line in UDP datagrams, each one encrypted and authenticated.
//
// Handshake: the Noise pattern NNpsk0 with X25519, ChaCha20-Poly1305 and
// BLAKE2b ("Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b"), the pre-shared key
// derived from the dial's user name and password (derivePsk). The client
// initiates; the line responds. A finished handshake gives one key each way
// and starts a new key epoch.
//
// Every datagram starts with a 16-byte header:
//   byte 0      type: 1 initiation, 2 response, 4 data
//   byte 1      key epoch (data), the epoch being proposed (handshake)
//   bytes 2-3   zero
//   bytes 4-7   session id (big-endian), the one the line gave in its ACCEPT
//   bytes 8-15  counter (big-endian): the data message's nonce; 0 in handshakes
// A handshake message follows it as Noise writes it. Its prologue is the
// ASCII label "dizizadoruz data channel 1" followed by the initiation's
// 16-byte header, so the session id and the proposed epoch are bound to the
// handshake; the response repeats that epoch in its header (checked against
// the pending one). The initiation's payload is its number (8 bytes,
// big-endian): one more than the channel's last, or the nowMs of initiate if
// that is larger. The responder answers only numbers larger than the last it
// answered, so a replayed initiation cannot displace the keys of a real one;
// a client that makes a new Channel for a session already keyed must use the
// same clock for nowMs, or the line ignores it. The response has no payload.
// Sizes: initiation 16 + 32 + 8 + 16 = 72 bytes, response 16 + 32 + 16 = 64.
//
// A data message follows the header as ciphertext and a 16-byte tag
// (ChaCha20-Poly1305 with the transport key of its direction from Noise's
// Split()); the header is the associated data and the counter the nonce
// (four zero bytes, then the counter little-endian, as in Noise). A data
// message with no payload is a keep-alive.
//
// Keys: the initiator starts a new handshake when its key is kRekeyAfterMs old
// or has carried kRekeyAfterMessages messages either way; neither side uses a
// key older than kRejectAfterMs. The initiator sends with the new key as soon
// as the response arrives (its tick is then due at once with a keep-alive
// when it has nothing else to send). The responder keeps answering with its
// current key until the new epoch carries a packet, then sends with the new
// one. Each side keeps the previous epoch's receiving key (until the next
// switch or kRejectAfterMs), so packets in flight are not lost. Epochs are
// one byte and wrap; a new one skips those of the current and previous keys.
// A replay window of kReplayWindow counters per key drops repeated counters
// and those older than the window; only authenticated packets move it.
//
// Not thread-safe: a channel belongs to one thread (the packet pump's).
namespace dz::datachannel {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = kHeaderSize + kTagSize;
// The adapter's MTU: 1420 + 32 + 8 (UDP) + 20 (IPv4) stays within 1500.
constexpr int kMtu = 1420;
// TCP segments through the adapter are clamped to this MSS (MTU - 40).
constexpr int kMss = kMtu - 40;
constexpr std::size_t kMaxDatagram = kMtu + kOverhead;

constexpr std::uint8_t kInitiation = 1;
constexpr std::uint8_t kResponse = 2;
constexpr std::uint8_t kData = 4;

constexpr int kReplayWindow = 2048;
constexpr std::int64_t kRekeyAfterMs = 120'000;
constexpr std::uint64_t kRekeyAfterMessages = 1ull << 20;
constexpr std::int64_t kRejectAfterMs = 180'000;
constexpr std::int64_t kKeepAliveMs = 10'000;
// An unanswered initiation is sent again after this long.
constexpr std::int64_t kHandshakeRetryMs = 1'000;

using Key = std::array<std::uint8_t, 32>;

// BLAKE2b-256 keyed with the 32 bytes "dizizadoruz dial pre-shared key1" over
// the UTF-8 user name, one zero byte and the UTF-8 password.
Key derivePsk(const QString& user, const QString& password);

// The session id of a datagram (bytes 4-7), or 0 when it is too short to have one.
std::uint32_t sessionIdOf(const std::uint8_t* data, std::size_t len);

struct Counters {
    std::uint64_t sealed = 0;      // data messages sealed (keep-alives included)
    std::uint64_t opened = 0;      // data messages accepted
    std::uint64_t keepAlives = 0;  // keep-alives accepted
    std::uint64_t handshakes =
        0;  // handshakes completed (responder: once the new key carried a packet)
    std::uint64_t tampered = 0;  // failed authentication under a known key
    std::uint64_t replayed =
        0;  // counter seen already or older than the window, or an old initiation
    std::uint64_t unknownKey = 0;  // no key for the epoch or session, or the key is too old
    std::uint64_t malformed = 0;   // too short, unknown type, wrong session, bad handshake
};

class Channel {
  public:
    enum class Role { Initiator, Responder };
    Channel(Role role, std::uint32_t sessionId, const Key& psk);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Role role() const;
    std::uint32_t sessionId() const;

    // Initiator: the datagram of a new handshake (the first, or a rekey); the
    // previous one still pending is forgotten. Empty for a responder.
    std::vector<std::uint8_t> initiate(std::int64_t nowMs);

    enum class Event {
        Dropped,      // counted in counters(); nothing to do
        Packet,       // a packet: `len` bytes at data + kHeaderSize
        KeepAlive,    // a valid keep-alive
        Reply,        // the responder answered an initiation: send `reply`
        Established,  // the initiator's handshake completed (tick is due at once)
    };
    // Handles one received datagram of `len` bytes, decrypting in place.
    Event receive(std::uint8_t* data, std::size_t len, std::int64_t nowMs, std::size_t* plainLen,
                  std::vector<std::uint8_t>* reply);

    // Seals the `payloadLen` bytes at buf + kHeaderSize in place; `buf` has
    // room for kTagSize more. Returns the datagram's length, or 0 when there
    // is no key to send with (no handshake yet, or it is too old).
    // payloadLen 0 makes a keep-alive.
    std::size_t seal(std::uint8_t* buf, std::size_t payloadLen, std::int64_t nowMs);

    // What the timers want sent at `nowMs`: an initiation (initiator: rekey
    // due, or an unanswered one to send again), else a keep-alive when nothing
    // was sealed for kKeepAliveMs while a key is usable, else nothing.
    std::vector<std::uint8_t> tick(std::int64_t nowMs);
    // When tick should run next (absolute, in the same clock as nowMs).
    std::int64_t nextTickMs() const;

    // A key to send with exists and is younger than kRejectAfterMs.
    bool established(std::int64_t nowMs) const;
    const Counters& counters() const;

    // Test hook: the next data message of the current key uses this counter.
    void setSendCounterForTest(std::uint64_t counter);

  private:
    struct State;
    std::unique_ptr<State> d_;
};

}  // namespace dz::datachannel
