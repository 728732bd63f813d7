/*
 * Exercises the server store directly against a SQLite file in a temporary directory, with the
 * clock replaced by the fixture's own time value so that expiry, card dates and the online window
 * are deterministic. Tests move time by changing that value and read raw columns through a second
 * database connection where the stored form matters. The catalogue tests check, through the
 * client's INI reader, that stored names and fields produce text the client reads back whole. The
 * last test forks a writer process and kills it mid-run to show that recharges stay atomic.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "lines/inidocument.h"
#include "linestandin.h"
#include "platform/clock.h"
#include "platform/sqlitedb.h"
#include "store.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"
#include "wire.h"

using namespace dz;
using namespace dz::server;

namespace {

// One day in milliseconds: 24 × 60 × 60 × 1000 = 86400000. All times here are millisecond values.
constexpr qint64 kDay = 86400000;
// Every expiry in these tests is written as an offset from this value, for example kT0 + kDay for
// an account expiring one day ahead.
constexpr qint64 kT0 = 1800000000000;  // a fixed "now"

class ServerStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda captures the fixture and reads now on each call, so a later change such as
        // now += 8 * kDay is seen by the store at once.
        clock::setNow([this] { return now; });
        ASSERT_TRUE(store.open(dir.path() + "/service.db")) << store.lastError().toStdString();
    }
    // An empty function resets the clock hook, so later tests in the process do not see this
    // fixture's time.
    void TearDown() override { clock::setNow({}); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. The helper returns the stored id, looked up again by name.
    qint64 addAccount(const QString& name, const QString& pass, qint64 expires, int maxonline = 1) {
        NewAccount a;
        a.name = name;
        a.password = pass;
        a.expires = expires;
        a.maxonline = maxonline;
        EXPECT_TRUE(store.addAccount(a));
        return store.account(name)->id;
    }

    qint64 now = kT0;
    QTemporaryDir dir;
    Store store{HashCost::Minimal};
};

}  // namespace

TEST_F(ServerStore, OptionsKeepTheNodeCheckAnswerWellFormed) {
    EXPECT_EQ(store.option("newversion"), "2.0");
    EXPECT_EQ(store.option("accounthost"), settings().nodecheck);
    EXPECT_EQ(store.option("bypassip"), "127.0.0.1");
    ASSERT_TRUE(store.setOption("accounthost", "10.1.2.3:8080"));
    EXPECT_EQ(store.option("ipshowhost"), "10.1.2.3:8080");
    EXPECT_EQ(store.option("updateurl"), "http://10.1.2.3:8080/dodivaza02/download.htm");
    ASSERT_TRUE(store.setOption("accounthost", ""));  // back to the default
    EXPECT_EQ(store.option("accounthost"), settings().nodecheck);

    struct Refused {
        const char* key;
        const char* value;
    };
    // An unknown key, characters not allowed in a given value (a dash in the version, parentheses
    // in the URL, a bar in the host, CRLF), a zero online window and non-numeric hours are each
    // refused. Each refusal fills in a reason.
    const Refused refused[] = {
        {"nosuchkey", "1"},           {"newversion", "2-1"},    {"ipshowhost", "a-b:80"},
        {"updateurl", "http://x(y)"}, {"accounthost", "a|b"},   {"ipchange", "2\r\n"},
        {"onlinewindow", "0"},        {"regtesthours", "many"},
    };
    for (const Refused& r : refused) {
        QString why;
        EXPECT_FALSE(store.setOption(r.key, r.value, &why)) << r.key << "=" << r.value;
        EXPECT_FALSE(why.isEmpty());
    }
}

TEST_F(ServerStore, AccountsAreFoundWithoutCaseAndCheckedByPassword) {
    addAccount("Alice7", "secret1", kT0 + kDay);
    // Lookup ignores the case of the name but not of the password, and adding ALICE7 collides with
    // Alice7.
    EXPECT_TRUE(store.login("alice7", "secret1").has_value());
    EXPECT_FALSE(store.login("alice7", "Secret1").has_value());
    EXPECT_FALSE(store.login("bob", "secret1").has_value());
    NewAccount dup;
    dup.name = "ALICE7";
    dup.password = "x";
    EXPECT_FALSE(store.addAccount(dup));
    // Refused names: empty, containing a blank, non-ASCII, containing a semicolon, and one 36
    // characters long.
    for (const char* bad : {"", "a b", "名字", "a;drop", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
        NewAccount a;
        a.name = QString::fromUtf8(bad);
        a.password = "secret1";
        EXPECT_FALSE(store.addAccount(a)) << bad;
    }
    // The password is kept only as a salted hash.
    SqliteDb db;
    ASSERT_TRUE(db.open(dir.path() + "/service.db"));
    // The table has just this one account, so the scalar query reads its hash.
    const QString hash = db.scalar("SELECT passhash FROM accounts").toString();
    EXPECT_FALSE(hash.contains("secret1"));
    EXPECT_TRUE(hash.startsWith("$argon2"));
}

TEST_F(ServerStore, CatalogueListsAreasAndLinesInEachLanguage) {
    const qint64 a1 = store.addArea(QString::fromUtf8("华东电信"), "East");
    const qint64 a2 = store.addArea(QString::fromUtf8("海外专线"), "Overseas");
    store.addArea(QString::fromUtf8("空区"), "Empty");
    NewLine l;
    l.nameZh = QString::fromUtf8("上海电信1线");
    l.nameEn = "Shanghai 1";
    l.address = "127.0.0.11";
    l.onlinerate = "98%";
    l.l2tp = true;
    l.linetype = "2";
    ASSERT_GT(store.addLine(a1, l), 0);
    l.nameZh = QString::fromUtf8("香港专线1线");
    l.nameEn = "Hong Kong 1";
    l.address = "127.0.0.12";
    l.l2tp = false;
    l.linetype = "";
    ASSERT_GT(store.addLine(a2, l), 0);

    // With an L2TP line of type 2 the entry ends ",98%,1,2,0". With an empty line type it ends
    // after the L2TP flag as ",98%,0". Areas keep insertion order, and an empty area still gets
    // its header line.
    const QString e1 = "=" + encodeaddr("127.0.0.11") + ",98%,1,2,0\r\n";
    const QString e2 = "=" + encodeaddr("127.0.0.12") + ",98%,0\r\n";
    EXPECT_EQ(store.catalogue(Lang::Zh), QString::fromUtf8("[华东电信]\r\n上海电信1线") + e1 +
                                             QString::fromUtf8("[海外专线]\r\n香港专线1线") + e2 +
                                             QString::fromUtf8("[空区]\r\n"));
    EXPECT_EQ(store.catalogue(Lang::En),
              "[East]\r\nShanghai 1" + e1 + "[Overseas]\r\nHong Kong 1" + e2 + "[Empty]\r\n");
    // No Traditional name was given, so the Traditional catalogue shows a converted form of the
    // Simplified names.
    EXPECT_TRUE(
        store.catalogue(Lang::Tw).startsWith(QString::fromUtf8("[華東電信]\r\n上海電信1線=")));
    // The address field decodes back to the line's address.
    const QString line = store.catalogue(Lang::En).split("\r\n")[1];
    EXPECT_EQ(decodeaddr(splitfields(line.mid(line.indexOf('=') + 1), ",", 5)[0]), "127.0.0.11");
}

TEST_F(ServerStore, LinesThatWouldBreakTheCatalogueAreRefused) {
    const qint64 area = store.addArea("A", "A");
    // Area names that would start a header or span two lines are refused with id 0.
    EXPECT_EQ(store.addArea("[x]", "x"), 0);
    EXPECT_EQ(store.addArea("x", "two\nlines"), 0);
    auto line = [](const char* zh, const char* addr, const char* rate, const char* type) {
        NewLine l;
        l.nameZh = QString::fromUtf8(zh);
        l.nameEn = "ok";
        l.address = addr;
        l.onlinerate = rate;
        l.linetype = type;
        return l;
    };
    // Each of these would break the catalogue text: '=' or a leading '[' in a name, a line break,
    // a comma inside a field, or an empty address or rate.
    const NewLine bad[] = {
        line("a=b", "127.0.0.1", "9%", "1"),
        line("[a", "127.0.0.1", "9%", "1"),
        line("a\r\nb", "127.0.0.1", "9%", "1"),
        line("a", "127.0.0.1,2", "9%", "1"),
        line("a", "", "9%", "1"),
        line("a", "127.0.0.1", "", "1"),
        line("a", "127.0.0.1", "9,5%", "1"),
        line("a", "127.0.0.1", "9%", "1,2"),
    };
    for (const NewLine& l : bad) {
        QString why;
        EXPECT_EQ(store.addLine(area, l, &why), 0) << l.nameZh.toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
    // A line for an area id that does not exist is refused; the same line is then accepted in the
    // real area.
    EXPECT_EQ(store.addLine(area + 100, line("a", "127.0.0.1", "9%", "1")), 0);
    EXPECT_GT(store.addLine(area, line("a", "127.0.0.1", "9%", "1")), 0);
}

TEST_F(ServerStore, NamesTheClientWouldReadAsCommentsOrAsOneAreRefused) {
    // The client's reader skips lines starting with ";" or "#", and finds
    // areas, and lines within an area, by trimmed name without case.
    const qint64 east = store.addArea(QString::fromUtf8("华东"), "East");
    const qint64 west = store.addArea(QString::fromUtf8("华西"), "West");
    ASSERT_GT(east, 0);
    ASSERT_GT(west, 0);
    struct AreaCase {
        const char* zh;
        const char* en;
        const char* tw;
    };
    // Area names must be distinct across all three languages once trimmed and compared without
    // case. A Traditional name that is left empty is taken as the conversion of the Simplified
    // one, so 華東 clashes with 华东.
    const AreaCase areas[] = {
        {"华南", "EAST", ""},       // English name differs only in case
        {"华南", " east ", ""},     // ... and in blanks
        {"华东", "South", ""},      // same Simplified name
        {"華東", "South", ""},      // its Traditional name is that of 华东
        {"华南", "South", "華西"},  // the Traditional name given is that of 华西
    };
    for (const AreaCase& a : areas) {
        QString why;
        EXPECT_EQ(store.addArea(QString::fromUtf8(a.zh), a.en, QString::fromUtf8(a.tw), &why), 0)
            << a.en;
        // Every clash reports a reason containing "taken".
        EXPECT_TRUE(why.contains("taken")) << why.toStdString();
    }

    auto line = [](const char* zh, const char* en, const char* tw = "") {
        NewLine l;
        l.nameZh = QString::fromUtf8(zh);
        l.nameEn = en;
        l.nameTw = QString::fromUtf8(tw);
        l.address = "127.0.0.1";
        l.onlinerate = "9%";
        l.linetype = "1";
        return l;
    };
    ASSERT_GT(store.addLine(east, line("上海1线", "Shanghai 1")), 0);
    // A leading ';' or '#', even after blanks, in any language's name is refused. So is a name, in
    // any language, equal to a line already in the same area, including the converted Traditional
    // form 上海1線.
    const NewLine badLines[] = {
        line(";上海", "Shanghai 2"),
        line("#上海", "Shanghai 2"),
        line("  ;上海", "Shanghai 2"),
        line("上海2线", "; Shanghai 2"),
        line("上海2线", "#2"),
        line("上海2线", "Shanghai 2", "#上海"),
        line("上海1线", "Shanghai 2"),
        line("上海2线", "SHANGHAI 1"),
        line("上海2线", "Shanghai 2", "上海1線"),
    };
    for (const NewLine& l : badLines) {
        QString why;
        EXPECT_EQ(store.addLine(east, l, &why), 0) << l.nameEn.toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
    // Where the reader keeps them apart, the names are fine.
    EXPECT_GT(store.addLine(east, line("上海;2线", "Shanghai #2")), 0);
    EXPECT_GT(store.addLine(west, line("上海1线", "Shanghai 1")), 0);  // another area
    EXPECT_GT(store.addArea(QString::fromUtf8("华南"), "South"), 0);

    // What was stored reads back whole: three areas, two lines and one.
    for (Lang lang : {Lang::Zh, Lang::En, Lang::Tw}) {
        const IniDocument doc(store.catalogue(lang));
        ASSERT_EQ(doc.sectionCount(), 3);
        EXPECT_EQ(doc.entryCount(0), 2);
        EXPECT_EQ(doc.entryCount(1), 1);
        EXPECT_EQ(doc.entryCount(2), 0);
    }
}

TEST_F(ServerStore, RechargeSpendsACardOnceAndExtendsFromTheLaterDate) {
    // The account expired five days before now, and card 3 expired a millisecond before now.
    const qint64 id = addAccount("demo", "demo123", kT0 - 5 * kDay);
    ASSERT_TRUE(store.addCard("C00000000000000001", "P00000000001", 30, kT0 + kDay));
    ASSERT_TRUE(store.addCard("C00000000000000002", "P00000000002", 10, kT0 + kDay));
    ASSERT_TRUE(store.addCard("C00000000000000003", "P00000000003", 10, kT0 - 1));

    EXPECT_EQ(store.recharge(id, "C00000000000000001", "wrong"), Store::Recharge::BadCard);
    EXPECT_EQ(store.recharge(id, "nosuchcard", "P00000000001"), Store::Recharge::BadCard);
    // A card past its own date is reported as Expired, separately from a bad id or password.
    EXPECT_EQ(store.recharge(id, "C00000000000000003", "P00000000003"), Store::Recharge::Expired);
    // Expired account: the days count from now.
    EXPECT_EQ(store.recharge(id, "C00000000000000001", "P00000000001"), Store::Recharge::Ok);
    // The account had lapsed, so 30 days count from now: kT0 + 30 days.
    EXPECT_EQ(store.account("demo")->expires, kT0 + 30 * kDay);
    // A spent card is indistinguishable from a bad one.
    EXPECT_EQ(store.recharge(id, "C00000000000000001", "P00000000001"), Store::Recharge::BadCard);
    // Running account: the days add to its date.
    EXPECT_EQ(store.recharge(id, "C00000000000000002", "P00000000002"), Store::Recharge::Ok);
    // The account is still running, so 10 days add to its date: kT0 + 30 + 10 = kT0 + 40 days.
    EXPECT_EQ(store.account("demo")->expires, kT0 + 40 * kDay);
}

TEST_F(ServerStore, IssuedCredentialsAndOwnAccountsOpenTheirLines) {
    const qint64 id = addAccount("demo", "demo123", kT0 + kDay);
    addAccount("old", "old123", kT0 - 1);
    QString pass;
    // With true, both a name and a twelve-character password are issued; with false only a name
    // is, and the account password must go with it.
    const QString user = store.issueDial(id, "127.0.0.12", true, &pass);
    ASSERT_FALSE(user.isEmpty());
    ASSERT_EQ(pass.size(), 12);
    const QString userOnly = store.issueDial(id, "127.0.0.14", false, nullptr);

    struct Case {
        QString line, user, pass, account;
    };
    const Case cases[] = {
        {"127.0.0.12", user, pass, "demo"},
        {"127.0.0.12", user, "demo123", ""},          // issued password, not the account's
        {"127.0.0.13", user, pass, ""},               // another line
        {"127.0.0.14", userOnly, "demo123", "demo"},  // issued name, account password
        {"127.0.0.11", "demo", "demo123", "demo"},
        {"127.0.0.11", "redivudav05\\demo", "demo123", "demo"},
        {"127.0.0.11", "redivudav09\\demo", "demo123", ""},
        {"127.0.0.11", "demo", "nope", ""},
        {"127.0.0.11", "old", "old123", ""},  // expired
    };
    for (const Case& c : cases)
        EXPECT_EQ(store.checkDialLogin(c.line, c.user, c.pass), c.account)
            << c.line.toStdString() << " " << c.user.toStdString();

    // A new request replaces the old credentials; after a week they are gone.
    QString pass2;
    // A new request for the same line replaces the earlier pair, which stops working at once.
    const QString user2 = store.issueDial(id, "127.0.0.12", true, &pass2);
    EXPECT_EQ(store.checkDialLogin("127.0.0.12", user, pass), "");
    EXPECT_EQ(store.checkDialLogin("127.0.0.12", user2, pass2), "demo");
    now += 8 * kDay;
    // The account is extended past the new now, so the final refusal comes from the credentials'
    // age rather than from account expiry.
    store.setExpiry(id, now + kDay);
    EXPECT_EQ(store.checkDialLogin("127.0.0.12", user2, pass2), "");
}

TEST_F(ServerStore, ReportsBeyondTheLimitAreOverItUntilTheFirstSessionGoesQuiet) {
    const qint64 id = addAccount("demo", "demo123", kT0 + kDay, 1);
    StatusReport r;
    r.username = "demo";
    r.serverip = "127.0.0.12";
    r.uniqueid = "A";
    // No credentials negotiated for the line: not counted.
    EXPECT_EQ(store.report(r), Store::Report::Refused);
    QString pass;
    store.issueDial(id, "127.0.0.12", true, &pass);
    EXPECT_EQ(store.report(r), Store::Report::Counted);
    // One second later B reports while A is still active; with maxonline 1, B is over the limit
    // while A keeps being counted.
    now += 1000;
    StatusReport b = r;
    b.uniqueid = "B";
    EXPECT_EQ(store.report(b), Store::Report::OverLimit);
    EXPECT_EQ(store.report(r), Store::Report::Counted);
    EXPECT_EQ(store.onlineCount(id), 1);
    // A quiet for longer than the online window: B may take its place.
    now += 601 * 1000;
    EXPECT_EQ(store.report(b), Store::Report::Counted);
    r.username = "nobody";
    // Reports from an unknown account and with a 65-character uniqueid are refused.
    EXPECT_EQ(store.report(r), Store::Report::Refused);
    r.username = "demo";
    r.uniqueid = QString(65, 'x');
    EXPECT_EQ(store.report(r), Store::Report::Refused);
}

TEST_F(ServerStore, DemoDataIsSeededOnceIntoAnEmptyStore) {
    ASSERT_TRUE(store.isEmpty());
    ASSERT_TRUE(store.seedDemo());
    EXPECT_TRUE(store.login("demo", "demo123").has_value());
    const QString zh = store.catalogue(Lang::Zh);
    EXPECT_EQ(zh.count('['), 3);
    // Each area header and each entry ends with CRLF, so removing the three headers leaves the
    // entry count, at least 20.
    EXPECT_GE(zh.count("\r\n") - 3, 20);
    // The demo lines use hosts 11 through 34 of the loopback network.
    for (int host = 11; host < 35; ++host)
        EXPECT_TRUE(store.lineByAddress("127.0.0." + QString::number(host)).has_value()) << host;
    // A second seed into a store that already has data succeeds and changes nothing.
    ASSERT_TRUE(store.seedDemo());  // again: unchanged
    EXPECT_EQ(store.catalogue(Lang::Zh), zh);
}

TEST_F(ServerStore, DemoLinesAreSeededOnTheGivenNetworkAndTheCatalogueCarriesThem) {
    // With the network 10.77.1, the same 24 hosts, 11 through 34, are seeded there instead of on
    // loopback.
    ASSERT_TRUE(store.seedDemo(nullptr, "10.77.1"));
    QStringList expected;
    for (int host = 11; host <= 34; ++host) expected << "10.77.1." + QString::number(host);
    // Read back as the client reads the catalogue: decoded with the shared settings.
    EXPECT_EQ(catalogueAddresses(store.catalogue(Lang::En)), expected);
    EXPECT_FALSE(store.lineByAddress("127.0.0.11").has_value());
}

TEST(ServerLineNet, OnlyThreePlainOctetsAreANetwork) {
    struct Case {
        const char* net;
        bool ok;
    };
    const Case cases[] = {
        {"10.77.1", true},    {"0.0.0", true},     {"255.255.255", true}, {"127.0.0", true},
        {"10.77.256", false}, {"10.77", false},    {"10.77.1.0", false},  {"10.77.", false},
        {"10..1", false},     {"10.077.1", false}, {"10.+7.1", false},    {"10.7 .1", false},
        {"a.b.c", false},     {"1000.1.1", false}, {"", false},           {"10.77.1\n", false},
    };
    // Accepted: exactly three dot-separated decimal numbers from 0 to 255. Refused: leading zeros,
    // signs, blanks, letters, missing or extra parts, and a trailing newline.
    for (const Case& c : cases) EXPECT_EQ(Store::isLineNet(c.net), c.ok) << c.net;
}

TEST_F(ServerStore, AStoreIsNotSeededOnAMalformedNetwork) {
    QString why;
    // A malformed network refuses the whole seed, leaves the store empty, and names the bad value
    // in the reason.
    EXPECT_FALSE(store.seedDemo(&why, "10.77.300"));
    EXPECT_TRUE(why.contains("10.77.300"));
    EXPECT_TRUE(store.isEmpty());
}

// A kill in the middle of recharges leaves every spent card credited and no
// credited day without a spent card.
TEST_F(ServerStore, AKillAtAnyMomentLeavesAConsistentStore) {
    const qint64 id = addAccount("demo", "demo123", kT0 + kDay);
    // Ninety one-day cards, so the expiry must grow by exactly one day for each card marked spent.
    const int cards = 90;
    auto cardId = [](int i) { return QString("CARD%1").arg(i, 14, 10, QChar('0')); };
    for (int i = 0; i < cards; ++i)
        ASSERT_TRUE(store.addCard(cardId(i), "P00000000001", 1, kT0 + kDay));
    SqliteDb db;
    ASSERT_TRUE(db.open(dir.path() + "/service.db"));
    // Counts spent cards through the raw connection, independently of the store under test.
    auto spent = [&] {
        return db.scalar("SELECT COUNT(*) FROM cards WHERE usedby IS NOT NULL").toLongLong();
    };
    // Each round forks a writer that opens its own store on the same file and tries every card.
    // Cards spent in an earlier round are simply refused again, so the spent count only grows from
    // round to round.
    for (const qint64 killAfter : {1, 30, 60}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Store writer(HashCost::Minimal);
            // _exit ends the child without running the parent's exit handlers or gtest teardown;
            // the exit code 3 marks a failed open.
            if (!writer.open(dir.path() + "/service.db")) _exit(3);
            for (int i = 0; i < cards; ++i) writer.recharge(id, cardId(i), "P00000000001");
            _exit(0);
        }
        // Kill as soon as the writer is that far, in the middle of its run.
        for (int i = 0; i < 5000 && spent() < killAfter; ++i) usleep(1000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Only a writer killed mid-run tests anything; one that finished first would prove
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before the kill";

        EXPECT_EQ(db.scalar("PRAGMA integrity_check").toString(), "ok");
        const qint64 used = spent();
        EXPECT_GE(used, killAfter);
        EXPECT_LT(used, cards);
        // Base expiry plus one day per spent card: if 31 cards are spent, expires is kT0 + 32
        // days. A spent card without its credited day, or the reverse, breaks this equality.
        EXPECT_EQ(store.account("demo")->expires, kT0 + kDay + used * kDay) << killAfter;
    }
}
