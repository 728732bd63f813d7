// The stand-in service on loopback ports, asked by the client's own exchange
// code: what the client sends, the service must understand, and what the
// service answers, the client must classify as meant.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "accountservice.h"
#include "core/session.h"
#include "httpfront.h"
#include "lines/inidocument.h"
#include "platform/clock.h"
#include "platform/sqlitedb.h"
#include "service/exchanges.h"
#include "service/http.h"
#include "store.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"

using namespace dz;
using namespace dz::server;

namespace {

class ServerExchanges : public ::testing::Test {
  protected:
    // Order matters here: the store is opened and seeded before either listener starts, so no
    // request can reach an empty store. Each listen on port 0 lets the system pick a free port and
    // returns it, and a result above zero means it is bound. Both listeners share one front, so
    // the second serves the same answers and stands in as the fallback host.
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.path() + "/service.db"));
        ASSERT_TRUE(store.seedDemo());
        const int p1 = front.listen("127.0.0.1:0");
        const int p2 = front.listen("127.0.0.1:0");
        ASSERT_GT(p1, 0);
        ASSERT_GT(p2, 0);
        host = "127.0.0.1:" + QString::number(p1);
        fallback = "127.0.0.1:" + QString::number(p2);
        // Starts from the settings captured when the fixture was built, so only the three service
        // hosts differ, and TearDown can put the captured copy back.
        SharedSettings s = oldSettings;
        s.nodecheck = host;
        s.nodecheckfallback = fallback;
        s.accountmanagement = host;
        setSettings(s);
        // Exchanges that take their host from the session rather than from settings reach the test
        // service through this value.
        state().mainfrm.svrhost = host;
    }
    // The front is stopped before the settings are restored, so no request can arrive while the
    // client settings already point elsewhere.
    void TearDown() override {
        front.stop();
        setSettings(oldSettings);
    }

    // Logs in as the client does: digests, user check, session values.
    service::UserCheck login(const QString& user, const QString& pass, QString* answer = nullptr) {
        // The derived values are chained: checkpart1 comes from both digests, checkpart2 from
        // checkpart1, and checkcode from both parts. Later exchanges in these tests read them back
        // from the session, so each login replaces what the last one left.
        Session& st = state();
        st.login.userdigest = service::makeUserdigest(user);
        st.login.passdigest = service::makePassdigest(pass);
        st.login.userviewstr = service::makeUserviewstr(user, pass);
        st.mainfrm.checkpart1 = service::makeCheckpart1(st.login.userdigest, st.login.passdigest);
        st.mainfrm.checkpart2 = service::makeCheckpart2(st.mainfrm.checkpart1);
        st.mainfrm.checkcode = service::makeCheckcode(st.mainfrm.checkpart1, st.mainfrm.checkpart2);
        st.comm.userid = user;
        st.comm.userpass = pass;
        // The raw reply goes to the optional out parameter, so callers can inspect its text as
        // well as its classification.
        const QString a = service::userCheck(user, pass);
        if (answer) *answer = a;
        return service::classifyUserCheck(a);
    }

    // Sends form fields straight to the primary host, bypassing the client's exchange wrappers, so
    // a test can send fields the client itself would never build.
    http::Reply post(const QString& path, const http::FormFields& f) {
        return http::formPost(service::url(host, path), f, 2000);
    }

    test::TempStores stores;
    // Initialised when the fixture is constructed, before SetUp overwrites the settings, and
    // restored in TearDown.
    SharedSettings oldSettings = settings();
    QTemporaryDir dir;
    // Members are constructed in declaration order, and each of the next two takes the one before
    // it, so the store must come first and the front last.
    Store store{HashCost::Minimal};
    AccountService svc{store};
    HttpFront front{svc};
    QString host, fallback;
};

}  // namespace

