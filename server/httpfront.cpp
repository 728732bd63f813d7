/*
 * Serves HTTP/1.x with one event thread per listener and a shared pool of worker threads. Each
 * Loop polls its eventfd, its listening socket and every connection, and keeps received bytes in
 * the connection's buffer. The bytes are scanned into a head with parseRequestHead, framed by
 * beginBody and turned into an HttpRequest by advance, which queues a Job on HttpFront. A worker
 * runs AccountService::handle and passes the reply back through Loop::finished, which wakes the
 * poll so takeAnswers can queue it for sending. A connection moves Head → Body → Working →
 * Writing, then back to Head or into Linger, and expire closes connections that are dead or past
 * their state's deadline.
 */
#include "httpfront.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>

#include "accountservice.h"

namespace dz::server {

namespace {

using Ms = long long;

// Folds only the ASCII capitals; every other byte, including those above 0x7f, is returned
// unchanged, so no locale is involved.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unequal lengths are rejected before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Only spaces and tabs are stripped; a CR or LF at either end stays in the view.
std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// True when the comma-separated list holds `token` (without case).
bool hasToken(std::string_view list, std::string_view token) {
    // Each comma-separated element is trimmed and compared in turn. For example, with "keep-alive,
    // Close" and token "close", the second element trims to "Close" and matches. An empty list
    // gives false.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (iequals(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the string's terminating NUL, so the check against '\0' is what keeps a
    // NUL byte out of tokens.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view v) {
    // An empty view is not a token.
    return !v.empty() && std::all_of(v.begin(), v.end(), isTokenChar);
}

// The cast to unsigned char lets bytes 0x80 and above pass; only bytes below 0x20 (tab when
// allowed) and DEL count as control.
bool hasControl(std::string_view v, bool tabAllowed) {
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(tabAllowed && c == '\t')) || u == 0x7f) return true;
    }
    return false;
}

// Any status without a case here still goes out with its own number, but with "Unknown" as its
// phrase.
const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// The text of an answer the front gives without asking the service.
std::string refusalText(int status, const HttpLimits& limits) {
    // The 413, 414 and 431 texts quote the configured limits; 400 and any status without a case
    // get "bad request".
    switch (status) {
        case 404:
            return "not found\n";
        case 408:
            return "request timeout\n";
        case 411:
            return "length required: send the body with a Content-Length (chunked bodies are not "
                   "taken)\n";
        case 413:
            return "request body too large: at most " + std::to_string(limits.maxBody) + " bytes\n";
        case 414:
            return "request line too long: at most " + std::to_string(limits.maxRequestLine) +
                   " bytes\n";
        case 415:
            return "unsupported content encoding: send the body uncompressed\n";
        case 417:
            return "expectation failed: only 100-continue is understood\n";
        case 431:
            return "request header fields too large: at most " + std::to_string(limits.maxHeaders) +
                   " headers and " + std::to_string(limits.maxHead) + " bytes\n";
        case 503:
            return "too many connections: try again\n";
        case 505:
            return "HTTP version not supported: use HTTP/1.1\n";
        default:
            return "bad request\n";
    }
}

std::string answerText(const HttpReply& reply, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

// Every refusal is plain ASCII text built from refusalText.
HttpReply refusal(int status, const HttpLimits& limits) {
    HttpReply r;
    r.status = status;
    r.contentType = "text/plain; charset=us-ascii";
    r.body = refusalText(status, limits);
    return r;
}

// Returns -1 for anything that is not a hex digit, which decodePath uses to leave bad escapes
// alone.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An address family other than IPv4 or IPv6 leaves the buffer zeroed, so the result is an empty
// string.
std::string peerText(const sockaddr_storage& sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
    } else if (sa.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text,
                  sizeof text);
    }
    std::string out = text;
    if (out.rfind("::ffff:", 0) == 0 && out.find('.') != std::string::npos) out.erase(0, 7);
    return out;
}

// A non-blocking listening socket on host:port; -1 when it cannot be had.
int bindListener(const std::string& host, int port, int* bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // With AI_PASSIVE and a null host, getaddrinfo returns wildcard addresses.
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // The first address that yields a socket, binds and listens wins; the `fd < 0` condition stops
    // the walk there.
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    // Every candidate failed, and each socket opened along the way was closed inside the loop.
    if (fd < 0) return -1;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
    return fd;
}

