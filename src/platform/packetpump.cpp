/*
 * Moves IP packets between a packet device and a UDP socket, sealing outgoing packets with a data
 * channel and opening incoming datagrams with it. A worker thread started by the constructor runs
 * an epoll loop over a wake eventfd, the device and the socket. Device reads fill a Batch whose
 * slots leave room for the channel header before each packet; each packet is checked, MSS-clamped,
 * sealed in place and sent with sendmmsg. With virtio-net headers on, Segmenter splits TCP super
 * packets read from the device, and Coalescer joins consecutive received TCP segments back into
 * super packets for writing. Counters gather in local_ on the thread and are copied under a mutex
 * to shared_ once per loop round.
 */
#include "platform/packetpump.h"

// The C library's interface header first: the kernel's then leaves out what
// it already has.
#include <net/if.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace dz {

namespace packet {

namespace {

// Reads a 16-bit field in network (big-endian) order, e.g. bytes 05 B4 give 1460.
std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Writes `v` in network order, the inverse of load16.
void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Length of the IPv4 header of a packet, or 0 when it is not one.
std::size_t ipv4HeaderLength(const std::uint8_t* ip, std::size_t len) {
    // The version nibble must be 4 and IHL counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A
    // header under 20 bytes or longer than the buffer yields 0.
    if (len < 20 || (ip[0] >> 4) != 4) return 0;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    return ihl >= 20 && ihl <= len ? ihl : 0;
}

}  // namespace

// The address bytes are copied as they lie, so the value is in network byte order; 0 means not
// IPv4.
std::uint32_t sourceOf(const std::uint8_t* ip, std::size_t len) {
    std::uint32_t a = 0;
    if (ipv4HeaderLength(ip, len)) std::memcpy(&a, ip + 12, 4);
    return a;
}

std::uint32_t destinationOf(const std::uint8_t* ip, std::size_t len) {
    std::uint32_t a = 0;
    if (ipv4HeaderLength(ip, len)) std::memcpy(&a, ip + 16, 4);
    return a;
}

// Lowers the MSS option of a SYN segment to `mss` and patches the TCP checksum incrementally.
// Returns true only when the value was changed; an MSS already at or below `mss` stays as is.
bool clampMss(std::uint8_t* ip, std::size_t len, std::uint16_t mss) {
    const std::size_t ihl = ipv4HeaderLength(ip, len);
    // TCP, and the first fragment (offset 0) only.
    if (!ihl || ip[9] != 6 || (load16(ip + 6) & 0x1fff) != 0) return false;
    std::uint8_t* tcp = ip + ihl;
    // Bounded by both the buffer and the IP total length: len 60, total 52, ihl 20 gives 32. A
    // total under ihl wraps this subtraction, and the next test rejects that case. Flag 0x02 is
    // SYN.
    const std::size_t tcpLen = std::min<std::size_t>(len, load16(ip + 2)) - ihl;
    if (load16(ip + 2) < ihl || tcpLen < 20 || !(tcp[13] & 0x02)) return false;
    // The data offset nibble counts 32-bit words; options lie between byte 20 and doff.
    const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (doff < 20 || doff > tcpLen) return false;
    // Kind 0 ends the list and kind 1 is a one-byte NOP. Any other kind has a length byte of at
    // least 2 that must stay inside the header; a malformed list stops the walk and leaves the
    // segment unchanged.
    for (std::size_t o = 20; o < doff;) {
        const std::uint8_t kind = tcp[o];
        if (kind == 0) break;
        if (kind == 1) {
            ++o;
            continue;
        }
        if (o + 1 >= doff || tcp[o + 1] < 2 || o + tcp[o + 1] > doff) break;
        // MSS is kind 2 with length 4; its value sits two bytes into the option.
        if (kind == 2 && tcp[o + 1] == 4) {
            const std::uint16_t old = load16(tcp + o + 2);
            if (old <= mss) return false;
            store16(tcp + o + 2, mss);
            // RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m'). A field at an odd
            // offset from the segment's start adds its bytes swapped to the
            // sum of 16-bit words.
            auto asSummed = [odd = (o + 2) % 2 == 1](std::uint16_t v) -> std::uint32_t {
                return odd ? static_cast<std::uint16_t>(v << 8 | v >> 8) : v;
            };
            // With no options before it, MSS sits at offset 20 and its field at 22, so it is
            // summed unswapped. After a single NOP the field is at 23 (odd), so its bytes are
            // swapped first.
            std::uint32_t sum = static_cast<std::uint16_t>(~load16(tcp + 16));
            sum += static_cast<std::uint16_t>(~asSummed(old));
            sum += asSummed(mss);
            // Two folds are needed: 0x1ffff folds to 0x10000, and that folds to 0x0001.
            sum = (sum & 0xffff) + (sum >> 16);
            sum = (sum & 0xffff) + (sum >> 16);
            store16(tcp + 16, static_cast<std::uint16_t>(~sum));
            return true;
        }
        o += tcp[o + 1];
    }
    return false;
}

// A vnet header is written into the space kept for the channel header, directly in front of the
// packet.
static_assert(kVnetHeaderSize <= datachannel::kHeaderSize);

// Sets the header size so every read and write on the device carries a virtio-net header, then
// asks for checksum and TCPv4 segmentation offload. The offload result is not checked, so true
// only means the header size was set.
bool enableOffload(int fd) {
    int size = static_cast<int>(kVnetHeaderSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) return false;
    ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    return true;
}

// True only when the device has IFF_VNET_HDR and its header size equals kVnetHeaderSize.
bool hasVnetHeader(int fd) {
    ifreq ifr{};
    int size = 0;
    return ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) &&
           ::ioctl(fd, TUNGETVNETHDRSZ, &size) == 0 && size == static_cast<int>(kVnetHeaderSize);
}

