/*
 * Runs one worker thread that owns every session and polls the lines' UDP sockets and the tunnel
 * device, plus the calls other threads use to feed it. addSocket, addSession and removeSession
 * change the id and stats maps under mutex_, then post a Command and bump the eventfd; run()
 * applies the queued commands at its next wake, so byId and byClient are touched by that thread
 * alone and need no lock. Once per loop, run() copies each touched session's counters back into
 * published_ under the mutex, where stats() reads them. enableForwarding builds the device,
 * forwarding and the nftables table; addSession and removeSession keep the exits map in step while
 * forwarding is on. stop() joins the thread before it closes the sockets, drops the table and
 * closes the device.
 */
#include "dataplane.h"

// The C library's interface header first: the kernel's then leaves out what
// it already has.
#include <net/if.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/netlink.h"
#include "platform/packetpump.h"
#include "platform/tunnel.h"

// posix_spawn is handed this so the child inherits the current environment.
extern char** environ;

namespace dz::server {

namespace {

constexpr char kDevicePattern[] = "dzline%d";
constexpr char kDeviceAddress[] = "10.99.0.1";
constexpr int kDevicePrefix = 16;
constexpr char kNft[] = "/usr/sbin/nft";
// The table, its map and its chain; the first two lines clear what an
// earlier run may have left.
constexpr char kTable[] =
    "table ip dizizadoruz\n"
    "delete table ip dizizadoruz\n"
    "table ip dizizadoruz {\n"
    "  map exits { type ipv4_addr : ipv4_addr; }\n"
    "  chain postrouting {\n"
    "    type nat hook postrouting priority srcnat; policy accept;\n"
    "    ip saddr 10.99.0.0/16 snat to ip saddr map @exits\n"
    "  }\n"
    "}\n";

// Epoll keys for the eventfd and the device; socket events use the descriptor itself as their key,
// and no non-negative int cast to 64 bits can reach these all-ones values.
constexpr std::uint64_t kWakeKey = ~0ull, kDeviceKey = ~1ull;

// The address in network byte order; 0 when the text is not a dotted quad.
std::uint32_t toAddress(const QString& text) {
    // Zero-initialised, so a failed parse returns 0, which addSession treats as a refusal.
    in_addr a{};
    return inet_pton(AF_INET, text.toLatin1().constData(), &a) == 1 ? a.s_addr : 0;
}

// The dotted quad of an address, formatted here (never taken as given).
QByteArray quad(std::uint32_t address) {
    // Zeroed, so if inet_ntop fails the result is an empty array, not stray bytes.
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QByteArray(text);
}

}  // namespace

// Owned by the worker thread from the moment its Add command is applied; the other threads keep
// only its id in ids_.
struct DataPlane::Session {
    quint32 id = 0;
    int fd = -1;
    // Both in network byte order, as toAddress returns them, so they compare directly with
    // addresses read from packet headers.
    std::uint32_t client = 0, exit = 0;
    std::unique_ptr<datachannel::Channel> channel;
    // The source of the last datagram the channel accepted; until one arrives hasPeer is false,
    // and nothing is sent or sealed for the session.
    sockaddr_in peer{};
    bool hasPeer = false;
    // Keeps a session from entering run()'s touched list more than once per loop.
    bool touched = false;
    SessionStats st;
};

struct DataPlane::Command {
    enum Kind { Socket, Device, Add, Remove } kind;
    int fd = -1;
    quint32 id = 0;
    // Filled only for Add; posting the command moves the session's ownership to the thread.
    std::unique_ptr<Session> session;
};

bool runProgram(const char* program, const std::vector<QByteArray>& args, const QByteArray& input,
                QByteArray* output) {
    // Both pipes are close-on-exec; the child gets only the ends the dup2 actions place on 0, 1
    // and 2.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error shares the output pipe, so a failing program's messages reach `output` (nft()
    // returns them as its error).
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const QByteArray& a : args) argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program is run by path, with no PATH search.
    const int r = ::posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are already closed, so on a spawn failure only the parent's ends remain to
    // close.
    if (r != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    // The scripts are small: all of the input goes before the output is read.
    for (qsizetype done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.constData() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-length write ends the input early; closing the pipe below still gives
        // the child end of file.
        if (n <= 0) break;
        done += n;
    }
    ::close(in[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(buf, n);
    }
    ::close(out[0]);
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, or exiting nonzero, counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// When sodium_init fails, no thread starts; thread_ is then not joinable and addSession returns 0.
DataPlane::DataPlane(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = packet::monotonicMs;
    if (sodium_init() < 0) return;  // no session ids without it: addSession refuses
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    // Started only after the epoll set and eventfd exist, since run() waits on them at once.
    thread_ = std::thread([this] { run(); });
}

DataPlane::~DataPlane() {
    // stop() joins the thread before the descriptors it waits on are closed.
    stop();
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool DataPlane::enableForwarding(QString* error) {
    // Every failure closes the device again; the table is loaded last, so a failure never leaves
    // it behind.
    auto fail = [&](const QString& why) {
        if (error) *error = "data plane: " + why;
        if (tunFd_ >= 0) ::close(tunFd_);
        tunFd_ = -1;
        tunName_.clear();
        return false;
    };
    // A second call after success changes nothing and reports success.
    if (tunFd_ >= 0) return true;
    // The rule of the adapters holds here too: root, in a named namespace.
    if (!TunnelAdapter::allowed())
        return fail(
            "needs root inside a named network namespace (ip netns add), not the first one");
    QString reason;
    const TunnelAdapter::Device device =
        TunnelAdapter::makeDevice(kDevicePattern, O_NONBLOCK, &reason);
    if (device.fd < 0) return fail(reason);
    tunFd_ = device.fd;
    tunName_ = device.name;
    const quint32 index = device.ifindex;
    if (netlink::addAddress(index, toAddress(kDeviceAddress), kDevicePrefix) !=
            netlink::Change::Done ||
        netlink::setLinkUp(index) != netlink::Change::Done)
        return fail("the device " + tunName_ + " refused its address or state");
    QFile forward("/proc/sys/net/ipv4/ip_forward");
    // Exactly two bytes must be written; a short write counts as failure.
    if (!forward.open(QIODevice::WriteOnly) || forward.write("1\n") != 2)
        return fail("cannot turn IPv4 forwarding on");
    forward.close();
    QString why;
    if (!nft(kTable, &why)) return fail("nftables: " + why);
    // The thread begins polling the device only once address, forwarding and table are all in
    // place.
    post(Command{Command::Device, tunFd_, 0, nullptr});
    // Set last, so addSession adds map elements only once the table exists.
    forwarding_.store(true);
    return true;
}

bool DataPlane::nft(const QByteArray& script, QString* error) {
    // Serialises nft runs so scripts from concurrent callers never interleave.
    std::lock_guard lock(nftMutex_);
    QByteArray out;
    if (runProgram(kNft, {"-f", "-"}, script, &out)) return true;
    // The error is nft's own merged output, trimmed.
    if (error) *error = QString::fromLocal8Bit(out.trimmed());
    return false;
}

void DataPlane::post(Command c) {
    {
        std::lock_guard lock(mutex_);
        // The eventfd counter accumulates, so several posts before a wake cause one wake, and the
        // thread then takes the whole queue in one swap.
        commands_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void DataPlane::addSocket(int fd) {
    // Non-blocking, so a batch receive on it never stalls the thread; sockets_ records it for
    // closing at stop.
    packet::enlargeBuffers(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
    }
    post(Command{Command::Socket, fd, 0, nullptr});
}

quint32 DataPlane::addSession(int udpFd, const datachannel::Key& psk, const QString& clientAddress,
                              const QString& exitAddress) {
    // Refused when no thread runs or stop has begun, as the Add command would never be applied.
    if (!thread_.joinable() || stop_.load()) return 0;
    auto s = std::make_unique<Session>();
    s->fd = udpFd;
    s->client = toAddress(clientAddress);
    s->exit = toAddress(exitAddress);
    // An address that fails to parse yields 0 and refuses the session.
    if (!s->client || !s->exit) return 0;
    {
        std::lock_guard lock(mutex_);
        // Zero is the failure value and ids_ holds every live id; reserving the id under the lock
        // keeps concurrent calls from picking the same one.
        do {
            s->id = randombytes_random();
        } while (s->id == 0 || ids_.count(s->id));
        ids_[s->id] = s->client;
        published_[s->id] = SessionStats{};
    }
    // With forwarding on, the NAT entry must exist before the session does; if nft refuses, the
    // reservation is undone and 0 returned.
    if (forwarding() && !nft("add element ip dizizadoruz exits { " + quad(s->client) + " : " +
                             quad(s->exit) + " }\n")) {
        std::lock_guard lock(mutex_);
        ids_.erase(s->id);
        published_.erase(s->id);
        return 0;
    }
    s->channel =
        std::make_unique<datachannel::Channel>(datachannel::Channel::Role::Responder, s->id, psk);
    // Copied before the move, since posting empties `s`.
    const quint32 id = s->id;
    post(Command{Command::Add, -1, id, std::move(s)});
    return id;
}

void DataPlane::removeSession(quint32 id) {
    std::uint32_t client = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = ids_.find(id);
        // An unknown or already removed id is ignored.
        if (it == ids_.end()) return;
        client = it->second;
        ids_.erase(it);
        // Erased at once, so stats() returns zeros even before the thread has applied the Remove.
        published_.erase(id);
    }
    post(Command{Command::Remove, -1, id, nullptr});
    // The map element is keyed by client address alone.
    if (forwarding()) nft("delete element ip dizizadoruz exits { " + quad(client) + " }\n");
}

DataPlane::SessionStats DataPlane::stats(quint32 id) const {
    std::lock_guard lock(mutex_);
    const auto it = published_.find(id);
    // An unknown or removed id reads as all zeros.
    return it == published_.end() ? SessionStats{} : it->second;
}

void DataPlane::stop() {
    // Only the first call does the work; later calls, including the destructor's, return at once.
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) {
        // Wakes epoll_wait so the loop sees stop_ without waiting out its timeout.
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    std::vector<int> sockets;
    {
        std::lock_guard lock(mutex_);
        sockets.swap(sockets_);
        // Unapplied commands are dropped; any session an Add still held is freed with it.
        commands_.clear();
    }
    for (int fd : sockets) ::close(fd);
    if (tunFd_ >= 0) {
        // Forwarding reads false before the table goes.
        forwarding_.store(false);
        nft("delete table ip dizizadoruz\n");
        ::close(tunFd_);  // the device goes with its descriptor
        tunFd_ = -1;
    }
}

void DataPlane::run() {
    try {
        std::unordered_map<quint32, std::unique_ptr<Session>> byId;
        std::unordered_map<std::uint32_t, Session*> byClient;
        int tun = -1;
        packet::Batch in, out;
        std::vector<std::uint8_t> reply;
        // Parallel to the slots queued in `out`: after a flush, each sent or failed datagram is
        // credited to its own session.
        Session* queuedFor[packet::Batch::kCount];
        std::size_t queuedSize[packet::Batch::kCount];
        // A batch leaves through one socket, so queueing for another session's socket flushes
        // first.
        int queuedFd = -1;
        std::vector<Command> commands;
        std::vector<Session*> touched;
        // Zero makes the first loop sweep every channel.
        std::int64_t nextSweep = 0;
        epoll_event events[16];
        packet::BusyPoll busy(packet::busyPollFromEnvironment(packet::kDefaultBusyPollUs));

        auto touch = [&](Session* s) {
            if (!s->touched) {
                s->touched = true;
                touched.push_back(s);
            }
        };
        auto sendTo = [&](Session* s, const std::vector<std::uint8_t>& d) {
            if (d.empty() || !s->hasPeer) return;
            // wireSent grows only when the whole datagram went out; the session is touched either
            // way.
            if (::sendto(s->fd, d.data(), d.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&s->peer),
                         sizeof s->peer) == static_cast<ssize_t>(d.size()))
                s->st.wireSent += d.size();
            touch(s);
        };
        // Of the queued datagrams, the first `sent` are counted out and the rest dropped: with 5
        // queued and flush returning 3, packetsOut gains 3 and dropped 2.
        auto flushOut = [&] {
            if (!out.queued()) return;
            const int queued = out.queued();
            const int sent = out.flush(queuedFd);
            for (int k = 0; k < queued; ++k) {
                Session* s = queuedFor[k];
                if (k < sent) {
                    s->st.wireSent += queuedSize[k];
                    ++s->st.packetsOut;
                } else {
                    ++s->st.dropped;
                }
                touch(s);
            }
        };
        packet::Coalescer toDevice;
        Session* heldFor = nullptr;
        auto flushToDevice = [&] {
            const int held = toDevice.held();
            if (!held) return;
            (toDevice.flush(tun) ? heldFor->st.packetsIn : heldFor->st.dropped) +=
                static_cast<quint64>(held);
        };
        auto fromSocket = [&](int fd, std::int64_t now) {
            const int n = in.receive(fd);
            for (int i = 0; i < n; ++i) {
                std::uint8_t* d = in.slot(i);
                const std::size_t len = in.length(i);
                const auto it = byId.find(datachannel::sessionIdOf(d, len));
                // A datagram counts only on its session's own socket; an unknown id or a different
                // line is a stray.
                if (it == byId.end() || it->second->fd != fd) {
                    ++strays_;
                    continue;
                }
                Session* s = it->second.get();
                touch(s);
                s->st.wireReceived += len;
                std::size_t plain = 0;
                const auto ev = s->channel->receive(d, len, now, &plain, &reply);
                // A rejected datagram leaves the peer unchanged, so only authenticated traffic can
                // move where replies go.
                if (ev == datachannel::Channel::Event::Dropped) continue;
                s->peer = in.source(i);
                s->hasPeer = true;
                if (ev == datachannel::Channel::Event::Reply) sendTo(s, reply);
                if (ev == datachannel::Channel::Event::Packet) {
                    std::uint8_t* ip = d + datachannel::kHeaderSize;
                    // A packet whose source is not the session's client address is counted
                    // dropped, never written to the device.
                    if (tun >= 0 && packet::sourceOf(ip, plain) == s->client) {
                        packet::clampMss(ip, plain, datachannel::kMss);
                        // A run holds one flow, so one session's packets.
                        if (!toDevice.add(ip, plain)) {
                            flushToDevice();
                            toDevice.add(ip, plain);
                        }
                        heldFor = s;
                    } else {
                        ++s->st.dropped;
                    }
                }
                // A channel whose next tick moved earlier pulls the sweep forward.
                nextSweep = std::min(nextSweep, s->channel->nextTickMs());
            }
            flushToDevice();  // the slots take the next batch
        };
        out.setVnetHeader(true);  // the device is made with it (enableForwarding)
        bool tunWasReady = false;
        auto fromDevice = [&](std::int64_t now) {
            bool closed = false;
            const std::uint64_t rejected = out.rejected();
            // A device that was quiet the round before most likely holds one packet.
            const int n = out.readPackets(tun, &closed, tunWasReady ? packet::Batch::kCount : 1);
            deviceDrops_ += out.rejected() - rejected;
            for (int i = 0; i < n; ++i) {
                // The IP packet sits past room left for the channel header, so seal works on the
                // slot in place.
                std::uint8_t* ip = out.slot(i) + datachannel::kHeaderSize;
                const std::size_t len = out.length(i);
                const auto it = byClient.find(packet::destinationOf(ip, len));
                if (it == byClient.end()) continue;  // no session has the address now
                Session* s = it->second;
                packet::clampMss(ip, len, datachannel::kMss);
                // Without a known peer there is nowhere to send, so sealing is skipped and the
                // packet is dropped.
                const std::size_t sealed = s->hasPeer ? s->channel->seal(out.slot(i), len, now) : 0;
                if (!sealed) {
                    ++s->st.dropped;
                    touch(s);
                    continue;
                }
                if (out.queued() && queuedFd != s->fd) flushOut();
                queuedFd = s->fd;
                queuedFor[out.queued()] = s;
                queuedSize[out.queued()] = sealed;
                out.queue(i, sealed, &s->peer);
            }
            flushOut();
            // A closed device leaves the epoll set; tun of -1 stops all device traffic until
            // another Device command arrives.
            if (closed) {
                ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, tun, nullptr);
                tun = -1;
            }
        };

        while (!stop_.load(std::memory_order_relaxed)) {
            std::int64_t now = clock_();
            // Wait until the next sweep, kept within 0 to 1000 ms: a sweep due in 250 ms waits
            // 250; busy polling may shorten it.
            const int timeout = busy.timeoutMs(
                static_cast<int>(std::clamp<std::int64_t>(nextSweep - now, 0, 1000)));
            const int n = ::epoll_wait(epollFd_, events, 16, timeout);
            // Any error but EINTR ends the thread.
            if (n < 0 && errno != EINTR) break;
            now = clock_();
            bool tunReady = false;
            // Polling pays only where packets are forwarded.
            busy.after(n > 0 && tun >= 0);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == kWakeKey) {
                    std::uint64_t v;
                    (void)!::read(wakeFd_, &v, sizeof v);
                    {
                        std::lock_guard lock(mutex_);
                        // Swapped out under the lock; the commands are applied after it is
                        // released.
                        commands.swap(commands_);
                    }
                    for (Command& c : commands) {
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        switch (c.kind) {
                            case Command::Socket:
                                ev.data.u64 = static_cast<std::uint64_t>(c.fd);
                                ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev);
                                break;
                            case Command::Device:
                                tun = c.fd;
                                ev.data.u64 = kDeviceKey;
                                ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, tun, &ev);
                                break;
                            case Command::Add: {
                                Session* s = c.session.get();
                                // A later session with the same client address takes over this
                                // entry.
                                byClient[s->client] = s;
                                byId[s->id] = std::move(c.session);
                                // A new channel may need its first tick now.
                                nextSweep = now;
                                break;
                            }
                            case Command::Remove: {
                                const auto it = byId.find(c.id);
                                if (it == byId.end()) break;
                                const auto bc = byClient.find(it->second->client);
                                // Erased only when the entry still names this session, so a newer
                                // session sharing the address keeps its route.
                                if (bc != byClient.end() && bc->second == it->second.get())
                                    byClient.erase(bc);
                                // Removed from the touched list so the publish step never reads a
                                // freed session.
                                std::erase(touched, it->second.get());
                                byId.erase(it);
                                break;
                            }
                        }
                    }
                    commands.clear();
                } else if (key == kDeviceKey) {
                    // A split super packet may fill more than one batch.
                    do {
                        if (tun >= 0) fromDevice(now);
                    } while (tun >= 0 && out.pending());
                    tunReady = true;
                } else {
                    fromSocket(static_cast<int>(key), now);
                }
            }
            tunWasReady = tunReady;
            // The sweep ticks every due channel and sets the next sweep to the earliest tick, or
            // one second on.
            if (now >= nextSweep) {
                nextSweep = now + 1000;
                for (auto& [id, s] : byId) {
                    if (now >= s->channel->nextTickMs()) sendTo(s.get(), s->channel->tick(now));
                    nextSweep = std::min(nextSweep, s->channel->nextTickMs());
                }
            }
            if (touched.empty()) continue;
            std::lock_guard lock(mutex_);
            for (Session* s : touched) {
                s->touched = false;
                s->st.channel = s->channel->counters();
                // Skipped when removeSession has already dropped the id.
                if (const auto it = published_.find(s->id); it != published_.end())
                    it->second = s->st;
            }
            touched.clear();
        }
    } catch (...) {
        // Only an allocation throws here; the plane then ends.
    }
}

}  // namespace dz::server
