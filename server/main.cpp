// dizizadoruz-service: the stand-in account service.
//
//   dizizadoruz-service [--data DIR] [--config FILE] [--seed-demo]
//                       [--set KEY=VALUE]... [--listen HOST:PORT]...
//                       [--line-port PORT] [--line-admin HOST:PORT] [--set-only]
//                       [--line-net A.B.C] [--data-plane]
//
// Listens on the node-check, fallback node-check, account-management and
// banner hosts of the shared settings (or on the --listen addresses) until
// SIGINT or SIGTERM. A line stand-in listens on every line address of the
// catalogue at the line port; --line-admin opens its loopback admin listener
// ("refuse ADDR CODE", "silent ADDR", "normal ADDR", "drop ADDR", "sessions").
// --data-plane (root, inside a named network namespace only) forwards the
// sessions' packets through a tunnel device with NAT to each line's address.
// --set-only stores the --set values in the data folder and ends, so the
// switches of a running service can be changed. --line-net puts the demo
// lines of --seed-demo at A.B.C.11 to A.B.C.34 instead of on loopback.

#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>

#include "accountservice.h"
#include "dataplane.h"
#include "httpfront.h"
#include "linestandin.h"
#include "platform/rasprotocol.h"
#include "platform/termination.h"
#include "store.h"
#include "system/settings.h"

namespace {

void say(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

int usage(const QString& problem) {
    if (!problem.isEmpty()) say("dizizadoruz-service: " + problem);
    say("usage: dizizadoruz-service [--data DIR] [--config FILE] [--seed-demo]\n"
        "                           [--set KEY=VALUE]... [--listen HOST:PORT]...\n"
        "                           [--line-port PORT] [--line-admin HOST:PORT] [--set-only]\n"
        "                           [--line-net A.B.C] [--data-plane]\n"
        "settings for --set: " +
        dz::server::Store::optionKeys().join(", "));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by sigwait below; every thread started
    // from here on inherits the blocked mask.
    const sigset_t stopSignals = dz::blockStopSignals();

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    QString dataDir, configFile;
    bool seed = false;
    bool setOnly = false;
    bool dataPlane = false;
    QStringList sets, listens;
    QString lineAdmin;  // --line-admin HOST:PORT: the line stand-ins' admin listener
    int linePort = dz::raswire::linePort();
    QString lineNet;  // --line-net A.B.C: where the demo lines are seeded
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--seed-demo") {
            seed = true;
        } else if (a == "--set-only") {
            setOnly = true;
        } else if (a == "--data-plane") {
            dataPlane = true;
        } else if (a == "--help" || a == "-h") {
            usage(QString());
            return 0;
        } else if (a == "--line-port" && hasValue) {
            bool ok = false;
            linePort = args[++i].toInt(&ok);
            if (!ok || linePort < 1 || linePort > 65535)
                return usage("--line-port: a port number 1 to 65535, not " + args[i]);
        } else if (a == "--line-net" && hasValue) {
            lineNet = args[++i];
            if (!dz::server::Store::isLineNet(lineNet))
                return usage("--line-net: three octets 0 to 255 (A.B.C), not " + lineNet);
        } else if (a == "--line-admin" && hasValue) {
            lineAdmin = args[++i];
        } else if ((a == "--data" || a == "--config" || a == "--set" || a == "--listen") &&
                   hasValue) {
            const QString v = args[++i];
            if (a == "--data") dataDir = v;
            if (a == "--config") configFile = v;
            if (a == "--set") sets << v;
            if (a == "--listen") listens << v;
        } else {
            return usage("unknown or incomplete argument " + a);
        }
    }

    if (!lineNet.isEmpty() && !seed) return usage("--line-net goes with --seed-demo");

    if (!configFile.isEmpty()) {
        QString err;
        dz::setSettings(dz::SharedSettings::fromFile(configFile, &err));
        if (!err.isEmpty()) say("settings: " + err);
    }
    const dz::SharedSettings& s = dz::settings();

    if (dataDir.isEmpty())
        dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                  "/dizizadoruz-service";
    // The store holds password hashes: readable by this user only.
    umask(077);
    if (!QDir().mkpath(dataDir)) return usage("cannot create the data folder " + dataDir);

    dz::server::Store store;
    if (!store.open(dataDir + "/service.db")) {
        say("cannot open the store: " + store.lastError());
        return 1;
    }
    for (const QString& kv : sets) {
        const qsizetype eq = kv.indexOf(QChar('='));
        QString why;
        if (eq <= 0 || !store.setOption(kv.left(eq), kv.mid(eq + 1), &why))
            return usage("--set " + kv + (why.isEmpty() ? QString() : ": " + why));
    }
    if (setOnly) return 0;
    QString seedProblem;
    if (seed && !lineNet.isEmpty() && !store.isEmpty())
        say("the store holds data already: its lines stay where they are, not on " + lineNet);
    if (seed && !store.seedDemo(&seedProblem, lineNet)) {
        say("cannot fill the store with the demo data: " + seedProblem);
        return 1;
    }

    if (listens.isEmpty()) {
        for (const QString& h : {s.nodecheck, s.nodecheckfallback, s.accountmanagement, s.banner})
            if (!listens.contains(h)) listens << h;
    }

    // The line stand-ins (started below) tell the current-IP query the exit
    // of an account's newest session.
    dz::server::LineStandIns lineStandIns(store);
    dz::server::AccountService service(store);
    service.setLog([](const QString& line) { say(line); });
    service.setExitLookup([&lineStandIns](const QString& account) {
        QString exit;
        for (const auto& s : lineStandIns.sessions())
            if (s.account.compare(account, Qt::CaseInsensitive) == 0) exit = s.exitAddress;
        return exit;
    });
    dz::server::HttpFront front(service);
    int listening = 0;
    for (const QString& hp : listens) {
        QString err;
        const int port = front.listen(hp, &err);
        if (port) {
            say("listening on " + hp.left(hp.lastIndexOf(QChar(':'))) + ":" +
                QString::number(port));
            ++listening;
        } else {
            say(err);
        }
    }
    if (listening == 0) return 1;

    if (dataPlane) {
        QString err;
        if (!lineStandIns.enableDataPlane(&err)) {
            say(err);
            front.stop();
            return 1;
        }
        say("data plane on " + lineStandIns.dataPlane().deviceName());
    }
    // A line stand-in for every line of the catalogue.
    for (const QString& address :
         dz::server::catalogueAddresses(store.catalogue(dz::server::Lang::Zh))) {
        QString err;
        if (lineStandIns.listen(address, linePort, &err))
            say("line stand-in on " + address + ":" + QString::number(linePort));
        else
            say(err);
    }
    if (!lineAdmin.isEmpty()) {
        QString err;
        const int port = lineStandIns.listenAdmin(lineAdmin, &err);
        say(port ? "line admin on port " + QString::number(port) : err);
    }

    int sig = 0;
    sigwait(&stopSignals, &sig);
    lineStandIns.stop();
    front.stop();
    return 0;
}
