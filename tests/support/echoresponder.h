/*
 * Answers ICMP echo requests on a raw socket that a background thread opens inside a named network
 * namespace, replying for each configured address after its delay, and logging every echo request
 * that arrives. The constructor fills the address-to-delay map, starts the thread and blocks until
 * the thread has either opened the socket or failed; ok() reports which. The thread's loop turns
 * each request into a reply queued by due time and sends due replies from the pinged address. The
 * destructor sets the stop flag and joins, which waits out at most one 20 ms poll.
 */
#pragma once

// A userspace echo responder for a namespace whose kernel ignores echo
// requests: it answers each request to one of its addresses after the delay
// chosen for that address, or never (a silent address), and records when
// every request arrived.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz::test {

class EchoResponder {
  public:
    using Clock = std::chrono::steady_clock;
    // One echo request as seen by the loop: its receive time and its destination in dotted text,
    // recorded whether or not it gets an answer.
    struct Arrival {
        Clock::time_point at;
        std::string to;
    };

    // Runs inside the namespace `ns` (a name under /run/netns). `delaysMs`:
    // address -> delay in milliseconds; a negative delay never answers.
    EchoResponder(const std::string& ns, std::map<std::string, double> delaysMs) {
        for (const auto& [addr, ms] : delaysMs) {
            in_addr a{};
            ::inet_pton(AF_INET, addr.c_str(), &a);
            // Keys are in network byte order so they compare directly with the destination bytes
            // copied out of the IP header.
            delays_[a.s_addr] = ms;
        }
        // 0 while the thread sets up, 1 once the socket is open, 2 on failure; it is captured by
        // reference, which holds because the constructor does not return until the value is
        // nonzero and the thread never touches it afterwards.
        std::atomic<int> state{0};
        thread_ = std::thread([this, ns, &state] {
            const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            // setns moves only this thread, so the raw socket belongs to the namespace while the
            // caller's threads stay where they are.
            const bool inside = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
            if (nsfd >= 0) ::close(nsfd);
            fd_ = inside ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1;
            state = fd_ >= 0 ? 1 : 2;
            if (fd_ >= 0) loop();
        });
        while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ok_ = state == 1;
    }
    // Joining before closing keeps the loop from ever using a closed descriptor; if setup failed
    // the loop never ran and the join returns at once.
    ~EchoResponder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    EchoResponder(const EchoResponder&) = delete;
    EchoResponder& operator=(const EchoResponder&) = delete;

    bool ok() const { return ok_; }
    std::vector<Arrival> arrivals() const {
        std::lock_guard<std::mutex> lock(m_);
        return arrivals_;
    }

  private:
    struct Pending {
        uint32_t from;  // our address that was pinged
        uint32_t to;    // the requester
        std::vector<uint8_t> icmp;
    };

    // Ones'-complement sum of big-endian 16-bit words, with an odd last byte as the high half of a
    // word, carries folded back, then inverted; bytes 00 01 F0 00 sum to 0xF001 and give 0x0FFE.
    static uint16_t checksum(const uint8_t* d, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
        if (n & 1) sum += static_cast<uint32_t>(d[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }

    void send(const Pending& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = p.to;
        iovec iov{const_cast<uint8_t*>(p.icmp.data()), p.icmp.size()};
        // The IP_PKTINFO message with ipi_spec_dst sets the reply's source to the pinged address,
        // which may be one of the peer's extra addresses rather than one the kernel would pick.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = p.from;  // answer from the address that was pinged
        memcpy(CMSG_DATA(c), &info, sizeof info);
        ::sendmsg(fd_, &msg, 0);
    }

    void loop() {
        std::multimap<Clock::time_point, Pending> due;
        uint8_t buf[70000];
        while (!stop_) {
            // Wait at most 20 ms so stop_ is seen promptly, less when a reply falls due sooner,
            // and zero when one is overdue; a reply due in 5 ms gives a 5 ms timeout.
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
            if (!due.empty())
                wait = std::min(
                    wait, std::max(std::chrono::nanoseconds(0),
                                   std::chrono::nanoseconds(due.begin()->first - Clock::now())));
            timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                        static_cast<long>(wait.count() % 1000000000)};
            pollfd p{fd_, POLLIN, 0};
            ::ppoll(&p, 1, &ts, nullptr);
            for (;;) {
                // The non-blocking recv drains everything queued after the poll and ends on the
                // first error such as no more data.
                const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) break;
                const auto now = Clock::now();
                // 28 bytes is a minimal 20-byte IP header plus the 8-byte ICMP header.
                if (n < 28) continue;
                // The low nibble of the first byte counts 32-bit words: 0x45 gives 20 bytes, so
                // the ICMP type is at buf[20], and type 8 is an echo request.
                const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
                if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != 8) continue;  // echo requests
                uint32_t src, dst;
                memcpy(&src, buf + 12, 4);
                memcpy(&dst, buf + 16, 4);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &dst, text, sizeof text);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    // Logged before the delay lookup, so requests to silent or unconfigured
                    // addresses are recorded too.
                    arrivals_.push_back(Arrival{now, text});
                }
                auto d = delays_.find(dst);
                if (d == delays_.end() || d->second < 0) continue;
                // The roles swap: the pinged address becomes the sender and the requester the
                // target; the whole ICMP message is copied so identifier, sequence and payload
                // come back unchanged.
                Pending reply{dst, src, std::vector<uint8_t>(buf + ihl, buf + n)};
                reply.icmp[0] = 0;  // echo reply
                // The checksum covers the whole ICMP message including its own field, so that
                // field must be zero while it is computed.
                reply.icmp[2] = reply.icmp[3] = 0;
                const uint16_t sum = checksum(reply.icmp.data(), reply.icmp.size());
                reply.icmp[2] = static_cast<uint8_t>(sum >> 8);
                reply.icmp[3] = static_cast<uint8_t>(sum);
                // The delay counts from the receive time; 2.5 means 2500 microseconds after now.
                const auto at = now + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(d->second));
                due.emplace(at, std::move(reply));
            }
            // Sends, earliest first, every reply whose due time has passed; the multimap keeps
            // them ordered and allows equal times.
            while (!due.empty() && due.begin()->first <= Clock::now()) {
                send(due.begin()->second);
                due.erase(due.begin());
            }
        }
    }

    std::map<uint32_t, double> delays_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    int fd_ = -1;
    // Guards only arrivals_; delays_ is written before the thread starts and only read afterwards.
    mutable std::mutex m_;
    std::vector<Arrival> arrivals_;
};

}  // namespace dz::test
