/*
 * Runs the privileged side of a Unix-socket service that changes routes, the resolver, tunnel
 * adapters and the local-machine store on behalf of connected clients. The call order is listen,
 * then replayJournals to undo what journals left by an earlier run still hold, then run until stop
 * is set. run polls the listening socket and every client, and admits only root or members of the
 * configured group. readFrom splits each client's byte stream into length-prefixed JSON frames,
 * and handle dispatches on "op" with that client's own undo journal in force. When a client goes,
 * recover closes its adapters, replays its journal and deletes the phone-book entries it made.
 */
#include "helperserver.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/dnscontrol.h"
#include "net/undoreplay.h"
#include "platform/privileged.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/resolver.h"
#include "platform/tunnel.h"
#include "platform/undojournal.h"

namespace dz::helper {

namespace {

// Per client: adapter.open refuses a fifth adapter while four are held.
constexpr int kMaxAdapters = 4;
// How often the helper looks for adapters whose device has gone.
constexpr qint64 kAdapterCheckMs = 200;
// Room for this many supplementary groups from SO_PEERGROUPS; a peer with more has its list
// cleared and is judged by its primary group alone.
constexpr int kMaxPeerGroups = 256;

// Error reply shape; readFrom hands over a descriptor only when "ok" is true, so a refusal never
// carries one.
QJsonObject refuse(const QString& why) {
    return QJsonObject{{"ok", false}, {"error", why}};
}

// Adds "ok": true to whatever fields the caller gives, for example {"change": ...} or {"names":
// [...]}.
QJsonObject done(QJsonObject o = {}) {
    o.insert("ok", true);
    return o;
}

void say(const QString& text) {
    std::fprintf(stderr, "dizizadoruz-helper: %s\n", text.toLocal8Bit().constData());
}

// The requests of one client see that client's journal.
class JournalOf {
  public:
    // For the object's lifetime every undo call reads and writes `file`; the destructor sets the
    // override back to empty, and copying is deleted so the reset happens once.
    explicit JournalOf(const QString& file) { undo::setPathOverride(file); }
    ~JournalOf() { undo::setPathOverride(QString()); }
    JournalOf(const JournalOf&) = delete;
    JournalOf& operator=(const JournalOf&) = delete;
};

// First octet in the lowest byte.
int octet(quint32 address, int i) {
    return int((address >> (8 * i)) & 0xFF);
}

// Matches with netlink::sameRoute rather than field-by-field equality.
bool containsRoute(const std::vector<netlink::Route>& v, const netlink::Route& r) {
    for (const auto& e : v)
        if (netlink::sameRoute(e, r)) return true;
    return false;
}

// Any unicast /0 row counts, whatever its table. A failed read also counts as present, so
// route.add then refuses a default route that is not being restored.
bool defaultRoutePresent() {
    const auto t = netlink::routes();
    if (!t.ok) return true;  // unknown: treat as present, so nothing is replaced
    for (const auto& r : t.rows)
        if (r.prefixLen == 0 && r.type == RTN_UNICAST) return true;
    return false;
}

// Rejects C0 control characters and DEL; every other character, non-ASCII included, passes.
bool printable(const QString& s) {
    for (const QChar ch : s)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) return false;
    return true;
}

// A key of the local-machine store as a request may name it.
// The root itself (an empty key) only where `rootAllowed`.
std::optional<QString> keyArg(const QJsonObject& request, bool rootAllowed, QString* why) {
    const QJsonValue v = request.value("key");
    if (!v.isString()) {
        *why = "no key";
        return std::nullopt;
    }
    // Bounds and printability are checked on the normalised key, not on the text as sent.
    const QString key = Registry::normaliseKey(v.toString());
    if ((key.isEmpty() && !rootAllowed) || key.size() > privileged::kMaxKey || !printable(key)) {
        *why = "key out of bounds";
        return std::nullopt;
    }
    return key;
}

// Only type, length and printability are checked, so an empty name is accepted.
std::optional<QString> nameArg(const QJsonObject& request, QString* why) {
    const QJsonValue v = request.value("name");
    if (!v.isString() || v.toString().size() > privileged::kMaxName || !printable(v.toString())) {
        *why = "value name out of bounds";
        return std::nullopt;
    }
    return v.toString();
}

// The phone-book entry a key belongs to (empty when it is no entry's).
QString phonebookEntryOf(const QString& key) {
    // A key under the phone-book key yields the phone-book key plus its first component, so
    // "<book>\Home\Settings" gives "<book>\Home". The prefix test ignores case, but the result is
    // built from the constant's own spelling.
    const QString book = QString::fromLatin1(ras::kPhonebookKey) + '\\';
    if (!key.startsWith(book, Qt::CaseInsensitive)) return QString();
    const QString rest = key.mid(book.size());
    return book + rest.section('\\', 0, 0);
}

bool interfaceName(const QString& s) {
    // 1 to 15 characters from letters, digits and _ . : @ -.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.:@-]{1,15}$"));
    return re.match(s).hasMatch();
}

bool hostName(const QString& s) {
    // Checks only the character set and length (1 to 253); label structure is not checked.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9.-]{1,253}$"));
    return re.match(s).hasMatch();
}

bool ipv4(const QString& s) {
    in_addr a{};
    // inet_pton with AF_INET accepts only the dotted four-part form, so "10.1" is refused.
    return inet_pton(AF_INET, s.toLatin1().constData(), &a) == 1;
}

}  // namespace