// The sum runs over 64-bit words in the machine's byte order with the carry
// added back: a one's complement sum of 16-bit words in either byte order
// comes out byte-swapped along with them (RFC 1071, 2.B and 2.C), so storing
// the folded sum in the machine's order gives the bytes of the field.
std::uint64_t addChecksum(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
    // End-around carry: if the addition wraps, sum ends below v. For example, all ones plus 1
    // gives 0, which becomes 1.
    auto add = [&sum](std::uint64_t v) {
        sum += v;
        sum += sum < v ? 1 : 0;
    };
    // Tail words are zero-extended. Every tail starts at a multiple of 8 bytes, so byte pairs keep
    // their 16-bit word alignment in the final fold.
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        add(v);
    }
    if (n >= 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        add(v);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        add(v);
        p += 2;
        n -= 2;
    }
    if (n) {
        std::uint16_t v = 0;  // the odd byte, padded with a zero after it
        std::memcpy(&v, p, 1);
        add(v);
    }
    return sum;
}

// Folds 64 to 32 to 16 bits, twice at each width to absorb the carry a fold can produce. The
// complement is then stored in machine order.
void storeChecksum(std::uint8_t* field, std::uint64_t sum) {
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    const std::uint16_t v = static_cast<std::uint16_t>(~sum);
    std::memcpy(field, &v, 2);
}

// Finishes a checksum the device left for software: it sums from `start` to the end of the packet
// and stores the result at `start + offset`. The tests are ordered so that no subtraction wraps.
// For example, len 60, start 20 and offset 16 put the field at 36, with 24 bytes left.
bool completeChecksum(std::uint8_t* ip, std::size_t len, std::size_t start, std::size_t offset) {
    if (start > len || offset > len - start || len - start - offset < 2) return false;
    // The field holds the pseudo-header's sum, so it is summed with the rest.
    std::uint8_t* field = ip + start + offset;
    storeChecksum(field, addChecksum(ip + start, len - start));
    // A sum of zero goes as 0xffff: the same value in one's complement, and
    // UDP's "no checksum" otherwise.
    if (field[0] == 0 && field[1] == 0) field[0] = field[1] = 0xff;
    return true;
}

// Accepts only unfragmented IPv4 TCP: mask 0x3fff covers MF and the fragment offset, so DF may be
// set. offset_ and len_ are zeroed first, so a rejected packet keeps no position from an earlier
// one.
bool Segmenter::start(const std::uint8_t* ip, std::size_t len, std::size_t gsoSize,
                      std::size_t maxSegment) {
    offset_ = len_ = 0;
    const std::size_t ihl = ipv4HeaderLength(ip, len);
    if (!ihl || ip[9] != 6 || (load16(ip + 6) & 0x3fff) != 0) return false;  // TCP, no fragment
    const std::size_t total = load16(ip + 2);
    if (total < len) len = total;  // anything after the IP packet is not part of it
    if (len < ihl + 20) return false;
    const std::size_t doff = static_cast<std::size_t>(ip[ihl + 12] >> 4) * 4;
    if (doff < 20 || ihl + doff >= len) return false;  // a segment carries payload
    // A full segment must fit in maxSegment: ihl 20, doff 32 and gsoSize 1448 need 1500 bytes.
    if (gsoSize == 0 || ihl + doff + gsoSize > maxSegment) return false;
    // Only a pointer is kept; the caller's buffer must stay intact until every segment has been
    // taken.
    ip_ = ip;
    ihl_ = ihl;
    headers_ = ihl + doff;
    gsoSize_ = gsoSize;
    index_ = 0;
    offset_ = headers_;
    len_ = len;
    return true;
}

