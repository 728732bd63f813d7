// The data channel between a client (initiator) and a line (responder): the
// handshake, sealing and opening, the replay window, key epochs and timers.
// Time is the channel's nowMs argument, so no test waits.
#include <gtest/gtest.h>

#include <QString>
#include <random>
#include <string>
#include <vector>

#include "platform/datachannel.h"

namespace dz::datachannel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Event = Channel::Event;
// Session id shared by both channels of a Pair. A channel built with any other id, such as
// kSession + 1 below, has its datagrams dropped and counted as malformed.
constexpr std::uint32_t kSession = 0x1a2b3c4d;
// Base nowMs for every test; all timer expectations are offsets from it, since the channels read
// time only from this argument.
constexpr std::int64_t kStart = 5'000'000;

// Copies the string's bytes without a terminator, so "ping" gives a 4-byte payload.
Bytes payloadOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A sealed data message of `payload` from `from`, or empty when it had no key.
Bytes sealed(Channel& from, const Bytes& payload, std::int64_t nowMs) {
    // The buffer has room for header, payload and tag, with the payload placed after the header
    // where seal expects it. seal works in place and returns the datagram length, which is 0 when
    // the channel has no sending key, so the resize leaves the result empty. A kMtu payload comes
    // out at kMaxDatagram bytes.
    Bytes buf(kHeaderSize + payload.size() + kTagSize);
    std::copy(payload.begin(), payload.end(), buf.begin() + kHeaderSize);
    buf.resize(from.seal(buf.data(), payload.size(), nowMs));
    return buf;
}

// Outcome of one receive call: payload is filled only for Packet, reply only for Reply.
struct Received {
    Event event;
    Bytes payload;  // Packet: the opened payload
    Bytes reply;    // Reply: the response
};

Received deliver(Channel& to, Bytes datagram, std::int64_t nowMs) {
    Received r{};
    // Starts far from zero so the check below proves receive writes 0 for every event other than
    // Packet, rather than leaving len untouched.
    std::size_t len = 99999;
    // receive opens the datagram in place, so the payload is read back from the same buffer, len
    // bytes starting at kHeaderSize.
    r.event = to.receive(datagram.data(), datagram.size(), nowMs, &len, &r.reply);
    if (r.event == Event::Packet)
        r.payload.assign(datagram.begin() + kHeaderSize, datagram.begin() + kHeaderSize + len);
    else
        EXPECT_EQ(len, 0u);
    return r;
}

// A client and a line with the same credentials.
struct Pair {
    // Both sides derive the key from the same user and password, so the handshake succeeds; only
    // the role differs.
    Channel client{Channel::Role::Initiator, kSession, derivePsk("gamer01", "s3cret!")};
    Channel line{Channel::Role::Responder, kSession, derivePsk("gamer01", "s3cret!")};

    // Initiation, response, and the client's first keep-alive that moves the
    // line to the new key.
    void handshake(std::int64_t nowMs) {
        // The initiation must draw a 64-byte reply and make the client Established; the line is
        // not yet using the new key until confirm.
        const Received r = deliver(line, client.initiate(nowMs), nowMs);
        ASSERT_EQ(r.event, Event::Reply);
        ASSERT_EQ(r.reply.size(), 64u);
        ASSERT_EQ(deliver(client, r.reply, nowMs).event, Event::Established);
        confirm(nowMs);
    }
    void confirm(std::int64_t nowMs) {
        // Once Established, the client's next tick is due at the same millisecond. It yields a
        // datagram of exactly kOverhead bytes (no payload), and the line's receiving it is what
        // makes the line established.
        ASSERT_EQ(client.nextTickMs(), nowMs);  // due at once
        const Bytes keepAlive = client.tick(nowMs);
        ASSERT_EQ(keepAlive.size(), kOverhead);
        ASSERT_EQ(deliver(line, keepAlive, nowMs).event, Event::KeepAlive);
    }
    // A packet each way arrives intact.
    void expectFlows(std::int64_t nowMs, const std::string& text = "ping") {
        // Each call seals once and opens once on each side, which the counter totals in the tests
        // below count on.
        const Bytes p = payloadOf(text);
        const Received a = deliver(line, sealed(client, p, nowMs), nowMs);
        EXPECT_EQ(a.event, Event::Packet);
        EXPECT_EQ(a.payload, p);
        const Received b = deliver(client, sealed(line, p, nowMs), nowMs);
        EXPECT_EQ(b.event, Event::Packet);
        EXPECT_EQ(b.payload, p);
    }
};