TEST_F(ServerExchanges, NodeCheckNamesTheHostsAndTheRequester) {
    // Both options set here must reappear unchanged in the session after the answer is parsed.
    ASSERT_TRUE(store.setOption("newversion", "2.1"));
    ASSERT_TRUE(store.setOption("updatemode", "3"));
    const service::NodeCheckAnswer a = service::nodeCheck();
    ASSERT_FALSE(a.text.isEmpty());
    EXPECT_FALSE(a.fromFallback);
    service::parseNodeCheck(a);
    const Session& st = state();
    EXPECT_EQ(st.login.userpeerip, "127.0.0.1");
    EXPECT_EQ(st.login.bypassip, "127.0.0.1");
    EXPECT_EQ(st.mainfrm.newversion, "2.1");
    EXPECT_EQ(st.mainfrm.updatemode, "3");
    EXPECT_EQ(st.mainfrm.ipshowhost, host);
    EXPECT_EQ(st.mainfrm.svrhost, host);
    EXPECT_EQ(st.mainfrm.svrhostbak, fallback);
    EXPECT_EQ(st.mainfrm.updateurl, "http://" + host + "/dodivaza02/download.htm");
    EXPECT_EQ(st.mainfrm.ipchangeenabled, "2");
    // The fallback listener answers the same.
    EXPECT_EQ(http::fetch(service::url(fallback, service::nodeCheckPath())).text(), a.text);
}

TEST_F(ServerExchanges, UserCheckAnswersEachAccountState) {
    struct Case {
        const char* user;
        const char* pass;
        service::UserCheck expect;
    };
    // The name is matched without regard to case, but the password is not. An empty login, an
    // unknown name and a blocked account all fall to Error, while trial and expired accounts get
    // UseUp and Expire.
    const Case cases[] = {
        {"demo", "demo123", service::UserCheck::Ok},
        {"DEMO", "demo123", service::UserCheck::Ok},
        {"demo", "demo124", service::UserCheck::Error},
        {"nobody", "demo123", service::UserCheck::Error},
        {"", "", service::UserCheck::Error},
        {"trial", "trial123", service::UserCheck::UseUp},
        {"expired", "expired123", service::UserCheck::Expire},
        {"blocked", "blocked123", service::UserCheck::Error},
    };
    // Each case logs in from scratch, replacing the session values left by the case before.
    for (const Case& c : cases) EXPECT_EQ(login(c.user, c.pass), c.expect) << c.user;

    QString info;
    // With the default language id the reply text is in Chinese. Setting langid to 2 switches the
    // same reply to English, and the value stays for the rest of this test.
    login("demo", "demo123", &info);
    EXPECT_TRUE(info.startsWith(QString::fromUtf8("有效期至"))) << info.toStdString();
    state().mainfrm.langid = 2;
    login("demo", "demo123", &info);
    EXPECT_TRUE(info.startsWith("Valid until ")) << info.toStdString();
}

TEST_F(ServerExchanges, LineListNeedsTheTokenOfTheLastLogin) {
    ASSERT_EQ(login("demo", "demo123"), service::UserCheck::Ok);
    // The token is the userviewstr set by login, and the reply is the Chinese catalogue, which
    // starts with its first area header and a CRLF.
    const QString zh = service::lineList(state().login.userviewstr, "demo");
    EXPECT_TRUE(zh.startsWith(QString::fromUtf8("[华东电信]\r\n"))) << zh.left(40).toStdString();
    // The refresh URL is built from the session, so a plain fetch must return exactly the
    // catalogue text fetched above.
    EXPECT_EQ(http::fetch(service::lineRefreshUrl()).text(), zh);

    // Language id 2 gives English area names and 3 gives Traditional ones, all from the same
    // token.
    state().mainfrm.langid = 2;
    EXPECT_TRUE(
        service::lineList(state().login.userviewstr, "demo").startsWith("[East China Telecom]"));
    state().mainfrm.langid = 3;
    EXPECT_TRUE(service::lineList(state().login.userviewstr, "demo")
                    .startsWith(QString::fromUtf8("[華東電信]")));

    // A foreign token, demo's token presented for trial, and an empty pair each get an empty reply
    // rather than an error text.
    EXPECT_EQ(service::lineList("0badc0de", "demo"), "");
    EXPECT_EQ(service::lineList(state().login.userviewstr, "trial"), "");
    EXPECT_EQ(service::lineList("", ""), "");
    // An expired account logs in, and gets its lines.
    ASSERT_EQ(login("expired", "expired123"), service::UserCheck::Expire);
    EXPECT_FALSE(service::lineList(state().login.userviewstr, "expired").isEmpty());
}

