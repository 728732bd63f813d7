#include "platform/tunnel.h"

// The C library's interface header first: the kernel's then leaves out what
// it already has.
#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QRegularExpression>
#include <cstring>
#include <utility>

#include "platform/datachannel.h"
#include "platform/packetpump.h"
#include "platform/privileged.h"
#include "platform/undojournal.h"

namespace dz {

namespace {

constexpr char kNamePattern[] = "dzvpn%d";

// Device and inode of a namespace link; {0, 0} when it cannot be read.
std::pair<dev_t, ino_t> namespaceOf(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Whether the namespace is one made for the purpose: named under /run/netns,
// as `ip netns add` makes them.
bool namedNamespace(const std::pair<dev_t, ino_t>& ns) {
    const QDir dir(QStringLiteral("/run/netns"));
    for (const QString& name : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (namespaceOf(dir.filePath(name).toLocal8Bit().constData()) == ns) return true;
    return false;
}

// The dotted quad as the netlink layer holds it (first octet lowest); 0 when
// the text is not one.
quint32 toAddress(const QString& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return 0;
    return a.s_addr;
}

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Whether `fd` is a tunnel device (IP packets, no Ethernet frames) named
// `name`; `why` gets the reason when not.
bool isTunNamed(int fd, const QString& name, QString* why) {
    if (fd < 0) {
        *why = QStringLiteral("no descriptor came with the reply");
        return false;
    }
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
        *why = QStringLiteral("the descriptor is no tunnel device (%1)").arg(systemError());
        return false;
    }
    if ((ifr.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN) {
        *why = QStringLiteral("the descriptor is no IP tunnel device");
        return false;
    }
    const QString got =
        QString::fromLatin1(ifr.ifr_name, static_cast<int>(strnlen(ifr.ifr_name, IFNAMSIZ)));
    if (got != name) {
        *why = QStringLiteral("the descriptor is device %1, not %2").arg(got, name);
        return false;
    }
    return true;
}

// Sets the MTU of the link `name` in the calling thread's namespace.
bool setMtu(const char (&name)[IFNAMSIZ], int mtu) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_mtu = mtu;
    const bool ok = ::ioctl(s, SIOCSIFMTU, &ifr) == 0;
    ::close(s);
    return ok;
}

// The route the main table gives `address` now: longest prefix, then lowest
// metric. False when the address is local or loopback or nothing matches.
bool currentRoute(quint32 address, netlink::Route* out) {
    if ((address & 0xFF) == 127) return false;  // loopback: the local table answers it
    const auto addrs = netlink::addresses();
    if (addrs.ok)
        for (const auto& a : addrs.rows)
            if (a.local == address) return false;
    const auto routes = netlink::routes();
    if (!routes.ok) return false;
    const netlink::Route* best = nullptr;
    for (const auto& r : routes.rows) {
        if (r.type != RTN_UNICAST) continue;
        if (((r.dst ^ address) & netlink::maskOfPrefix(r.prefixLen)) != 0) continue;
        if (!best || r.prefixLen > best->prefixLen ||
            (r.prefixLen == best->prefixLen && r.metric < best->metric))
            best = &r;
    }
    if (!best) return false;
    *out = *best;
    return true;
}

}  // namespace

bool TunnelAdapter::allowed() {
    if (privileged::forwarding()) {
        const auto reply = privileged::callOk({{"op", "adapter.allowed"}});
        return reply && reply->value("allowed").toBool();
    }
    if (::geteuid() != 0) return false;
    const auto here = namespaceOf("/proc/thread-self/ns/net");
    if (here.second == 0 || here == namespaceOf("/proc/1/ns/net")) return false;
    return namedNamespace(here);
}

TunnelAdapter::Device TunnelAdapter::makeDevice(const char* pattern, int openFlags,
                                                QString* error) {
    Device d;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | openFlags);
    if (fd < 0) {
        setError(error, "/dev/net/tun: " + systemError());
        return d;
    }
    auto fail = [&](const QString& why) {
        setError(error, why);
        ::close(fd);  // the device goes with its only descriptor
        return Device{};
    };
    ifreq ifr{};
    // With the vnet header and offloads, the device hands over TCP as super
    // packets the pump splits, which spares the stack most of its work.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, pattern, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("tunnel device: " + systemError());
    if (!packet::enableOffload(fd)) return fail("tunnel device offloads: " + systemError());
    const quint32 index = ::if_nametoindex(ifr.ifr_name);
    if (!index) return fail("tunnel device has no index");
    if (!setMtu(ifr.ifr_name, datachannel::kMtu))
        return fail("tunnel device: MTU refused: " + systemError());
    d.fd = fd;
    d.name = QString::fromLatin1(ifr.ifr_name, static_cast<int>(strnlen(ifr.ifr_name, IFNAMSIZ)));
    d.ifindex = index;
    return d;
}

std::unique_ptr<TunnelAdapter> TunnelAdapter::open(const QString& clientAddress,
                                                   const QString& lineAddress, bool remoteDefault,
                                                   QString* error) {
    if (privileged::forwarding()) {
        auto answer = privileged::callWithDescriptor({{"op", "adapter.open"},
                                                      {"client", clientAddress},
                                                      {"line", lineAddress},
                                                      {"remoteDefault", remoteDefault}});
        if (!answer || !answer->reply.value("ok").toBool()) {
            setError(error, answer ? answer->reply.value("error").toString()
                                   : QStringLiteral("the helper cannot be reached"));
            return nullptr;
        }
        // From here on the helper holds an adapter for us: a refusal below
        // closes what came and tells the helper (the destructor).
        std::unique_ptr<TunnelAdapter> t(new TunnelAdapter);
        t->remote_ = true;
        t->name_ = answer->reply.value("name").toString();
        t->ifindex_ = quint32(answer->reply.value("ifindex").toInteger());
        QString why;
        if (!isAdapterName(t->name_)) {
            setError(error, QStringLiteral("the helper's adapter has no adapter name"));
            return nullptr;
        }
        if (!isTunNamed(answer->fd.get(), t->name_, &why)) {
            setError(error, QStringLiteral("the helper's adapter %1: %2").arg(t->name_, why));
            return nullptr;
        }
        t->fd_ = answer->fd.release();
        t->vnet_ = packet::hasVnetHeader(t->fd_);
        return t;
    }
    if (!allowed()) {
        setError(error, "no adapter here: needs root in a named network namespace");
        return nullptr;
    }
    const quint32 client = toAddress(clientAddress);
    if (!client) {
        setError(error, "no client address");
        return nullptr;
    }
    std::unique_ptr<TunnelAdapter> t(new TunnelAdapter);
    const Device device = makeDevice(kNamePattern, 0, error);
    if (device.fd < 0) return nullptr;
    t->fd_ = device.fd;
    t->name_ = device.name;
    t->ifindex_ = device.ifindex;
    t->vnet_ = true;
    // A point-to-point link as a dial-up adapter shows itself.
    ::ioctl(t->fd_, TUNSETLINK, static_cast<unsigned long>(ARPHRD_PPP));
    if (netlink::addAddress(t->ifindex_, client, 32) != netlink::Change::Done ||
        netlink::setLinkUp(t->ifindex_) != netlink::Change::Done) {
        setError(error, "tunnel device: address or link state refused");
        return nullptr;
    }
    if (!remoteDefault) return t;

    // The line's session must stay on the path it had: when that path is the
    // default route, a host route keeps it there.
    netlink::Route before;
    const quint32 line = toAddress(lineAddress);
    if (line && currentRoute(line, &before) && before.prefixLen == 0) {
        netlink::Route pin;
        pin.dst = line;
        pin.prefixLen = 32;
        pin.gateway = before.gateway;
        pin.ifindex = before.ifindex;
        pin.protocol = RTPROT_STATIC;
        pin.scope = before.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        if (undo::recordAdded(pin)) {
            if (netlink::addRoute(pin) == netlink::Change::Done) {
                t->pin_ = pin;
                t->pinned_ = true;
            } else {
                undo::forgetAdded(pin);
            }
        }
    }
    netlink::Route def;
    def.ifindex = t->ifindex_;
    def.protocol = RTPROT_STATIC;
    def.scope = RT_SCOPE_LINK;
    if (netlink::prependRoute(def) != netlink::Change::Done)
        setError(error, "tunnel device: default route refused");
    return t;
}

bool TunnelAdapter::isAdapterName(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^dzvpn[0-9]+$"));
    return form.match(name).hasMatch();
}

int TunnelAdapter::releaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool TunnelAdapter::present() const {
    const QByteArray name = name_.toLatin1();
    return ifindex_ != 0 && ::if_nametoindex(name.constData()) == ifindex_;
}

TunnelAdapter::~TunnelAdapter() {
    if (remote_) {
        // The device first (its default route goes with it), then the line's
        // host route, which the helper holds.
        if (fd_ >= 0) ::close(fd_);
        privileged::call({{"op", "adapter.close"}, {"name", name_}});
        return;
    }
    if (pinned_) {
        const auto gone = netlink::deleteRoute(pin_);
        if (gone == netlink::Change::Done || gone == netlink::Change::NotFound)
            undo::forgetAdded(pin_);
    }
    // Closing the descriptor removes the device, its address and its routes.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace dz
