#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTest>

#include "core/language.h"
#include "linesfixture.h"
#include "platform/registry.h"

namespace dz {
namespace {

using test::entry;
using test::LinesWindow;

QString threeAreas() {
    return QStringLiteral("[East]\n") + "e1=" + entry("10.0.0.1") + "\n" +
           "e2=" + entry("10.0.0.2") + "\n" + "[West]\n" + "w1=" + entry("10.0.1.1", "10%") + "\n" +
           "w2=" + entry("10.0.1.2") + "\n" + "w3=" + entry("10.0.1.3") + "\n" + "[North]\n" +
           "n1=" + entry("10.0.2.1") + "\n";
}

void storeSelection(const QString& area, const QString& line) {
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey(QStringLiteral("SOFTWARE\\dizizadoruz"), true));
    if (!area.isNull()) reg.writeString(QStringLiteral("AREACombobox2"), area);
    if (!line.isNull()) reg.writeString(QStringLiteral("IPCombobox2"), line);
}

// The start-up path restores the stored area and line, lists the area with
// "NA" delays, and names the line in the status panel.
TEST(LineCatalogue, StartupRestoresStoredAreaAndLine) {
    LinesWindow w;
    w.setCatalogue(threeAreas());
    storeSelection("1", "2");
    w.lines->startup();
    EXPECT_EQ(w.c.AreaTxt2->currentText(), "West");
    EXPECT_EQ(w.c.AreaTxt->currentText(), "West");
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "w3");
    EXPECT_EQ(w.column(0), (QStringList{"w1", "w2", "w3"}));
    EXPECT_EQ(w.column(1), (QStringList{"NA", "NA", "NA"}));
    EXPECT_EQ(w.column(2), (QStringList{"10%", "90%", "90%"}));
    EXPECT_EQ(w.column(3), (QStringList{"支持", "支持", "支持"}));
    EXPECT_EQ(w.model().row(0).ip, "10.0.1.1");
    EXPECT_EQ(w.model().row(0).marknum, "3");
    EXPECT_EQ(w.model().row(0).losttimes, 0);
    EXPECT_EQ(w.c.linelabel->text(), "当前节点：w3");
    // Area bar: one item per area plus the restored one, which is highlighted.
    ASSERT_EQ(w.lines->catalogue().areaBar().size(), 4);
    EXPECT_EQ(w.lines->catalogue().zz(), 3);
    EXPECT_EQ(w.lines->catalogue().xz(), 3);
    EXPECT_EQ(w.lines->catalogue().areaBar()[3].title, "West");
    EXPECT_TRUE(w.lines->catalogue().areaBar()[3].highlighted);
    EXPECT_TRUE(w.boxes.isEmpty());
}

// Stored indexes that cannot be used: the start-up falls back to the first
// area, quietly; a line index past the end only leaves no line selected.
TEST(LineCatalogue, StartupWithUnusableStoredIndexes) {
    struct Case {
        QString area, line;
        QString wantArea;
        int wantLine;
        QStringList wantRows;
    };
    const Case cases[] = {
        {QString(), QString(), "East", 0, {"e1", "e2"}},  // nothing stored
        {"-1", "-1", "East", 0, {"e1", "e2"}},            // nothing selected at exit
        {"", "", "East", 0, {"e1", "e2"}},
        {"7", "0", "East", 0, {"e1", "e2"}},         // area past the end
        {"x", "0", "East", 0, {"e1", "e2"}},         // not a number
        {"1", "9", "West", -1, {"w1", "w2", "w3"}},  // line past the end
        {"1", "y", "East", 0, {"e1", "e2"}},         // line not a number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.area + "/" + c.line).toStdString());
        LinesWindow w;
        w.setCatalogue(threeAreas());
        storeSelection(c.area, c.line);
        w.lines->startup();
        EXPECT_EQ(w.c.AreaTxt2->currentText(), c.wantArea);
        EXPECT_EQ(w.c.IPAddrTxt->currentIndex(), c.wantLine);
        EXPECT_EQ(w.column(0), c.wantRows);
        EXPECT_TRUE(w.boxes.isEmpty());
    }
}