TEST_F(ServerExchanges, CredentialRequestAnswersByLineType) {
    // The login must come first, because the credential request reads the checkcode that login
    // stores in the session.
    ASSERT_EQ(login("demo", "demo123"), service::UserCheck::Ok);
    using Kind = service::DialCredentials::Kind;
    struct Case {
        const char* line;
        Kind kind;
    };
    const Case cases[] = {
        {"127.0.0.11", Kind::OwnAccount},      // type 1
        {"127.0.0.12", Kind::FromAnswer},      // type 2
        {"127.0.0.14", Kind::UserFromAnswer},  // type 8
        {"127.0.0.17", Kind::OwnAccount},      // no type
        {"127.0.0.99", Kind::Failed},          // no such line
    };
    // Lines of type 2 get both a name and a password from the service, type 8 gets only a name,
    // and type 1 or no type means the user dials with their own account.
    for (const Case& c : cases) {
        const service::DialCredentials d =
            service::parseCredentialAnswer(service::credentialRequest(c.line));
        EXPECT_EQ(d.kind, c.kind) << c.line;
        // What the service issued, the line accepts.
        if (d.kind == Kind::FromAnswer) {
            // The issued pair opens the line as demo. For type 8 only the name is issued, so the
            // account's own password completes it.
            EXPECT_EQ(store.checkDialLogin(c.line, d.user, d.pass), "demo");
        }
        if (d.kind == Kind::UserFromAnswer) {
            EXPECT_EQ(store.checkDialLogin(c.line, d.user, "demo123"), "demo");
        }
    }
    // A checkcode derived from unrelated parts makes the same request fail, which shows the
    // service checks it against the login.
    state().mainfrm.checkcode = service::makeCheckcode("x", "y");
    EXPECT_EQ(service::parseCredentialAnswer(service::credentialRequest("127.0.0.12")).kind,
              Kind::Failed);
}

TEST_F(ServerExchanges, SecondComputerOverTheLimitGetsTheToken) {
    // Issuing dial credentials first is required: the store refuses status reports for a line with
    // no negotiated credentials.
    ASSERT_EQ(login("demo", "demo123"), service::UserCheck::Ok);
    ASSERT_EQ(service::parseCredentialAnswer(service::credentialRequest("127.0.0.12")).kind,
              service::DialCredentials::Kind::FromAnswer);
    service::StatusFields f;
    f.serverip = "127.0.0.12";
    f.userpeerip = "127.0.0.1";
    f.clientip = "10.8.0.2";
    f.username = "demo";
    f.xmitdata = 1000;
    f.recvdata = 5000;
    f.onlinetime = 218000;
    // The uniqueid names the reporting computer. The first id reported is counted, and a second id
    // for the same account and line is refused as over the limit.
    f.uniqueid = "2026110112000012312345678";
    EXPECT_FALSE(service::isOverLimit(service::statusReport(f)));
    f.uniqueid = "2026110112000099987654321";
    EXPECT_TRUE(service::isOverLimit(service::statusReport(f)));
    // The first computer stays within the limit.
    f.uniqueid = "2026110112000012312345678";
    // Repeating the first computer's id is still within the limit, so the limit counts computers,
    // not reports.
    EXPECT_FALSE(service::isOverLimit(service::statusReport(f)));
}

TEST_F(ServerExchanges, DateCheckAnswersRemainingDaysInTheEndpointsLanguage) {
    using Kind = service::DateCheck::Kind;
    // The soon account is seeded to expire in two days, so every language must report "2"
    // remaining days.
    ASSERT_EQ(login("soon", "soon1234"), service::UserCheck::Ok);
    for (int lang : {0, 2, 3}) {
        state().mainfrm.langid = lang;
        // The classifier is given the language because the reply text differs per language, while
        // the parsed day count must not.
        const service::DateCheck d = service::classifyDateCheck(service::dateCheck(), lang);
        EXPECT_EQ(d.kind, Kind::Remaining) << lang;
        EXPECT_EQ(d.days, "2") << lang;
    }
    struct Case {
        const char* user;
        const char* pass;
        Kind kind;
    };
    const Case cases[] = {
        {"expired", "expired123", Kind::Expire},
        {"trial", "trial123", Kind::UseUp},
        {"blocked", "blocked123", Kind::Error},
        {"demo", "wrong", Kind::Error},
    };
    for (const Case& c : cases) {
        // The date check takes its credentials from the session's comm fields, so setting them is
        // enough without a full login. A wrong password counts as Error just as a blocked account
        // does.
        state().comm.userid = c.user;
        state().comm.userpass = c.pass;
        EXPECT_EQ(service::classifyDateCheck(service::dateCheck(), 0).kind, c.kind) << c.user;
    }
}