// Each call copies the headers and then the next gsoSize payload bytes; the last piece may be
// shorter. A 4000-byte payload with gsoSize 1448 gives 1448, 1448 and 1104.
std::size_t Segmenter::next(std::uint8_t* out) {
    if (!pending()) return 0;
    const std::size_t payload = std::min(gsoSize_, len_ - offset_);
    const std::size_t len = headers_ + payload;
    std::memcpy(out, ip_, headers_);
    std::memcpy(out + headers_, ip_ + offset_, payload);
    const bool first = index_ == 0, last = offset_ + payload == len_;
    // IPv4: length, identification, header checksum.
    store16(out + 2, static_cast<std::uint16_t>(len));
    // Each segment's IP identification is the original plus its index.
    store16(out + 4, static_cast<std::uint16_t>(load16(ip_ + 4) + index_));
    out[10] = out[11] = 0;
    storeChecksum(out + 10, addChecksum(out, ihl_));
    // TCP: sequence number, flags, checksum over the pseudo-header.
    std::uint8_t* tcp = out + ihl_;
    std::uint32_t seq;
    std::memcpy(&seq, tcp + 4, 4);
    // The sequence number advances by the payload bytes already emitted.
    seq = htobe32(be32toh(seq) + static_cast<std::uint32_t>(offset_ - headers_));
    std::memcpy(tcp + 4, &seq, 4);
    constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
    // FIN and PSH stay only on the last segment, and CWR only on the first.
    if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (!first) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
    const std::size_t tcpLen = len - ihl_;
    // The full TCP checksum is computed here over the pseudo-header (addresses, zero, protocol 6,
    // TCP length) and the segment.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, out + 12, 8);  // source and destination
    pseudo[8] = 0;
    pseudo[9] = 6;
    store16(pseudo + 10, static_cast<std::uint16_t>(tcpLen));
    tcp[16] = tcp[17] = 0;
    storeChecksum(tcp + 16, addChecksum(tcp, tcpLen, addChecksum(pseudo, sizeof pseudo)));
    offset_ += payload;
    ++index_;
    return len;
}