TEST(DataChannel, HandshakeThenPacketsBothWays) {
    Pair p;
    EXPECT_FALSE(p.client.established(kStart));
    // With no handshake there is no sending key, so seal returns 0.
    EXPECT_TRUE(sealed(p.client, payloadOf("early"), kStart).empty());
    const Bytes init = p.client.initiate(kStart);
    // An initiation is 72 bytes; byte 1 carries the proposed epoch and sessionIdOf reads the
    // session id out of it.
    ASSERT_EQ(init.size(), 72u);
    EXPECT_EQ(init[0], kInitiation);
    EXPECT_EQ(sessionIdOf(init.data(), init.size()), kSession);
    const Received r = deliver(p.line, init, kStart);
    ASSERT_EQ(r.event, Event::Reply);
    EXPECT_EQ(r.reply[0], kResponse);
    // The response echoes byte 1 of the initiation, tying it to that proposal.
    EXPECT_EQ(r.reply[1], init[1]);  // the proposed epoch
    // The line sends with the new key only once it carried a packet.
    EXPECT_TRUE(sealed(p.line, payloadOf("too soon"), kStart).empty());
    ASSERT_EQ(deliver(p.client, r.reply, kStart).event, Event::Established);
    EXPECT_TRUE(p.client.established(kStart));
    EXPECT_FALSE(p.line.established(kStart));
    p.confirm(kStart);
    EXPECT_TRUE(p.line.established(kStart));

    // Filling a full kMtu payload with i * 7, wrapped to a byte, checks that the largest payload
    // makes the largest datagram and comes back intact.
    Bytes big(kMtu);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes datagram = sealed(p.client, big, kStart);
    EXPECT_EQ(datagram.size(), kMaxDatagram);
    EXPECT_EQ(datagram[0], kData);
    const Received got = deliver(p.line, datagram, kStart);
    EXPECT_EQ(got.event, Event::Packet);
    EXPECT_EQ(got.payload, big);
    p.expectFlows(kStart);

    EXPECT_EQ(p.client.counters().handshakes, 1u);
    EXPECT_EQ(p.line.counters().handshakes, 1u);
    // Client sealed three: keep-alive, big and ping; the line opened those three, and the client
    // opened only the line's ping.
    EXPECT_EQ(p.line.counters().opened, 3u);  // keep-alive, big, ping
    EXPECT_EQ(p.line.counters().keepAlives, 1u);
    EXPECT_EQ(p.client.counters().opened, 1u);
    EXPECT_EQ(p.client.counters().sealed, 3u);
}

