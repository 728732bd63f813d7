// The GUI thread's longest stall during a batch test over 1,000 lines, shown
// in an (offscreen) list. Goal: under 20 ms. The same run first measures the
// idle event loop, and prints the ratio.
//
// The lines are loopback addresses when this process may send echoes (the
// kernel answers them); otherwise a stand-in client that answers after 1-5 ms.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <thread>

#include "benchwindow.h"
#include "core/session.h"
#include "lines/lines.h"
#include "platform/clock.h"
#include "platform/icmp.h"
#include "platform/ui.h"
#include "ui/maincontrols.h"

namespace {

// Longest gap between two turns of the event loop over `ms` milliseconds,
// watched by a 1 ms timer.
double longestGap(int ms) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start(1);
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return static_cast<double>(worst) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dz::bench::LinesWindow window;
    dz::MainControls& c = window.c;
    dz::LinesController& lines = *window.lines;
    const bool real = dz::icmp::canOpen(dz::icmp::SocketKind::Auto);
    if (!real) {
        lines.latency().setPinger([](const QString& host, const dz::icmp::EchoOptions&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + qHash(host) % 5));
            dz::icmp::EchoResult r;
            r.status = dz::icmp::Status::Reply;
            r.rttMs = 1 + qHash(host) % 5;
            return r;
        });
    }
    std::vector<dz::ps> rows;
    for (int i = 0; i < 1000; ++i) {
        dz::ps p;
        p.name = QStringLiteral("线路%1").arg(i);
        p.ip = QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
        p.delay = QStringLiteral("NA");
        p.onlinerate = QStringLiteral("90%");
        rows.push_back(p);
    }
    lines.tree().model()->addRows(rows);
    c.IPAddrTxt->addItem(QStringLiteral("线路0"));
    window.client->show();

    const double idle = longestGap(2000);
    std::printf("lines: 1000 (%s)\n", real ? "loopback echoes" : "stand-in echo client");
    std::printf("idle event loop, longest gap        %7.2f ms\n", idle);

    struct Run {
        const char* what;
        double scale;
        int ms;
    };
    const Run runs[] = {{"batch test, product pace", 1.0, 8000},
                        {"batch test, 10x pace (stress)", 0.1, 4000}};
    bool ok = true;
    for (const Run& r : runs) {
        dz::clock::setScale(r.scale);
        c.btn_speed->click();
        const double gap = longestGap(r.ms);
        const qint64 sent = lines.latency().requestsSent();
        c.btn_speed->click();
        std::printf(
            "%-35s longest gap %7.2f ms over %d ms, %lld requests; ratio to idle %.2f%s\n", r.what,
            gap, r.ms, static_cast<long long>(sent), gap / idle,
            r.scale == 1.0 ? (gap < 20.0 ? " (goal < 20 ms) ok" : " (goal < 20 ms) MISSED") : "");
        if (r.scale == 1.0) ok = gap < 20.0;
    }
    dz::clock::setScale(1.0);
    return ok ? 0 : 1;
}