// With vnet, a zeroed header is written in the kVnetHeaderSize bytes before `ip`, which the caller
// must have free. EINTR is retried, and only a complete write returns true.
bool writePacket(int fd, std::uint8_t* ip, std::size_t len, bool vnet) {
    std::uint8_t* from = ip;
    if (vnet) {
        from -= kVnetHeaderSize;
        std::memset(from, 0, kVnetHeaderSize);  // VIRTIO_NET_HDR_GSO_NONE, no flags
    }
    const std::size_t size = len + static_cast<std::size_t>(ip - from);
    ssize_t w;
    do {
        w = ::write(fd, from, size);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(size);
}

namespace {

constexpr std::uint8_t kAckFlag = 0x10, kPshFlag = 0x08;

// The TCP headers' length of a segment that may join a run (IPv4 without
// options, not fragmented, TCP carrying payload with flags ACK or ACK|PSH,
// checksum right), or 0.
std::size_t joinableHeaders(const std::uint8_t* ip, std::size_t len) {
    if (len < 40 || ip[0] != 0x45 || ip[9] != 6 || load16(ip + 2) != len ||
        (load16(ip + 6) & 0x3fff) != 0)
        return 0;
    const std::uint8_t* tcp = ip + 20;
    const std::size_t headers = 20 + static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (headers < 40 || headers >= len || (tcp[13] & ~kPshFlag) != kAckFlag) return 0;
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    store16(pseudo + 10, static_cast<std::uint16_t>(len - 20));
    std::uint8_t sum[2];
    // Summing a correct segment together with its own checksum gives 0xffff, whose stored
    // complement is two zero bytes.
    storeChecksum(sum, addChecksum(tcp, len - 20, addChecksum(pseudo, sizeof pseudo)));
    return sum[0] == 0 && sum[1] == 0 ? headers : 0;
}

// TCP sequence number at IP offset 24, which assumes the 20-byte IP header that joinableHeaders
// demands.
std::uint32_t seqOf(const std::uint8_t* ip) {
    std::uint32_t v;
    std::memcpy(&v, ip + 24, 4);
    return be32toh(v);
}

}  // namespace

// The first packet is always taken; if it is not joinable, open_ is false and it stays a run of
// one. segment_ is its payload size. Later packets may not carry more, and must start exactly
// where the previous one ended. For example, 1500 bytes with 52 bytes of headers give segment_
// 1448 and the next sequence number first + 1448.
bool Coalescer::add(std::uint8_t* ip, std::size_t len) {
    if (count_ == 0) {
        headers_ = joinableHeaders(ip, len);
        // ip[33] is the TCP flags byte (20 + 13).
        open_ = headers_ != 0 && !(ip[33] & kPshFlag);
        segment_ = len - headers_;
        total_ = len;
        nextSeq_ = seqOf(ip) + static_cast<std::uint32_t>(segment_);
        pieces_[count_++] = {ip, len};
        return true;
    }
    if (!open_ || count_ == kMaxRun || len <= headers_ || len - headers_ > segment_ ||
        total_ + len - headers_ > 65535)
        return false;
    // Left out of this comparison are the total length, identification, checksums and sequence
    // number, which differ per segment. The sequence number is checked against nextSeq_ instead.
    const std::uint8_t* first = pieces_[0].ip;
    // IP: version to TOS, flags, TTL, protocol, addresses; TCP: ports,
    // acknowledgement, header length, window, options.
    if (std::memcmp(ip, first, 2) != 0 || ip[6] != first[6] || ip[8] != first[8] ||
        std::memcmp(ip + 9, first + 9, 1) != 0 || std::memcmp(ip + 12, first + 12, 12) != 0 ||
        std::memcmp(ip + 28, first + 28, 5) != 0 || std::memcmp(ip + 34, first + 34, 2) != 0 ||
        std::memcmp(ip + 40, first + 40, headers_ - 40) != 0 || seqOf(ip) != nextSeq_ ||
        joinableHeaders(ip, len) != headers_)
        return false;
    const std::size_t payload = len - headers_;
    pieces_[count_++] = {ip, len};
    total_ += payload;
    nextSeq_ += static_cast<std::uint32_t>(payload);
    // A short segment or a push ends the run.
    open_ = payload == segment_ && !(ip[33] & kPshFlag);
    return true;
}

// count_ is cleared before writing, so a failed write drops the whole run. A single packet goes
// out with an empty vnet header. Otherwise the first packet's headers become the super packet's
// headers; later pieces add only their payloads through the iovec.
bool Coalescer::flush(int fd) {
    const int n = count_;
    count_ = 0;
    if (n == 0) return true;
    if (n == 1) return writePacket(fd, pieces_[0].ip, pieces_[0].len, true);
    std::uint8_t* ip = pieces_[0].ip;
    // The super packet carries PSH when the run's last segment did.
    if (pieces_[n - 1].ip[33] & kPshFlag) ip[33] |= kPshFlag;
    store16(ip + 2, static_cast<std::uint16_t>(total_));
    ip[10] = ip[11] = 0;
    storeChecksum(ip + 10, addChecksum(ip, 20));
    // The TCP checksum field holds the pseudo header's sum; the kernel adds
    // the segment's.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    store16(pseudo + 10, static_cast<std::uint16_t>(total_ - 20));
    storeChecksum(ip + 36, addChecksum(pseudo, sizeof pseudo));
    // storeChecksum stored the complement; flipping both bytes leaves the folded pseudo-header sum
    // itself in the field.
    ip[36] = static_cast<std::uint8_t>(~ip[36]);
    ip[37] = static_cast<std::uint8_t>(~ip[37]);
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoTcpV4;
    h.hdrLen = htole16(static_cast<std::uint16_t>(headers_));
    h.gsoSize = htole16(static_cast<std::uint16_t>(segment_));
    h.csumStart = htole16(20);
    h.csumOffset = htole16(16);
    // The header goes into the headroom before the first piece.
    std::memcpy(ip - kVnetHeaderSize, &h, sizeof h);
    iovec iov[kMaxRun];
    iov[0] = {ip - kVnetHeaderSize, kVnetHeaderSize + pieces_[0].len};
    for (int i = 1; i < n; ++i) iov[i] = {pieces_[i].ip + headers_, pieces_[i].len - headers_};
    const std::size_t size = kVnetHeaderSize + total_;
    ssize_t w;
    do {
        w = ::writev(fd, iov, n);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(size);
}

// One allocation of kCount slots of kSlot bytes each.
Batch::Batch() : data_(new std::uint8_t[kCount * kSlot]) {}

// big_ is allocated on the first enable and kept after a disable.
void Batch::setVnetHeader(bool on) {
    vnet_ = on;
    if (on && !big_) big_.reset(new std::uint8_t[kBigPacket]);
}

// Message headers are rebuilt on every call because recvmmsg rewrites lengths and flags. It is
// non-blocking: an error or nothing waiting returns 0. A truncated datagram is recorded with
// length 0.
int Batch::receive(int fd) {
    for (int i = 0; i < kCount; ++i) {
        iov_[i] = {slot(i), kSlot};
        msgs_[i].msg_hdr = {};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &addrs_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    }
    int n;
    do {
        n = ::recvmmsg(fd, msgs_, kCount, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i)
        lengths_[i] = (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs_[i].msg_len;
    return n;
}

// Each packet lands after kHeaderSize in its slot, and the read is bounded so the sealing overhead
// still fits. Reading stops at kCount, at maxReads, or when the device has nothing more. Errors
// other than EAGAIN set *closed.
int Batch::readPackets(int fd, bool* closed, int maxReads) {
    if (vnet_) return readVnet(fd, closed, maxReads);
    int n = 0;
    while (n < kCount && n < maxReads) {
        const ssize_t r =
            ::read(fd, slot(n) + datachannel::kHeaderSize, kSlot - datachannel::kOverhead);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) *closed = true;
            break;
        }
        lengths_[n++] = static_cast<std::size_t>(r);
    }
    return n;
}

// maxReads limits device reads, not slots. Segments from a pending super packet fill slots first,
// and any left over stay pending for the next call.
int Batch::readVnet(int fd, bool* closed, int maxReads) {
    constexpr std::size_t kRoom = kSlot - datachannel::kOverhead;  // a packet in a slot
    int n = 0;
    int reads = 0;
    while (n < kCount) {
        if (segmenter_.pending()) {
            lengths_[n] = segmenter_.next(slot(n) + datachannel::kHeaderSize);
            ++n;
            continue;
        }
        if (reads == maxReads) break;
        // The packet lands in the slot after its vnet header; what does not
        // fit there goes on in the big buffer, at the place it would have in
        // one piece.
        std::uint8_t* head = slot(n) + datachannel::kHeaderSize - kVnetHeaderSize;
        // The packet's byte at kRoom lands at big_ + kRoom, its place in one contiguous copy.
        iovec iov[2] = {{head, kVnetHeaderSize + kRoom}, {big_.get() + kRoom, kBigPacket - kRoom}};
        const ssize_t r = ::readv(fd, iov, 2);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) *closed = true;
            break;
        }
        if (r == 0) {
            *closed = true;
            break;
        }
        ++reads;
        // A read no longer than the vnet header holds no packet and counts as rejected.
        if (static_cast<std::size_t>(r) <= kVnetHeaderSize) {
            ++rejected_;
            continue;
        }
        VnetHeader h;
        std::memcpy(&h, head, sizeof h);
        std::uint8_t* ip = head + kVnetHeaderSize;
        const std::size_t len = static_cast<std::size_t>(r) - kVnetHeaderSize;
        if (h.gsoType == kGsoNone) {
            // A plain packet must fit its slot. When it needs a checksum, that checksum is
            // finished here.
            if (len > kRoom ||
                ((h.flags & kVnetNeedsCsum) &&
                 !completeChecksum(ip, len, le16toh(h.csumStart), le16toh(h.csumOffset)))) {
                ++rejected_;
                continue;
            }
            lengths_[n++] = len;
            continue;
        }
        if (h.gsoType != kGsoTcpV4) {  // UDP, IPv6, ECN: not split here
            ++rejected_;
            continue;
        }
        // The slot is about to take the first segment: its part of the
        // packet joins the rest first.
        std::memcpy(big_.get(), ip, std::min(len, kRoom));
        // Segments are capped at kRoom so each fits one slot. If start refuses, the super packet
        // is counted as rejected.
        if (!segmenter_.start(big_.get(), len, le16toh(h.gsoSize), kRoom)) ++rejected_;
    }
    return n;
}

