/*
 * Reads and applies the system resolver's server list in one of two ways, chosen by mode(): by
 * rewriting the nameserver lines of a resolver file, or by running resolvectl for one link.
 * Environment variables override both the file path and the program. When the privileged helper is
 * forwarding, writes send it parsed server lists instead of file bytes. Otherwise the file is
 * rewritten in place and resolvectl runs with a ten-second limit.
 */
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "platform/privileged.h"

namespace dz::resolver {

namespace {

constexpr char kSystemConf[] = "/etc/resolv.conf";

// The 45-character cap fits the longest IPv6 text form, and the 16-byte buffer holds either
// family; host names and anything else inet_pton rejects are dropped.
bool validAddress(const QString& s) {
    if (s.isEmpty() || s.size() > 45) return false;
    const QByteArray a = s.toLatin1();
    unsigned char buf[16];
    return inet_pton(AF_INET, a.constData(), buf) == 1 ||
           inet_pton(AF_INET6, a.constData(), buf) == 1;
}

// The first word of a resolver line, if it is "nameserver".
bool isNameserverLine(const QByteArray& line) {
    const QByteArray t = line.trimmed();
    // Checking the byte after the word rejects "nameservers"; a bare "nameserver" matches here,
    // but parseServers then skips it for lacking an address.
    return t.startsWith("nameserver") && (t.size() == 10 || t[10] == ' ' || t[10] == '\t');
}

}  // namespace

QString confPath() {
    const QByteArray env = qgetenv("DIZIZADORUZ_RESOLV_CONF");
    return env.isEmpty() ? QString::fromLatin1(kSystemConf) : QString::fromLocal8Bit(env);
}

QString resolvectlProgram() {
    const QByteArray env = qgetenv("DIZIZADORUZ_RESOLVECTL");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QStandardPaths::findExecutable("resolvectl");
}

Mode mode() {
    // A set program forces resolved mode even when a resolver file is also set. Without either
    // variable, resolved mode needs /etc/resolv.conf to link into systemd-resolved's directory and
    // resolvectl to be found.
    if (!qgetenv("DIZIZADORUZ_RESOLVECTL").isEmpty()) return Mode::Resolved;
    if (!qgetenv("DIZIZADORUZ_RESOLV_CONF").isEmpty()) return Mode::File;
    const QFileInfo fi(QString::fromLatin1(kSystemConf));
    if (fi.isSymLink() && fi.symLinkTarget().contains("/systemd/resolve/") &&
        !resolvectlProgram().isEmpty())
        return Mode::Resolved;
    return Mode::File;
}

QStringList parseServers(const QByteArray& text) {
    QStringList out;
    for (const QByteArray& line : text.split('\n')) {
        if (!isNameserverLine(line)) continue;
        // simplified() collapses tabs and blank runs, so words[1] is the address; trailing words
        // are ignored.
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2) continue;
        const QString addr = QString::fromLatin1(words[1]);
        if (validAddress(addr)) out << addr;
    }
    return out;
}

QByteArray withServers(const QByteArray& original, const QStringList& servers) {
    QByteArray block;
    for (const QString& s : servers) block += "nameserver " + s.toLatin1() + '\n';
    QList<QByteArray> lines = original.split('\n');
    const bool endsWithNewline = original.endsWith('\n');
    // split() leaves an empty last piece after a final newline; dropping it avoids adding a blank
    // line.
    if (endsWithNewline) lines.removeLast();
    QByteArray out;
    bool placed = false;
    for (const QByteArray& line : lines) {
        if (isNameserverLine(line)) {
            if (!placed) out += block;
            placed = true;
            continue;
        }
        out += line + '\n';
    }
    if (!placed) out += block;
    return out;
}

QStringList splitServerList(const QString& list) {
    QStringList out;
    static const QRegularExpression sep("[,\\s]+");
    for (const QString& piece : list.split(sep, Qt::SkipEmptyParts))
        if (validAddress(piece)) out << piece;
    return out;
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

namespace {
// The helper takes server lists only: it writes its own resolver from them,
// and gives back the machine's exact setting when they are the machine's own.
bool forwardServers(const QString& link, const QStringList& servers) {
    return privileged::callOk({{"op", "resolver.set"},
                               {"link", link},
                               {"servers", QJsonArray::fromStringList(servers)}})
        .has_value();
}
}  // namespace

bool writeFile(const QString& path, const QByteArray& bytes) {
    if (privileged::forwarding()) return forwardServers(QString(), parseServers(bytes));
    // In place: the resolver file may be a symlink or a bind mount that a
    // rename would replace or fail on.
    const QByteArray p = QFile::encodeName(path);
    // Without O_CREAT a missing file fails instead of being created; the loop below retries writes
    // cut by a signal and continues after partial writes.
    const int fd = ::open(p.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) privileged::refusedHere();
        return false;
    }
    qsizetype done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += n;
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::optional<QStringList> linkServers(const QString& link) {
    const QString prog = resolvectlProgram();
    if (prog.isEmpty() || link.isEmpty()) return std::nullopt;
    QProcess p;
    p.start(prog, {"dns", link});
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    // "Link 2 (eth0): 192.0.2.1 192.0.2.2"
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // The first colon ends the "Link N (name)" label, so colons inside IPv6 addresses are kept; no
    // colon gives an empty list, not a failure.
    const qsizetype colon = out.indexOf(':');
    if (colon < 0) return QStringList();
    return splitServerList(out.mid(colon + 1));
}

bool setLinkServers(const QString& link, const QStringList& servers) {
    if (privileged::forwarding()) return forwardServers(link, servers);
    const QString prog = resolvectlProgram();
    if (prog.isEmpty() || link.isEmpty()) return false;
    QStringList args{"dns", link};
    // An empty list clears the link's servers.
    if (servers.isEmpty())
        args << QString();
    else
        args << servers;
    QProcess p;
    p.start(prog, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList currentServers(const QString& link) {
    // A failed resolvectl query gives an empty list rather than falling back to the file.
    if (mode() == Mode::Resolved && !link.isEmpty()) {
        if (auto s = linkServers(link)) return *s;
        return {};
    }
    if (auto text = readFile(confPath())) return parseServers(*text);
    return {};
}

}  // namespace dz::resolver
