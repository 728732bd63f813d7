#pragma once

// Two network namespaces made for one test ("client" and "peer") joined by a
// veth pair, and a scope that moves the calling thread into one of them.
// Threads started inside the scope stay in that namespace. Nothing here
// touches the machine's own namespace beyond creating and deleting the two.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace dz::test {

class NetnsPair {
  public:
    static constexpr const char* kClientAddr = "10.77.0.1";
    static constexpr const char* kPeerAddr = "10.77.0.2";

    // `peerAddrs`: extra addresses (10.77.x.y) the peer owns.
    explicit NetnsPair(const std::vector<std::string>& peerAddrs) {
        static std::atomic<int> serial{0};
        const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(serial++);
        client = "dzlc" + tag;
        peer = "dzlp" + tag;
        clientIf = "vc" + tag;
        peerIf = "vp" + tag;
        if (!run("ip netns add " + client) || !run("ip netns add " + peer)) return;
        made_ = true;
        std::string batch = "link add " + clientIf + " netns " + client + " type veth peer name " +
                            peerIf + " netns " + peer + "\n";
        if (!run("ip -batch - <<'EOF'\n" + batch + "EOF")) return;
        std::string c = "addr add " + std::string(kClientAddr) + "/16 dev " + clientIf + "\n" +
                        "link set " + clientIf + " up\nlink set lo up\n";
        std::string p = "addr add " + std::string(kPeerAddr) + "/16 dev " + peerIf + "\n" +
                        "link set " + peerIf + " up\nlink set lo up\n";
        for (const std::string& a : peerAddrs) p += "addr add " + a + "/32 dev " + peerIf + "\n";
        if (!run("ip -n " + client + " -batch - <<'EOF'\n" + c + "EOF")) return;
        if (!run("ip -n " + peer + " -batch - <<'EOF'\n" + p + "EOF")) return;
        // The peer's kernel stays silent: only the test's responder answers.
        if (!sysctl(peer, "net.ipv4.icmp_echo_ignore_all", "1")) return;
        ok_ = true;
    }
    ~NetnsPair() {
        if (made_) {
            run("ip netns del " + client);
            run("ip netns del " + peer);
        }
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Sets a per-namespace sysctl inside one of the two namespaces.
    bool sysctl(const std::string& ns, const std::string& key, const std::string& value) {
        return run("ip netns exec " + ns + " sysctl -qw " + key + "='" + value + "'");
    }

    std::string client, peer, clientIf, peerIf;

  private:
    bool run(const std::string& cmd) {
        const std::string full = "{ " + cmd + "\n} >/dev/null 2>&1";
        if (::system(full.c_str()) == 0) return true;
        error_ += "failed: " + cmd + "\n";
        return false;
    }

    bool made_ = false;
    bool ok_ = false;
    std::string error_;
};

// Moves the calling thread into the named namespace until the scope ends.
class NetnsScope {
  public:
    explicit NetnsScope(const std::string& name) {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~NetnsScope() {
        if (ok_) ::setns(self_, CLONE_NEWNET);
        if (self_ >= 0) ::close(self_);
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool ok() const { return ok_; }

  private:
    int self_ = -1;
    bool ok_ = false;
};

}  // namespace dz::test
