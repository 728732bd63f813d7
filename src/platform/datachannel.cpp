/*
 * Implements one side of an encrypted datagram link: a Noise handshake produces a KeySet per
 * epoch, and data messages are sealed and opened in place with it. Channel forwards every call to
 * a private State holding three key slots: current for sending and receiving, previous for late
 * packets of the last epoch, and, on the responder, next until the initiator first uses it.
 * receive checks the shared header, then dispatches by type to onInitiation, onResponse or onData.
 * tick and nextTickMs drive retries, rekeys and keep-alives from the same millisecond clock passed
 * to every call, and each refusal bumps one Counters field and returns Dropped.
 */
#include "platform/datachannel.h"

#include <sodium.h>

#include <QByteArray>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/noise.h"

namespace dz::datachannel {

namespace {

// The prologue of every handshake: this label, then the initiation's header
// (which binds the session id and the proposed epoch to the handshake).
constexpr char kPrologueLabel[] = "dizizadoruz data channel 1";
// The initiation's payload: its number, 64 bits big-endian, larger than any
// the responder answered before in the session, so a replayed initiation is
// refused.
constexpr std::size_t kInitiationPayload = 8;
// 16 header bytes + 32 key bytes + 8 number bytes + 16 tag bytes = 72; a response has no number,
// giving 64.
constexpr std::size_t kInitiationSize =
    kHeaderSize + noise::kKeyLen + kInitiationPayload + noise::kTagLen;
constexpr std::size_t kResponseSize = kHeaderSize + noise::kKeyLen + noise::kTagLen;
// seal refuses once the send counter reaches this value, so a counter, and with it a nonce, is
// never reused under one key.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// Writes the low `bytes` bytes of v, most significant first, and drops any higher bits: v 0x0102
// with bytes 2 gives 01 02.
void putBig(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Inverse of putBig; the result only holds for up to 8 bytes.
std::uint64_t getBig(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Bytes 2 and 3 are always written as zero, and receive drops any datagram where they are not.
void putHeader(std::uint8_t* p, std::uint8_t type, std::uint8_t epoch, std::uint32_t sessionId,
               std::uint64_t counter) {
    p[0] = type;
    p[1] = epoch;
    p[2] = p[3] = 0;
    putBig(p + 4, sessionId, 4);
    putBig(p + 8, counter, 8);
}

// 26 label bytes (the terminating zero left out) plus the 16-byte header: 42.
constexpr std::size_t kPrologueSize = sizeof kPrologueLabel - 1 + kHeaderSize;
using Prologue = std::array<std::uint8_t, kPrologueSize>;

// Both sides build it from the same initiation header, so the session id and proposed epoch become
// part of what the handshake authenticates.
Prologue prologueFor(const std::uint8_t* initiationHeader) {
    Prologue p;
    std::memcpy(p.data(), kPrologueLabel, sizeof kPrologueLabel - 1);
    std::memcpy(p.data() + sizeof kPrologueLabel - 1, initiationHeader, kHeaderSize);
    return p;
}

// Counters already received under one key: the highest one and a bitmap of
// the kReplayWindow counters up to it (bit c mod kReplayWindow).
class ReplayWindow {
  public:
    // Anything above the highest seen is new; kReplayWindow or more below it is refused; otherwise
    // its bit decides. With top 5000, counter 2952 (2048 below) is refused and 2953 is looked up.
    bool fresh(std::uint64_t c) const {
        if (!any_ || c > top_) return true;
        if (top_ - c >= static_cast<std::uint64_t>(kReplayWindow)) return false;
        return !(bits_[slot(c)] & bit(c));
    }
    // Moving the top forward clears the slots of the counters in between, since they still hold
    // bits of counters 2048 lower. A jump of the whole window or more, or the first mark, clears
    // everything.
    void mark(std::uint64_t c) {
        if (!any_ || c > top_) {
            const std::uint64_t ahead = any_ ? c - top_ : kReplayWindow;
            if (ahead >= static_cast<std::uint64_t>(kReplayWindow)) {
                bits_.fill(0);
            } else {
                for (std::uint64_t n = top_ + 1; n <= c; ++n) bits_[slot(n)] &= ~bit(n);
            }
            top_ = c;
            any_ = true;
        }
        bits_[slot(c)] |= bit(c);
    }
    // How many messages the highest counter received says the peer sealed.
    std::uint64_t received() const { return any_ ? top_ + 1 : 0; }

  private:
    // Counter c lives in word (c mod 2048) / 64 at bit c mod 64: counter 2050 is word 0, bit 2.
    static std::size_t slot(std::uint64_t c) { return (c % kReplayWindow) / 64; }
    static std::uint64_t bit(std::uint64_t c) { return 1ull << (c % 64); }

    std::array<std::uint64_t, kReplayWindow / 64> bits_{};
    std::uint64_t top_ = 0;
    bool any_ = false;
};

// The keys one handshake gave, for one epoch.
struct KeySet {
    bool valid = false;
    std::uint8_t epoch = 0;
    Key send{};
    Key recv{};
    std::int64_t createdMs = 0;
    std::uint64_t sendCounter = 0;
    ReplayWindow window;

    // Not copyable, and the destructor zeroes both keys, so key bytes move between slots only
    // through take, which wipes the source.
    KeySet() = default;
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;
    ~KeySet() { clear(); }

    void clear() {
        sodium_memzero(send.data(), send.size());
        sodium_memzero(recv.data(), recv.size());
        valid = false;
        sendCounter = 0;
        window = ReplayWindow();
    }
    // Takes `other`'s keys and leaves it empty.
    void take(KeySet& other) {
        valid = other.valid;
        epoch = other.epoch;
        send = other.send;
        recv = other.recv;
        createdMs = other.createdMs;
        sendCounter = other.sendCounter;
        window = other.window;
        other.clear();
    }
    // clear comes first, so a new epoch starts with send counter 0 and an empty replay window; out
    // seals what this side sends, in opens what it receives.
    void install(std::uint8_t e, const noise::CipherState& out, const noise::CipherState& in,
                 std::int64_t nowMs) {
        clear();
        valid = true;
        epoch = e;
        send = out.key();
        recv = in.key();
        createdMs = nowMs;
    }
    // Installed at 0, a key is still usable at 179999 ms and not at 180000, for both directions.
    bool usable(std::int64_t nowMs) const { return valid && nowMs - createdMs < kRejectAfterMs; }
};

}  // namespace

// The zero byte separates the fields, so user "ab" with password "c" and user "a" with "bc" give
// different keys; the joined input is wiped after hashing.
Key derivePsk(const QString& user, const QString& password) {
    static const char kKey[] = "dizizadoruz dial pre-shared key1";
    static_assert(sizeof kKey - 1 == crypto_generichash_blake2b_KEYBYTES);
    noise::ready();
    QByteArray in = user.toUtf8();
    in.append('\0');
    in.append(password.toUtf8());
    Key out;
    crypto_generichash_blake2b(out.data(), out.size(),
                               reinterpret_cast<const unsigned char*>(in.constData()),
                               static_cast<unsigned long long>(in.size()),
                               reinterpret_cast<const unsigned char*>(kKey), sizeof kKey - 1);
    sodium_memzero(in.data(), static_cast<std::size_t>(in.size()));
    return out;
}

std::uint32_t sessionIdOf(const std::uint8_t* data, std::size_t len) {
    // Needs the first 8 header bytes; null or shorter input gives 0.
    if (!data || len < 8) return 0;
    return static_cast<std::uint32_t>(getBig(data + 4, 4));
}

struct Channel::State {
    Role role;
    std::uint32_t sessionId;
    Key psk;
    Counters counters;

    KeySet current;   // sends, and receives its epoch
    KeySet previous;  // receives only: the epoch before current
    KeySet next;      // responder: the last answered handshake, until its first packet

    // Initiator: the handshake awaiting its response.
    std::optional<noise::HandshakeState> pending;
    std::uint8_t pendingEpoch = 0;
    std::int64_t pendingSentMs = 0;
    std::uint64_t initiations = 0;  // initiator: sent; responder: the last one answered
    bool confirmDue = false;        // initiator: nothing sealed yet under a new key

    std::int64_t lastSealMs = 0;
    std::int64_t lastNowMs = 0;

    State(Role r, std::uint32_t sid, const Key& k) : role(r), sessionId(sid), psk(k) {}
    ~State() { sodium_memzero(psk.data(), psk.size()); }

    // lastNowMs only moves forward; nextTickMs takes no time argument and computes from it.
    void seen(std::int64_t nowMs) { lastNowMs = std::max(lastNowMs, nowMs); }

    // Due without a key, at kRekeyAfterMs of age, or once either direction reached
    // kRekeyAfterMessages (1048576); the received side counts from the peer's highest counter, not
    // from packets that arrived.
    bool rekeyDue(std::int64_t nowMs) const {
        if (!current.valid) return true;
        const std::uint64_t used = std::max(current.sendCounter, current.window.received());
        return nowMs - current.createdMs >= kRekeyAfterMs || used >= kRekeyAfterMessages;
    }

    Event onInitiation(const std::uint8_t* data, std::size_t len, std::int64_t nowMs,
                       std::vector<std::uint8_t>* reply);
    Event onResponse(const std::uint8_t* data, std::size_t len, std::int64_t nowMs);
    Event onData(std::uint8_t* data, std::size_t len, std::int64_t nowMs, std::size_t* plainLen);
    Event dropped(std::uint64_t& counter) {
        ++counter;
        return Event::Dropped;
    }
};

Channel::Channel(Role role, std::uint32_t sessionId, const Key& psk)
    : d_(std::make_unique<State>(role, sessionId, psk)) {
    noise::ready();
}

Channel::~Channel() = default;

Channel::Role Channel::role() const {
    return d_->role;
}
std::uint32_t Channel::sessionId() const {
    return d_->sessionId;
}
const Counters& Channel::counters() const {
    return d_->counters;
}

bool Channel::established(std::int64_t nowMs) const {
    return d_->current.usable(nowMs);
}

// Each call replaces any pending handshake, so a retry from tick is a fresh handshake rather than
// a resend of the earlier datagram.
std::vector<std::uint8_t> Channel::initiate(std::int64_t nowMs) {
    State& s = *d_;
    if (s.role != Role::Initiator) return {};
    s.seen(nowMs);
    // The next epoch not held by the current or the previous key.
    std::uint8_t epoch = s.current.valid ? s.current.epoch : 0;
    // The uint8_t wraps: current 255 gives 0; with current 3 and previous 4, 4 is skipped and 5 is
    // chosen.
    do {
        ++epoch;
    } while ((s.current.valid && epoch == s.current.epoch) ||
             (s.previous.valid && epoch == s.previous.epoch));

    std::vector<std::uint8_t> out(kHeaderSize);
    putHeader(out.data(), kInitiation, epoch, s.sessionId, 0);
    const Prologue prologue = prologueFor(out.data());
    noise::HandshakeState hs(true, prologue.data(), prologue.size(), s.psk);
    std::uint8_t payload[kInitiationPayload];
    // Larger than any before, and at least the clock's reading, so that a
    // channel made again for the same session on the same clock is answered.
    s.initiations = std::max<std::uint64_t>(
        s.initiations + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(nowMs, 0)));
    putBig(payload, s.initiations, kInitiationPayload);
    // On failure nothing is stored, so an earlier pending handshake stays in place.
    if (!hs.writeMessage(payload, sizeof payload, &out)) return {};
    s.pending.emplace(std::move(hs));
    s.pendingEpoch = epoch;
    s.pendingSentMs = nowMs;
    return out;
}

Channel::Event Channel::receive(std::uint8_t* data, std::size_t len, std::int64_t nowMs,
                                std::size_t* plainLen, std::vector<std::uint8_t>* reply) {
    State& s = *d_;
    s.seen(nowMs);
    if (plainLen) *plainLen = 0;
    // Checks shared by all types come first; anything else that fails them, including a handshake
    // type meant for the other role, counts as malformed.
    if (!data || len < kHeaderSize || data[2] != 0 || data[3] != 0 ||
        sessionIdOf(data, len) != s.sessionId)
        return s.dropped(s.counters.malformed);
    switch (data[0]) {
        case kInitiation:
            if (s.role == Role::Responder) return s.onInitiation(data, len, nowMs, reply);
            break;
        case kResponse:
            if (s.role == Role::Initiator) return s.onResponse(data, len, nowMs);
            break;
        case kData:
            return s.onData(data, len, nowMs, plainLen);
    }
    return s.dropped(s.counters.malformed);
}

// Only the handshake and its answer happen here: the new keys wait in next while current keeps
// sending, until the initiator's first packet under them arrives in onData. initiations advances
// only after the response was written and split, so a failed attempt does not raise the bar.
Channel::Event Channel::State::onInitiation(const std::uint8_t* data, std::size_t len,
                                            std::int64_t nowMs, std::vector<std::uint8_t>* reply) {
    const std::uint8_t epoch = data[1];
    // An initiator never proposes the epoch it sends with.
    if (len != kInitiationSize || getBig(data + 8, 8) != 0 ||
        (current.valid && epoch == current.epoch))
        return dropped(counters.malformed);
    const Prologue prologue = prologueFor(data);
    noise::HandshakeState hs(false, prologue.data(), prologue.size(), psk);
    std::vector<std::uint8_t> payload;
    if (!hs.readMessage(data + kHeaderSize, len - kHeaderSize, &payload) ||
        payload.size() != kInitiationPayload)
        return dropped(counters.malformed);
    // An equal or lower number is refused: after answering 5000, another 5000 is counted as
    // replayed and 5001 is answered.
    const std::uint64_t number = getBig(payload.data(), kInitiationPayload);
    if (number <= initiations) return dropped(counters.replayed);

    std::vector<std::uint8_t> out(kHeaderSize);
    putHeader(out.data(), kResponse, epoch, sessionId, 0);
    noise::CipherState toResponder, toInitiator;
    if (!hs.writeMessage(nullptr, 0, &out) || !hs.split(&toResponder, &toInitiator))
        return dropped(counters.malformed);
    initiations = number;
    // next is overwritten, so only the latest answered handshake can be promoted.
    next.install(epoch, toInitiator, toResponder, nowMs);
    // The initiator has given up the epoch it proposes again.
    if (previous.valid && previous.epoch == epoch) previous.clear();
    if (reply) *reply = std::move(out);
    return Event::Reply;
}

Channel::Event Channel::State::onResponse(const std::uint8_t* data, std::size_t len,
                                          std::int64_t nowMs) {
    // The response must repeat the epoch that initiate proposed, and its counter field must be
    // zero.
    if (!pending || len != kResponseSize || data[1] != pendingEpoch || getBig(data + 8, 8) != 0)
        return dropped(counters.malformed);
    // A forged response must leave the pending handshake as it was.
    noise::HandshakeState hs = *pending;
    std::vector<std::uint8_t> payload;
    noise::CipherState toResponder, toInitiator;
    if (!hs.readMessage(data + kHeaderSize, len - kHeaderSize, &payload) || !payload.empty() ||
        !hs.split(&toResponder, &toInitiator))
        return dropped(counters.malformed);
    // The old current becomes previous so packets sealed under it still open; whatever previous
    // held is wiped.
    previous.take(current);
    current.install(pendingEpoch, toResponder, toInitiator, nowMs);
    pending.reset();
    // confirmDue makes tick, and nextTickMs, due at once with a keep-alive, which is what lets the
    // responder promote next.
    confirmDue = true;
    lastSealMs = nowMs;
    ++counters.handshakes;
    return Event::Established;
}

Channel::Event Channel::State::onData(std::uint8_t* data, std::size_t len, std::int64_t nowMs,
                                      std::size_t* plainLen) {
    if (len < kOverhead) return dropped(counters.malformed);
    const std::uint8_t epoch = data[1];
    const std::uint64_t counter = getBig(data + 8, 8);
    KeySet* key = nullptr;
    // next is tried first, then current, then previous.
    for (KeySet* k : {&next, &current, &previous})
        if (k->valid && k->epoch == epoch) {
            key = k;
            break;
        }
    // A slot that matches but has aged past kRejectAfterMs counts as an unknown key, not as
    // tampering.
    if (!key || !key->usable(nowMs)) return dropped(counters.unknownKey);
    // The window is checked before decrypting and marked only after authentication, so packets
    // that fail authentication never move it.
    if (!key->window.fresh(counter)) return dropped(counters.replayed);
    const std::size_t plain = len - kOverhead;
    // Decrypts in place with the header as associated data and the counter as nonce; the tag
    // follows the ciphertext.
    if (!noise::decryptAt(key->recv, counter, data, kHeaderSize, data + kHeaderSize, plain,
                          data + kHeaderSize + plain))
        return dropped(counters.tampered);
    key->window.mark(counter);
    if (key == &next) {  // the initiator has the new keys: send with them from now on
        previous.take(current);
        current.take(next);
        lastSealMs = nowMs;
        ++counters.handshakes;
    }
    ++counters.opened;
    // An authenticated empty payload is a keep-alive; it has still moved the window and may have
    // promoted next above.
    if (plain == 0) {
        ++counters.keepAlives;
        return Event::KeepAlive;
    }
    if (plainLen) *plainLen = plain;
    return Event::Packet;
}

std::size_t Channel::seal(std::uint8_t* buf, std::size_t payloadLen, std::int64_t nowMs) {
    State& s = *d_;
    s.seen(nowMs);
    KeySet& k = s.current;
    // No key, an expired key or a used-up counter gives 0 and changes no state.
    if (!buf || !k.usable(nowMs) || k.sendCounter == kLastCounter) return 0;
    const std::uint64_t counter = k.sendCounter++;
    // The header is written before encrypting because it is the associated data.
    putHeader(buf, kData, k.epoch, s.sessionId, counter);
    noise::encryptAt(k.send, counter, buf, kHeaderSize, buf + kHeaderSize, payloadLen,
                     buf + kHeaderSize + payloadLen);
    ++s.counters.sealed;
    s.lastSealMs = nowMs;
    s.confirmDue = false;
    // 16 + payloadLen + 16, so a keep-alive is 32 bytes.
    return kHeaderSize + payloadLen + kTagSize;
}

std::vector<std::uint8_t> Channel::tick(std::int64_t nowMs) {
    State& s = *d_;
    s.seen(nowMs);
    if (s.role == Role::Initiator) {
        // With a handshake pending, it is sent afresh every kHandshakeRetryMs; otherwise one
        // starts when rekeyDue. An initiation is returned instead of any keep-alive.
        if (s.pending ? nowMs - s.pendingSentMs >= kHandshakeRetryMs : s.rekeyDue(nowMs))
            return initiate(nowMs);
    }
    if (s.current.usable(nowMs) && (s.confirmDue || nowMs - s.lastSealMs >= kKeepAliveMs)) {
        std::vector<std::uint8_t> out(kOverhead);
        // If seal refuses, for example with the counter used up, the vector shrinks to empty.
        out.resize(seal(out.data(), 0, nowMs));
        return out;
    }
    return {};
}

// Works from lastNowMs, not the clock: a responder that last sealed at 3000 and last saw 5000 gets
// min(15000, 13000) = 13000.
std::int64_t Channel::nextTickMs() const {
    const State& s = *d_;
    const std::int64_t now = s.lastNowMs;
    std::int64_t at = now + kKeepAliveMs;
    if (s.role == Role::Initiator) {
        if (s.pending)
            at = std::min(at, s.pendingSentMs + kHandshakeRetryMs);
        else if (s.rekeyDue(now))
            at = now;
        else
            at = std::min(at, s.current.createdMs + kRekeyAfterMs);
    }
    // confirmDue makes it due at once, as in tick.
    if (s.current.usable(now)) at = std::min(at, s.confirmDue ? now : s.lastSealMs + kKeepAliveMs);
    return at;
}

void Channel::setSendCounterForTest(std::uint64_t counter) {
    d_->current.sendCounter = counter;
}

}  // namespace dz::datachannel
