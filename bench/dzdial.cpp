// dizizadoruz-dial: dials one line from the command line and keeps the
// connection up until SIGTERM or SIGINT, for the lab and the benchmarks.
//
//   dizizadoruz-dial --line ADDR --user USER --password-file FILE [--l2tp]
//
// Writes a phone-book entry (remote default gateway on) and dials it as the
// client does. Prints "connected <client address>" once the connection is up,
// or "failed <code> <text>" and ends with 1. While connected, a connection
// that drops prints "disconnected" and ends with 1; a signal hangs up, prints
// the connection's byte counts and ends with 0. The password is read from the
// first line of FILE, never from the command line (every user can read
// another's arguments). The phone book lives in a temporary folder of its own
// unless $DIZIZADORUZ_MACHINE_DIR and $XDG_CONFIG_HOME name folders.

#include <signal.h>
#include <time.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <optional>

#include "platform/ras.h"
#include "platform/termination.h"

namespace {

void say(const QString& text) {
    std::fprintf(stderr, "dizizadoruz-dial: %s\n", text.toLocal8Bit().constData());
}

int usage(const QString& problem) {
    if (!problem.isEmpty()) say(problem);
    std::fprintf(stderr,
                 "usage: dizizadoruz-dial --line ADDR --user USER --password-file FILE [--l2tp]\n");
    return 2;
}

void out(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The first line of the file, without its line end; nothing when the file
// cannot be read or the line is empty.
std::optional<QString> readPassword(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.isEmpty()) return std::nullopt;
    return QString::fromUtf8(line);
}

// Whether a dial state is still on its way up (not connected, not failed).
bool dialling(int state) {
    using namespace dz::ras;
    switch (state) {
        case RASCS_OpenPort:
        case RASCS_PortOpened:
        case RASCS_ConnectDevice:
        case RASCS_DeviceConnected:
        case RASCS_AllDevicesConnected:
        case RASCS_Authenticate:
        case RASCS_Authenticated:
            return true;
        default:
            return false;
    }
}

// Waits up to `ms` for SIGTERM or SIGINT (blocked in every thread).
bool signalled(const sigset_t& stops, int ms) {
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    return sigtimedwait(&stops, nullptr, &wait) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stops = dz::blockStopSignals();

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString line, user, passwordFile;
    bool l2tp = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--l2tp") {
            l2tp = true;
        } else if (a == "--help" || a == "-h") {
            usage(QString());
            return 0;
        } else if ((a == "--line" || a == "--user" || a == "--password-file") && hasValue) {
            (a == "--line" ? line : a == "--user" ? user : passwordFile) = args[++i];
        } else {
            return usage("unknown or incomplete argument " + a);
        }
    }
    if (line.isEmpty() || user.isEmpty() || passwordFile.isEmpty())
        return usage("--line, --user and --password-file are needed");
    const std::optional<QString> password = readPassword(passwordFile);
    if (!password) return usage("no password in the first line of " + passwordFile);

    // A phone book of its own, so the user's own is left alone.
    QTemporaryDir stores;
    if (qEnvironmentVariableIsEmpty("DIZIZADORUZ_MACHINE_DIR") ||
        qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")) {
        if (!stores.isValid()) return usage("cannot make a temporary folder");
        qputenv("DIZIZADORUZ_MACHINE_DIR", (stores.path() + "/machine").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (stores.path() + "/user").toLocal8Bit());
    }

    const QString entry = QStringLiteral("dizizadoruz-dial");
    dz::RasEntryEditor e;
    e.PBLocation = 1;
    e.PPPDefault();
    e.DeviceType = QStringLiteral("vpn");
    e.PType = dz::ras::RASET_Vpn;
    e.VpnStrategy = l2tp ? dz::ras::VS_L2tpOnly : dz::ras::VS_PptpOnly;
    e.LocalPhoneNumber = line;
    e.setFlag(dz::ras::RASEO_RemoteDefaultGateway, true);
    e.UserName = user;
    e.Password = *password;
    int r = e.PutAllEntryProps(entry);
    if (r == 0) r = e.PutDialProps(entry);

    dz::RasConnection con;
    con.EntryName = entry;
    con.PBLocation = 1;
    int handle = 0;
    if (r == 0) r = con.GetDialParams();
    if (r == 0) r = con.ConnectEx(handle);
    if (r != 0) {
        out("failed " + QString::number(r) + " " + dz::ras::statusText(r));
        return 1;
    }

    int state = dz::ras::RASCS_OpenPort;
    bool stopped = false;
    while (dialling(state) && !stopped) {
        stopped = signalled(stops, 20);
        con.CurrentStatusEx(handle, 0);
        state = con.ConnectState();
    }
    if (stopped || state != dz::ras::RASCS_Connected) {
        con.DisconnectEx(handle, 0, true, 5000);
        con.DeletePhonebook();
        if (stopped)
            out("failed interrupted");
        else
            out("failed " + QString::number(state) + " " + dz::ras::statusText(state));
        return 1;
    }
    QString clientAddress;
    con.GetProtocolEx(handle, &clientAddress);
    out("connected " + clientAddress);

    dz::RasStatistics stats;
    stats.bind(1, handle);
    bool dropped = false;
    while (!signalled(stops, 200)) {
        con.CurrentStatusEx(handle, 0);
        if (con.ConnectState() != dz::ras::RASCS_Connected) {
            dropped = true;
            break;
        }
        stats.GetPerfStats();
    }
    stats.GetPerfStats();
    con.DisconnectEx(handle, 0, true, 5000);
    con.DeletePhonebook();
    if (dropped) {
        out("disconnected");
        return 1;
    }
    out("hung up: sent " + QString::number(stats.PerfXmitCur[0]) + " received " +
        QString::number(stats.PerfRecvCur[0]) + " bytes");
    return 0;
}
