#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/datachannel.h"

// The packet pump of a connection: one thread that moves the adapter's IP
// packets into the data channel's UDP datagrams and back (platform/
// datachannel.h), sealing and opening each one in place.
//
// The packet descriptor is the adapter's (a tun device without packet
// information: one read gives one IP packet) or any descriptor that keeps
// packet boundaries (a SOCK_SEQPACKET or SOCK_DGRAM socket), or none. The UDP
// socket is connected to the peer. Neither descriptor belongs to the pump.
//
// Each wake drains both sides in batches: up to Batch::kCount packets read
// from the descriptor go out in one sendmmsg; up to as many datagrams come in
// with one recvmmsg and are written to the descriptor one by one. The MSS
// option of TCP segments that open a connection is lowered to
// datachannel::kMss both ways. Outbound packets that are not IPv4 or do not
// come from the client address are dropped.
namespace dz {

namespace packet {

// The IPv4 source and destination of a packet (network byte order as they
// stand in the header), or 0 when `len` bytes cannot be an IPv4 header.
std::uint32_t sourceOf(const std::uint8_t* ip, std::size_t len);
std::uint32_t destinationOf(const std::uint8_t* ip, std::size_t len);

// The header a tunnel device opened with IFF_VNET_HDR puts before each packet
// both ways: struct virtio_net_hdr of <linux/virtio_net.h>, its fields
// little-endian. (That header declares a member named "class", so C++ cannot
// include it; the layout and values are the kernel's, repeated here.)
struct VnetHeader {
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t hdrLen;
    std::uint16_t gsoSize;
    std::uint16_t csumStart;
    std::uint16_t csumOffset;
};
constexpr std::size_t kVnetHeaderSize = 10;
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);
constexpr std::uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4

// Opens the tunnel device's offloads on a descriptor whose device was made
// with IFF_VNET_HDR: the vnet header size (kVnetHeaderSize), checksum offload
// and IPv4 TCP segmentation offload (TUN_F_CSUM | TUN_F_TSO4). False when the
// device refuses the header size; without the offloads the device only sends
// whole packets, which is fine.
bool enableOffload(int fd);
// Whether a tunnel descriptor carries kVnetHeaderSize bytes of vnet header
// before each packet.
bool hasVnetHeader(int fd);

// The Internet checksum (RFC 1071) of `n` bytes added to `sum` (a partial sum
// from an earlier call, in this function's own representation: start with
// 0). finishChecksum gives the 16-bit field, as bytes to store.
std::uint64_t addChecksum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0);
void storeChecksum(std::uint8_t* field, std::uint64_t sum);

// Completes the checksum a device left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM):
// the sum of bytes [start, len) goes, complemented, to start + offset. False
// when that does not lie inside the packet.
bool completeChecksum(std::uint8_t* ip, std::size_t len, std::size_t start, std::size_t offset);

// Splits a TCP/IPv4 packet a device handed over with segmentation offload
// (VIRTIO_NET_HDR_GSO_TCPV4) into the segments the wire carries: gsoSize
// bytes of payload each (the last one the rest), each with the headers
// copied and fixed: IPv4 total length, identification (+1 a segment) and
// header checksum; TCP sequence number, flags (FIN and PSH on the last
// segment only, CWR on the first only) and a full checksum.
class Segmenter {
  public:
    // Takes a packet (kept, not copied: it must stay until the last next()).
    // False, with nothing pending, when it cannot be split: not IPv4 TCP, a
    // fragment, headers that do not fit, or segments larger than `maxSegment`.
    bool start(const std::uint8_t* ip, std::size_t len, std::size_t gsoSize,
               std::size_t maxSegment);
    bool pending() const { return offset_ < len_; }
    // Writes the next segment to `out` (room for maxSegment bytes) and gives
    // its length.
    std::size_t next(std::uint8_t* out);

  private:
    const std::uint8_t* ip_ = nullptr;
    std::size_t len_ = 0, offset_ = 0, headers_ = 0, ihl_ = 0, gsoSize_ = 0;
    std::uint32_t index_ = 0;
};