TEST_F(ServerExchanges, CurrentIpAnswersTheExitOrTheRequesterForAKnownUser) {
    // Without an exit lookup, a known user gets the requester's own address; an unknown user gets
    // the bare text "error".
    EXPECT_EQ(service::parseCurrentIp(service::currentIpQuery(host, "demo")), "127.0.0.1");
    EXPECT_EQ(service::currentIpQuery(host, "nobody"), "error");
    // A hand-built form with a made-up secstr is refused even for a known user, so the service
    // checks that field.
    const http::Reply r = post(
        service::currentIpPath(),
        {{"secstr", "abcdef"}, {"UserID", "demo"}, {"appname", "kwnet"}, {"appversion", "2.0"}});
    EXPECT_EQ(r.text(), "error");
    // With a line session, the line's exit.
    svc.setExitLookup([](const QString& account) {
        return account == "demo" ? QString("127.0.0.12") : QString();
    });
    EXPECT_EQ(service::parseCurrentIp(service::currentIpQuery(host, "DEMO")), "127.0.0.12");
    EXPECT_EQ(service::parseCurrentIp(service::currentIpQuery(host, "soon")), "127.0.0.1");
}

TEST_F(ServerExchanges, AccountDialogsBeforeAnyLogin) {
    const QString zhang = QString::fromUtf8("张三");
    auto reg = [&](const QString& name, const QString& pass, const QString& pass2,
                   const QString& who) {
        return service::registration({{"UserID", name},
                                      {"Upassword", pass},
                                      {"Upassword2", pass2},
                                      {"User_True", who},
                                      {"User_Mobile", ""},
                                      {"Email_Address", ""},
                                      {"User_QQ", ""},
                                      {"User_Address", ""},
                                      {"usersid", "S-1-5-21-1-2-3-1000"},
                                      {"usermac", "00-11-22-33-44-55"},
                                      {"userpcname", "PC"},
                                      {"userosname", "Debian (64)"}});
    };
    // Reply codes: "ok" on success, "2" for a taken name regardless of case, "error" for
    // mismatched or short passwords, an empty real name or a name with a blank, and "1" once
    // registration is closed. The invalid cases run before closing, so their errors come from
    // validation.
    EXPECT_EQ(reg("newbie", "secret9", "secret9", zhang), "ok");
    EXPECT_EQ(reg("NEWBIE", "secret9", "secret9", zhang), "2");
    EXPECT_EQ(reg("other", "secret9", "secret8", zhang), "error");
    EXPECT_EQ(reg("other", "short", "short", zhang), "error");
    EXPECT_EQ(reg("other", "secret9", "secret9", ""), "error");
    EXPECT_EQ(reg("bad name", "secret9", "secret9", zhang), "error");
    ASSERT_TRUE(store.setOption("regclosed", "1"));
    EXPECT_EQ(reg("other", "secret9", "secret9", zhang), "1");
    // The new account is a free test account that works at once.
    EXPECT_EQ(login("newbie", "secret9"), service::UserCheck::Ok);
    EXPECT_TRUE(store.account("newbie")->freetest);
    // The name went over the wire in the code page and arrived intact.
    SqliteDb db;
    ASSERT_TRUE(db.open(dir.path() + "/service.db"));
    EXPECT_EQ(db.scalar("SELECT truename FROM accounts WHERE name = 'newbie'").toString(), zhang);
    EXPECT_EQ(db.scalar("SELECT usermac FROM accounts WHERE name = 'newbie'").toString(),
              "00-11-22-33-44-55");

    auto recharge = [&](const QString& user, const QString& pass, const QString& id,
                        const QString& cardPass) {
        return service::recharge(
            {{"UserID", user}, {"Upassword", pass}, {"mycardid", id}, {"mycardpass", cardPass}});
    };
    // Reply codes: "1" for a wrong account password, "2" for a wrong card password or a card
    // already spent, "3" for an unknown card. The fourth call spends the card and the fifth finds
    // it used.
    EXPECT_EQ(recharge("newbie", "wrong", "DZ3000000000000001", "100000000001"), "1");
    EXPECT_EQ(recharge("newbie", "secret9", "DZ3000000000000001", "100000000009"), "2");
    EXPECT_EQ(recharge("newbie", "secret9", "DZ3000000000000099", "100000000099"), "3");
    EXPECT_EQ(recharge("newbie", "secret9", "DZ3000000000000001", "100000000001"), "ok");
    EXPECT_EQ(recharge("newbie", "secret9", "DZ3000000000000001", "100000000001"), "2");
    // A successful recharge turns the free test account into a regular one.
    EXPECT_FALSE(store.account("newbie")->freetest);

    auto change = [&](const QString& old, const QString& fresh, const QString& again) {
        return service::passwordChange({{"UserID", "newbie"},
                                        {"Upassword", old},
                                        {"Upassword1", fresh},
                                        {"Upassword2", again}});
    };
    // A wrong old password gives "1" and a mismatched repeat gives "error"; only a full match
    // changes the password. After that the old one fails and the new one logs in.
    EXPECT_EQ(change("wrong", "secret10", "secret10"), "1");
    EXPECT_EQ(change("secret9", "secret10", "secret11"), "error");
    EXPECT_EQ(change("secret9", "secret10", "secret10"), "ok");
    EXPECT_EQ(login("newbie", "secret9"), service::UserCheck::Error);
    EXPECT_EQ(login("newbie", "secret10"), service::UserCheck::Ok);
}