// State of one connection. It is owned by clients_, and on close recover uses journal, adapters
// and phonebook to undo what the client did.
struct Server::Client {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    // Set at accept to "<journalDir>/<helper pid>-<serial>.json", so names differ between
    // connections and between runs.
    QString journal;
    // Received bytes not yet consumed as whole frames.
    QByteArray in;
    // Keyed by device name; destroying an entry closes the adapter, with the client's journal in
    // force.
    std::map<QString, std::unique_ptr<TunnelAdapter>> adapters;
    std::set<QString> phonebook;  // entries this client made
};

// Reads the group with a 16 KiB buffer; an unknown name or any getgrnam_r failure, too small a
// buffer included, gives nullopt.
std::optional<gid_t> groupId(const QString& name) {
    const QByteArray n = name.toLocal8Bit();
    group g{};
    group* out = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(n.constData(), &g, buf.data(), buf.size(), &out) != 0 || !out)
        return std::nullopt;
    return out->gr_gid;
}

bool routeAllowed(const netlink::Route& r, QString* why) {
    const auto no = [why](const char* text) {
        if (why) *why = QString::fromLatin1(text);
        return false;
    };
    if (r.table != RT_TABLE_MAIN) return no("only the main route table");
    if (r.type != RTN_UNICAST) return no("only unicast routes");
    if (r.prefixLen == 0) {
        if (r.dst != 0) return no("a /0 route must be the default route");
    } else if (r.prefixLen == 32) {
        const int first = octet(r.dst, 0);
        if (r.dst == 0 || first == 0 || first == 127 || first >= 224)
            return no("a host route must lead to a unicast address");
    } else {
        return no("only host routes and the default route");
    }
    if (r.gateway != 0) {
        const int first = octet(r.gateway, 0);
        if (first == 0 || first == 127 || first >= 224) return no("gateway out of bounds");
    }
    return true;
}

// Root always passes. Anyone else needs a configured group, matched against the primary gid or any
// supplementary gid.
bool peerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                 std::optional<gid_t> group) {
    if (uid == 0) return true;
    if (!group) return false;
    if (gid == *group) return true;
    for (gid_t g : groups)
        if (g == *group) return true;
    return false;
}

Server::Server(Options options) : options_(std::move(options)) {}

// Closing from the back runs recover for each client before the listening socket and its path go.
Server::~Server() {
    while (!clients_.empty()) closeClient(clients_.size() - 1);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(options_.socketPath.toLocal8Bit().constData());
    }
}

