// dizizadoruz-helper: the system service that does the client's privileged
// work (routes, resolver, connection adapter, local-machine store) for root
// and the members of the group dizizadoruz.

#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QStringList>
#include <atomic>
#include <cstdio>

#include "helperserver.h"
#include "platform/privileged.h"
#include "platform/registry.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) {
    gStop.store(true);
}

int usage() {
    std::fprintf(stderr,
                 "usage: dizizadoruz-helper [--socket PATH] [--group NAME | --gid N] "
                 "[--journal-dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    dz::helper::Options options;
    options.socketPath = dz::privileged::socketPath();
    options.group = dz::helper::groupId(QStringLiteral("dizizadoruz"));
    options.journalDir = dz::Registry::storeDir(dz::RegRoot::LocalMachine) + "/clients";

    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--socket" && hasValue) {
            options.socketPath = args[++i];
        } else if (a == "--group" && hasValue) {
            options.group = dz::helper::groupId(args[++i]);
            if (!options.group) {
                std::fprintf(stderr, "dizizadoruz-helper: no group %s\n",
                             args[i].toLocal8Bit().constData());
                return 2;
            }
        } else if (a == "--gid" && hasValue) {
            bool ok = false;
            const uint gid = args[++i].toUInt(&ok);
            if (!ok) return usage();
            options.group = gid_t(gid);
        } else if (a == "--journal-dir" && hasValue) {
            options.journalDir = args[++i];
        } else {
            return usage();
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "dizizadoruz-helper: must run as root\n");
        return 1;
    }
    if (!options.group)
        std::fprintf(stderr, "dizizadoruz-helper: no group dizizadoruz; serving root only\n");

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The socket's folder must be reachable by the clients.
    ::umask(022);

    dz::helper::Server server(options);
    // What an earlier run left (a reboot, a crash of the helper) goes back
    // before anybody is served.
    server.replayJournals();
    QString error;
    if (!server.listen(&error)) {
        std::fprintf(stderr, "dizizadoruz-helper: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // Whatever the helper keeps from now on (its store, the journals) is its own.
    ::umask(077);
    std::fprintf(stderr, "dizizadoruz-helper: serving on %s\n",
                 options.socketPath.toLocal8Bit().constData());
    server.run(gStop);
    return 0;
}