// The catalogue's awkward entries: an empty value, an empty field shifting
// the later ones, a duplicate name, a flag that is not a number.
TEST(LineCatalogue, AwkwardEntries) {
    LinesWindow w;
    w.setCatalogue(QStringLiteral("[A]\n") + "ok=" + entry("10.0.0.1", "50%", "1", "3") + "\n" +
                   "empty=\n" + "shifted=" + test::encodeAddr("10.0.0.2") + ",,0,7,x\n" +
                   "dup=" + entry("10.0.0.3", "20%", "0", "4") + "\n" +
                   "DUP=" + entry("10.0.0.4", "30%", "1", "5") + "\n" +
                   "bad=" + entry("10.0.0.5", "5%", "yes", "1") + "\n" +
                   "after=" + entry("10.0.0.6") + "\n" + "[B]\nb=" + entry("10.0.9.9") + "\n");
    w.lines->startup();
    // The bad flag stopped the listing quietly at start-up; earlier rows stay.
    EXPECT_TRUE(w.boxes.isEmpty());
    EXPECT_EQ(w.column(0), (QStringList{"ok", "shifted", "dup", "DUP"}));
    // Two commas in a row: the flag reads as the rate, the type as the flag.
    EXPECT_EQ(w.model().row(1).onlinerate, "0");
    EXPECT_EQ(w.model().row(1).l2tpstatus, "不支持");
    EXPECT_EQ(w.model().row(1).marknum, "x");
    // Both duplicates carry the first entry's fields.
    EXPECT_EQ(w.model().row(3).ip, "10.0.0.3");
    EXPECT_EQ(w.model().row(3).onlinerate, "20%");
    EXPECT_EQ(w.model().row(3).l2tpstatus, "不支持");
    // The line selector offers every name, the empty entry's too.
    EXPECT_EQ(w.selectorItems(w.c.IPAddrTxt),
              (QStringList{"ok", "empty", "shifted", "dup", "DUP", "bad", "after"}));

    // Picking the area by hand shows the conversion error, keeps the rows
    // listed so far and still refills the line selector for this area.
    w.c.AreaTxt2->setCurrentIndex(1);
    w.lines->catalogue().AreaTxt2Change();
    EXPECT_EQ(w.column(0), (QStringList{"b"}));
    w.c.AreaTxt2->setCurrentIndex(0);
    w.lines->catalogue().AreaTxt2Change();
    ASSERT_EQ(w.boxes.size(), 1);
    EXPECT_EQ(w.boxes[0].text, "'yes' is not a valid integer value");
    EXPECT_EQ(w.column(0), (QStringList{"ok", "shifted", "dup", "DUP"}));
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "ok");
}

TEST(LineCatalogue, EnglishL2tpTexts) {
    LinesWindow w;
    state().mainfrm.langid = 2;
    w.setCatalogue("[A]\na=" + entry("1.1.1.1", "1", "1") + "\nb=" + entry("1.1.1.2", "1", "0"));
    w.lines->startup();
    EXPECT_EQ(w.column(3), (QStringList{"yes", "-"}));
    EXPECT_EQ(w.c.linelabel->text(), "Line:a");
}

TEST(LineCatalogue, Search) {
    struct Case {
        QString text;
        QStringList rows;
        QString chosen;
    };
    const Case cases[] = {
        {"", {"w1", "w2", "w3"}, "w1"},  // empty search lists every line
        {"2", {"w2"}, "w2"},
        {"W", {}, "w1"},  // case-sensitive: no match, the area's first line stays chosen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        LinesWindow w;
        w.setCatalogue(threeAreas());
        w.lines->startup();
        w.c.AreaTxt2->setCurrentIndex(1);
        w.lines->catalogue().AreaTxt2Change();
        w.c.linenametxt->setText(c.text);
        QTest::keyClick(w.c.linenametxt, Qt::Key_Return);  // Enter searches
        EXPECT_EQ(w.column(0), c.rows);
        EXPECT_EQ(w.c.AreaTxt2->currentText(), "West");
        EXPECT_EQ(state().mainfrm.searchareaindex, 1);
        EXPECT_EQ(w.c.IPAddrTxt->currentText(), c.chosen);
        EXPECT_EQ(w.c.linenametxt->text(), c.text);  // the search text stays
        EXPECT_TRUE(w.boxes.isEmpty());
    }
}

// While a batch test runs, listings are refused with a message and nothing
// changes: the area selector goes back to the area still listed.
TEST(LineCatalogue, RefusedDuringBatchTest) {
    LinesWindow w;
    w.setCatalogue(threeAreas());
    w.lines->startup();
    state().comm.speedtesting = true;
    w.c.AreaTxt2->setCurrentIndex(2);
    emit w.c.AreaTxt2->activated(2);
    w.c.linenamesearch->click();
    w.lines->catalogue().areaitemclick(0);
    ASSERT_EQ(w.boxes.size(), 3);
    for (const auto& b : w.boxes) {
        EXPECT_EQ(b.text, "请先关闭测速");
        EXPECT_EQ(b.icon, msgbox::Icon::Information);
    }
    EXPECT_EQ(w.column(0), (QStringList{"e1", "e2"}));
    EXPECT_EQ(w.c.AreaTxt2->currentText(), "East");
    state().comm.speedtesting = false;
}