bool Server::listen(QString* error) {
    const QByteArray path = options_.socketPath.toLocal8Bit();
    sockaddr_un addr{};
    // The socket is made under a temporary name and renamed into place once it
    // listens with its mode and group, so a client never finds it half made.
    const QByteArray made = path + ".new";
    // made is path + ".new" and must fit in sun_path with room left for the terminating NUL, which
    // addr's zeroing supplies.
    if (path.isEmpty() || size_t(made.size()) >= sizeof(addr.sun_path)) {
        *error = "socket path too long";
        return false;
    }
    const QString dir = QFileInfo(options_.socketPath).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = "cannot make " + dir;
        return false;
    }
    // A socket left by an earlier run goes; anything else there is not ours.
    struct stat st {};
    // lstat does not follow links, so a symlink at the path counts as "no socket" and is left in
    // place.
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = options_.socketPath + " exists and is no socket";
            return false;
        }
        ::unlink(path.constData());
    }
    ::unlink(made.constData());
    // Non-blocking, so accept's loop ends on EAGAIN once the queue is empty.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        *error = QString("socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, made.constData(), size_t(made.size()));
    // Nobody may connect before the mode and the group are set.
    const mode_t old = ::umask(0077);
    const int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (rc != 0 || ::listen(listenFd_, 16) != 0) {
        *error = options_.socketPath + ": " + std::strerror(errno);
        return false;
    }
    // A failed chown is only reported, and the socket still gets its mode and is renamed into
    // place.
    if (options_.group && ::chown(made.constData(), 0, *options_.group) != 0)
        say("cannot give the socket to its group: " + QString(std::strerror(errno)));
    ::chmod(made.constData(), options_.socketMode);
    // rename replaces whatever is at the path in one step, so clients see either no socket or a
    // finished one.
    if (::rename(made.constData(), path.constData()) != 0) {
        *error = options_.socketPath + ": " + std::strerror(errno);
        ::unlink(made.constData());
        return false;
    }
    return true;
}

// The default journal (no override) is replayed first, then every *.json in journalDir with that
// file as the journal, for example files left by clients of an earlier run.
void Server::replayJournals() {
    net::replayUndoJournal();
    const QDir dir(options_.journalDir);
    for (const QString& name : dir.entryList({"*.json"}, QDir::Files)) {
        JournalOf journal(dir.filePath(name));
        net::replayUndoJournal();
    }
}

// Every 200 ms, checked on each turn, adapters whose device has gone are forgotten. fds[0] is the
// listener and fds[i + 1] is clients_[i]. poll waits at most 200 ms; EINTR and timeouts start the
// next turn, and any other poll error ends the loop.
void Server::run(const std::atomic<bool>& stop) {
    std::vector<pollfd> fds;
    QElapsedTimer clock;
    clock.start();
    while (!stop.load()) {
        if (clock.elapsed() - lastAdapterCheckMs_ >= kAdapterCheckMs) {
            lastAdapterCheckMs_ = clock.elapsed();
            for (const auto& c : clients_) forgetGoneAdapters(*c);
        }
        fds.clear();
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // Clients first, from the back, so that closing one keeps the indexes
        // of the others.
        for (size_t i = clients_.size(); i-- > 0;) {
            // Any event, POLLHUP or POLLERR included, leads to a read; a closed or failed socket
            // then makes readFrom return false.
            if (fds[i + 1].revents == 0) continue;
            if (!readFrom(*clients_[i])) closeClient(i);
        }
        // New clients are accepted after the loop over clients, because clients pushed earlier
        // would have no entry in this turn's fds.
        if (fds[0].revents & POLLIN) accept();
    }
    while (!clients_.empty()) closeClient(clients_.size() - 1);
}

void Server::accept() {
    for (;;) {
        // Takes every queued connection until accept4 fails.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        std::vector<gid_t> groups(kMaxPeerGroups);
        socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0)
            groups.resize(glen / sizeof(gid_t));
        else
            groups.clear();  // too many groups or no support: the primary group only
        // Replies never wait long on a client that does not read them.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (!peerAllowed(cred.uid, cred.gid, groups, options_.group)) {
            say(QString("refused uid %1 (pid %2): not root and not in the group")
                    .arg(cred.uid)
                    .arg(cred.pid));
            // The refused peer gets one error frame before the close.
            privileged::writeFrame(
                fd, QJsonDocument(refuse("not allowed: the helper serves root and the members "
                                         "of the group dizizadoruz"))
                        .toJson(QJsonDocument::Compact));
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->uid = cred.uid;
        c->pid = cred.pid;
        // serial_ increases per accepted client, and the pid separates runs.
        c->journal = QDir(options_.journalDir)
                         .filePath(QString("%1-%2.json").arg(::getpid()).arg(++serial_));
        clients_.push_back(std::move(c));
    }
}