// How long a closing connection may still send bytes we throw away, so that
// the peer reads our answer before the connection is reset.
constexpr Ms kLingerMs = 1000;
// At most 1 MiB is read and thrown away while lingering; reaching it ends the connection.
constexpr size_t kLingerBytes = 1 << 20;

}  // namespace

// ---- the request head -------------------------------------------------------

const std::string* RequestHead::header(const std::string& name) const {
    // A linear scan that returns the first matching header in the order sent.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

int RequestHead::count(const std::string& name) const {
    int n = 0;
    // Counts every header of that name, so duplicates can be detected.
    for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
    return n;
}

// Parses incrementally: scan->pos records where the last call stopped, so each call only searches
// bytes received since then, and the request line's position is remembered in scan.
int parseRequestHead(const std::string& buf, const HttpLimits& limits, HeadScan* scan,
                     RequestHead* head, size_t* headLength) {
    // Find the end of the head, looking only at lines not seen before.
    for (;;) {
        const size_t nl = buf.find('\n', scan->pos);
        if (nl == std::string::npos) {
            // No newline yet: while the request line is still unfinished, more than maxRequestLine
            // unterminated bytes already means 414, without waiting for the line's end.
            if (!scan->requestLine && buf.size() - scan->pos > limits.maxRequestLine) return 414;
            return buf.size() > limits.maxHead ? 431 : 0;
        }
        const size_t start = scan->pos;
        size_t end = nl;
        // A CR before the LF is dropped, so both CRLF and a bare LF end a line.
        if (end > start && buf[end - 1] == '\r') --end;
        scan->pos = nl + 1;
        if (!scan->requestLine) {
            // Leading empty lines are skipped, but only up to maxHead bytes of them; past that the
            // request is malformed (400), not too large.
            if (end == start) {  // empty lines before the request line are skipped
                if (scan->pos > limits.maxHead) return 400;
                continue;
            }
            if (end - start > limits.maxRequestLine) return 414;
            scan->requestLine = true;
            scan->lineStart = start;
            scan->lineEnd = end;
        } else if (end == start) {
            // The first empty line after the request line ends the head.
            break;
        } else if (++scan->headers > limits.maxHeaders) {
            return 431;
        }
        // Checked for every line, so a head is refused once it passes maxHead, even before its
        // empty line arrives. With maxHead 16384, a head whose empty line ends at byte 16385 gets
        // 431.
        if (scan->pos > limits.maxHead) return 431;
    }
    *headLength = scan->pos;

    // The request line: method, target and version, one blank apart.
    const std::string_view line(buf.data() + scan->lineStart, scan->lineEnd - scan->lineStart);
    // The line must have exactly two single spaces. "GET / HTTP/1.1" gives sp1 = 3 and sp2 = 5;
    // "GET  / HTTP/1.1" gives an empty target, which is refused below.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // Only origin-form targets starting with '/' are taken; "*" and absolute URIs get 400.
    if (!isToken(method) || target.empty() || target.front() != '/' || hasControl(target, false))
        return 400;
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return version.rfind("HTTP/", 0) == 0 ? 505 : 400;
    head->method = method;
    head->target = target;
    head->version = version;

    // The headers: "name: value", one a line.
    head->headers.clear();
    size_t at = scan->lineEnd;
    // Starts at the line after the request line: the search from lineEnd finds the request line's
    // own newline.
    at = buf.find('\n', at) + 1;
    // Every line up to headLength is known to end in a newline, so nl is never npos here.
    while (at < *headLength) {
        const size_t nl = buf.find('\n', at);
        size_t end = nl;
        if (end > at && buf[end - 1] == '\r') --end;
        const std::string_view h(buf.data() + at, end - at);
        at = nl + 1;
        if (h.empty()) break;
        const size_t colon = h.find(':');
        // A blank before the colon or at the start (a folded line) is refused.
        if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return 400;
        const std::string_view value = trimBlanks(h.substr(colon + 1));
        // A tab may appear inside a value; any other control byte gets 400.
        if (hasControl(value, true)) return 400;
        // Headers keep their order and duplicates are all kept; beginBody relies on seeing each
        // Content-Length.
        head->headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    return 200;
}

// Decodes in a single pass. "/a%20b" becomes "/a b", "%zz" and a '%' with fewer than two
// characters after it are copied as they are, and "%2541" becomes "%41" without being decoded
// again.
std::string decodePath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hexDigit(path[i + 1]) >= 0 &&
            hexDigit(path[i + 2]) >= 0) {
            // A decoded byte may be NUL, CR or LF; advance checks for these after decoding.
            out += static_cast<char>(hexDigit(path[i + 1]) * 16 + hexDigit(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

// ---- one listener's event thread ---------------------------------------------

class HttpFront::Loop {
  public:
    Loop(HttpFront& front, int listenFd, const HttpLimits& limits)
        : front_(front), listenFd_(listenFd), limits_(limits) {
        // If eventfd fails, wakeFd_ stays -1 and start() refuses to run.
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Loop() {
        // The thread is joined before the descriptors it polls are closed; the Loop owns
        // listenFd_.
        stop();
        ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool start() {
        if (wakeFd_ < 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // The eventfd write makes a blocked poll return at once instead of after its timeout. A second
    // call finds the thread no longer joinable.
    void stop() {
        stopping_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
    }

    // A worker's answer to a connection's request (any thread).
    void finished(unsigned long long conn, HttpReply reply) {
        {
            std::lock_guard lock(doneMutex_);
            // Replies are matched by connection id rather than by reference, because the
            // connection may have been closed before the worker finishes.
            done_.emplace_back(conn, std::move(reply));
        }
        wake();
    }

  private:
    // Head and Body read the request, Working waits for a worker, Writing sends the answer, and
    // Linger reads and discards after the write side has been shut down.
    enum class State { Head, Body, Working, Writing, Linger };
    struct Conn {
        // Unique within this Loop, since nextId_ only grows; a late reply cannot reach a newer
        // connection.
        unsigned long long id = 0;
        int fd = -1;
        std::string peer;
        State state = State::Head;
        // Unread bytes, which may already include later pipelined requests.
        std::string in;
        std::string out;
        // How much of out has already been sent.
        size_t sent = 0;
        HeadScan scan;
        RequestHead head;
        size_t bodyLength = 0;
        bool closeAfter = false;  // close once the answer is out
        bool peerDone = false;    // the peer sent its end
        bool dead = false;        // to be closed now
        // Used by evictOldestWaiting to pick the longest waiter.
        Ms since = 0;             // waiting for the current request since
        Ms deadline = 0;          // of the current state; none while working
        size_t discarded = 0;     // bytes thrown away while lingering
    };
    using Conns = std::map<unsigned long long, Conn>;

    void wake() {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

    // What a connection may hold unread: one request's head and body, plus
    // pipelined requests up to the same size.
    size_t inCap() const { return limits_.maxHead + limits_.maxBody; }

    short events(const Conn& c) const {
        // This is the backpressure. With the defaults, once in holds 16384 + 65536 = 81920 bytes,
        // POLLIN is no longer asked for until the buffer drains. poll still reports POLLERR and
        // POLLHUP when the event mask is 0.
        const bool roomIn = c.in.size() < inCap() && !c.peerDone;
        switch (c.state) {
            case State::Linger:
                return POLLIN;
            case State::Writing:
                return static_cast<short>(POLLOUT | (roomIn ? POLLIN : 0));
            default:
                return roomIn ? POLLIN : 0;
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<unsigned long long> ids;
        while (!stopping_.load()) {
            Ms now = monotonicMs();
            // The poll waits until the nearest deadline.
            const bool acceptPaused = acceptPausedUntil_ > now;
            // Without deadlines the poll still wakes at least once a second; while accepting is
            // paused, it wakes when the pause ends.
            Ms wait = acceptPaused ? acceptPausedUntil_ - now : 1000;
            fds.clear();
            ids.clear();
            // Slot 0 is the eventfd, slot 1 the listener, and slot i + 2 belongs to ids[i].
            fds.push_back({wakeFd_, POLLIN, 0});
            // A zero event mask keeps a listener that cannot accept from waking the poll over and
            // over.
            fds.push_back({listenFd_, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
            for (const auto& [id, c] : conns_) {
                fds.push_back({c.fd, events(c), 0});
                ids.push_back(id);
                if (c.state != State::Working)
                    wait = std::min(wait, std::max<Ms>(0, c.deadline - now));
            }
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
            // Any poll failure other than EINTR ends the thread, which then closes all its
            // connections.
            if (n < 0 && errno != EINTR) break;
            now = monotonicMs();
            if (n > 0) {
                if (fds[0].revents) {
                    // Reading resets the eventfd counter, so the next poll blocks again.
                    uint64_t count = 0;
                    (void)!::read(wakeFd_, &count, sizeof count);
                }
                for (size_t i = 0; i < ids.size(); ++i) {
                    const short ev = fds[i + 2].revents;
                    // Looked up by id, because servicing one connection never erases another, but
                    // the map may have changed since the ids were taken.
                    const auto it = conns_.find(ids[i]);
                    if (ev != 0 && it != conns_.end()) service(it->second, ev, now);
                }
                // New connections are accepted after existing ones are serviced, so eviction sees
                // their updated states.
                if (fds[1].revents & POLLIN) acceptAll(now);
            }
            // Replies and deadlines are handled on every pass, including when the poll timed out.
            takeAnswers(now);
            expire(now);
        }
        for (auto& [id, c] : conns_) ::close(c.fd);
        conns_.clear();
    }

    void acceptAll(Ms now) {
        // At most 64 accepts per pass; if more are pending, the next poll reports the listener
        // readable again.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These errors concern only one attempt, so accepting goes on, with the attempt
                // still counted against the 64.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // EAGAIN and other errors fall through to return: nothing more can be taken on
                // this pass.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: make room, and try again shortly.
                    if (!evictOldestWaiting()) acceptPausedUntil_ = now + 100;
                }
                return;
            }
            // When the table is full, a waiting connection is evicted to make room. If none can be
            // evicted, the new peer gets a 503 sent once without waiting, and the socket is
            // closed.
            if (static_cast<int>(conns_.size()) >= limits_.maxConnections &&
                !evictOldestWaiting()) {
                const std::string busy = answerText(refusal(503, limits_), true);
                (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            Conn c;
            c.id = nextId_++;
            c.fd = fd;
            c.peer = peerText(sa);
            c.since = now;
            // The head deadline starts at accept time.
            c.deadline = now + limits_.headMs;
            conns_.emplace(c.id, std::move(c));
        }
    }

    // Closes the connection that has waited longest for a request it has
    // not finished sending; false when every connection is busy.
    bool evictOldestWaiting() {
        auto oldest = conns_.end();
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            // Only Head and Linger connections are evictable. Among equal `since` values the one
            // with the lowest id wins, because of the strict comparison in map order.
            if (it->second.state != State::Head && it->second.state != State::Linger) continue;
            if (oldest == conns_.end() || it->second.since < oldest->second.since) oldest = it;
        }
        if (oldest == conns_.end()) return false;
        close(oldest);
        return true;
    }

    void close(Conns::iterator it) {
        ::close(it->second.fd);
        // Erasing the entry invalidates any Conn reference to it; callers must not touch the
        // connection afterwards.
        conns_.erase(it);
    }

    // Reads and writes what the socket allows.
    void service(Conn& c, short ev, Ms now) {
        if (ev & (POLLERR | POLLHUP)) {
            // The connection is only marked here; expire closes it later in the same pass.
            c.dead = true;  // reset, or closed both ways: nobody reads an answer
        } else if (c.state == State::Linger) {
            linger(c);
        } else {
            if (ev & POLLIN) receive(c);
            pump(c, now);
        }
    }

    void receive(Conn& c) {
        char chunk[16384];
        // room is never negative and never more than inCap() minus what is held. A single recv of
        // at most 16 KiB runs per event; level-triggered poll reports the socket again if more is
        // waiting.
        const size_t room = inCap() - std::min(inCap(), c.in.size());
        if (room == 0) return;
        const ssize_t n = ::recv(c.fd, chunk, std::min(room, sizeof chunk), 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            // A zero-byte read is the peer's end of stream; bytes already held may still form
            // complete requests.
            c.peerDone = true;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.dead = true;
        }
    }

    void linger(Conn& c) {
        char chunk[16384];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) c.discarded += static_cast<size_t>(n);
        // Lingering ends on end of stream, on a hard error, or once kLingerBytes have been
        // discarded.
        if (n <= 0 || c.discarded >= kLingerBytes) c.dead = true;
    }

    // Sends what the socket takes of the answer; once all of it is out, the
    // connection waits for its next request, or closes.
    void flush(Conn& c, Ms now) {
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // EAGAIN leaves the rest of out for the next POLLOUT; any other send error ends
                // the connection.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
                return;
            }
        }
        c.out.clear();
        c.sent = 0;
        if (c.closeAfter) {
            // The peer will send nothing more, so nothing needs to be drained before closing.
            if (c.peerDone) {
                c.dead = true;
                return;
            }
            // Stop sending, but read on for a moment so the peer's unread
            // bytes do not reset the connection before it reads the answer.
            ::shutdown(c.fd, SHUT_WR);
            c.state = State::Linger;
            c.deadline = now + kLingerMs;
            return;
        }
        c.state = State::Head;
        // A fresh scan and a fresh head deadline start the next request; `since` restarts too, so
        // a keep-alive connection's age for eviction counts from its last answer.
        c.scan = HeadScan{};
        c.since = now;
        c.deadline = now + limits_.headMs;
    }

    // Moves a connection on as far as the bytes it holds allow: answers
    // sent, pipelined requests read one after the other.
    void pump(Conn& c, Ms now) {
        // Repeats until a pass changes neither the state nor the amount of buffered input. For two
        // pipelined GETs read at once, the first pass takes the first request to Working, and the
        // second pass changes nothing and stops, leaving the second request in `in` until the
        // first answer is sent.
        for (;;) {
            if (c.dead) return;
            const State before = c.state;
            const size_t held = c.in.size();
            if (c.state == State::Writing) flush(c, now);
            if (c.state == State::Head || c.state == State::Body) advance(c, now);
            if (c.dead || (c.state == before && c.in.size() == held)) break;
        }
        // The peer has sent its end and no complete request is left.
        if (c.peerDone && (c.state == State::Head || c.state == State::Body)) c.dead = true;
    }

    // Answers without the service and closes after the answer.
    void refuse(Conn& c, int status, Ms now) {
        queueAnswer(c, refusal(status, limits_), true, now);
    }

    void queueAnswer(Conn& c, const HttpReply& reply, bool close, Ms now) {
        // closeAfter is sticky: once any answer demands a close, later answers cannot undo it.
        c.closeAfter = c.closeAfter || close;
        c.out += answerText(reply, c.closeAfter);
        c.state = State::Writing;
        // writeMs bounds the sending of the whole answer, however slowly the peer reads.
        c.deadline = now + limits_.writeMs;
    }

    // Reads a request head, then its body, then hands the request to a worker.
    void advance(Conn& c, Ms now) {
        if (c.state == State::Head) {
            size_t headLength = 0;
            const int r = parseRequestHead(c.in, limits_, &c.scan, &c.head, &headLength);
            // 0 means the head is not complete yet, so the call waits for more bytes.
            if (r == 0) return;
            if (r != 200) return refuse(c, r, now);
            // Only the head is removed; bytes after it belong to the body or to the next request.
            c.in.erase(0, headLength);
            c.scan = HeadScan{};
            if (!beginBody(c, now)) return;
        }
        // A body length of zero passes at once.
        if (c.state != State::Body || c.in.size() < c.bodyLength) return;

        auto req = std::make_unique<HttpRequest>();
        req->method = c.head.method;
        const std::string& target = c.head.target;
        const size_t q = target.find('?');
        // Only the part before the first '?' is percent-decoded; the query is passed on as sent.
        req->path = decodePath(target.substr(0, q));
        if (q != std::string::npos) req->query = target.substr(q + 1);
        // Exactly bodyLength bytes are taken; whatever follows is the next pipelined request.
        req->body = c.in.substr(0, c.bodyLength);
        c.in.erase(0, c.bodyLength);
        req->peer = c.peer;
        if (const std::string* type = c.head.header("Content-Type")) req->contentType = *type;
        // A path with a line break or a NUL names nothing the service has.
        if (req->path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return queueAnswer(c, refusal(404, limits_), false, now);
        // Working has no deadline, so a slow worker never times the connection out.
        c.state = State::Working;
        front_.submit(Job{this, c.id, std::move(req)});
    }

    // Checks how the head frames its body; false when the request was refused.
    bool beginBody(Conn& c, Ms now) {
        const RequestHead& h = c.head;
        // An HTTP/1.0 request always closes after its answer, since no header here turns
        // keep-alive back on.
        c.closeAfter = h.version == "HTTP/1.0";
        if (const std::string* conn = h.header("Connection"); conn && hasToken(*conn, "close"))
            c.closeAfter = true;
        int refused = 0;
        c.bodyLength = 0;
        bool lengthSeen = false;
        for (const auto& [name, value] : h.headers) {
            if (iequals(name, "Transfer-Encoding")) {
                // Any Transfer-Encoding gives 411 and overrides a 415 or 400 found earlier;
                // otherwise the first refusal found is kept.
                refused = 411;  // chunked bodies have no length to bound them by
            } else if (iequals(name, "Content-Encoding") && !iequals(value, "identity")) {
                refused = refused ? refused : 415;
            } else if (iequals(name, "Content-Length")) {
                // At most 18 digits, so stoull cannot overflow. "-1", "+5" and "" are refused; a
                // repeated Content-Length is accepted only with the same value, so "10" followed
                // by "12" gives 400.
                const bool digits = !value.empty() && value.size() <= 18 &&
                                    std::all_of(value.begin(), value.end(),
                                                [](char d) { return d >= '0' && d <= '9'; });
                const size_t length = digits ? std::stoull(value) : 0;
                if (!digits || (lengthSeen && length != c.bodyLength))
                    refused = refused ? refused : 400;
                lengthSeen = true;
                c.bodyLength = length;
            }
        }
        // 413 is checked only when the framing itself was acceptable.
        if (!refused && c.bodyLength > limits_.maxBody) refused = 413;
        const std::string* expect = h.header("Expect");
        // The whole Expect value must equal "100-continue", ignoring case.
        if (!refused && expect && !iequals(*expect, "100-continue")) refused = 417;
        if (refused) {
            refuse(c, refused, now);
            return false;
        }
        // 100 Continue is sent only when the body is still incomplete and the request is HTTP/1.1;
        // the send is a single try.
        if (expect && c.in.size() < c.bodyLength && h.version == "HTTP/1.1") {
            // Nothing else is being sent at this point: the answer before
            // this request has gone out whole.
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        c.state = State::Body;
        // The body deadline starts once the head has been accepted.
        c.deadline = now + limits_.bodyMs;
        return true;
    }

    void takeAnswers(Ms now) {
        std::deque<std::pair<unsigned long long, HttpReply>> done;
        {
            std::lock_guard lock(doneMutex_);
            // Swapping under the lock keeps workers blocked only for the swap, not for sending.
            done.swap(done_);
        }
        for (auto& [id, reply] : done) {
            const auto it = conns_.find(id);
            // Replies for connections that were closed, or that are no longer Working, are
            // dropped.
            if (it == conns_.end() || it->second.state != State::Working) continue;
            queueAnswer(it->second, reply, false, now);
            // Sends at once, and may go on to parse a pipelined request already buffered.
            pump(it->second, now);
        }
    }

    // Closes what is dead, and whatever has outlived its state's deadline.
    void expire(Ms now) {
        for (auto it = conns_.begin(); it != conns_.end();) {
            Conn& c = it->second;
            // The next iterator is saved first, because close erases the current one.
            const auto next = std::next(it);
            if (c.dead) {
                close(it);
            } else if (c.state != State::Working && c.deadline <= now) {
                // A request begun and not finished in time hears why; an
                // idle connection, or one that does not take its answer, is
                // just closed.
                const bool begun =
                    c.state == State::Body ||
                    (c.state == State::Head && c.in.find_first_not_of("\r\n") != std::string::npos);
                if (begun) {
                    refuse(c, 408, now);
                    // The 408 is sent right away; if the connection died while sending, it is
                    // closed now. Otherwise it stays, in Writing or Linger, until the next
                    // deadline.
                    pump(c, now);
                    if (c.dead) close(it);
                } else {
                    close(it);
                }
            }
            it = next;
        }
    }

    HttpFront& front_;
    const int listenFd_;
    const HttpLimits limits_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::map<unsigned long long, Conn> conns_;  // touched by the event thread only
    // Starts at 1 and only grows, so ids are never reused within one Loop.
    unsigned long long nextId_ = 1;
    // While in the future, the listener is polled for nothing; set when accept runs out of
    // descriptors.
    Ms acceptPausedUntil_ = 0;
    std::mutex doneMutex_;
    // Filled by workers and drained by the event thread, always under doneMutex_.
    std::deque<std::pair<unsigned long long, HttpReply>> done_;
};

// ---- the front --------------------------------------------------------------

bool splitHostPort(const QString& hostPort, QString* host, int* port) {
    // The last colon splits, so "::1:8080" gives host "::1" and port 8080; a leading colon, as in
    // ":8080", is refused.
    const qsizetype colon = hostPort.lastIndexOf(QChar(':'));
    if (colon <= 0) return false;
    bool ok = false;
    const int p = hostPort.mid(colon + 1).toInt(&ok);
    if (!ok || p < 0 || p > 65535) return false;
    *host = hostPort.left(colon);
    *port = p;
    return true;
}

long long monotonicMs() {
    // steady_clock is used, so wall-clock changes do not move deadlines.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

HttpFront::HttpFront(AccountService& service) : service_(service) {}

HttpFront::~HttpFront() {
    // Stops every listener and joins all threads before the members they use are destroyed.
    stop();
}

void HttpFront::setLimits(const HttpLimits& limits) {
    // Each Loop copies the limits when it is created; the worker count is read only when the pool
    // is first started.
    limits_ = limits;
}

int HttpFront::listen(const QString& hostPort, QString* error) {
    QString host;
    int port = 0;
    if (!splitHostPort(hostPort, &host, &port)) {
        if (error) *error = "not a host:port address: " + hostPort;
        return 0;
    }
    int bound = 0;
    // host.toStdString() passes the host text from splitHostPort.
    const int fd = bindListener(host.toStdString(), port, &bound);
    if (fd < 0) {
        if (error) *error = "cannot listen on " + hostPort;
        return 0;
    }
    auto loop = std::make_unique<Loop>(*this, fd, limits_);
    // If start fails, the Loop is destroyed here, and its destructor closes the listening socket.
    if (!loop->start()) {
        if (error) *error = "cannot listen on " + hostPort + ": no event descriptor";
        return 0;
    }
    // All listeners share one worker pool, started by the first successful listen.
    startWorkers();
    loops_.push_back(std::move(loop));
    return bound;
}

void HttpFront::startWorkers() {
    // Workers already running are reused; the pool size is fixed by the limits in effect at that
    // first start.
    if (!workers_.empty()) return;
    {
        std::lock_guard lock(jobMutex_);
        // Cleared under the lock, so a front stopped earlier can start serving again.
        stopping_ = false;
    }
    for (int i = 0; i < std::max(1, limits_.workers); ++i)
        workers_.emplace_back([this] { work(); });
}

void HttpFront::stop() {
    // The event threads first: no new work comes in after them.
    for (auto& l : loops_) l->stop();
    {
        std::lock_guard lock(jobMutex_);
        stopping_ = true;
        // Queued jobs are dropped; their connections were closed with their loops.
        jobs_.clear();
    }
    jobReady_.notify_all();
    // Workers still inside handle() finish it and then call finished() on their Loop, which is why
    // loops_ is cleared only after the join.
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    loops_.clear();
}

void HttpFront::submit(Job job) {
    {
        std::lock_guard lock(jobMutex_);
        jobs_.push_back(std::move(job));
    }
    // One job wakes one waiting worker.
    jobReady_.notify_one();
}

void HttpFront::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobMutex_);
            jobReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // On stop, a worker returns even if jobs remain queued.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        HttpReply reply;
        try {
            // Any exception from the service becomes a 500 answer, so the connection still gets a
            // reply.
            reply = service_.handle(*job.request);
        } catch (...) {
            reply = HttpReply{};
            reply.status = 500;
            reply.contentType = "text/plain; charset=us-ascii";
            reply.body = "internal error\n";
        }
        // The reply goes back to the Loop that submitted the job, keyed by its connection id.
        job.loop->finished(job.conn, std::move(reply));
    }
}

}  // namespace dz::server