// Refresh: the answer is decoded with the settings' code page, replaces the
// catalogue and lists the area stored at the last exit with its first line.
TEST(LineCatalogue, Refresh) {
    LinesWindow w;
    w.setCatalogue(threeAreas());
    w.lines->startup();
    state().mainfrm.svrhost = "127.0.0.1:1";
    state().comm.userid = "a b&c";
    state().login.userviewstr = "0123abcd";
    state().mainfrm.langid = 3;
    storeSelection("1", "1");
    QStringList urls;
    QByteArray answer;
    w.lines->catalogue().setFetch([&](const QString& url) {
        urls << url;
        return answer;
    });

    answer.clear();  // failed request: message, old catalogue stays
    w.c.N14->trigger();
    ASSERT_EQ(w.boxes.size(), 1);
    EXPECT_EQ(w.boxes[0].text, toTraditional("无法更新服务器列表，请稍后再试"));
    EXPECT_EQ(w.column(0), (QStringList{"e1", "e2"}));
    EXPECT_EQ(urls.value(0),
              "http://127.0.0.1:1/sysadmin/useradmin/flushvpnlistkw02_tw.php"
              "?viewstr=0123abcd&&viewuser=a+b%26c");

    QStringEncoder gbk("GBK");
    ASSERT_TRUE(gbk.isValid());
    answer = gbk.encode(QStringLiteral("[华东]\n上海1=") + entry("10.1.0.1") + "\n[华南]\n广州1=" +
                        entry("10.2.0.1") + "\n广州2=" + entry("10.2.0.2") + "\n");
    w.c.N14->trigger();
    EXPECT_EQ(w.boxes.size(), 1);
    EXPECT_EQ(w.c.AreaTxt2->currentText(), "华南");
    EXPECT_EQ(w.column(0), (QStringList{"广州1", "广州2"}));
    EXPECT_EQ(w.c.IPAddrTxt->currentText(), "广州1");

    // A stored area the new catalogue lacks: the error is shown and the list
    // is left as it was.
    storeSelection("5", "0");
    w.c.N14->trigger();
    ASSERT_EQ(w.boxes.size(), 2);
    EXPECT_EQ(w.boxes[1].text, "List index out of bounds (5)");
    EXPECT_EQ(w.column(0), (QStringList{"广州1", "广州2"}));
}

TEST(LineCatalogue, SaveSelectionOnlyAfterLogin) {
    for (bool loginok : {true, false}) {
        LinesWindow w;
        w.setCatalogue(threeAreas());
        w.lines->startup();
        w.c.AreaTxt2->setCurrentIndex(2);
        w.lines->catalogue().AreaTxt2Change();
        state().comm.loginok = loginok;
        w.lines->saveSelection();
        Registry reg(RegRoot::LocalMachine);
        reg.openKey(QStringLiteral("SOFTWARE\\dizizadoruz"), true);
        EXPECT_EQ(reg.readString(QStringLiteral("AREACombobox2")),
                  loginok ? std::optional<QString>("2") : std::nullopt);
        EXPECT_EQ(reg.readString(QStringLiteral("IPCombobox2")),
                  loginok ? std::optional<QString>("0") : std::nullopt);
    }
}

// Malformed catalogue text never crashes; a refresh that brings no area at
// all counts as failed and keeps the lines listed.
TEST(LineCatalogue, MalformedCatalogueText) {
    const char* texts[] = {
        "[",
        "[]",
        "]",
        "=",
        "==",
        "[A]\n=",
        "[A]\nx",
        "[A]\nx=,,,,,,,,",
        "[A]\nx=\xff\xfe",
        "[A]\nx=a,b",
        "[A]\r\r\r\nx=1,2,3,4,5,6,7,8,9",
        "\n\n\n",
        "[A]\n[A]\n[a]\nx=1,1,1,1",
        "<html><body>502 Bad Gateway</body></html>",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        LinesWindow w;
        w.setCatalogue(threeAreas());
        w.lines->startup();
        w.lines->catalogue().setFetch([t](const QString&) { return QByteArray(t); });
        w.c.N14->trigger();
        if (!QString::fromLatin1(t).contains('[')) {
            EXPECT_EQ(w.column(0), (QStringList{"e1", "e2"}));
            ASSERT_EQ(w.boxes.size(), 1);
            EXPECT_EQ(w.boxes[0].text, "无法更新服务器列表，请稍后再试");
        }
        w.lines->startup();
        w.lines->catalogue().AreaTxt2Change();
        w.c.linenamesearch->click();
    }
}

}  // namespace
}  // namespace dz