// Returns false when the client must be closed. A frame is a 4-byte big-endian length and then
// that many bytes of JSON, so 00 00 00 0A announces 10 bytes. One recv may hold several frames or
// part of one, and the remainder waits in c.in.
bool Server::readFrom(Client& c) {
    char buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n == 0) return false;
    // Transient errors keep the client; any other error closes it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.in.append(buf, n);
    while (c.in.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(c.in.constData());
        const quint32 len =
            (quint32(h[0]) << 24) | (quint32(h[1]) << 16) | (quint32(h[2]) << 8) | quint32(h[3]);
        // Zero or over kMaxFrame gets one refusal and then a close, since the next frame boundary
        // is unknown.
        if (len == 0 || len > privileged::kMaxFrame) {
            // The stream cannot be followed past a length out of bounds.
            privileged::writeFrame(
                c.fd,
                QJsonDocument(refuse("request size out of bounds")).toJson(QJsonDocument::Compact));
            return false;
        }
        // A partial frame waits for the next recv.
        if (quint32(c.in.size()) < 4 + len) break;
        const QByteArray payload = c.in.mid(4, qsizetype(len));
        c.in.remove(0, qsizetype(4 + len));
        const auto request = privileged::parseObject(payload);
        // The helper's copy of a descriptor handed over closes once it is sent
        // (or could not be); a refusal carries none.
        privileged::OwnedFd passed;
        const QJsonObject reply =
            request ? handle(c, *request, passed) : refuse("malformed request");
        // -1 means no descriptor travels with the frame.
        const int carried = reply.value("ok").toBool() ? passed.get() : -1;
        if (!privileged::writeFrame(c.fd, QJsonDocument(reply).toJson(QJsonDocument::Compact),
                                    carried))
            return false;
    }
    return true;
}

// The client leaves clients_ before recovery, so recover never sees it listed.
void Server::closeClient(size_t index) {
    std::unique_ptr<Client> c = std::move(clients_[index]);
    clients_.erase(clients_.begin() + qsizetype(index));
    ::close(c->fd);
    recover(*c);
}

// The journal replays after the adapters are destroyed, and the phone-book entries go last. The
// set is cleared so a second recover would delete nothing.
void Server::recover(Client& c) {
    JournalOf journal(c.journal);
    // The adapters first: their routes go with them, and the routes the
    // client changed come back onto the table as it was.
    c.adapters.clear();
    net::replayUndoJournal();
    for (const QString& entry : c.phonebook) {
        Registry reg(RegRoot::LocalMachine);
        reg.deleteKey(entry);
    }
    c.phonebook.clear();
}

// Forgets the adapters whose device has gone; called with the client's journal.
static void eraseGone(std::map<QString, std::unique_ptr<TunnelAdapter>>& adapters) {
    // erase_if destroys every adapter whose device is no longer present.
    std::erase_if(adapters, [](const auto& a) { return !a.second->present(); });
}

void Server::forgetGoneAdapters(Client& c) {
    // Without adapters the journal override is not even set.
    if (c.adapters.empty()) return;
    JournalOf journal(c.journal);
    eraseGone(c.adapters);
}

// The client's journal is in force for the whole request, and any exception becomes "internal
// error". adapter.* requests prune gone adapters first, so the kMaxAdapters count covers only
// present devices.
QJsonObject Server::handle(Client& c, const QJsonObject& request, privileged::OwnedFd& passed) {
    const QString op = request.value("op").toString();
    JournalOf journal(c.journal);
    try {
        if (op == "route.add" || op == "route.delete") return route(c, op, request);
        if (op == "resolver.set") return resolverSet(c, request);
        if (op == "journal")
            return done({{"journal", QString::fromUtf8(undo::toJson(undo::load()))}});
        if (op.startsWith("adapter.")) {
            eraseGone(c.adapters);
            return adapter(c, op, request, passed);
        }
        if (op.startsWith("reg.")) return registry(c, op, request);
    } catch (...) {
        return refuse("internal error");
    }
    return refuse("unknown request");
}

