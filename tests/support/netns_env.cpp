/*
 * Helpers for tests that need their own network namespaces: running the ip tool, building a
 * namespace alone or with a gateway namespace and veth links, moving the calling thread into a
 * namespace for a scope, and dropping effective capabilities for a scope. Namespace names carry
 * the prefix, the process id and a counter, so reapStale can delete those whose creator no longer
 * exists before each new one is made. Inside and WithoutCaps restore the previous namespace or
 * capabilities on destruction and abort if that fails, so a thread never goes on in a changed
 * state.
 */
#include "netns_env.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <atomic>
#include <cstdlib>

namespace dz::test {

namespace {

ino_t nsInode(const char* path) {
    struct stat st {};
    // The inode identifies the namespace; 0 means it could not be read, which awayFromHome treats
    // as unknown.
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// The namespace the process started in, read before any test moves a thread.
const ino_t kHome = nsInode("/proc/thread-self/ns/net");

constexpr char kPrefix[] = "dznet";

QString ipProgram() {
    const QString p =
        QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    // Falls back to a bare name that the process lookup resolves through PATH.
    return p.isEmpty() ? QStringLiteral("ip") : p;
}

// Deletes namespaces that earlier test processes of ours left behind when
// they were killed.
void reapStale() {
    const QStringList names = QDir("/run/netns").entryList(QDir::Files | QDir::System);
    for (const QString& n : names) {
        if (!n.startsWith(kPrefix)) continue;
        // For "dznet1234_5", mid(5) gives "1234_5" and the section before '_' gives "1234"; sizeof
        // counts the terminator, hence the minus one.
        const QString pidText = n.mid(int(sizeof(kPrefix)) - 1).section('_', 0, 0);
        bool ok = false;
        const pid_t pid = pidText.toInt(&ok);
        if (!ok || pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only probes: success or EPERM means a process with that pid exists, so its
        // namespace is left alone.
        if (::kill(pid, 0) == 0 || errno == EPERM) continue;
        ip({"netns", "delete", n});
    }
}

}  // namespace

bool ip(const QStringList& args, QString* error) {
    QProcess p;
    p.start(ipProgram(), args);
    // Success needs the tool to finish within 30 s, exit normally and return 0; otherwise the
    // command and its stderr go into error when given.
    const bool ok =
        p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = "ip " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
    return ok;
}

Netns::Netns(Shape shape) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    reapStale();
    name_ = QString("%1%2_%3").arg(kPrefix).arg(::getpid()).arg(n);
    if (!ip({"netns", "add", name_}, &error_)) return;
    if (!run({"link", "set", "lo", "up"}, &error_)) return;
    if (shape == Empty) {
        ok_ = true;
        return;
    }
    // Named before it is created so the destructor tries to delete it whichever later step fails.
    gateway_ = name_ + "g";
    if (!ip({"netns", "add", gateway_}, &error_)) return;
    // These run inside name_; v1 is created straight into the gateway, and the permanent neighbour
    // entry gives the gateway address v1's link address so no resolution is needed.
    const QStringList steps[] = {
        {"link", "add", "v0", "index", "12", "address", "02:00:00:00:00:0a", "type", "veth", "peer",
         "name", "v1", "address", "02:00:00:00:00:0b", "netns", gateway_},
        {"link", "add", "d0", "index", "21", "address", "02:00:00:00:00:1a", "type", "veth", "peer",
         "name", "d1", "index", "22", "address", "02:00:00:00:00:1b"},
        {"addr", "add", "10.77.0.2/24", "brd", "+", "dev", "v0"},
        {"addr", "add", "10.88.0.5/16", "dev", "d0"},
        {"link", "set", "v0", "up"},
        {"link", "set", "d0", "up"},
        {"link", "set", "d1", "up"},
        {"route", "add", "default", "via", "10.77.0.1"},
        {"neigh", "add", "10.77.0.1", "lladdr", "02:00:00:00:00:0b", "dev", "v0", "nud",
         "permanent"},
    };
    for (const QStringList& s : steps)
        if (!run(s, &error_)) return;
    // run always targets name_, so the gateway's side is configured with an explicit -n.
    if (!ip({"-n", gateway_, "addr", "add", "10.77.0.1/24", "dev", "v1"}, &error_)) return;
    if (!ip({"-n", gateway_, "link", "set", "v1", "up"}, &error_)) return;
    ok_ = true;
}

Netns::~Netns() {
    if (!gateway_.isEmpty()) ip({"netns", "delete", gateway_});
    ip({"netns", "delete", name_});
}

bool Netns::run(const QStringList& args, QString* error) const {
    return ip(QStringList{"-n", name_} + args, error);
}

Inside::Inside(const QString& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd =
        ::open(QByteArray("/run/netns/" + name.toLocal8Bit()).constData(), O_RDONLY | O_CLOEXEC);
    // ok_ becomes true only when both descriptors opened and setns succeeded; otherwise the thread
    // stays where it was.
    if (home_ >= 0 && fd >= 0) ok_ = ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
}

Inside::~Inside() {
    if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never go on elsewhere
    if (home_ >= 0) ::close(home_);
}

bool awayFromHome() {
    const ino_t now = nsInode("/proc/thread-self/ns/net");
    // True only when both inodes could be read and they differ.
    return kHome != 0 && now != 0 && now != kHome;
}

WithoutCaps::WithoutCaps(const std::initializer_list<int>& caps) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    // Capability c sits at bit c%32 of word c/32, so 33 clears bit 1 of the second word; only the
    // effective set drops, leaving permitted intact so the destructor can raise the bits again.
    for (int c : caps) data[c / 32].effective &= ~(1u << (c % 32));
    ok_ = ::syscall(SYS_capset, &hdr, data) == 0;
}

WithoutCaps::~WithoutCaps() {
    if (!ok_) return;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Rereads the current sets so only the effective words change back to what was saved.
    if (::syscall(SYS_capget, &hdr, data) != 0) std::abort();
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    if (::syscall(SYS_capset, &hdr, data) != 0) std::abort();
}

}  // namespace dz::test