// Uses message index queued_, not i, so skipped slots leave no gaps. A null `to` leaves msg_name
// empty for a connected socket.
void Batch::queue(int i, std::size_t len, const sockaddr_in* to) {
    mmsghdr& m = msgs_[queued_];
    iov_[queued_] = {slot(i), len};
    m.msg_hdr = {};
    m.msg_hdr.msg_iov = &iov_[queued_];
    m.msg_hdr.msg_iovlen = 1;
    if (to) {
        addrs_[queued_] = *to;
        m.msg_hdr.msg_name = &addrs_[queued_];
        m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    ++queued_;
}

// sendmmsg may send fewer messages than asked, so it loops, allowing one retry after a failure or
// zero result. Returns how many of the first queued messages went out; queued_ is reset either
// way.
int Batch::flush(int fd) {
    int done = 0;
    bool retried = false;
    while (done < queued_) {
        const int n = ::sendmmsg(fd, msgs_ + done, static_cast<unsigned>(queued_ - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A connected socket reports an earlier ICMP error once (the
            // peer's port was closed): the next try goes through. Anything
            // else drops what is left.
            if (retried) break;
            retried = true;
            continue;
        }
        done += n;
    }
    queued_ = 0;
    return done;
}

// Asks for 4 MiB buffers. The FORCE options can exceed the system limit but need privilege;
// otherwise the plain options are tried, and their results are ignored.
void enlargeBuffers(int fd) {
    const int size = 4 << 20;
    for (const auto& [force, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
std::int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Inside the busy window, epoll is polled with timeout 0, and the CPU is yielded when the last
// round moved nothing. Once the window has passed, it is cleared and the idle timeout applies
// again.
int BusyPoll::timeoutMs(int idleMs) {
    if (untilUs_ == 0) return idleMs;
    if (monotonicUs() < untilUs_) {
        if (!moved_) ::sched_yield();
        return 0;
    }
    untilUs_ = 0;
    return idleMs;
}

// Every round with traffic pushes the window to now + windowUs_; a window of 0 disables busy
// polling.
void BusyPoll::after(bool traffic) {
    moved_ = traffic;
    if (windowUs_ > 0 && traffic) untilUs_ = monotonicUs() + windowUs_;
}

// The value must be a whole non-negative decimal: "250" gives 250, while "25x" or "-1" give the
// fallback. Larger values are capped at kMaxBusyPollUs.
int busyPollFromEnvironment(int fallback) {
    const char* v = std::getenv("DIZIZADORUZ_PUMP_BUSY_POLL_US");
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    const long us = std::strtol(v, &end, 10);
    if (errno || *end || us < 0) return fallback;
    return static_cast<int>(std::min<long>(us, kMaxBusyPollUs));
}

}  // namespace packet

namespace {

// Stored in epoll data to tell which descriptor fired.
constexpr std::uint64_t kWakeKey = 0, kDeviceKey = 1, kPeerKey = 2;

}  // namespace

// The device is made non-blocking and is only marked open if epoll accepted it. The thread starts
// last, so run sees every member set.
PacketPump::PacketPump(std::unique_ptr<datachannel::Channel> channel, const Options& options,
                       const Stats& initial)
    : channel_(std::move(channel)), options_(options), local_(initial), shared_(initial) {
    if (!options_.clock) options_.clock = packet::monotonicMs;
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto add = [this](int fd, std::uint64_t key) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    add(wakeFd_, kWakeKey);
    add(options_.udpFd, kPeerKey);
    out_.setVnetHeader(options_.vnetHeader);
    if (options_.packetFd >= 0) {
        ::fcntl(options_.packetFd, F_SETFL, ::fcntl(options_.packetFd, F_GETFL) | O_NONBLOCK);
        deviceOpen_ = add(options_.packetFd, kDeviceKey);
    }
    thread_ = std::thread([this] { run(); });
}

// stop joins the thread before the descriptors it polls are closed.
PacketPump::~PacketPump() {
    stop();
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The flag is set before the wake, so the woken loop sees it. A second call finds the thread
// unjoinable and does nothing more.
void PacketPump::stop() {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
}

// Bumps the eventfd counter so epoll_wait returns; the write result is ignored.
void PacketPump::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// Returns a copy as of the end of the last loop round.
PacketPump::Stats PacketPump::stats() const {
    std::lock_guard lock(statsMutex_);
    return shared_;
}

// Only a complete send is counted. It runs on the pump thread, which alone touches local_.
void PacketPump::sendRaw(const std::vector<std::uint8_t>& datagram) {
    if (datagram.empty()) return;
    if (::send(options_.udpFd, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(datagram.size())) {
        local_.wireSent += datagram.size();
        ++local_.datagramsSent;
    }
}

void PacketPump::fromDevice(std::int64_t now) {
    // A split super packet may fill more than one batch.
    do {
        fromDeviceBatch(now);
    } while (deviceOpen_ && out_.pending());
}

// The rise in the batch's rejected count is added to dropped.
void PacketPump::fromDeviceBatch(std::int64_t now) {
    bool closed = false;
    const std::uint64_t rejected = out_.rejected();
    // A device that was quiet the round before most likely holds one packet.
    const int n =
        out_.readPackets(options_.packetFd, &closed, deviceWasReady_ ? packet::Batch::kCount : 1);
    local_.dropped += out_.rejected() - rejected;
    // A closed device is removed from epoll; packets already read are still sent.
    if (closed) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, options_.packetFd, nullptr);
        deviceOpen_ = false;
    }
    std::size_t sizes[packet::Batch::kCount];  // of the queued datagrams, in queue order
    for (int i = 0; i < n; ++i) {
        std::uint8_t* ip = out_.slot(i) + datachannel::kHeaderSize;
        const std::size_t len = out_.length(i);
        const std::uint32_t src = packet::sourceOf(ip, len);
        // sourceOf gives network-order bytes, so it is compared directly with clientAddress; 0
        // means not IPv4.
        if (!src || (options_.clientAddress && src != options_.clientAddress)) {
            ++local_.dropped;
            continue;
        }
        local_.clamped += packet::clampMss(ip, len, datachannel::kMss) ? 1 : 0;
        // seal works on the whole slot, with header space before the packet and overhead room
        // after it. It returns the datagram size, or 0 to drop the packet.
        const std::size_t sealed = channel_->seal(out_.slot(i), len, now);
        if (!sealed) {
            ++local_.dropped;
            continue;
        }
        // Indexed by queue position, since dropped slots are skipped.
        sizes[out_.queued()] = sealed;
        out_.queue(i, sealed);
    }
    const int queued = out_.queued();
    if (!queued) return;
    // Messages go out in queue order, so the first `sent` entries of sizes were delivered.
    const int sent = out_.flush(options_.udpFd);
    for (int k = 0; k < sent; ++k) {
        local_.wireSent += sizes[k];
        local_.plainSent += sizes[k] - datachannel::kOverhead;
    }
    local_.datagramsSent += static_cast<std::uint64_t>(sent);
    local_.packetsSent += static_cast<std::uint64_t>(sent);
    local_.dropped += static_cast<std::uint64_t>(queued - sent);
}

// Each datagram goes to the channel. A packet is opened in place, kHeaderSize bytes into the slot,
// with length `plain`.
void PacketPump::fromPeer(std::int64_t now) {
    const int n = in_.receive(options_.udpFd);
    for (int i = 0; i < n; ++i) {
        std::uint8_t* d = in_.slot(i);
        const std::size_t len = in_.length(i);
        ++local_.datagramsReceived;
        local_.wireReceived += len;
        std::size_t plain = 0;
        switch (channel_->receive(d, len, now, &plain, &reply_)) {
            case datachannel::Channel::Event::Packet: {
                std::uint8_t* ip = d + datachannel::kHeaderSize;
                local_.clamped += packet::clampMss(ip, plain, datachannel::kMss) ? 1 : 0;
                if (deviceOpen_ && options_.vnetHeader) {
                    // Written when the run ends (at the latest with the batch).
                    if (!toDevice_.add(ip, plain)) {
                        flushToDevice();
                        toDevice_.add(ip, plain);
                    }
                    heldBytes_ += plain;
                } else if (deviceOpen_ &&
                           packet::writePacket(options_.packetFd, ip, plain, false)) {
                    ++local_.packetsReceived;
                    local_.plainReceived += plain;
                } else {
                    ++local_.dropped;
                }
                break;
            }
            case datachannel::Channel::Event::Reply:
                sendRaw(reply_);
                break;
            default:
                break;
        }
    }
    flushToDevice();  // the slots take the next batch
}

// A run counts as all delivered or all dropped, and heldBytes_ restarts at zero.
void PacketPump::flushToDevice() {
    const int held = toDevice_.held();
    if (!held) return;
    if (toDevice_.flush(options_.packetFd)) {
        local_.packetsReceived += static_cast<std::uint64_t>(held);
        local_.plainReceived += heldBytes_;
    } else {
        local_.dropped += static_cast<std::uint64_t>(held);
    }
    heldBytes_ = 0;
}

// Each round waits until the channel's next tick, clamped to 0..1000 ms, or spins while busy
// polling. It handles up to four events, ticks the channel when due, and publishes stats.
void PacketPump::run() {
    try {
        constexpr int kEvents = 4;
        epoll_event events[kEvents];
        packet::BusyPoll busy(options_.busyPollUs);
        while (!stop_.load(std::memory_order_relaxed)) {
            std::int64_t now = options_.clock();
            const int timeout = busy.timeoutMs(
                static_cast<int>(std::clamp<std::int64_t>(channel_->nextTickMs() - now, 0, 1000)));
            const int n = ::epoll_wait(epollFd_, events, kEvents, timeout);
            // Any epoll failure other than EINTR ends the loop.
            if (n < 0 && errno != EINTR) break;
            now = options_.clock();
            bool traffic = false;
            bool deviceReady = false;
            for (int i = 0; i < n; ++i) {
                switch (events[i].data.u64) {
                    case kWakeKey: {
                        std::uint64_t v;
                        (void)!::read(wakeFd_, &v, sizeof v);
                        break;
                    }
                    case kDeviceKey:
                        // A hang-up without readable data drops the device; if data is still
                        // readable, it is read first.
                        if (events[i].events & (EPOLLHUP | EPOLLERR) &&
                            !(events[i].events & EPOLLIN)) {
                            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, options_.packetFd, nullptr);
                            deviceOpen_ = false;
                        } else {
                            fromDevice(now);
                        }
                        traffic = deviceReady = true;
                        break;
                    case kPeerKey:
                        if ((events[i].events & EPOLLERR) && !(events[i].events & EPOLLIN)) {
                            // A connected UDP socket reports an ICMP error
                            // (the peer's port closed): read it off and go on.
                            int err = 0;
                            socklen_t l = sizeof err;
                            ::getsockopt(options_.udpFd, SOL_SOCKET, SO_ERROR, &err, &l);
                        } else {
                            fromPeer(now);
                        }
                        traffic = true;
                        break;
                }
            }
            // Decides whether the next device read takes a full batch or a single packet.
            deviceWasReady_ = deviceReady;
            if (now >= channel_->nextTickMs()) sendRaw(channel_->tick(now));
            busy.after(traffic);
            local_.channel = channel_->counters();
            std::lock_guard lock(statsMutex_);
            shared_ = local_;
        }
    } catch (...) {
        // Nothing in the loop throws but an allocation; the pump then ends.
    }
    // Set on every exit, whether from stop, an epoll failure or an exception.
    ended_.store(true);
}

// Runs before a pump exists. The initiation is resent every kHandshakeRetryMs until the channel
// reports Established, the deadline passes or `cancel` is set. `stats` is written unconditionally
// and must not be null.
bool PacketPump::handshake(datachannel::Channel& channel, int udpFd, int timeoutMs,
                           const std::atomic<bool>* cancel, Stats* stats, const Clock& clock) {
    const Clock now = clock ? clock : Clock(packet::monotonicMs);
    const std::int64_t deadline = now() + timeoutMs;
    std::vector<std::uint8_t> reply;
    std::uint8_t buf[packet::Batch::kSlot];
    auto send = [&](const std::vector<std::uint8_t>& d) {
        if (d.empty()) return;
        if (::send(udpFd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size())) {
            stats->wireSent += d.size();
            ++stats->datagramsSent;
        }
    };
    send(channel.initiate(now()));
    std::int64_t resend = now() + datachannel::kHandshakeRetryMs;
    for (;;) {
        if (cancel && cancel->load()) return false;
        const std::int64_t t = now();
        if (t >= deadline) return false;
        if (t >= resend) {
            send(channel.initiate(t));
            resend = t + datachannel::kHandshakeRetryMs;
        }
        // Short slices, so that a hang-up is seen at once.
        pollfd p{udpFd, POLLIN, 0};
        // With the deadline 3000 ms away and the resend 120 ms away, the wait is 50 ms.
        const int wait = static_cast<int>(std::min<std::int64_t>({deadline - t, resend - t, 50}));
        if (::poll(&p, 1, std::max(wait, 0)) <= 0) continue;
        const ssize_t r = ::recv(udpFd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0) continue;  // an ICMP error from a port not open yet: wait on
        stats->wireReceived += static_cast<std::uint64_t>(r);
        ++stats->datagramsReceived;
        std::size_t plain = 0;
        // Events other than Established are ignored and the loop waits on.
        const auto ev = channel.receive(buf, static_cast<std::size_t>(r), now(), &plain, &reply);
        stats->channel = channel.counters();
        if (ev == datachannel::Channel::Event::Established) return true;
    }
}

}  // namespace dz
