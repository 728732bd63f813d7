// Two packet pumps (initiator and responder) over loopback UDP, with socket
// pairs as their adapters and a relay in the middle that can tamper with,
// replay or forge datagrams; the MSS clamp on crafted segments; and the
// splitting of the super packets a tunnel device with offloads hands over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/datachannel.h"
#include "platform/packetpump.h"

using namespace dz;
namespace dc = dz::datachannel;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Waits (real time, bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int boundUdp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

void connectTo(int fd, int port) {
    sockaddr_in a = loopback(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

// The ones' complement sum of 16-bit big-endian words, as RFC 1071 defines it.
std::uint32_t onesSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The TCP checksum over the pseudo header and the segment (RFC 793), with
// the checksum field taken as it stands: 0xffff sum means it verifies.
std::uint16_t tcpSumOf(const Bytes& ip) {
    const std::size_t ihl = (ip[0] & 0x0f) * 4;
    const std::size_t tcpLen = ip.size() - ihl;
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, &ip[12], 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcpLen);
    return static_cast<std::uint16_t>(onesSum(&ip[ihl], tcpLen, onesSum(pseudo, 12)));
}

// An IPv4 header of `total` bytes, protocol `proto`, from `src` to `dst`.
Bytes ipv4(std::size_t total, std::uint8_t proto, const char* src, const char* dst) {
    Bytes p(total, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    return p;
}

// A TCP segment with `flags` and the option bytes given, checksum set.
Bytes tcpSegment(std::uint8_t flags, const Bytes& options) {
    const std::size_t doff = 20 + options.size();
    Bytes p = ipv4(20 + doff, 6, "10.99.0.2", "10.77.2.2");
    std::uint8_t* t = &p[20];
    t[0] = 0xc3, t[1] = 0x50;  // port 50000
    t[2] = 0x00, t[3] = 0x50;  // port 80
    t[4] = 0x12, t[5] = 0x34, t[6] = 0x56, t[7] = 0x78;
    t[12] = static_cast<std::uint8_t>((doff / 4) << 4);
    t[13] = flags;
    t[14] = 0xfa, t[15] = 0xf0;
    std::memcpy(t + 20, options.data(), options.size());
    const std::uint16_t c = static_cast<std::uint16_t>(~tcpSumOf(p));
    t[16] = static_cast<std::uint8_t>(c >> 8);
    t[17] = static_cast<std::uint8_t>(c);
    return p;
}

constexpr std::uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10;

TEST(MssClamp, LowersLargeOffersAndKeepsTheChecksumValid) {
    struct Case {
        const char* what;
        std::uint8_t flags;
        Bytes options;
        bool changes;
        std::size_t mssAt;  // offset of the MSS value in the options, when it changes
    };
    const Case cases[] = {
        {"SYN, MSS 1460 first", kSyn, {2, 4, 0x05, 0xb4, 1, 1, 4, 2}, true, 2},
        // After one NOP the value stands at an odd offset of the segment.
        {"SYN-ACK, MSS after a NOP", kSynAck, {1, 2, 4, 0x23, 0x28, 1, 1, 0}, true, 3},
        {"SYN, MSS after window scale", kSyn, {3, 3, 7, 2, 4, 0xff, 0xff, 0}, true, 5},
        {"SYN, MSS 1380 already", kSyn, {2, 4, 0x05, 0x64}, false, 0},
        {"SYN, MSS 536", kSyn, {2, 4, 0x02, 0x18}, false, 0},
        {"ACK with an MSS option", kAck, {2, 4, 0x05, 0xb4}, false, 0},
        {"SYN, option longer than the header", kSyn, {1, 1, 2, 8}, false, 0},
        {"SYN, end of options before MSS", kSyn, {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, false, 0},
        {"SYN, zero-length option", kSyn, {8, 0, 2, 4, 0x05, 0xb4, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        Bytes p = tcpSegment(c.flags, c.options);
        ASSERT_EQ(tcpSumOf(p), 0xffff) << c.what;
        const Bytes before = p;
        EXPECT_EQ(packet::clampMss(p.data(), p.size(), dc::kMss), c.changes) << c.what;
        EXPECT_EQ(tcpSumOf(p), 0xffff) << c.what;
        Bytes expected = before;
        if (c.changes) {
            expected[40 + c.mssAt] = 1380 >> 8;        // 0x05
            expected[40 + c.mssAt + 1] = 1380 & 0xff;  // 0x64
            expected[36] = p[36];
            expected[37] = p[37];
        }
        EXPECT_EQ(p, expected) << c.what;
    }
}

TEST(MssClamp, WorkedChecksum) {
    // SYN 10.99.0.2:50000 -> 10.77.2.2:80, seq 0x12345678, window 0xfaf0,
    // options MSS 1460. Sum of the pseudo header: 0x0a63 + 0x0002 + 0x0a4d +
    // 0x0202 + 0x0006 + 0x0018 = 0x16d2; of the segment: 0xc350 + 0x0050 +
    // 0x1234 + 0x5678 + 0x6002 + 0xfaf0 + 0x0204 + 0x05b4 = 0x28ef6 -> 0x8ef8;
    // total 0xa5ca, checksum 0x5a35. With MSS 1380 (0x0564 for 0x05b4) the
    // sum is 0xa57a and the checksum 0x5a85.
    Bytes p = tcpSegment(kSyn, {2, 4, 0x05, 0xb4});
    ASSERT_EQ(p[36], 0x5a);
    ASSERT_EQ(p[37], 0x35);
    ASSERT_TRUE(packet::clampMss(p.data(), p.size(), dc::kMss));
    EXPECT_EQ(p[36], 0x5a);
    EXPECT_EQ(p[37], 0x85);
    EXPECT_EQ(p[42], 0x05);
    EXPECT_EQ(p[43], 0x64);
}

TEST(MssClamp, LeavesOtherPacketsAlone) {
    Bytes udp = ipv4(40, 17, "10.99.0.2", "10.77.2.2");
    Bytes fragment = tcpSegment(kSyn, {2, 4, 0x05, 0xb4});
    fragment[6] = 0x00, fragment[7] = 0x10;  // offset 128 bytes
    Bytes shortHeader = tcpSegment(kSyn, {2, 4, 0x05, 0xb4});
    shortHeader.resize(30);
    Bytes ipv6(60, 0);
    ipv6[0] = 0x60;
    for (Bytes* p : {&udp, &fragment, &shortHeader, &ipv6}) {
        const Bytes before = *p;
        EXPECT_FALSE(packet::clampMss(p->data(), p->size(), dc::kMss));
        EXPECT_EQ(*p, before);
    }
}

// A TCP/IPv4 segment built field by field: `payload` bytes whose value at
// stream position k (from `seq`) is pattern(k), 12 bytes of options (two
// NOPs and a timestamp), both checksums worked out here.
std::uint8_t pattern(std::size_t k) {
    return static_cast<std::uint8_t>(k * 7 + (k >> 8));
}

Bytes tcpData(std::uint16_t id, std::uint32_t seq, std::uint8_t flags, std::size_t payload,
              std::size_t streamOffset = 0) {
    constexpr std::size_t kHeaders = 20 + 32;
    Bytes p = ipv4(kHeaders + payload, 6, "10.99.0.2", "10.77.2.2");
    p[4] = static_cast<std::uint8_t>(id >> 8), p[5] = static_cast<std::uint8_t>(id);
    p[6] = 0x40;  // don't fragment
    std::uint8_t* t = &p[20];
    t[0] = 0xc3, t[1] = 0x50, t[2] = 0x14, t[3] = 0x51;
    for (int b = 0; b < 4; ++b) t[4 + b] = static_cast<std::uint8_t>(seq >> (24 - 8 * b));
    t[8] = 0x0a, t[11] = 0x01;  // ack
    t[12] = 8 << 4;
    t[13] = flags;
    t[14] = 0x01, t[15] = 0xf5;
    const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0x30, 0x39, 0, 0, 0x10, 0x92};
    std::memcpy(t + 20, options, sizeof options);
    for (std::size_t k = 0; k < payload; ++k) p[kHeaders + k] = pattern(streamOffset + k);
    const std::uint16_t ipSum = static_cast<std::uint16_t>(~onesSum(p.data(), 20));
    p[10] = static_cast<std::uint8_t>(ipSum >> 8), p[11] = static_cast<std::uint8_t>(ipSum);
    const std::uint16_t tcpSum = static_cast<std::uint16_t>(~tcpSumOf(p));
    t[16] = static_cast<std::uint8_t>(tcpSum >> 8), t[17] = static_cast<std::uint8_t>(tcpSum);
    return p;
}

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

// The segments a super packet of `payload` bytes must become with `gso`
// bytes a segment, each built from scratch.
std::vector<Bytes> expectedSegments(std::uint16_t id, std::uint32_t seq, std::uint8_t flags,
                                    std::size_t payload, std::size_t gso) {
    std::vector<Bytes> out;
    for (std::size_t off = 0, i = 0; off < payload; off += gso, ++i) {
        const std::size_t n = std::min(gso, payload - off);
        std::uint8_t f = flags;
        if (off + n < payload) f &= static_cast<std::uint8_t>(~(kFin | kPsh));
        if (i > 0) f &= static_cast<std::uint8_t>(~kCwr);
        out.push_back(tcpData(static_cast<std::uint16_t>(id + i),
                              seq + static_cast<std::uint32_t>(off), f, n, off));
    }
    return out;
}

// A super packet as the device hands it over: the headers of the first
// segment with the whole payload (the kernel leaves the checksums to the
// splitter, so they are left as garbage here).
Bytes superPacket(std::uint16_t id, std::uint32_t seq, std::uint8_t flags, std::size_t payload) {
    Bytes p = tcpData(id, seq, flags, payload);
    p[10] = 0xde, p[11] = 0xad, p[20 + 16] = 0xbe, p[20 + 17] = 0xef;
    return p;
}

TEST(Segmenter, SplitsASuperPacketIntoSegmentsWithTheirOwnHeaders) {
    struct Case {
        std::size_t payload, gso;
        std::uint32_t seq;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {3000, 1380, 0x01020304, {1380, 1380, 240}},
        {2760, 1368, 0xfffffa00, {1368, 1368, 24}},  // the sequence number wraps
        {2736, 1368, 7, {1368, 1368}},               // an exact multiple
        {100, 1368, 7, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes by " << c.gso);
        const std::uint8_t flags = kFin | kPsh | kCwr | kAck;
        const Bytes super = superPacket(0xfffe, c.seq, flags, c.payload);
        const auto expected = expectedSegments(0xfffe, c.seq, flags, c.payload, c.gso);
        packet::Segmenter seg;
        ASSERT_TRUE(seg.start(super.data(), super.size(), c.gso, 1500));
        std::vector<Bytes> got;
        while (seg.pending() && got.size() < 10) {
            Bytes out(1500, 0xcc);
            out.resize(seg.next(out.data()));
            got.push_back(out);
        }
        ASSERT_EQ(got.size(), c.sizes.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "segment " << i);
            const Bytes& g = got[i];
            ASSERT_EQ(g.size(), 52 + c.sizes[i]);
            EXPECT_EQ(g[2] << 8 | g[3], static_cast<int>(g.size()));               // total length
            EXPECT_EQ(g[4] << 8 | g[5], (0xfffe + static_cast<int>(i)) & 0xffff);  // id
            EXPECT_EQ(onesSum(g.data(), 20), 0xffffu);  // header checksum
            EXPECT_EQ(tcpSumOf(g), 0xffff);             // TCP checksum
            const bool last = i + 1 == got.size();
            EXPECT_EQ(g[33], (last ? flags : flags & ~(kFin | kPsh)) & (i ? ~kCwr : 0xff));
            EXPECT_EQ(g, expected[i]);  // sequence number, options, payload: all of it
        }
    }
}

TEST(Segmenter, RefusesWhatItCannotSplit) {
    const Bytes good = superPacket(1, 1, kAck, 3000);
    Bytes udp = good;
    udp[9] = 17;
    Bytes fragment = good;
    fragment[6] = 0x20;  // more fragments
    Bytes ipv6 = good;
    ipv6[0] = 0x60;
    Bytes headersOnly = superPacket(1, 1, kAck, 0);
    struct Case {
        const char* what;
        const Bytes& p;
        std::size_t gso, max;
    };
    const Case cases[] = {
        {"not TCP", udp, 1380, 1500},       {"a fragment", fragment, 1380, 1500},
        {"IPv6", ipv6, 1380, 1500},         {"no payload", headersOnly, 1380, 1500},
        {"no segment size", good, 0, 1500}, {"segments larger than a slot", good, 1460, 1500},
    };
    for (const Case& c : cases) {
        packet::Segmenter seg;
        EXPECT_FALSE(seg.start(c.p.data(), c.p.size(), c.gso, c.max)) << c.what;
        EXPECT_FALSE(seg.pending()) << c.what;
    }
    packet::Segmenter seg;
    EXPECT_TRUE(seg.start(good.data(), good.size(), 1448, 1500));
}

TEST(PartialChecksum, IsCompletedOverThePseudoHeaderSumTheDeviceLeft) {
    // UDP and TCP with the field holding the pseudo header's sum, as a
    // device with checksum offload hands them over.
    for (const std::uint8_t proto : {std::uint8_t{17}, std::uint8_t{6}}) {
        SCOPED_TRACE(static_cast<int>(proto));
        Bytes p = proto == 6 ? tcpData(9, 1000, kAck | kPsh, 333)
                             : ipv4(20 + 8 + 301, 17, "10.99.0.2", "10.77.2.2");
        const std::size_t field = proto == 6 ? 16 : 6;
        const std::size_t l4 = p.size() - 20;
        if (proto == 17) {
            p[20] = 0x30, p[21] = 0x39, p[22] = 0x00, p[23] = 0x35;
            p[24] = static_cast<std::uint8_t>(l4 >> 8), p[25] = static_cast<std::uint8_t>(l4);
            for (std::size_t k = 28; k < p.size(); ++k) p[k] = pattern(k);
        }
        std::uint8_t pseudo[12] = {};
        std::memcpy(pseudo, &p[12], 8);
        pseudo[9] = proto;
        pseudo[10] = static_cast<std::uint8_t>(l4 >> 8), pseudo[11] = static_cast<std::uint8_t>(l4);
        const std::uint32_t partial = onesSum(pseudo, 12);
        p[20 + field] = static_cast<std::uint8_t>(partial >> 8);
        p[20 + field + 1] = static_cast<std::uint8_t>(partial);
        ASSERT_TRUE(packet::completeChecksum(p.data(), p.size(), 20, field));
        EXPECT_EQ(onesSum(&p[20], l4, onesSum(pseudo, 12)), 0xffffu);
        EXPECT_FALSE(p[20 + field] == 0 && p[20 + field + 1] == 0);
        // A field outside the packet is refused and nothing changes.
        const Bytes before = p;
        EXPECT_FALSE(packet::completeChecksum(p.data(), p.size(), p.size() - 1, 0));
        EXPECT_FALSE(packet::completeChecksum(p.data(), p.size(), 20, p.size()));
        EXPECT_EQ(p, before);
    }
}

// struct virtio_net_hdr as <linux/virtio_net.h> lays it out (the header
// itself does not compile as C++), with the values it defines.
struct virtio_net_hdr {
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_UDP = 3,
                       VIRTIO_NET_HDR_GSO_TCPV6 = 4, VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Segments of one flow written through a coalescer to a socket pair (which
// keeps the write whole, as the device does); returns what was written.
Bytes coalesced(const std::vector<Bytes>& segments, std::vector<bool>* joined = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
    std::vector<Bytes> room;  // each with the vnet header's room before it
    for (const Bytes& s : segments) {
        Bytes b(10, 0xee);
        b.insert(b.end(), s.begin(), s.end());
        room.push_back(b);
    }
    packet::Coalescer c;
    for (Bytes& b : room) {
        const bool ok = c.add(b.data() + 10, b.size() - 10);
        if (joined) joined->push_back(ok);
        if (!ok) break;
    }
    Bytes out(70000);
    const bool written = c.flush(pair[0]);
    const ssize_t n = written ? ::recv(pair[1], out.data(), out.size(), MSG_DONTWAIT) : -1;
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(pair[0]);
    ::close(pair[1]);
    return out;
}

TEST(Coalescer, JoinsSegmentsThatFollowEachOtherIntoOneSuperPacket) {
    struct Case {
        std::size_t payload, gso;
        std::uint8_t flags;
    };
    for (const Case& c : {Case{3000, 1368, kAck}, Case{2736, 1368, kAck | kPsh}}) {
        const std::uint32_t seq = 0xffffff00;  // wraps inside the run
        const auto segments = expectedSegments(0x4000, seq, c.flags, c.payload, c.gso);
        const Bytes got = coalesced(segments);
        ASSERT_EQ(got.size(), 10 + 52 + c.payload);
        // virtio_net_hdr: NEEDS_CSUM, GSO_TCPV4, header length, segment
        // size, checksum from the TCP header at its field 16.
        const Bytes vnet = {1,
                            1,
                            52,
                            0,
                            static_cast<std::uint8_t>(c.gso & 0xff),
                            static_cast<std::uint8_t>(c.gso >> 8),
                            20,
                            0,
                            16,
                            0};
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), vnet);
        // The packet is the first segment's headers with the whole payload,
        // its IPv4 length and checksum fixed; the TCP checksum field holds
        // the pseudo header's sum, which the kernel completes.
        Bytes super(got.begin() + 10, got.end());
        const Bytes whole = tcpData(0x4000, seq, c.flags, c.payload);
        EXPECT_EQ(onesSum(super.data(), 20), 0xffffu);
        std::uint8_t pseudo[12] = {};
        std::memcpy(pseudo, &whole[12], 8);
        pseudo[9] = 6;
        pseudo[10] = static_cast<std::uint8_t>((32 + c.payload) >> 8);
        pseudo[11] = static_cast<std::uint8_t>(32 + c.payload);
        const std::uint32_t partial = onesSum(pseudo, 12);
        EXPECT_EQ(super[36] << 8 | super[37], static_cast<int>(partial));
        super[36] = whole[36], super[37] = whole[37];
        EXPECT_EQ(super, whole);
    }
}

TEST(Coalescer, LeavesAloneWhatDoesNotContinueTheRun) {
    const auto run = expectedSegments(1, 1000, kAck, 4000, 1368);
    auto changed = [&](auto change) {
        std::vector<Bytes> r = run;
        change(r[1]);
        return r;
    };
    auto fixSums = [](Bytes& p) {  // keeps the change from failing the checksum
        p[10] = p[11] = 0;
        const std::uint16_t ip = static_cast<std::uint16_t>(~onesSum(p.data(), 20));
        p[10] = static_cast<std::uint8_t>(ip >> 8), p[11] = static_cast<std::uint8_t>(ip);
        p[36] = p[37] = 0;
        const std::uint16_t t = static_cast<std::uint16_t>(~tcpSumOf(p));
        p[36] = static_cast<std::uint8_t>(t >> 8), p[37] = static_cast<std::uint8_t>(t);
    };
    struct Case {
        const char* what;
        std::vector<Bytes> segments;
    };
    const Case cases[] = {
        {"a gap in the sequence", changed([&](Bytes& p) { p[27] += 1, fixSums(p); })},
        {"another port", changed([&](Bytes& p) { p[21] += 1, fixSums(p); })},
        {"another acknowledgement", changed([&](Bytes& p) { p[31] += 1, fixSums(p); })},
        {"a bad checksum", changed([](Bytes& p) { p[60] ^= 1; })},
        {"a FIN", changed([&](Bytes& p) { p[33] |= kFin, fixSums(p); })},
        {"other options", changed([&](Bytes& p) { p[47] += 1, fixSums(p); })},
        {"after a push",
         [&] {
             std::vector<Bytes> r = run;
             r[0][33] |= kPsh;
             fixSums(r[0]);
             return r;
         }()},
        {"a larger segment than the first",
         {tcpData(1, 1000, kAck, 100, 0), tcpData(2, 1100, kAck, 1368, 100)}},
    };
    for (const Case& c : cases) {
        const std::vector<Bytes> two = {c.segments[0], c.segments[1]};
        std::vector<bool> joined;
        const Bytes got = coalesced(two, &joined);
        EXPECT_EQ(joined, (std::vector<bool>{true, false})) << c.what;
        // What was held goes alone after a zeroed header.
        Bytes want(10, 0);
        want.insert(want.end(), two[0].begin(), two[0].end());
        EXPECT_EQ(got, want) << c.what;
    }
    // A segment shorter than the first ends the run after it.
    std::vector<bool> joined;
    coalesced({tcpData(1, 1000, kAck, 1368, 0), tcpData(2, 2368, kAck, 100, 1368),
               tcpData(3, 2468, kAck, 100, 1468)},
              &joined);
    EXPECT_EQ(joined, (std::vector<bool>{true, true, false}));
}

// A batch read may stop after a number of reads: a lone packet then costs
// one read, not a second one that only finds nothing more. Records on a
// socket pair stand for the device's packets.
TEST(BatchRead, StopsAfterTheAllowedReadsAndLeavesTheRestQueued) {
    auto filled = [](std::size_t n, std::uint8_t fill) { return Bytes(n, fill); };
    for (const bool vnet : {false, true}) {
        int sp[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sp), 0);
        packet::Batch batch;
        batch.setVnetHeader(vnet);
        // Plain: three packets. With the header: a super packet (3000 bytes
        // at 1380 a segment) and then a whole packet.
        std::vector<Bytes> records;
        if (!vnet) {
            records = {filled(100, 1), filled(200, 2), filled(300, 3)};
        } else {
            virtio_net_hdr tso{};
            tso.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            tso.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
            tso.gso_size = 1380;
            tso.csum_start = 20;
            tso.csum_offset = 16;
            Bytes a(sizeof tso), b(sizeof(virtio_net_hdr), 0);
            std::memcpy(a.data(), &tso, sizeof tso);
            const Bytes super = superPacket(1, 1, kAck, 3000);
            a.insert(a.end(), super.begin(), super.end());
            const Bytes whole = filled(400, 4);
            b.insert(b.end(), whole.begin(), whole.end());
            records = {a, b};
        }
        for (const Bytes& r : records)
            ASSERT_EQ(::send(sp[1], r.data(), r.size(), 0), ssize_t(r.size()));
        bool closed = false;
        // One read: the first packet, or all three segments of the super
        // packet (52 bytes of IP and TCP headers each, then 1380, 1380, 240).
        const std::vector<std::size_t> first =
            vnet ? std::vector<std::size_t>{1432, 1432, 292} : std::vector<std::size_t>{100};
        ASSERT_EQ(batch.readPackets(sp[0], &closed, 1), int(first.size())) << vnet;
        for (std::size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(batch.length(int(i)), first[i]) << vnet << " packet " << i;
        // No limit: what is left, then nothing, and the descriptor is still open.
        const std::vector<std::size_t> rest =
            vnet ? std::vector<std::size_t>{400} : std::vector<std::size_t>{200, 300};
        ASSERT_EQ(batch.readPackets(sp[0], &closed), int(rest.size())) << vnet;
        for (std::size_t i = 0; i < rest.size(); ++i)
            EXPECT_EQ(batch.length(int(i)), rest[i]) << vnet << " packet " << i;
        EXPECT_EQ(batch.readPackets(sp[0], &closed), 0) << vnet;
        EXPECT_FALSE(closed) << vnet;
        ::close(sp[0]);
        ::close(sp[1]);
    }
}

// A relay between the two pumps' UDP sockets: it passes every datagram on
// and keeps the last data message each way; the test sends its own through
// it as if they came from the other side.
class Relay {
  public:
    Relay() : toInit_(boundUdp()), toResp_(boundUdp()) {}
    ~Relay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(toInit_);
        ::close(toResp_);
    }
    // The side the initiator talks to, and the side the responder talks to.
    int initPort() const { return portOf(toInit_); }
    int respPort() const { return portOf(toResp_); }
    // Connects both sides, then starts relaying.
    void peers(int initiatorPort, int responderPort) {
        connectTo(toInit_, initiatorPort);
        connectTo(toResp_, responderPort);
        thread_ = std::thread([this] { run(); });
    }
    Bytes lastToResponder() {
        std::lock_guard lock(m_);
        return lastToResp_;
    }
    void inject(const Bytes& d) { ::send(toResp_, d.data(), d.size(), 0); }
    // The next data message to the responder goes with one bit of its
    // ciphertext flipped (lastToResponder keeps it as it was).
    std::atomic<bool> tamperNext{false};
    std::atomic<int> initiationsSeen{0};

  private:
    void run() {
        std::uint8_t buf[4096];
        while (!stop_) {
            pollfd p[2] = {{toInit_, POLLIN, 0}, {toResp_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) continue;
                if (i == 0 && buf[0] == dc::kData) {
                    std::lock_guard lock(m_);
                    lastToResp_.assign(buf, buf + n);
                    if (tamperNext.exchange(false)) buf[dc::kHeaderSize + 5] ^= 0x40;
                }
                if (i == 0 && buf[0] == dc::kInitiation) ++initiationsSeen;
                ::send(i == 0 ? toResp_ : toInit_, buf, static_cast<size_t>(n), 0);
            }
        }
    }
    int toInit_, toResp_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Bytes lastToResp_;
    std::thread thread_;
};

struct Side {
    int udp = -1;
    int adapter[2] = {-1, -1};  // [0] the pump's end, [1] the test's
    std::unique_ptr<PacketPump> pump;
    ~Side() {
        pump.reset();
        for (int fd : {udp, adapter[0], adapter[1]})
            if (fd >= 0) ::close(fd);
    }
};

class Pumps : public ::testing::Test {
  protected:
    // The initiator's adapter carries a vnet header before each packet.
    bool vnet_ = false;

    static constexpr std::uint32_t kSession = 0x5eed1234;
    static constexpr const char* kClient = "10.99.0.2";

    void SetUp() override {
        now_ = packet::monotonicMs();
        for (Side* s : {&init_, &resp_}) {
            s->udp = boundUdp();
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s->adapter), 0);
        }
        connectTo(init_.udp, relay_.initPort());
        connectTo(resp_.udp, relay_.respPort());
        relay_.peers(portOf(init_.udp), portOf(resp_.udp));
        const dc::Key psk = dc::derivePsk("gamer", "secret");
        resp_.pump = std::make_unique<PacketPump>(
            std::make_unique<dc::Channel>(dc::Channel::Role::Responder, kSession, psk),
            options(resp_, 0), PacketPump::Stats{});
        auto ch = std::make_unique<dc::Channel>(dc::Channel::Role::Initiator, kSession, psk);
        PacketPump::Stats hs;
        ASSERT_TRUE(PacketPump::handshake(*ch, init_.udp, 5000, nullptr, &hs, clock()));
        in_addr client{};
        inet_pton(AF_INET, kClient, &client);
        init_.pump = std::make_unique<PacketPump>(std::move(ch), options(init_, client.s_addr), hs);
        // The initiator confirms the new keys with a keep-alive at once; the
        // counts stand still from then on.
        ASSERT_TRUE(eventually([&] {
            return resp_.pump->stats().channel.keepAlives == 1 &&
                   init_.pump->stats().channel.sealed == 1;
        }));
    }

    PacketPump::Clock clock() {
        return [this] { return now_.load(); };
    }
    PacketPump::Options options(const Side& s, std::uint32_t client) {
        PacketPump::Options o;
        o.packetFd = s.adapter[0];
        o.vnetHeader = vnet_ && &s == &init_;
        o.udpFd = s.udp;
        o.clientAddress = client;
        o.clock = clock();
        return o;
    }
    void advance(std::int64_t ms) {
        now_ += ms;
        init_.pump->wake();
        resp_.pump->wake();
    }

    // An IPv4 UDP packet of `size` bytes whose payload is `fill`.
    static Bytes udpPacket(std::size_t size, std::uint8_t fill, const char* src = kClient) {
        Bytes p = ipv4(size, 17, src, "10.77.2.2");
        std::fill(p.begin() + 28, p.end(), fill);
        return p;
    }
    static void put(Side& s, const Bytes& p) {
        ASSERT_EQ(::send(s.adapter[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
    // The next packet out of a side's adapter, or empty after `ms`.
    static Bytes take(Side& s, int ms = 3000) {
        pollfd p{s.adapter[1], POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return {};
        Bytes b(4096);
        const ssize_t n = ::recv(s.adapter[1], b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
    // Sends packets both ways and checks each arrives whole; returns the
    // bytes sent each way.
    std::size_t exchange(int count, std::uint8_t seed) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t size = 28 + (static_cast<std::size_t>(i) * 97) % (dc::kMtu - 27);
            const Bytes out = udpPacket(size, static_cast<std::uint8_t>(seed + i));
            put(init_, out);
            EXPECT_EQ(take(resp_), out) << "initiator to responder, packet " << i;
            const Bytes back = udpPacket(size, static_cast<std::uint8_t>(~(seed + i)), "10.77.2.2");
            put(resp_, back);
            EXPECT_EQ(take(init_), back) << "responder to initiator, packet " << i;
            total += size;
        }
        return total;
    }

    std::atomic<std::int64_t> now_{0};
    Relay relay_;
    Side init_, resp_;
};

TEST_F(Pumps, PacketsCrossBothWaysAndTheCountersAreTheBytesPlusFraming) {
    const PacketPump::Stats i0 = init_.pump->stats(), r0 = resp_.pump->stats();
    const int count = 60;
    const std::size_t bytes = exchange(count, 1);
    ASSERT_TRUE(eventually([&] {
        return init_.pump->stats().packetsReceived - i0.packetsReceived == count &&
               resp_.pump->stats().packetsReceived - r0.packetsReceived == count;
    }));
    const PacketPump::Stats i1 = init_.pump->stats(), r1 = resp_.pump->stats();
    // The clock stands still: no keep-alive or handshake adds to the wire.
    for (const auto& [before, after] : {std::pair{i0, i1}, {r0, r1}}) {
        EXPECT_EQ(after.plainSent - before.plainSent, bytes);
        EXPECT_EQ(after.plainReceived - before.plainReceived, bytes);
        EXPECT_EQ(after.wireSent - before.wireSent, bytes + count * dc::kOverhead);
        EXPECT_EQ(after.wireReceived - before.wireReceived, bytes + count * dc::kOverhead);
        EXPECT_EQ(after.dropped, before.dropped);
    }
    // The handshake's datagrams were counted before the pump started.
    EXPECT_GT(i0.wireSent, 0u);
    EXPECT_GT(i0.wireReceived, 0u);
}

TEST_F(Pumps, TamperedReplayedAndWrongKeyDatagramsAreDroppedAndCountedAndTrafficGoesOn) {
    exchange(3, 7);
    const dc::Counters c0 = resp_.pump->stats().channel;

    relay_.tamperNext = true;
    const Bytes packet = udpPacket(300, 0x5a);
    put(init_, packet);
    ASSERT_TRUE(
        eventually([&] { return resp_.pump->stats().channel.tampered == c0.tampered + 1; }));
    EXPECT_TRUE(take(resp_, 100).empty());
    // The datagram as it was still opens; once more it is a replay.
    const Bytes original = relay_.lastToResponder();
    relay_.inject(original);
    EXPECT_EQ(take(resp_), packet);
    relay_.inject(original);
    ASSERT_TRUE(
        eventually([&] { return resp_.pump->stats().channel.replayed == c0.replayed + 1; }));

    // A data message sealed under a key of another handshake for the same
    // session (another pre-shared key).
    const dc::Key other = dc::derivePsk("gamer", "wrong");
    dc::Channel fakeInit(dc::Channel::Role::Initiator, kSession, other);
    dc::Channel fakeResp(dc::Channel::Role::Responder, kSession, other);
    Bytes init = fakeInit.initiate(now_);
    Bytes reply;
    std::size_t plain = 0;
    ASSERT_EQ(fakeResp.receive(init.data(), init.size(), now_, &plain, &reply),
              dc::Channel::Event::Reply);
    ASSERT_EQ(fakeInit.receive(reply.data(), reply.size(), now_, &plain, nullptr),
              dc::Channel::Event::Established);
    // A counter the session has not used, so the window lets it through to
    // the authentication.
    fakeInit.setSendCounterForTest(1000);
    Bytes forged(dc::kHeaderSize + 100 + dc::kTagSize);
    const Bytes payload = udpPacket(100, 0xee);
    std::memcpy(&forged[dc::kHeaderSize], payload.data(), payload.size());
    forged.resize(fakeInit.seal(forged.data(), payload.size(), now_));
    ASSERT_FALSE(forged.empty());
    relay_.inject(forged);
    ASSERT_TRUE(eventually([&] {
        const dc::Counters c = resp_.pump->stats().channel;
        return c.tampered + c.unknownKey == c0.tampered + c0.unknownKey + 2;
    }));

    // The wrong-key initiation itself is refused too.
    relay_.inject(fakeInit.initiate(now_));
    ASSERT_TRUE(eventually([&] { return resp_.pump->stats().channel.malformed > c0.malformed; }));

    // None of them came out of the adapter; the session goes on.
    EXPECT_TRUE(take(resp_, 100).empty());
    exchange(3, 40);
    const dc::Counters c1 = resp_.pump->stats().channel;
    EXPECT_EQ(c1.handshakes, c0.handshakes);
    EXPECT_EQ(c1.opened, c0.opened + 4);        // the original once, and the three after
    EXPECT_GE(c1.malformed, c0.malformed + 1);  // the wrong-key initiation
}

TEST_F(Pumps, RekeyAndKeepAlivesFollowTheClockWithoutLosingPackets) {
    exchange(5, 3);
    const PacketPump::Stats i0 = init_.pump->stats(), r0 = resp_.pump->stats();
    // Idle past the keep-alive interval: each side sends one.
    advance(dc::kKeepAliveMs + 1);
    ASSERT_TRUE(eventually([&] {
        return init_.pump->stats().channel.keepAlives > i0.channel.keepAlives &&
               resp_.pump->stats().channel.keepAlives > r0.channel.keepAlives;
    }));
    // Packets in flight while the key changes.
    const Bytes early = udpPacket(500, 0x11);
    put(init_, early);
    const int seen = relay_.initiationsSeen;
    advance(dc::kRekeyAfterMs);
    put(init_, udpPacket(600, 0x12));
    ASSERT_TRUE(eventually([&] { return init_.pump->stats().channel.handshakes == 2; }));
    EXPECT_GT(relay_.initiationsSeen, seen);
    EXPECT_EQ(take(resp_), early);
    EXPECT_EQ(take(resp_), udpPacket(600, 0x12));
    exchange(5, 9);
    EXPECT_NE(relay_.lastToResponder()[1], 0) << "data after the rekey goes under the new epoch";
    const dc::Counters c = resp_.pump->stats().channel;
    EXPECT_EQ(c.tampered + c.replayed + c.unknownKey + c.malformed, 0u);
    // Past the rejection age without traffic the keys would be gone: the
    // rekey above means the session still works after another 120 s.
    advance(dc::kRekeyAfterMs);
    ASSERT_TRUE(eventually([&] { return init_.pump->stats().channel.handshakes == 3; }));
    exchange(2, 77);
}

TEST_F(Pumps, OutboundPacketsMustBeIpv4FromTheClientAddress) {
    const PacketPump::Stats i0 = init_.pump->stats();
    put(init_, udpPacket(200, 1, "10.99.0.3"));
    Bytes ipv6(80, 0);
    ipv6[0] = 0x60;
    put(init_, ipv6);
    put(init_, Bytes(10, 0x45));
    ASSERT_TRUE(eventually([&] { return init_.pump->stats().dropped == i0.dropped + 3; }));
    EXPECT_TRUE(take(resp_, 100).empty());
    EXPECT_EQ(init_.pump->stats().packetsSent, i0.packetsSent);
    exchange(1, 5);
}

class VnetPumps : public Pumps {
  protected:
    VnetPumps() { vnet_ = true; }
    // The header of a TCP super packet as the device hands it over: segments
    // of `gsoSize` bytes, the TCP checksum left to complete.
    static virtio_net_hdr tsoHeader(std::uint16_t gsoSize) {
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        h.gso_size = gsoSize;
        h.csum_start = 20;
        h.csum_offset = 16;
        return h;
    }
    static Bytes withHeader(const virtio_net_hdr& h, const Bytes& p) {
        Bytes b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), p.begin(), p.end());
        return b;
    }
};

TEST_F(VnetPumps, SuperPacketsGoOutAsSegmentsAndPacketsComeInAfterAZeroHeader) {
    const PacketPump::Stats r0 = resp_.pump->stats();
    // 3000 bytes at 1380 a segment: three segments, built here from scratch.
    virtio_net_hdr h = tsoHeader(1380);
    h.hdr_len = 52;
    const std::uint8_t flags = kAck | kPsh;
    put(init_, withHeader(h, superPacket(0x100, 0x7fffff00, flags, 3000)));
    for (const Bytes& want : expectedSegments(0x100, 0x7fffff00, flags, 3000, 1380))
        EXPECT_EQ(take(resp_), want);
    // A whole packet with its checksum left to complete.
    Bytes udp = udpPacket(300, 0x5a);
    udp[20] = 0x30, udp[21] = 0x39, udp[22] = 0x00, udp[23] = 0x35, udp[24] = 0x01, udp[25] = 0x18;
    Bytes done = udp;
    std::uint8_t pseudo[12] = {};
    std::memcpy(pseudo, &udp[12], 8);
    pseudo[9] = 17, pseudo[10] = 0x01, pseudo[11] = 0x18;
    const std::uint16_t full =
        static_cast<std::uint16_t>(~onesSum(&udp[20], 280, onesSum(pseudo, 12)));
    done[26] = static_cast<std::uint8_t>(full >> 8), done[27] = static_cast<std::uint8_t>(full);
    const std::uint32_t partial = onesSum(pseudo, 12);
    udp[26] = static_cast<std::uint8_t>(partial >> 8), udp[27] = static_cast<std::uint8_t>(partial);
    virtio_net_hdr c{};
    c.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    c.csum_start = 20;
    c.csum_offset = 6;
    put(init_, withHeader(c, udp));
    EXPECT_EQ(take(resp_), done);
    // The other way, a zeroed header comes first.
    const Bytes back = udpPacket(500, 0x33, "10.77.2.2");
    put(resp_, back);
    Bytes want(sizeof(virtio_net_hdr), 0);
    want.insert(want.end(), back.begin(), back.end());
    EXPECT_EQ(take(init_), want);
    ASSERT_TRUE(
        eventually([&] { return resp_.pump->stats().packetsReceived == r0.packetsReceived + 4; }));
}

TEST_F(VnetPumps, SegmentsFillingMoreThanOneBatchAllGoOut) {
    // 60000 bytes at 536 a segment: 112 segments, more than a batch holds.
    const virtio_net_hdr h = tsoHeader(536);
    const Bytes super = superPacket(1, 1, kAck, 60000);
    const Bytes framed = withHeader(h, super);
    // A socket pair keeps the record whole, as the device does.
    const int size = 1 << 20;
    ::setsockopt(init_.adapter[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    put(init_, framed);
    const auto expected = expectedSegments(1, 1, kAck, 60000, 536);
    ASSERT_EQ(expected.size(), 112u);
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(take(resp_), expected[i]) << "segment " << i;
}

TEST_F(VnetPumps, WhatCannotBeSplitIsDroppedAndCountedAndTrafficGoesOn) {
    const PacketPump::Stats i0 = init_.pump->stats();
    const Bytes super = superPacket(1, 1, kAck, 3000);
    virtio_net_hdr udpGso{}, ecn{}, v6{}, tooBig{};
    udpGso.gso_type = VIRTIO_NET_HDR_GSO_UDP;
    ecn.gso_type = VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN;
    v6.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
    for (virtio_net_hdr* h : {&udpGso, &ecn, &v6}) h->gso_size = 1380;
    // Whole, but larger than any packet the adapter's MTU lets through.
    put(init_, withHeader(tooBig, udpPacket(3000, 1)));
    for (const virtio_net_hdr& h : {udpGso, ecn, v6}) put(init_, withHeader(h, super));
    put(init_, Bytes(4, 0));  // shorter than the header
    ASSERT_TRUE(eventually([&] { return init_.pump->stats().dropped == i0.dropped + 5; }));
    EXPECT_TRUE(take(resp_, 100).empty());
    const Bytes p = udpPacket(100, 9);
    put(init_, withHeader(virtio_net_hdr{}, p));
    EXPECT_EQ(take(resp_), p);
}

TEST(PumpHandshake, WrongKeyTimesOutAndCancelEndsItAtOnce) {
    const int respUdp = boundUdp(), initUdp = boundUdp();
    connectTo(respUdp, portOf(initUdp));
    connectTo(initUdp, portOf(respUdp));
    PacketPump responder(
        std::make_unique<dc::Channel>(dc::Channel::Role::Responder, 7, dc::derivePsk("a", "b")),
        PacketPump::Options{-1, respUdp, 0, {}, 0}, PacketPump::Stats{});
    dc::Channel wrong(dc::Channel::Role::Initiator, 7, dc::derivePsk("a", "c"));
    PacketPump::Stats st;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(PacketPump::handshake(wrong, initUdp, 300, nullptr, &st));
    // The wait counts whole milliseconds: it may end up to 1 ms early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(299));
    EXPECT_GE(st.datagramsSent, 1u);
    EXPECT_TRUE(eventually([&] { return responder.stats().channel.malformed >= 1; }));
    std::atomic<bool> cancel{false};
    std::thread hangUp([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel = true;
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(PacketPump::handshake(wrong, initUdp, 60000, &cancel, &st));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1000));
    hangUp.join();
    responder.stop();
    ::close(respUdp);
    ::close(initUdp);
}

}  // namespace