// Joins TCP/IPv4 segments that follow each other in one flow into one super
// packet for a tunnel device with the vnet header (VIRTIO_NET_HDR_GSO_TCPV4,
// the checksum left to the kernel), written with one writev straight from
// where the segments lie; the kernel then carries them through as one.
// Segments join a run when they have the same addresses, ports, IP fields,
// acknowledgement, window and options, a sequence number that continues the
// run, a verified checksum and no flags but ACK (PSH ends a run); all but
// the last carry the first's payload size, and the whole stays within
// 64 KiB. Anything else goes alone, as it came.
class Coalescer {
  public:
    // Holds `len` bytes at `ip` (with kVnetHeaderSize bytes of room before
    // it; both must stay until flush) as a new run or the continuation of
    // the one held. False when it cannot join the run held: flush first.
    bool add(std::uint8_t* ip, std::size_t len);
    int held() const { return count_; }
    // Writes the run to `fd` and empties it: one packet after a zeroed vnet
    // header, several as one super packet. True when it was written.
    bool flush(int fd);

    static constexpr int kMaxRun = 64;

  private:
    struct Piece {
        std::uint8_t* ip;
        std::size_t len;
    };
    Piece pieces_[kMaxRun];
    int count_ = 0;
    bool open_ = false;  // the run may grow
    std::size_t headers_ = 0, segment_ = 0, total_ = 0;
    std::uint32_t nextSeq_ = 0;
};

// Writes one packet to a packet descriptor, after a zeroed vnet header when
// `vnet` (written over the kVnetHeaderSize bytes before `ip`, which must be
// the caller's). True when the whole packet went.
bool writePacket(int fd, std::uint8_t* ip, std::size_t len, bool vnet);

// Lowers the MSS option of an IPv4 TCP segment with SYN set to `mss` when it
// offers more, fixing the TCP checksum incrementally (RFC 1624). True when
// the packet changed. Anything else is left as it is.
bool clampMss(std::uint8_t* ip, std::size_t len, std::uint16_t mss);

// Buffers for batches of datagrams: kCount slots of kSlot bytes each, and the
// message headers recvmmsg and sendmmsg take. A packet read from a device
// lands at slot + kHeaderSize, so it is sealed in place; a received datagram
// lands at the slot's start and is opened in place.
class Batch {
  public:
    static constexpr int kCount = 64;
    static constexpr std::size_t kSlot = 2048;
    // The largest read with the vnet header: an IP packet and its header.
    static constexpr std::size_t kBigPacket = 65535 + kVnetHeaderSize;

    Batch();
    std::uint8_t* slot(int i) { return data_.get() + static_cast<std::size_t>(i) * kSlot; }
    std::size_t length(int i) const { return lengths_[i]; }
    const sockaddr_in& source(int i) const { return addrs_[i]; }

    // Receives up to kCount datagrams without waiting. Returns how many (0
    // when none is there); length(i) 0 marks one that did not fit a slot.
    int receive(int fd);
    // Reads up to kCount packets from a packet descriptor without waiting,
    // in at most `maxReads` reads; length(i) is the packet's. `closed`
    // becomes true when the descriptor reports its end or a hard error.
    // One read spares the read that only says nothing more is there, which
    // is what a lone packet costs otherwise.
    //
    // With the vnet header on (a tunnel device with offloads), each read
    // brings a vnet header and a packet of up to 64 KiB: a partial checksum
    // is completed, a TCP/IPv4 super packet is split into segments, each
    // written straight into its slot; when the slots run out mid-packet,
    // pending() stays true and the next call goes on with it. Other kinds
    // (UDP segmentation, ECN, IPv6) and packets that do not fit a slot are
    // dropped and counted in rejected().
    int readPackets(int fd, bool* closed, int maxReads = kCount);
    void setVnetHeader(bool on);
    bool pending() const { return segmenter_.pending(); }
    std::uint64_t rejected() const { return rejected_; }

    // Sending: queue(i, len) adds slot i's first `len` bytes (to `to`, or
    // to the connected peer when null); flush sends every queued datagram
    // on `fd` and empties the queue. Returns how many were sent.
    void queue(int i, std::size_t len, const sockaddr_in* to = nullptr);
    int queued() const { return queued_; }
    int flush(int fd);

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t lengths_[kCount] = {};
    sockaddr_in addrs_[kCount] = {};
    iovec iov_[kCount] = {};
    mmsghdr msgs_[kCount] = {};
    int queued_ = 0;
    bool vnet_ = false;
    std::unique_ptr<std::uint8_t[]> big_;  // one packet of up to 64 KiB
    Segmenter segmenter_;
    std::uint64_t rejected_ = 0;

    int readVnet(int fd, bool* closed, int maxReads);
};

// Large socket buffers for a data-channel socket (forced beyond the system
// limits where the process may).
void enlargeBuffers(int fd);

// Milliseconds of the monotonic clock.
std::int64_t monotonicMs();