TEST_F(ServerExchanges, PagesAreServedInTheCodePage) {
    for (const char* page : {"top.htm", "maintop.htm", "news.htm"}) {
        // Each static page must fetch successfully and, once decoded, contain the expected name,
        // which proves the code-page conversion.
        const http::Reply r = http::fetch(service::url(host, QString("/dodivaza02/") + page));
        EXPECT_TRUE(r.ok) << page;
        EXPECT_TRUE(r.text().contains(QString::fromUtf8("翎澜"))) << page;
    }
    // An unknown page yields a reply that is not ok rather than an empty success.
    EXPECT_FALSE(http::fetch(service::url(host, "/dodivaza02/none.htm")).ok);
}

// The demo catalogue as the client reads it: three areas, every entry's five
// fields in place, every address decoding to a loopback line the service
// knows.
TEST_F(ServerExchanges, DemoCatalogueReadsBackThroughTheClientsReader) {
    ASSERT_EQ(login("demo", "demo123"), service::UserCheck::Ok);
    // The catalogue is parsed by the client's own INI reader, so anything the reader would misread
    // fails here.
    const IniDocument doc(service::lineList(state().login.userviewstr, "demo"));
    ASSERT_EQ(doc.sections().size(), 3);
    int lines = 0;
    for (int a = 0; a < 3; ++a) {
        for (int i = 0; i < doc.entryCount(a); ++i, ++lines) {
            // Each entry splits into up to five comma fields: the encoded address, the online
            // rate, the L2TP flag and the line type. The indexing below assumes the first four are
            // present.
            const QStringList f = splitfields(doc.entryValue(a, i), ",", 5);
            const QString address = decodeaddr(f[0]);
            EXPECT_TRUE(address.startsWith("127.0.0.")) << address.toStdString();
            const std::optional<Line> line = store.lineByAddress(address);
            ASSERT_TRUE(line.has_value()) << address.toStdString();
            EXPECT_TRUE(f[1].endsWith('%'));
            EXPECT_EQ(f[2], line->l2tp ? "1" : "0");
            EXPECT_EQ(f[3], line->linetype);
        }
    }
    // Lines are counted across all three areas; the seeded demo data holds at least twenty.
    EXPECT_GE(lines, 20);
}