TEST(DataChannel, DamagedPacketsAreDroppedAndCountedAndTheSessionGoesOn) {
    Pair p;
    p.handshake(kStart);
    // The payload "data" is 4 bytes, so the tag begins right after it.
    const std::size_t tagAt = kHeaderSize + 4;
    // Each case flips one byte and names the counter that must rise by exactly one. Authentication
    // failures count as tampered, header format errors as malformed, and an epoch with no key as
    // unknownKey.
    struct Case {
        const char* name;
        std::size_t at;  // byte flipped
        std::uint64_t Counters::*counter;
    } const cases[] = {
        {"ciphertext", kHeaderSize + 1, &Counters::tampered},
        {"tag", tagAt + 15, &Counters::tampered},
        {"counter in header", 15, &Counters::tampered},
        {"type", 0, &Counters::malformed},
        {"reserved", 2, &Counters::malformed},
        {"session id", 7, &Counters::malformed},
        {"epoch", 1, &Counters::unknownKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshot taken so each case checks only its own increment; expectFlows after each case
        // shows the session survives.
        const Counters before = p.line.counters();
        Bytes d = sealed(p.client, payloadOf("data"), kStart);
        // XOR with 0x40 changes a single bit, enough to break whatever field it lands in.
        d[c.at] ^= 0x40;
        EXPECT_EQ(deliver(p.line, d, kStart).event, Event::Dropped);
        EXPECT_EQ(p.line.counters().*c.counter, before.*c.counter + 1);
        EXPECT_EQ(p.line.counters().opened, before.opened);
        p.expectFlows(kStart);
    }
    // Cut short: not even a tag.
    Bytes d = sealed(p.client, payloadOf("data"), kStart);
    // One byte short of header plus tag, so it cannot hold even an empty message.
    d.resize(kOverhead - 1);
    EXPECT_EQ(deliver(p.line, d, kStart).event, Event::Dropped);
    // Three malformed cases in the table plus this cut datagram make 4.
    EXPECT_EQ(p.line.counters().malformed, 4u);
}

TEST(DataChannel, ReplayWindowDropsRepeatsAndTheTooOldAndTakesTheLateButUnseen) {
    Pair p;
    p.handshake(kStart);
    // The client's keep-alive used counter 0; these are 1 and 2, held back.
    const Bytes one = sealed(p.client, payloadOf("one"), kStart);
    const Bytes two = sealed(p.client, payloadOf("two"), kStart);
    // Counters 3 .. 2049: the highest seen is 2049, so the window is 2 .. 2049.
    Bytes last;
    // 2047 packets delivered in order, each accepted, to push the highest seen counter to 2049.
    for (int i = 3; i <= 2049; ++i) {
        last = sealed(p.client, payloadOf("n"), kStart);
        ASSERT_EQ(deliver(p.line, last, kStart).event, Event::Packet);
    }
    const struct {
        const char* name;
        const Bytes& datagram;
        Event expected;
    } steps[] = {
        {"repeat of the highest", last, Event::Dropped},
        {"older than the window", one, Event::Dropped},
        {"late but inside the window", two, Event::Packet},
        {"the late one again", two, Event::Dropped},
    };
    // Every Dropped step here must count as replayed, including the one older than the window, and
    // none as tampered.
    std::uint64_t replayed = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(deliver(p.line, s.datagram, kStart).event, s.expected);
        if (s.expected == Event::Dropped) ++replayed;
        EXPECT_EQ(p.line.counters().replayed, replayed);
    }
    EXPECT_EQ(p.line.counters().tampered, 0u);
    p.expectFlows(kStart);
}

TEST(DataChannel, WrongPreSharedKeyEstablishesNothing) {
    // The line holds another password: it does not answer.
    Channel client(Channel::Role::Initiator, kSession, derivePsk("gamer01", "wrong"));
    Channel line(Channel::Role::Responder, kSession, derivePsk("gamer01", "s3cret!"));
    const Received r = deliver(line, client.initiate(kStart), kStart);
    EXPECT_EQ(r.event, Event::Dropped);
    EXPECT_TRUE(r.reply.empty());
    // A refused initiation is counted as malformed and produces no reply.
    EXPECT_EQ(line.counters().malformed, 1u);
    EXPECT_FALSE(line.established(kStart));

    // A response made under another key is refused, and the client's own
    // pending handshake survives it.
    Pair p;
    // Both of these share the wrong key, so their reply is a well-formed 64-byte response the
    // client simply cannot verify.
    Channel other(Channel::Role::Initiator, kSession, derivePsk("gamer01", "wrong"));
    Channel otherLine(Channel::Role::Responder, kSession, derivePsk("gamer01", "wrong"));
    const Bytes foreign = deliver(otherLine, other.initiate(kStart), kStart).reply;
    ASSERT_EQ(foreign.size(), 64u);
    // The client's initiation is made before the foreign reply arrives, so the test shows that
    // reply does not discard it.
    const Bytes init = p.client.initiate(kStart);
    EXPECT_EQ(deliver(p.client, foreign, kStart).event, Event::Dropped);
    EXPECT_FALSE(p.client.established(kStart));
    const Received real = deliver(p.line, init, kStart);
    ASSERT_EQ(real.event, Event::Reply);
    EXPECT_EQ(deliver(p.client, real.reply, kStart).event, Event::Established);
}

