// Reading a catalogue and listing one area, for two shapes: 10,000 lines (100
// areas x 100 lines) and one area of 40,000 lines (about 1.2 MB, as a bad
// service could send). The floor is one pass over the characters counting
// line ends; the goal is at most 3x that floor. Listing must stay linear in
// the area's size: the 40,000-line area may take about 4x the time of a
// 10,000-line one, never 16x.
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

// One catalogue line for area a and line l: the key 线路a-l, a value made of fixed text with l % 10
// put in at two places, and a CR LF ending. entry(2, 13) gives the key 线路2-13 with 3 at both
// places.
QString entry(int a, int l) {
    return QStringLiteral("线路%1-%2=TVRBd01qQXVNVEF1TVRBdU1USXo%3,9%4%,1,3,0\r\n")
        .arg(a)
        .arg(l)
        .arg(l % 10)
        .arg(l % 10);
}

// Each area gets a header 区域0, 区域1, ... followed by its entries, so catalogue(100, 100) holds 100
// headers and 10,000 entries and catalogue(1, 40000) one header and 40,000.
QString catalogue(int areas, int lines) {
    QString text;
    for (int a = 0; a < areas; ++a) {
        text += QStringLiteral("[区域%1]\r\n").arg(a);
        for (int l = 0; l < lines; ++l) text += entry(a, l);
    }
    return text;
}

// Times f over `runs` calls and returns the middle of the sorted times in milliseconds. runs must
// be at least one; for an even count the upper middle is taken, so 30 runs give element 15.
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

// One pass over the characters, counting line ends.
qsizetype countLineEnds(const QString& text) {
    qsizetype n = 0;
    for (const QChar c : text) n += c == QLatin1Char('\n');
    return n;
}

// Medians of one catalogue's runs; rows is the tree's row count after the last listing run.
struct Figures {
    double floor, parse, list, load;
    int rows;
};

Figures measure(dz::bench::LinesWindow& window, const QString& text, const QString& area,
                int runs) {
    dz::MainControls& c = window.c;
    dz::LinesController& lines = *window.lines;
    // Every count goes into sink, which is tested at the end, so the timed work has a result that
    // is used.
    qsizetype sink = 0;
    Figures f{};
    f.floor = medianMs(runs, [&] { sink += countLineEnds(text); });
    f.parse = medianMs(runs, [&] { sink += dz::IniDocument(text).sectionCount(); });
    // Each run parses a new document into session state, leaves the area selector holding only
    // `area` and lists it, so this figure includes parsing as well as listing.
    f.list = medianMs(runs, [&] {
        dz::state().comm.lineini = std::make_shared<dz::IniDocument>(text);
        c.AreaTxt2->clear();
        c.AreaTxt2->addItem(area);
        c.AreaTxt2->setCurrentIndex(0);
        lines.catalogue().AreaTxt2Change();
    });
    f.rows = lines.tree().model()->rowCount();
    // Runs after the listing, with the last document still in session state.
    f.load = medianMs(runs, [&] { lines.catalogue().loadareas(); });
    if (sink == 0) std::printf("(nothing counted)\n");
    return f;
}

void report(const char* name, const QString& text, const Figures& f) {
    std::printf("%s: %lld characters, %d rows listed\n", name, static_cast<long long>(text.size()),
                f.rows);
    std::printf("  floor (count line ends)       %8.3f ms\n", f.floor);
    std::printf("  parse only                    %8.3f ms  ratio %6.2f (goal <= 3.00) %s\n",
                f.parse, f.parse / f.floor, f.parse / f.floor <= 3.0 ? "ok" : "MISSED");
    std::printf("  parse + list the area         %8.3f ms  ratio %6.2f (goal <= 3.00) %s\n", f.list,
                f.list / f.floor, f.list / f.floor <= 3.0 ? "ok" : "MISSED");
    std::printf("  loadareas (selectors)         %8.3f ms\n", f.load);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DIZIZADORUZ_MACHINE_DIR", "/nonexistent-bench-store");
    QApplication app(argc, argv);
    dz::bench::LinesWindow window;

    // Run counts fall as the text grows: 30, 9, then 5.
    const QString many = catalogue(100, 100);
    const Figures m = measure(window, many, QStringLiteral("区域50"), 30);
    report("100 areas x 100 lines", many, m);

    const QString tenK = catalogue(1, 10000);
    const Figures t = measure(window, tenK, QStringLiteral("区域0"), 9);
    report("one area of 10,000 lines", tenK, t);

    const QString big = catalogue(1, 40000);
    const Figures b = measure(window, big, QStringLiteral("区域0"), 5);
    report("one area of 40,000 lines", big, b);

    // Both single-area texts share one area name, so only their size differs. The exit code is 0
    // whatever is MISSED, and the verdicts are only printed.
    const double growth = b.list / t.list;
    std::printf("listing 40,000 / 10,000 lines   %8.2f  (linear ~4, quadratic ~16; goal <= 6) %s\n",
                growth, growth <= 6.0 ? "ok" : "MISSED");
    std::printf("40,000-line area parse + list   %8.3f ms  (goal < 500 ms) %s\n", b.list,
                b.list < 500.0 ? "ok" : "MISSED");
    return 0;
}
