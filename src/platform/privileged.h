#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

#include "platform/netlink.h"

// The privileged helper (dizizadoruz-helper) and the client's side of its
// channel.
//
// A client that does not run as root cannot change routes, the resolver or
// the local-machine store, nor make a connection adapter. When the helper's
// socket exists, the platform layer hands those calls to the helper instead
// of doing them itself; the layers above do not see the difference.
//
// The channel: a Unix stream socket, `$DIZIZADORUZ_HELPER_SOCKET`, else
// "/run/dizizadoruz/helper.sock". The helper serves root and the members of
// the group `dizizadoruz` (checked on the peer's credentials when it
// connects); anybody else gets one refusal and the connection is closed.
//
// Frames: a 4-byte length (big-endian) and that many bytes (1 to kMaxFrame)
// of one UTF-8 JSON object. Each request gets exactly one reply, in order.
// A request names its operation in "op"; a reply holds "ok" (true or false)
// and, when false, "error" with the reason. A frame that is too long ends the
// connection after its refusal; any other malformed request is refused and
// the connection stays.
//
// Requests (fields beyond "op"):
//   "route.add", "route.delete"  "route": a route object as the undo journal
//       writes it (dst, plen, gw, oif, metric, proto, type, scope, table, src;
//       addresses as 32-bit numbers, first octet lowest). Only a host route
//       (/32) to a unicast address, or the default route, in the main table;
//       a default route is added back only when it is missing or the client
//       deleted it. Reply "change": "done", "exists", "notfound", "denied",
//       "failed".
//   "resolver.set"  "servers": addresses (IPv4 or IPv6, at most 16); "link":
//       optional interface name. The machine's own list when the addresses
//       are the ones it had (or none).
//   "journal"  reply "journal": this client's undo journal (JSON text).
//   "adapter.allowed"  reply "allowed".
//   "adapter.open"  "client": IPv4 address, "line": host name or address,
//       "remoteDefault": bool; reply "name", "ifindex", and the device's
//       descriptor as SCM_RIGHTS ancillary data on the reply frame. The helper
//       closes its own copy once sent: the device lives as long as the
//       client's descriptor (the kernel removes it when the last one closes).
//   "adapter.close"  "name"; the helper undoes the line's host route it kept.
//   "reg.exists", "reg.create", "reg.deleteKey", "reg.subKeys",
//   "reg.valueNames"  "key"; reply "exists" or "names" where it applies.
//   "reg.read"  "key", "name"; reply "type" (0 none, 1 text, 4 integer),
//       "text" or "number".
//   "reg.write"  "key", "name", "type" (1 or 4), "text" or "number".
//   "reg.deleteValue"  "key", "name".
// Keys hold at most kMaxKey characters, value names kMaxName, texts kMaxText.
//
// No other reply carries a descriptor; one that arrives anyway is closed, as
// are descriptors beyond the first, and descriptors sent to the helper.
//
// When the connection of a client ends, however the client ended, the helper
// puts back what that client changed: its adapters' host routes, its routes,
// the resolver and the phone-book entries it made. An adapter whose device has
// gone (its client closed the descriptor) is forgotten, its host route undone.
namespace dz::privileged {

// A descriptor owned: closed when the object goes.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The descriptor, no longer owned here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

constexpr quint32 kMaxFrame = 64 * 1024;
constexpr int kMaxKey = 512;
constexpr int kMaxName = 255;
constexpr int kMaxText = 16 * 1024;
constexpr int kMaxServers = 16;

QString socketPath();

// Whether the privileged calls of this process go to the helper: not root,
// and the helper's socket answers. Asked again while no helper was found.
// Not root and no helper: the privileged calls are tried here.
bool forwarding();
// Where a privileged call was tried here and the system refused it: when not
// root, the user is told once that connecting needs the helper.
void refusedHere();

// One request and its reply; nothing when the helper cannot be reached or
// the reply is not a frame. A reply with "ok" false is returned as it is.
std::optional<QJsonObject> call(const QJsonObject& request);
// The same, giving the reply only when its "ok" is true.
std::optional<QJsonObject> callOk(const QJsonObject& request);

// A reply and the descriptor that came with it (none: not valid).
struct ReplyWithFd {
    QJsonObject reply;
    OwnedFd fd;
};
// One request whose reply may carry a descriptor ("adapter.open").
std::optional<ReplyWithFd> callWithDescriptor(const QJsonObject& request);

// What is done, once per process, when the privileged calls can be done
// neither here nor by the helper (the window layer shows a message box).
void setUnavailableNotice(std::function<void()> notice);
QString unavailableText();

// Tests: treat this process as not root (or as it is, with nullopt), and
// forget the helper connection and the notice given.
void setUnprivilegedForTests(std::optional<bool> unprivileged);
void resetForTests();

// A route change's outcome as the replies name it ("done", "exists", ...).
QString changeName(netlink::Change c);
netlink::Change changeFromName(const QString& name);
// A route request to the helper; a refusal reads as Denied, no helper as Failed.
netlink::Change forwardRoute(const QString& op, const netlink::Route& r);

// Frame I/O on a blocking descriptor. writeFrame sends `passFd`, when it is
// one, as SCM_RIGHTS with the frame. readFrame: 1 with a frame, 0 at the end
// of the stream, -1 on error, -2 when the announced length is out of bounds
// (nothing more can be read in step then). The first descriptor that came
// with the frame goes to `received` (on 1 only); every other one is closed
// (all of them when `received` is null).
bool writeFrame(int fd, const QByteArray& payload, int passFd = -1);
int readFrame(int fd, QByteArray* payload, OwnedFd* received = nullptr);
// The payload as a JSON object; nothing when it is not one.
std::optional<QJsonObject> parseObject(const QByteArray& payload);
QByteArray frameOf(const QByteArray& payload);

}  // namespace dz::privileged