TEST(DataChannel, OtherSessionsDatagramsAreDropped) {
    Pair p;
    // Same key, different session id: the line drops it before any handshake work and can still
    // complete a handshake afterwards.
    Channel stranger(Channel::Role::Initiator, kSession + 1, derivePsk("gamer01", "s3cret!"));
    const Received r = deliver(p.line, stranger.initiate(kStart), kStart);
    EXPECT_EQ(r.event, Event::Dropped);
    EXPECT_EQ(p.line.counters().malformed, 1u);
    p.handshake(kStart);
    p.expectFlows(kStart);
}

TEST(DataChannel, ReplayedInitiationIsRefusedAndKeysStay) {
    Pair p;
    const Bytes init = p.client.initiate(kStart);
    const Received r = deliver(p.line, init, kStart);
    ASSERT_EQ(r.event, Event::Reply);
    ASSERT_EQ(deliver(p.client, r.reply, kStart).event, Event::Established);
    // Replayed before and after the line took the new key.
    EXPECT_EQ(deliver(p.line, init, kStart).event, Event::Dropped);
    p.confirm(kStart);
    EXPECT_EQ(deliver(p.line, init, kStart + 1).event, Event::Dropped);
    EXPECT_EQ(p.line.counters().replayed, 1u);  // then its epoch is the current one
    // The replay before the switch is counted as malformed and the one after as replayed, giving
    // one of each.
    EXPECT_EQ(p.line.counters().malformed, 1u);
    p.expectFlows(kStart + 1);
}

TEST(DataChannel, UnansweredInitiationIsSentAgainAfterASecond) {
    Pair p;
    const Bytes first = p.client.initiate(kStart);
    // An initiation arms a retry timer at kHandshakeRetryMs after it.
    EXPECT_EQ(p.client.nextTickMs(), kStart + kHandshakeRetryMs);
    EXPECT_TRUE(p.client.tick(kStart + kHandshakeRetryMs - 1).empty());
    const Bytes second = p.client.tick(kStart + kHandshakeRetryMs);
    ASSERT_EQ(second.size(), 72u);
    EXPECT_EQ(second[0], kInitiation);
    // The resend is a fresh initiation, not a copy of the first, so the line's two replies differ.
    EXPECT_NE(first, second);
    // The answer to the first is stale; the answer to the second completes.
    const Bytes staleReply = deliver(p.line, first, kStart).reply;
    const Bytes reply = deliver(p.line, second, kStart + 1000).reply;
    // The client accepts only the reply to its latest initiation; the answer to the first is
    // dropped.
    EXPECT_EQ(deliver(p.client, staleReply, kStart + 1001).event, Event::Dropped);
    EXPECT_EQ(deliver(p.client, reply, kStart + 1001).event, Event::Established);
    p.confirm(kStart + 1001);
    p.expectFlows(kStart + 1001);
}

