#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>

namespace dz::icmp {

// Which socket carries the echo. Auto takes an unprivileged datagram ICMP
// socket where the system allows it (net.ipv4.ping_group_range), else a raw
// socket (root or CAP_NET_RAW).
enum class SocketKind { Auto, Datagram, Raw };

enum class Status {
    Reply,          // an echo reply arrived; rttMs holds the round-trip time
    TimedOut,       // no reply within the time-out
    Cancelled,      // the caller's cancel flag was raised while waiting
    ResolveFailed,  // the host name gives no IPv4 address
    NotPermitted,   // neither socket kind may be opened by this process
    Error,          // the request could not be sent (no route, socket error)
};

struct EchoOptions {
    int dataSize = 56;     // bytes of data after the ICMP header
    int ttl = 64;          // time to live of the request
    int timeoutMs = 4000;  // wait for the reply at most this long
    SocketKind kind = SocketKind::Auto;
    // Raised by another thread to end the wait early (checked every 50 ms).
    const std::atomic<bool>* cancel = nullptr;
};

struct EchoResult {
    Status status = Status::Error;
    double rttMs = 0.0;      // round-trip time, from the kernel's receive timestamp
    double elapsedMs = 0.0;  // time spent waiting, whatever the outcome
    QString address;         // the dotted IPv4 address pinged
    SocketKind used = SocketKind::Auto;
    QString error;  // what went wrong, for diagnostics
};

// Resolves a dotted IPv4 address or a host name (first IPv4 address of the
// lookup). An empty name does not resolve. On success `dotted` receives the
// address text and `addr` the address in network byte order.
bool resolveIPv4(const QString& host, quint32* addr, QString* dotted);

// Sends one echo request to `host` and waits for its own reply: replies are
// matched by identifier, sequence number, source address and a per-request
// token in the data, so many requests may be outstanding at once from
// different threads. Never throws; every failure is a status.
EchoResult echo(const QString& host, const EchoOptions& options = {});

// Whether this process may open the given socket kind at all.
bool canOpen(SocketKind kind);

}  // namespace dz::icmp
