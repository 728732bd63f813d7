/*
 * Tests the line list's model and its view. Rows built with line go through LineTreeModel's adds,
 * sorts, delay updates and clear under Qt's model tester. Further tests check header captions per
 * language, sort keys and the stable order of equal keys, and the latency colour bands that
 * cellStyle returns. Through a test LinesWindow, real mouse and key events on the tree view then
 * check the painted colours, header-click sorting, and how clicks, keys and pop-up actions choose
 * a line or emit connectRequested.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "core/language.h"
#include "linesfixture.h"

namespace dz {
namespace {

using test::LinesWindow;

// Builds a ps with only name, delay, online rate and L2TP status set; rate and L2TP have defaults,
// so most tests give just a name and a delay.
ps line(const QString& name, const QString& delay, const QString& rate = "1%",
        const QString& l2tp = "支持") {
    ps p;
    p.name = name;
    p.delay = delay;
    p.onlinerate = rate;
    p.l2tpstatus = l2tp;
    return p;
}

TEST(LineTreeModel, PassesTheModelTester) {
    LineTreeModel m;
    // Fatal mode aborts the test at the first breach of the model contract during the inserts,
    // sorts and clear below.
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // addRow returns an id that stays with the row through sorts, unlike its row number; setDelay
    // finds the row by this id.
    const quint64 a = m.addRow(line("a", "NA"));
    m.addRows({line("b", "12"), line("c", "禁ping"), line("d", "3")});
    QPersistentModelIndex pa(m.index(0, 2));
    // Delay keys are d 3, b 12, and a and c both 37000000, so ascending order is d, b, a, c, and
    // a's index moves from row 0 to row 2.
    m.sortRows(1, Qt::AscendingOrder);
    EXPECT_EQ(pa.row(), 2);  // persistent indexes follow their rows
    EXPECT_EQ(pa.column(), 2);
    EXPECT_TRUE(m.setDelay(a, "40", false));
    m.sortRows(0, Qt::DescendingOrder);
    m.clear();
    EXPECT_FALSE(m.setDelay(a, "1", true));  // a deleted row takes no result
    EXPECT_EQ(m.rowCount(), 0);
}

TEST(LineTreeModel, Captions) {
    test::TempStores stores;
    LineTreeModel m;
    // Each langid is paired with the want row at the same index. The model is made once before the
    // loop, so headerData has to read the language setting on each call.
    const int langs[] = {0, 2, 3};
    const QStringList want[] = {
        {"线路名称", "延时(ms)", "在线率", "L2TP"},
        {"Line name", "Delay(ms)", "Online rate", "L2TP"},
        {toTraditional("线路名称"), toTraditional("延时(ms)"), toTraditional("在线率"), "L2TP"},
    };
    for (int i = 0; i < 3; ++i) {
        state().mainfrm.langid = langs[i];
        QStringList got;
        for (int c = 0; c < 4; ++c) got << m.headerData(c, Qt::Horizontal).toString();
        EXPECT_EQ(got, want[i]);
    }
}

// Delay keys: numbers by value, any other text as 37000000. Equal keys keep
// their present order in both directions.
TEST(LineTreeModel, SortOrder) {
    struct Case {
        int column;
        Qt::SortOrder order;
        QStringList names;
    };
    // With keys fast 0, mid 37, slow 333 and na1, lost, na2 all 37000000, ascending puts the three
    // tied rows last in insertion order. Descending puts them first, still in that order, so it is
    // not a reversed ascending sort.
    const Case cases[] = {
        {1, Qt::AscendingOrder, {"fast", "mid", "slow", "na1", "lost", "na2"}},
        {1, Qt::DescendingOrder, {"na1", "lost", "na2", "slow", "mid", "fast"}},
        {0, Qt::AscendingOrder, {"B", "fast", "lost", "mid", "na1", "na2", "slow"}},
        {2, Qt::AscendingOrder, {"na1", "lost", "na2", "slow", "mid", "fast", "B"}},
    };
    for (const Case& c : cases) {
        LineTreeModel m;
        m.addRows({line("na1", "NA", "1"), line("slow", "333", "4"), line("lost", "Unknown", "1"),
                   line("mid", "37", "5"), line("na2", "NA", "1"), line("fast", "0", "6")});
        // B is added only when another column is sorted. By online rate it comes last with 9,
        // after the three rows at 1, which keep the order na1, lost, na2.
        if (c.column != 1) m.addRow(line("B", "1", "9"));
        m.sortRows(c.column, c.order);
        QStringList got;
        for (int r = 0; r < m.rowCount(); ++r) got << m.row(r).name;
        EXPECT_EQ(got, c.names) << "column " << c.column;
    }
    EXPECT_EQ(delayKey("NA"), 37000000);
    EXPECT_EQ(delayKey("禁ping"), 37000000);
    EXPECT_EQ(delayKey("12"), 12);
}

TEST(LineTreeModel, ColourBands) {
    test::TempStores stores;
    // A default QColor is invalid: no background is set, and a focused row falls back to the focus
    // colour.
    const QColor none;
    const QColor grey(164, 162, 165), b1(170, 255, 155), b2(200, 255, 150), b3(225, 255, 140),
        b4(240, 255, 140), focus(100, 200, 255), blue(0, 0, 255);
    struct Case {
        QString delay;
        QColor background;
    };
    // Bands are b1 up to 200, b2 to 250, b3 to 300 and b4 above. Unknown and 禁ping, in either
    // script, are grey; NA and unparsable text get no background.
    const Case cases[] = {
        {"NA", none},      {"Unknown", grey}, {"禁ping", grey}, {toTraditional("禁ping"), grey},
        {"0", b1},         {"200", b1},       {"201", b2},      {"250", b2},
        {"251", b3},       {"300", b3},       {"301", b4},      {"99999", b4},
        {"garbage", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay.toStdString());
        const CellStyle plain = cellStyle(c.delay, false);
        EXPECT_EQ(plain.background, c.background);
        EXPECT_FALSE(plain.bold);
        EXPECT_FALSE(plain.text.isValid());
        // The focused row: its latency colour, else the focus colour; bold blue text.
        const CellStyle focused = cellStyle(c.delay, true);
        EXPECT_EQ(focused.background, c.background.isValid() ? c.background : focus);
        EXPECT_TRUE(focused.bold);
        EXPECT_EQ(focused.text, blue);
    }
}

// The colours reach the screen: a painted list shows each row's band.
TEST(LineTree, PaintsRowColours) {
    LinesWindow w;
    w.model().addRows({line("a", "150"), line("b", "NA"), line("c", "Unknown")});
    // Row b is focused; its NA delay has no band, so it is painted in the focus colour.
    w.lines->tree().setFocusedRow(1);
    w.c.vt1->resize(375, 200);
    const QImage img = w.c.vt1->viewport()->grab().toImage();
    auto pixel = [&](int row) {
        const QRect r = w.c.vt1->visualRect(w.model().index(row, 2));
        // Samples a point 3 px inside the right edge of the column-2 cell, at its vertical centre.
        return img.pixelColor(r.right() - 3, r.center().y());
    };
    EXPECT_EQ(pixel(0), QColor(170, 255, 155));
    EXPECT_EQ(pixel(1), QColor(100, 200, 255));
    EXPECT_EQ(pixel(2), QColor(164, 162, 165));
    // Each row is 20 px tall.
    EXPECT_EQ(w.c.vt1->visualRect(w.model().index(0, 0)).height(), 20);
}

// Every header click flips the direction, whichever column is clicked.
TEST(LineTree, HeaderClicksFlipTheDirection) {
    LinesWindow w;
    w.model().addRows({line("b", "20"), line("a", "5"), line("c", "NA")});
    w.c.client->show();
    QHeaderView* h = w.c.vt1->header();
    auto click = [&](int col) {
        // Clicks 10 px into the section, halfway down the header.
        const QPoint at(h->sectionViewportPosition(col) + 10, h->height() / 2);
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, at);
    };
    auto names = [&] { return w.column(0); };
    // The list starts sorted by the delay column.
    EXPECT_EQ(w.lines->tree().sortColumn(), 1);
    click(1);
    EXPECT_EQ(w.lines->tree().sortDirection(), Qt::DescendingOrder);
    // Descending by delay gives c (NA, 37000000), then b 20, then a 5.
    EXPECT_EQ(names(), (QStringList{"c", "b", "a"}));
    click(1);
    EXPECT_EQ(names(), (QStringList{"a", "b", "c"}));
    click(0);  // another column: the direction still flips, to descending
    EXPECT_EQ(w.lines->tree().sortColumn(), 0);
    EXPECT_EQ(names(), (QStringList{"c", "b", "a"}));
    EXPECT_EQ(h->sortIndicatorSection(), 0);
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::DescendingOrder);
}

// Clicking a row chooses its line; arrows, right clicks and empty space do
// as the list is specified; Enter and the pop-up ask for a connection.
TEST(LineTree, ChoosingAndConnecting) {
    LinesWindow w;
    // A catalogue with section A and three lines, x1 to x3; startup fills the list from it.
    w.setCatalogue(QStringLiteral("[A]\nx1=") + test::entry("1.1.1.1") +
                   "\nx2=" + test::entry("1.1.1.2") + "\nx3=" + test::entry("1.1.1.3"));
    w.lines->startup();
    w.c.client->show();
    QTreeView* v = w.c.vt1;
    // Counts connectRequested emissions, so the test can tell which actions ask for a connection.
    QSignalSpy connects(w.lines.get(), &LinesController::connectRequested);
    auto rowPoint = [&](int r) { return v->visualRect(w.model().index(r, 0)).center(); };

    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, rowPoint(1));
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "x2");
    EXPECT_EQ(w.c.linelabel->text(), "当前节点：x2");

    // A right click neither moves the focus nor changes the chosen line.
    QTest::mouseClick(v->viewport(), Qt::RightButton, {}, rowPoint(2));
    EXPECT_EQ(w.lines->tree().focusedRow(), 1);
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "x2");

    QTest::keyClick(v, Qt::Key_Down);  // the focus moves, the chosen line does not
    EXPECT_EQ(w.lines->tree().focusedRow(), 2);
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "x2");
    QTest::keyClick(v, Qt::Key_Return);
    EXPECT_EQ(connects.count(), 1);

    // N18 asks for a connection, like Enter; N19 copies the chosen line's name to the clipboard.
    w.c.N18->trigger();
    EXPECT_EQ(connects.count(), 2);
    w.c.N19->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "x2");

    // A double click chooses the line under it, as a single click does.
    QTest::mouseDClick(v->viewport(), Qt::LeftButton, {}, rowPoint(2));
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "x3");
    EXPECT_EQ(connects.count(), 2);  // a double click does not connect

    // Empty space below the rows: no focused row, the first line is chosen
    // and the label stays.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(20, v->viewport()->height() - 5));
    EXPECT_EQ(w.lines->tree().focusedRow(), -1);
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "x1");
    EXPECT_EQ(w.c.linelabel->text(), "当前节点：x3");
}

}  // namespace
}  // namespace dz