// Rekeying by age or by message count: packets sealed under the old key in
// either direction and delivered after the switch still arrive.
TEST(DataChannel, RekeyLosesNoPacketAcrossTheSwitch) {
    struct Case {
        const char* name;
        bool byCount;
        bool lineSendsMost;  // the line's messages reach the limit (download)
    } const cases[] = {
        {"after 120 s", false, false},
        {"after 2^20 messages sent", true, false},
        {"after 2^20 messages received", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.handshake(kStart);
        std::int64_t now = kStart + 1000;
        p.expectFlows(now);
        if (c.byCount) {
            Channel& sender = c.lineSendsMost ? p.line : p.client;
            Channel& receiver = c.lineSendsMost ? p.client : p.line;
            // Sets the counter so the next sealed message is the last one before the message
            // limit.
            sender.setSendCounterForTest(kRekeyAfterMessages - 1);
            // Below the limit, the client has nothing to send on its tick.
            EXPECT_TRUE(p.client.tick(now).empty());
            ASSERT_EQ(deliver(receiver, sealed(sender, payloadOf("last"), now), now).event,
                      Event::Packet);
            // Whether the client sent the last message or received it, its next tick becomes due
            // at once, so it tracks the limit in both directions.
            EXPECT_EQ(p.client.nextTickMs(), now);
        } else {
            // Just before the rekey age the tick yields only a keep-alive-sized datagram, and the
            // next tick is set exactly at the rekey age.
            EXPECT_EQ(p.client.tick(kStart + kRekeyAfterMs - 1).size(), kOverhead);  // keep-alive
            EXPECT_EQ(p.client.nextTickMs(), kStart + kRekeyAfterMs);
            now = kStart + kRekeyAfterMs;
        }
        const Bytes init = p.client.tick(now);
        ASSERT_EQ(init.size(), 72u);
        ASSERT_EQ(init[0], kInitiation);
        // Sealed after initiating but before the reply, so it goes out under the old key.
        const Bytes oldUp = sealed(p.client, payloadOf("old up"), now);
        const Received r = deliver(p.line, init, now);
        ASSERT_EQ(r.event, Event::Reply);
        // Having replied, the line still seals with the old key until a packet arrives under the
        // new one.
        const Bytes oldDown = sealed(p.line, payloadOf("old down"), now);  // still the old key
        ASSERT_FALSE(oldDown.empty());
        ASSERT_EQ(deliver(p.client, r.reply, now).event, Event::Established);
        const Bytes newUp = sealed(p.client, payloadOf("new up"), now);
        // Byte 1 is the epoch, and the rehandshake must have chosen a new one.
        EXPECT_NE(newUp[1], oldUp[1]);
        EXPECT_EQ(deliver(p.line, newUp, now).event, Event::Packet);  // the line switches
        // These old-key packets arrive after both sides switched, so each side must still hold its
        // previous key to open them.
        EXPECT_EQ(deliver(p.line, oldUp, now).payload, payloadOf("old up"));
        EXPECT_EQ(deliver(p.client, oldDown, now).payload, payloadOf("old down"));
        const Bytes newDown = sealed(p.line, payloadOf("new down"), now);
        EXPECT_EQ(newDown[1], newUp[1]);
        EXPECT_EQ(deliver(p.client, newDown, now).payload, payloadOf("new down"));
        EXPECT_EQ(p.client.counters().handshakes, 2u);
        EXPECT_EQ(p.line.counters().handshakes, 2u);
        // None of the drop counters on either side moved during the switch.
        EXPECT_EQ(p.line.counters().replayed + p.line.counters().tampered +
                      p.line.counters().unknownKey + p.client.counters().unknownKey,
                  0u);
        // Nothing more is due but a keep-alive later.
        EXPECT_EQ(p.client.nextTickMs(), now + kKeepAliveMs);
    }
}

TEST(DataChannel, EpochsWrapAndSkipThoseInUse) {
    Pair p;
    std::int64_t now = kStart;
    p.handshake(now);
    std::uint8_t last = sealed(p.client, payloadOf("x"), now)[1];
    // The epoch is one byte, so 300 rehandshakes go past 255 and wrap. Each new epoch must differ
    // from the one before, and traffic must flow on it.
    for (int i = 0; i < 300; ++i) {
        now += 10;
        const Received r = deliver(p.line, p.client.initiate(now), now);
        ASSERT_EQ(r.event, Event::Reply);
        ASSERT_EQ(deliver(p.client, r.reply, now).event, Event::Established);
        p.confirm(now);
        const std::uint8_t epoch = sealed(p.client, payloadOf("x"), now)[1];
        ASSERT_NE(epoch, last);
        last = epoch;
        p.expectFlows(now);
    }
}

TEST(DataChannel, KeysAreRefusedAfter180Seconds) {
    Pair p;
    p.handshake(kStart);
    // Keys sealed before kRejectAfterMs stay usable until one millisecond before this point.
    const std::int64_t end = kStart + kRejectAfterMs;
    const Bytes up = sealed(p.client, payloadOf("up"), end - 1);
    const Bytes down = sealed(p.line, payloadOf("down"), end - 1);
    EXPECT_TRUE(p.client.established(end - 1));
    EXPECT_FALSE(p.client.established(end));
    EXPECT_FALSE(p.line.established(end));
    EXPECT_TRUE(sealed(p.client, payloadOf("late"), end).empty());
    EXPECT_TRUE(sealed(p.line, payloadOf("late"), end).empty());
    EXPECT_EQ(deliver(p.line, up, end).event, Event::Dropped);
    EXPECT_EQ(deliver(p.client, down, end).event, Event::Dropped);
    // Each side counts the other's late datagram as sealed under a key it no longer has.
    EXPECT_EQ(p.line.counters().unknownKey, 1u);
    EXPECT_EQ(p.client.counters().unknownKey, 1u);
    // The client's timers ask for a new handshake, which restores the flow.
    EXPECT_EQ(p.client.nextTickMs(), end);
    const Bytes init = p.client.tick(end);
    ASSERT_EQ(init.size(), 72u);
    const Received r = deliver(p.line, init, end);
    ASSERT_EQ(deliver(p.client, r.reply, end).event, Event::Established);
    p.confirm(end);
    p.expectFlows(end);
}

TEST(DataChannel, KeepAliveAfterTenSecondsWithoutSending) {
    Pair p;
    p.handshake(kStart);
    // Sending at this time resets both sides' keep-alive timers, so both are checked from here.
    const std::int64_t lastSent = kStart + 2000;
    p.expectFlows(lastSent);
    for (Channel* c : {&p.client, &p.line}) {
        SCOPED_TRACE(c->role() == Channel::Role::Initiator ? "client" : "line");
        // The peer is the other channel of the pair, which must accept the keep-alive.
        Channel& peer = c == &p.client ? p.line : p.client;
        EXPECT_EQ(c->nextTickMs(), lastSent + kKeepAliveMs);
        EXPECT_TRUE(c->tick(lastSent + kKeepAliveMs - 1).empty());
        const Bytes ka = c->tick(lastSent + kKeepAliveMs);
        ASSERT_EQ(ka.size(), kOverhead);
        EXPECT_EQ(deliver(peer, ka, lastSent + kKeepAliveMs).event, Event::KeepAlive);
        // The keep-alive resets the send time, so a second tick at the same moment sends nothing.
        EXPECT_TRUE(c->tick(lastSent + kKeepAliveMs).empty());  // once
        EXPECT_EQ(c->nextTickMs(), lastSent + 2 * kKeepAliveMs);
    }
}

// Datagrams of any length and content, and valid ones with random damage,
// change nothing: no crash, and the session goes on.
TEST(DataChannel, RandomDatagramsAreHarmless) {
    Pair p;
    p.handshake(kStart);
    // A fixed seed makes the run reproducible.
    std::mt19937 rng(20240613);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 20000; ++i) {
        // Even iterations target the line and odd ones the client, so both sides see each kind of
        // input.
        Channel& to = (i % 2) ? p.client : p.line;
        Bytes d;
        // i % 4 below 2 gives noise, so half the iterations are noise and half are real datagrams.
        if (i % 4 < 2) {  // noise of any length, a third of it with a plausible header
            d.resize(static_cast<std::size_t>(rng() % 200));
            for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
            // For a third of the noise long enough to hold a header, the code writes a real type,
            // zero reserved bytes and kSession's bytes high byte first at 4 to 7, so parsing
            // reaches the cryptographic checks.
            if (d.size() >= kHeaderSize && rng() % 3 == 0) {
                const std::uint8_t types[] = {kInitiation, kResponse, kData};
                d[0] = types[rng() % 3];
                d[2] = d[3] = 0;
                d[4] = 0x1a, d[5] = 0x2b, d[6] = 0x3c, d[7] = 0x4d;
            }
        } else {  // a real datagram, damaged or cut
            // Sealed by the other side of the pair, so the datagram is addressed to its recipient.
            Channel& from = (i % 2) ? p.line : p.client;
            d = sealed(from, payloadOf("payload"), kStart);
            // Either XOR one byte with a value from 1 to 255, so it surely changes, or truncate to
            // a length from 0 to size - 1.
            if (rng() % 2)
                d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            else
                d.resize(rng() % d.size());
        }
        // Only the event is checked here; every input must end as Dropped.
        std::size_t len = 0;
        Bytes reply;
        EXPECT_EQ(to.receive(d.data(), d.size(), kStart, &len, &reply), Event::Dropped);
    }
    // Null pointers with zero length must be handled without touching them.
    EXPECT_EQ(p.client.receive(nullptr, 0, kStart, nullptr, nullptr), Event::Dropped);
    EXPECT_EQ(sessionIdOf(nullptr, 0), 0u);
    p.expectFlows(kStart);
    // The client opened only the ping from the last expectFlows, so none of the random datagrams
    // was accepted.
    EXPECT_EQ(p.client.counters().opened, 1u);
}

}  // namespace
}  // namespace dz::datachannel