// Busy polling after traffic: for `windowUs` after the last packet the loop
// polls without sleeping, so a packet that comes soon after is handled
// without the cost of waking a sleeping thread. A round that found nothing
// gives the processor up before the next; a round that moved packets is
// followed at once by another, since what it sent may already have been
// answered (a packet written to a device can come back within the write).
// 0 turns it off.
class BusyPoll {
  public:
    explicit BusyPoll(int windowUs) : windowUs_(windowUs) {}
    // The wait for the next epoll_wait: 0 while polling, else `idleMs`.
    int timeoutMs(int idleMs);
    // After a round: whether it moved packets.
    void after(bool traffic);

  private:
    int windowUs_;
    std::int64_t untilUs_ = 0;
    bool moved_ = false;  // the last round moved packets
};
// The busy-poll window of $DIZIZADORUZ_PUMP_BUSY_POLL_US (microseconds, at
// most kMaxBusyPollUs; 0 turns it off), or `fallback` when it is not set or
// not a number. A pump that carries an adapter's packets polls for
// kDefaultBusyPollUs after traffic unless the variable says otherwise: a
// game's packets come every 15 to 50 ms, so during play they find the pump
// awake, and an idle connection (keep-alives only) sleeps.
constexpr int kMaxBusyPollUs = 100'000;
constexpr int kDefaultBusyPollUs = 20'000;
int busyPollFromEnvironment(int fallback);

}  // namespace packet

using PumpClock = std::function<std::int64_t()>;  // milliseconds

struct PumpOptions {
    int packetFd = -1;                // the adapter's descriptor, -1 for none
    int udpFd = -1;                   // connected to the peer
    std::uint32_t clientAddress = 0;  // network byte order; 0 lets any source out
    // The packet descriptor is a tunnel device with the vnet header and
    // offloads (packet::enableOffload); off for plain packet descriptors.
    bool vnetHeader = false;
    PumpClock clock;  // empty: packet::monotonicMs
    // After traffic, keep polling without sleeping this long before
    // waiting in the kernel (0: never).
    int busyPollUs = 0;
};

struct PumpStats {
    std::uint64_t wireSent = 0, wireReceived = 0;  // UDP payload bytes, every datagram
    std::uint64_t datagramsSent = 0, datagramsReceived = 0;
    std::uint64_t plainSent = 0, plainReceived = 0;  // IP packet bytes carried
    std::uint64_t packetsSent = 0, packetsReceived = 0;
    std::uint64_t dropped = 0;  // packets not carried: wrong source, no key, no room, unsplittable
    std::uint64_t clamped = 0;  // SYN segments whose MSS was lowered
    datachannel::Counters channel;
};

class PacketPump {
  public:
    using Clock = PumpClock;
    using Options = PumpOptions;
    using Stats = PumpStats;

    // Starts the pump's thread. `initial` carries on counts made before (the
    // handshake's).
    PacketPump(std::unique_ptr<datachannel::Channel> channel, const Options& options,
               const Stats& initial = {});
    ~PacketPump();
    PacketPump(const PacketPump&) = delete;
    PacketPump& operator=(const PacketPump&) = delete;

    // Ends the thread (at once) and waits for it.
    void stop();
    // Makes the thread look at its timers now (after a clock change).
    void wake();
    // The counters as of the thread's last wake; any thread.
    Stats stats() const;
    // Whether the thread stopped by itself (the UDP socket failed).
    bool ended() const { return ended_.load(); }

    // The initiator's handshake over the connected UDP socket: the
    // initiation, sent again every kHandshakeRetryMs until the response
    // makes the channel Established (true), `timeoutMs` passes or `*cancel`
    // becomes true (false). Bytes and datagrams go into `stats`.
    static bool handshake(datachannel::Channel& channel, int udpFd, int timeoutMs,
                          const std::atomic<bool>* cancel, Stats* stats, const Clock& clock = {});

  private:
    void run();
    void fromDevice(std::int64_t now);
    void fromDeviceBatch(std::int64_t now);
    void flushToDevice();
    void fromPeer(std::int64_t now);
    void sendRaw(const std::vector<std::uint8_t>& datagram);

    std::unique_ptr<datachannel::Channel> channel_;
    Options options_;
    Stats local_;  // the thread's own
    mutable std::mutex statsMutex_;
    Stats shared_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool deviceOpen_ = false;
    bool deviceWasReady_ = false;  // the device had packets the round before
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::vector<std::uint8_t> reply_;
    packet::Batch out_, in_;
    packet::Coalescer toDevice_;
    std::uint64_t heldBytes_ = 0;
    std::thread thread_;
};

}  // namespace dz
