// Loading a catalogue of 10,000 lines (100 areas x 100 lines) and listing one
// area, against the floor of merely splitting the same text into lines.
// Goal: at most 3x the floor.
#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "benchwindow.h"
#include "core/session.h"
#include "lines/inidocument.h"
#include "lines/lines.h"
#include "platform/ui.h"
#include "ui/maincontrols.h"

namespace {

using Clock = std::chrono::steady_clock;

QString catalogue() {
    QString text;
    for (int a = 0; a < 100; ++a) {
        text += QStringLiteral("[区域%1]\r\n").arg(a);
        for (int l = 0; l < 100; ++l)
            text += QStringLiteral("线路%1-%2=TVRBd01qQXVNVEF1TVRBdU1USXo%3,9%4%,1,3,0\r\n")
                        .arg(a)
                        .arg(l)
                        .arg(l % 10)
                        .arg(l % 10);
    }
    return text;
}

template <typename F>
double medianMs(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto s = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DIZIZADORUZ_MACHINE_DIR", "/nonexistent-bench-store");
    QApplication app(argc, argv);
    dz::bench::LinesWindow window;
    dz::MainControls& c = window.c;
    dz::LinesController& lines = *window.lines;

    const QString text = catalogue();
    const int runs = 60;
    qsizetype sink = 0;
    const double floor = medianMs(runs, [&] { sink += text.split(QLatin1Char('\n')).size(); });
    const double load = medianMs(runs, [&] {
        dz::state().comm.lineini = std::make_shared<dz::IniDocument>(text);
        c.AreaTxt2->clear();
        c.AreaTxt2->addItem(QStringLiteral("区域50"));
        c.AreaTxt2->setCurrentIndex(0);
        lines.catalogue().AreaTxt2Change();
    });
    const double parseOnly = medianMs(runs, [&] { sink += dz::IniDocument(text).sectionCount(); });
    const double loadareas = medianMs(runs, [&] { lines.catalogue().loadareas(); });

    std::printf("catalogue: %lld characters, %d areas, %d rows listed\n",
                static_cast<long long>(text.size()), dz::state().comm.lineini->sectionCount(),
                lines.tree().model()->rowCount());
    std::printf("floor (split into lines)      %8.3f ms\n", floor);
    std::printf("parse only                    %8.3f ms\n", parseOnly);
    std::printf("parse + list one area         %8.3f ms\n", load);
    std::printf("loadareas (selectors, 100)    %8.3f ms\n", loadareas);
    std::printf("ratio load+list / floor       %8.2f  (goal <= 3.00) %s\n", load / floor,
                load / floor <= 3.0 ? "ok" : "MISSED");
    return sink > 0 ? 0 : 1;
}
