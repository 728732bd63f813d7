#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

#include "platform/netlink.h"

// The adapter of a dial-up connection: a point-to-point tunnel device named
// "dzvpn<N>" that carries the client address the line assigned and, when the
// entry asks for the remote default gateway, the default route, for as long
// as the connection is up. The address table then shows the connection as an
// adapter of its own, as the system the client was written for does.
//
// The device changes the route table, so it is made only where that is the
// point: as root, in a named network namespace (one that `ip netns add` made,
// listed under /run/netns), never in the first process's. Anywhere else a
// connection has no adapter. Its MTU is the data channel's (kMtu). Packets
// routed into the device are read from its descriptor by the connection's
// packet pump, which writes the line's packets back into it.
//
// The device belongs to its open descriptor: when the process ends, however
// it ends, the kernel removes it with its address and routes. The one route
// that outlives it is the host route that keeps the line itself on its old
// path once the default route moves into the tunnel; it is written to the
// undo journal before it is added. A client that is not root asks the
// privileged helper for the adapter: the helper makes it, hands its
// descriptor over with the reply and keeps no copy, so the device lives as
// long as the client's descriptor. The client checks that what it got is the
// tunnel device the helper named; closing, it closes the descriptor and asks
// the helper to undo the host route.
namespace dz {

class TunnelAdapter {
  public:
    // Whether a connection made on the calling thread gets an adapter.
    static bool allowed();

    // A tunnel device for IP packets named after `pattern` ("dzvpn%d"), still
    // down, with the packet pump's header and offloads and the data channel's
    // MTU: its descriptor (opened with `openFlags` added to O_RDWR |
    // O_CLOEXEC), name and index; -1 with the reason in `error` when it
    // cannot be made.
    struct Device {
        int fd = -1;
        QString name;
        quint32 ifindex = 0;
    };
    static Device makeDevice(const char* pattern, int openFlags, QString* error);

    // Where allowed, brings an adapter up for `clientAddress`; with `remoteDefault`, the
    // default route goes through it, and the line at `lineAddress` keeps the
    // route it had. Null when no adapter could be made (the reason is left in
    // `error` when given).
    static std::unique_ptr<TunnelAdapter> open(const QString& clientAddress,
                                               const QString& lineAddress, bool remoteDefault,
                                               QString* error = nullptr);
    ~TunnelAdapter();
    TunnelAdapter(const TunnelAdapter&) = delete;
    TunnelAdapter& operator=(const TunnelAdapter&) = delete;

    QString name() const { return name_; }
    // The device's descriptor: packets routed into the adapter are read from
    // it, and packets written to it come out of the adapter.
    int fd() const { return fd_; }
    // Whether each packet on the descriptor comes and goes after a vnet
    // header (packet::kVnetHeaderSize), with checksum and TCP segmentation
    // offload: the adapters made here are; one the helper made is checked.
    bool vnetHeader() const { return vnet_; }
    quint32 ifindex() const { return ifindex_; }

    // The helper's side: hands the descriptor over (the adapter no longer
    // closes it), so the device lives as long as whoever holds it.
    int releaseFd();
    // Whether the device is still there: a link of its name and index.
    bool present() const;

    // Whether a link of that name is a connection's adapter ("dzvpn<N>"):
    // it and its routes go with the connection.
    static bool isAdapterName(const QString& name);

  private:
    TunnelAdapter() = default;

    int fd_ = -1;
    bool vnet_ = false;
    bool remote_ = false;  // the helper holds the device for this client
    QString name_;
    quint32 ifindex_ = 0;
    bool pinned_ = false;
    netlink::Route pin_;
};

}  // namespace dz