// route.add restores a route this journal recorded as deleted and drops that record on Done or
// Exists. Otherwise it journals the route as added before the change and forgets it unless the add
// was Done, so an existing route is never claimed. route.delete of a route this journal added
// forgets it on Done or NotFound. Any other route is journalled as deleted first and forgotten
// again unless the delete was Done.
QJsonObject Server::route(Client&, const QString& op, const QJsonObject& request) {
    const auto r = undo::routeFromJson(request.value("route"));
    if (!r) return refuse("malformed route");
    QString why;
    if (!routeAllowed(*r, &why)) return refuse(why);
    const undo::Journal j = undo::load();
    netlink::Change ch;
    if (op == "route.add") {
        const bool restoring = containsRoute(j.deleted, *r);
        // A new default route is only accepted when none is present; putting back one this journal
        // deleted is always allowed.
        if (r->prefixLen == 0 && !restoring && defaultRoutePresent())
            return refuse("a default route is only put back, never added beside another");
        if (restoring) {
            ch = netlink::addRoute(*r);
            if (ch == netlink::Change::Done || ch == netlink::Change::Exists)
                undo::forgetDeleted(*r);
        } else {
            const bool journalled = undo::recordAdded(*r);
            ch = netlink::addRoute(*r);
            if (ch != netlink::Change::Done && journalled) undo::forgetAdded(*r);
        }
    } else {
        const bool ours = containsRoute(j.added, *r);
        const bool journalled = !ours && undo::recordDeleted(*r);
        ch = netlink::deleteRoute(*r);
        if (ours) {
            if (ch == netlink::Change::Done || ch == netlink::Change::NotFound)
                undo::forgetAdded(*r);
        } else if (ch != netlink::Change::Done && journalled) {
            undo::forgetDeleted(*r);
        }
    }
    // The netlink outcome is reported even when it is not Done.
    return done({{"change", privileged::changeName(ch)}});
}

QJsonObject Server::resolverSet(Client&, const QJsonObject& request) {
    const QJsonValue list = request.value("servers");
    // servers must be an array no longer than kMaxServers.
    if (!list.isArray() || list.toArray().size() > privileged::kMaxServers)
        return refuse("servers: a list of at most 16 addresses");
    QStringList servers;
    for (const QJsonValue& v : list.toArray()) {
        if (!v.isString()) return refuse("servers: addresses only");
        servers << v.toString();
    }
    // Every entry must be an address as it stands.
    if (resolver::splitServerList(servers.join(',')) != servers)
        return refuse("servers: addresses only");
    const QString link = request.value("link").toString();
    // toString gives empty for a non-string, so the type is checked apart from the value; an
    // absent link stays empty.
    if (!request.value("link").isUndefined() && !request.value("link").isString())
        return refuse("link: an interface name");
    if (!link.isEmpty() && !interfaceName(link)) return refuse("link: an interface name");
    if (!net::applyresolver(link, servers)) return refuse("the resolver could not be changed");
    return done();
}

QJsonObject Server::adapter(Client& c, const QString& op, const QJsonObject& request,
                            privileged::OwnedFd& passed) {
    // Reports TunnelAdapter::allowed() as is.
    if (op == "adapter.allowed") return done({{"allowed", TunnelAdapter::allowed()}});
    if (op == "adapter.open") {
        const QString client = request.value("client").toString();
        const QString line = request.value("line").toString();
        const QJsonValue remoteDefault = request.value("remoteDefault");
        // client must be a dotted IPv4 address; line may be empty; remoteDefault must be a JSON
        // bool, not 0 or 1.
        if (!ipv4(client)) return refuse("client: an IPv4 address");
        if (!line.isEmpty() && !hostName(line)) return refuse("line: a host name or address");
        if (!remoteDefault.isBool()) return refuse("remoteDefault: true or false");
        if (c.adapters.size() >= size_t(kMaxAdapters)) return refuse("too many adapters");
        QString error;
        auto t = TunnelAdapter::open(client, line, remoteDefault.toBool(), &error);
        if (!t) return refuse(error);
        const QString name = t->name();
        const quint32 ifindex = t->ifindex();
        // The client gets the descriptor; what stays here is the record of
        // the device and of the line's host route.
        passed.reset(t->releaseFd());
        c.adapters[name] = std::move(t);
        return done({{"name", name}, {"ifindex", qint64(ifindex)}});
    }
    if (op == "adapter.close") {
        // Only this client's adapters can be closed, by name; erasing destroys the adapter.
        const auto it = c.adapters.find(request.value("name").toString());
        if (it == c.adapters.end()) return refuse("no such adapter of this client");
        c.adapters.erase(it);
        return done();
    }
    return refuse("unknown request");
}

