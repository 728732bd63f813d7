/*
 * Collects strings that identify this machine and user. These are the host's IPv4 address, the
 * operating-system name with a 64- or 32-bit mark, and a short host name. They also include a MAC
 * matched through the route and adapter tables, and a SID-style string built from the machine id
 * and the user id. Most getters return an empty string or false when their source is missing or
 * unusable.
 */
#include "system/identity.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>

#include "platform/iphelper.h"
#include "system/codecs.h"

namespace dz {

bool gethostip(const QString& name, QString& out) {
    QByteArray host;
    if (name.isEmpty()) {
        char buf[256] = {};
        // One byte of the buffer is kept out of gethostname's reach, so the name stays terminated
        // even when it is cut short.
        if (::gethostname(buf, sizeof(buf) - 1) != 0) return false;
        host = buf;
    } else {
        host = name.toLocal8Bit();
    }
    if (host.isEmpty() || host.contains('\0')) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only IPv4 is requested. The first IPv4 result is written to out as a dotted quad; on failure
    // out is left untouched.
    if (::getaddrinfo(host.constData(), nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        out = QString("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
        ok = true;
        break;
    }
    ::freeaddrinfo(res);
    return ok;
}

QString osreleasename(const QByteArray& text) {
    QString pretty, name;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype eq = line.indexOf('=');
        // Comment lines and lines with no key before "=" are skipped; a later line with the same
        // key overrides an earlier one.
        if (line.startsWith('#') || eq <= 0) continue;
        const QByteArray key = line.left(eq);
        QByteArray v = line.mid(eq + 1);
        // Shell-style value: optional quotes, backslash escapes inside.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.endsWith(v[0])) {
            const char q = v[0];
            v = v.mid(1, v.size() - 2);
            if (q == '"') {
                QByteArray un;
                for (qsizetype i = 0; i < v.size(); ++i) {
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    un += v[i];
                }
                v = un;
            }
        }
        if (key == "PRETTY_NAME") pretty = QString::fromUtf8(v);
        if (key == "NAME") name = QString::fromUtf8(v);
    }
    // PRETTY_NAME wins whenever it is non-empty, then NAME, otherwise the result is empty.
    return pretty.isEmpty() ? name : pretty;
}

bool is64bitmachine(const QString& machine) {
    // "x86_64" and "aarch64" match on "64"; "s390x" is listed because it does not contain it.
    return machine.contains("64") || machine == "s390x";
}

bool isos64() {
    utsname u{};
    if (::uname(&u) != 0) return false;
    return is64bitmachine(QString::fromLatin1(u.machine));
}

QString getosname() {
    QString name;
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile f(QString::fromLatin1(p));
        if (f.open(QIODevice::ReadOnly)) {
            // Only the first file that opens is read, at most 64 KiB of it. With neither readable,
            // the result is just the bit suffix.
            name = osreleasename(f.read(64 * 1024));
            break;
        }
    }
    return name + (isos64() ? " (64)" : " (32)");
}

QString getpcname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return QString();
    QString name = QString::fromLocal8Bit(buf);
    const qsizetype dot = name.indexOf('.');
    // Keeps only the part before the first dot, cut to 15 characters.
    if (dot >= 0) name.truncate(dot);
    return name.left(15);
}

QString getusermac() {
    QStringList routes;
    routetext(&routes);
    if (routes.isEmpty()) return QString();
    // The third "|" field of the first route row, blanks removed, is matched against the fifth
    // field of each adapter row. The third field of the first match is returned.
    const QString gateway = delspaces(splitfields(routes.first(), "|", 10).at(2));
    if (gateway.isEmpty()) return QString();
    QStringList adapters;
    adaptertext(&adapters);
    for (const QString& row : adapters) {
        const QStringList f = splitfields(row, "|", 5);
        if (delspaces(f.at(4)) == gateway) return delspaces(f.at(2));
    }
    return QString();
}

QString formatsid(quint8 revision, const std::array<quint8, 6>& a,
                  const std::vector<quint32>& subAuthorities, int bufferChars) {
    QString s = QString("S-%1-").arg(revision);
    // When the top two authority bytes are zero, the other four print as one decimal number;
    // otherwise all six print after 0x as two upper-case hex digits each.
    if (a[0] == 0 && a[1] == 0) {
        const quint32 v = quint32(a[2]) << 24 | quint32(a[3]) << 16 | quint32(a[4]) << 8 | a[5];
        s += QString::number(v);
    } else {
        s += "0x";
        for (quint8 b : a) s += QString::number(b, 16).toUpper().rightJustified(2, '0');
    }
    for (quint32 sub : subAuthorities) s += '-' + QString::number(sub);
    // The +1 leaves room for a terminator: a 20-character result needs bufferChars of at least 21,
    // otherwise it is empty.
    if (s.size() + 1 > bufferChars) return QString();
    return s;
}

QString sidfrommachineid(const QByteArray& machineId, quint32 uid) {
    const QByteArray id = machineId.trimmed();
    if (id.size() != 32) return QString();
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return QString();
    std::vector<quint32> subs{21};
    // Only the first 24 of the 32 hex digits are used, as three 8-digit values. An id starting
    // "0000000a00000010000000ff" gives 10, 16 and 255, and the result reads S-1-5-21-10-16-255
    // followed by the uid.
    for (int i = 0; i < 3; ++i) subs.push_back(id.mid(i * 8, 8).toUInt(nullptr, 16));
    subs.push_back(uid);
    return formatsid(1, {0, 0, 0, 0, 0, 5}, subs);
}

QString getusersid() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(p));
        if (!f.open(QIODevice::ReadOnly)) continue;
        // The first file yielding a valid id wins, and each read is limited to 256 bytes.
        const QString sid = sidfrommachineid(f.read(256), ::getuid());
        if (!sid.isEmpty()) return sid;
    }
    return QString();
}

}  // namespace dz
