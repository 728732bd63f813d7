/*
 * Lists the machine's processes by walking /proc. For each numeric directory it reads the stat
 * file for the parent id and the kernel's short name, and prefers the exe link's file name when
 * that link can be read. The list is then sorted by pid. commandLine turns a process's
 * NUL-separated argument file into one text joined by blanks, and terminate sends SIGKILL. Nothing
 * is kept between calls, so a listed process can be gone by the time a later call names it.
 */
#include "platform/processes.h"

#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace dz::proc {

namespace {

QString procPath(qint64 pid, const char* leaf) {
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(leaf));
}

// Parent id and short name from /proc/<pid>/stat ("pid (comm) state ppid ...";
// the name may itself hold blanks and parentheses).
bool readStat(qint64 pid, ProcessEntry* e) {
    QFile f(procPath(pid, "stat"));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray s = f.read(4096);
    // The name lies between the first '(' and the last ')', so a name holding ')' still parses:
    // for "12 (a) b) S 1", open is 3, close is 8 and the name is "a) b".
    const qsizetype open = s.indexOf('('), close = s.lastIndexOf(')');
    if (open < 0 || close < open) return false;
    e->exeName = QString::fromUtf8(s.mid(open + 1, close - open - 1));
    const QList<QByteArray> rest = s.mid(close + 1).simplified().split(' ');
    if (rest.size() < 2) return false;
    // After the ')' come the state and then the parent id, so index 1 is the ppid: " S 1 ..."
    // splits to ["S","1",...].
    e->ppid = rest[1].toLongLong();
    return true;
}

}  // namespace

std::vector<ProcessEntry> snapshot() {
    std::vector<ProcessEntry> out;
    const QStringList names = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& n : names) {
        bool ok = false;
        const qint64 pid = n.toLongLong(&ok);
        if (!ok || pid <= 0) continue;
        ProcessEntry e;
        e.pid = pid;
        if (!readStat(pid, &e)) continue;
        const QString exe = QFileInfo(procPath(pid, "exe")).symLinkTarget();
        // When the exe link cannot be read, the short name from stat stays.
        if (!exe.isEmpty()) e.exeName = QFileInfo(exe).fileName();
        out.push_back(e);
    }
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

QString commandLine(qint64 pid) {
    if (pid <= 0) return QString();
    QFile f(procPath(pid, "cmdline"));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    QByteArray raw = f.read(1 << 20);
    while (raw.endsWith('\0')) raw.chop(1);
    raw.replace('\0', ' ');
    return QString::fromLocal8Bit(raw);
}

bool terminate(qint64 pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace dz::proc