QJsonObject Server::registry(Client& c, const QString& op, const QJsonObject& request) {
    QString why;
    // The empty root key is accepted only for reg.subKeys.
    const auto key = keyArg(request, op == "reg.subKeys", &why);
    if (!key) return refuse(why);
    Registry reg(RegRoot::LocalMachine);
    // Creating a key may make a phone-book entry, which goes when the client does.
    const auto create = [&]() {
        const QString entry = phonebookEntryOf(*key);
        const bool isNew = !entry.isEmpty() && !reg.keyExists(entry);
        if (!reg.openKey(*key, true)) return false;
        if (isNew) c.phonebook.insert(entry);
        return true;
    };
    const auto names = [](const QStringList& list) {
        return done({{"names", QJsonArray::fromStringList(list)}});
    };
    if (op == "reg.exists") return done({{"exists", reg.keyExists(*key)}});
    if (op == "reg.create") return create() ? done() : refuse("the key could not be made");
    if (op == "reg.deleteKey") {
        if (!reg.deleteKey(*key)) return refuse("the key could not be deleted");
        // The record goes only when the key deleted is exactly an entry's key; deleting a subkey
        // leaves it.
        c.phonebook.erase(*key);
        return done();
    }
    if (op == "reg.subKeys") return names(reg.subKeyNames(*key));
    // A missing key lists no value names instead of being refused.
    if (op == "reg.valueNames")
        return names(reg.openKey(*key, false) ? reg.valueNames() : QStringList());
    // Only the requests below need a value name.
    const auto name = nameArg(request, &why);
    if (!name) return refuse(why);
    if (op == "reg.read") {
        // type 0 means absent, 1 text and 4 integer; text is tried first.
        if (!reg.openKey(*key, false)) return done({{"type", 0}});
        if (const auto text = reg.readString(*name)) return done({{"type", 1}, {"text", *text}});
        if (const auto number = reg.readInteger(*name))
            return done({{"type", 4}, {"number", qint64(*number)}});
        return done({{"type", 0}});
    }
    if (op == "reg.deleteValue") {
        return reg.openKey(*key, false) && reg.deleteValue(*name) ? done()
                                                                  : refuse("no such value");
    }
    if (op == "reg.write") {
        const int type = request.value("type").toInt(-1);
        const QJsonValue text = request.value("text");
        const QJsonValue number = request.value("number");
        if (type == 1 && (!text.isString() || text.toString().size() > privileged::kMaxText))
            return refuse("text value out of bounds");
        // The integer must be a JSON number that survives conversion to qint32 unchanged, so 7
        // passes while 2.5 or 3000000000 is refused.
        if (type == 4 &&
            (!number.isDouble() || number.toDouble() != double(qint32(number.toInt()))))
            return refuse("integer value out of bounds");
        if (type != 1 && type != 4) return refuse("value type: 1 (text) or 4 (integer)");
        // Writing makes the key if needed, which may record a new phone-book entry for this
        // client.
        if (!create()) return refuse("the key could not be made");
        const bool ok = type == 1 ? reg.writeString(*name, text.toString())
                                  : reg.writeInteger(*name, qint32(number.toInt()));
        return ok ? done() : refuse("the value could not be written");
    }
    return refuse("unknown request");
}

}  // namespace dz::helper
