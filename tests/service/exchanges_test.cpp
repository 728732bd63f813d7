#include <gtest/gtest.h>

#include "core/session.h"
#include "platform/clock.h"
#include "rawserver.h"
#include "service/exchanges.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"

using namespace dz;
using dz::test::RawHttpServer;

namespace {

class Exchanges : public ::testing::Test {
  protected:
    void SetUp() override {
        resetState();
        setSettings(SharedSettings{});
    }
    void TearDown() override {
        clock::setScale(1.0);
        resetState();
    }
};

// Known answers worked out from the definitions with md5sum, not with the
// functions under test, for the shipped mix-ins ("kvdz", "edoro", "lanwang",
// "jiasuqi", "729"), cut position 7 (the first 7 digits are dropped) and
// positions 5 and 11 (0-based starts of the 6 digits taken). m(x) is
// `printf '%s' x | md5sum` (MD5 of the UTF-8 bytes).
//   user "demo", password "demo123":
//     m(demo) = fe01ce2a7fbac8fafaed7c982a04e229
//     userdigest = m(fe01...e229kvdz) = 6953f49f8f09a64ce17ce5c73361db5e
//     m(demo123) = 62cc2d8b4bf2d8728120d052163a77df
//     passdigest = m(62cc...77dfedoro) = 62b939c30bf40e121ee9f5963b104d69
//     m(demodemo123) = 294fc70151e8d8b9ef2103f661e50b15; m of that =
//     d37fc857e16c7ca762e7ad1b701b5e8e; without its first 7 digits
//     7e16c7ca762e7ad1b701b5e8e; m of that = f59e5093b00d1b5228f3e80ec26fad0c
//     userviewstr = f59e5093
//     checkpart1 = m(6953...db5e + 62b9...4d69 + lanwang) = c5cb1fb27edb101538b80342bba5381a
//     checkpart2 = m(c5cb...381a + jiasuqi) = 4bd39d04ab056ecce05d2d547b6003b5
//     checkcode = m(c5cb...381a + 729 + 4bd3...03b5) = 6d73972a7071ca849fee28dd0b870698
//     secstr: m(demo) from 5: e2a7fb; m(e2a7fb) = 240964bc3111ff45f54cc41546e6c0e2,
//     from 11: 1ff45f
//   user "张三" (e5 bc a0 e4 b8 89), password "密码 1": the same steps.
TEST_F(Exchanges, DerivedValuesKnownAnswers) {
    struct Case {
        QString user, pass;
        const char *userdigest, *passdigest, *userviewstr, *checkpart1, *checkpart2, *checkcode,
            *secstr;
    } cases[] = {
        {"demo", "demo123", "6953f49f8f09a64ce17ce5c73361db5e", "62b939c30bf40e121ee9f5963b104d69",
         "f59e5093", "c5cb1fb27edb101538b80342bba5381a", "4bd39d04ab056ecce05d2d547b6003b5",
         "6d73972a7071ca849fee28dd0b870698", "1ff45f"},
        {QString::fromUtf8("张三"), QString::fromUtf8("密码 1"), "de486dd570eb80b6429e321436a70cf4",
         "12ce0ee032705bde4de8a0ecaf66e6d7", "08f74577", "6b93face70065c1885fcb72179fe52ee",
         "01086e818cffdda3ca212aa1bddc5093", "ce70a4e5673a19eb982a96309f9f83af", "e35ccd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        const QString ud = service::makeUserdigest(c.user);
        const QString pd = service::makePassdigest(c.pass);
        EXPECT_EQ(ud, c.userdigest);
        EXPECT_EQ(pd, c.passdigest);
        EXPECT_EQ(service::makeUserviewstr(c.user, c.pass), c.userviewstr);
        // Each later value from the known earlier ones, so one fault shows once.
        EXPECT_EQ(service::makeCheckpart1(c.userdigest, c.passdigest), c.checkpart1);
        EXPECT_EQ(service::makeCheckpart2(c.checkpart1), c.checkpart2);
        EXPECT_EQ(service::makeCheckcode(c.checkpart1, c.checkpart2), c.checkcode);
        EXPECT_EQ(service::makeSecstr(c.user), c.secstr);
    }
}

TEST_F(Exchanges, FormPostIsExactOnTheWire) {
    RawHttpServer srv;
    srv.setAnswer("/sysadmin/useradmin/usercheckkw02_en.php", "info");
    state().mainfrm.langid = 2;
    state().mainfrm.svrhost = srv.host();
    EXPECT_EQ(service::userCheck(QString::fromUtf8("张 三"), "p&w=d"), "info");
    ASSERT_EQ(srv.requests().size(), 1);
    const auto& r = srv.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/sysadmin/useradmin/usercheckkw02_en.php");
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(r.header("Accept"), "text/html, */*");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // GBK bytes of 张 (D5 C5) and 三 (C8 FD), the blank as "+".
    EXPECT_EQ(r.body, "UserID=%D5%C5+%C8%FD&Upassword=p%26w%3Dd");
}

TEST_F(Exchanges, FetchCarriesTheListTokenAndUserAgent) {
    RawHttpServer srv;
    srv.setAnswer("/sysadmin/useradmin/vpnlistkw02_tw.php", "[A]\r\nx=1,2,3,4,5");
    state().mainfrm.langid = 3;
    state().mainfrm.svrhost = srv.host();
    EXPECT_EQ(service::lineList("0123abcd", "demo"), "[A]\r\nx=1,2,3,4,5");
    ASSERT_EQ(srv.requests().size(), 1);
    EXPECT_EQ(srv.requests()[0].method, "GET");
    EXPECT_EQ(srv.requests()[0].target,
              "/sysadmin/useradmin/vpnlistkw02_tw.php?viewstr=0123abcd&&viewuser=demo");
    EXPECT_EQ(srv.requests()[0].header("User-Agent"), "vedazod_azoze");
}

// The login's list and the refresh carry the user name the same way: as a
// form value in the service's code page, so "&", "+", "#" and "%" stay part of
// the name and plain ASCII is unchanged.
TEST_F(Exchanges, LoginListAndRefreshEncodeTheUserAlike) {
    RawHttpServer srv;
    srv.setAnswer("/sysadmin/useradmin/vpnlistkw02.php", "[A]\r\nx=1,2,3,4,5");
    state().mainfrm.svrhost = srv.host();
    struct Case {
        QString user;
        const char* wire;
    } cases[] = {
        {"demo", "demo"},
        {"a&b+c#d%e", "a%26b%2Bc%23d%25e"},
        {"a b", "a+b"},
        {QString::fromUtf8("张三"), "%D5%C5%C8%FD"},  // GBK bytes
    };
    for (const Case& c : cases) {
        srv.clear();
        EXPECT_EQ(service::lineList("0123abcd", c.user), "[A]\r\nx=1,2,3,4,5");
        ASSERT_EQ(srv.requests().size(), 1);
        EXPECT_EQ(
            srv.requests()[0].target,
            QByteArray("/sysadmin/useradmin/vpnlistkw02.php?viewstr=0123abcd&&viewuser=") + c.wire);
        state().login.userviewstr = "0123abcd";
        state().comm.userid = c.user;
        EXPECT_EQ(service::lineRefreshUrl(),
                  "http://" + srv.host() +
                      "/sysadmin/useradmin/flushvpnlistkw02.php?viewstr=0123abcd&&viewuser=" +
                      QString::fromLatin1(c.wire));
    }
}

TEST_F(Exchanges, AnswersAreDecodedFromTheServicesCodePage) {
    RawHttpServer srv;
    srv.setAnswer("/sysadmin/useradmin/usercheckkw02.php", QByteArray::fromHex("b5bdc6dad3da"));
    state().mainfrm.svrhost = srv.host();
    EXPECT_EQ(service::userCheck("u", "p"), QString::fromUtf8("到期于"));
}

struct NodeCase {
    const char* answer;
    bool fromFallback;
    const char *peer, *bypass, *version, *mode, *ipshow, *svrhost, *svrhostbak, *updateurl,
        *ipchange;
};

class NodeCheckParse : public Exchanges, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeCheckParse, StoresEachField) {
    const NodeCase& c = GetParam();
    service::parseNodeCheck({QString::fromUtf8(c.answer), c.fromFallback});
    const Session& s = state();
    const QString fb = settings().nodecheckfallback;
    auto host = [&](const char* h) { return QString(h) == "FB" ? fb : QString(h); };
    EXPECT_EQ(s.login.userpeerip, c.peer);
    EXPECT_EQ(s.login.bypassip, c.bypass);
    EXPECT_EQ(s.mainfrm.newversion, c.version);
    EXPECT_EQ(s.mainfrm.updatemode, c.mode);
    EXPECT_EQ(s.mainfrm.ipshowhost, c.ipshow);
    EXPECT_EQ(s.mainfrm.svrhost, host(c.svrhost));
    EXPECT_EQ(s.mainfrm.svrhostbak, host(c.svrhostbak));
    EXPECT_EQ(s.mainfrm.updateurl, c.updateurl);
    EXPECT_EQ(s.mainfrm.ipchangeenabled, c.ipchange);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NodeCheckParse,
    ::testing::Values(NodeCase{"1.2.3.4-5.6.7.8|2.1-3-x-y-ip.host:80|acc:81|(http://u/d)|2", false,
                               "1.2.3.4", "5.6.7.8", "2.1", "3", "ip.host:80", "acc:81", "FB",
                               "http://u/d", "2"},
                      NodeCase{"1.2.3.4-5.6.7.8|2.0-1-x-y-ip|acc|(http://u)|2", true, "1.2.3.4",
                               "5.6.7.8", "2.0", "1", "ip", "FB", "acc", "http://u", "2"},
                      // An empty field moves the later ones forward.
                      NodeCase{"1.2.3.4-5.6.7.8||acc|(http://u)|2", false, "1.2.3.4", "5.6.7.8",
                               "acc", "", "", "(http://u)", "FB", "2", ""},
                      // No "|": everything is field 1; the account host stays empty.
                      NodeCase{"garbage", false, "garbage", "", "", "", "", "", "FB", "", ""},
                      // The download page without parentheses is taken whole.
                      NodeCase{"a-b|2.0-1-x-y-ip|acc|http://plain/d|1", false, "a", "b", "2.0", "1",
                               "ip", "acc", "FB", "http://plain/d", "1"}));

TEST_F(Exchanges, NodeCheckFallsBackToTheSecondHost) {
    RawHttpServer primary, fallback;
    primary.setAnswer("/sysadmin/useradmin/netcheckkw02.php", "");
    fallback.setAnswer("/sysadmin/useradmin/netcheckkw02.php", "a-b|2.0-1-x-y-ip|acc|(u)|2");
    SharedSettings s;
    s.nodecheck = primary.host();
    s.nodecheckfallback = fallback.host();
    setSettings(s);
    const auto a = service::nodeCheck();
    EXPECT_TRUE(a.fromFallback);
    EXPECT_EQ(a.text, "a-b|2.0-1-x-y-ip|acc|(u)|2");
    service::parseNodeCheck(a);
    EXPECT_EQ(state().mainfrm.svrhost, fallback.host());
    EXPECT_EQ(state().mainfrm.svrhostbak, "acc");
}

TEST_F(Exchanges, UserCheckFallbackMovesTheAccountHost) {
    RawHttpServer backup;
    backup.setAnswer("/sysadmin/useradmin/usercheckkw02.php", "ok-info");
    state().mainfrm.svrhost = "127.0.0.1:1";  // nothing listens there
    state().mainfrm.svrhostbak = backup.host();
    EXPECT_EQ(service::userCheck("u", "p"), "ok-info");
    EXPECT_EQ(state().mainfrm.svrhost, backup.host());

    // A later exchange goes to the new host.
    backup.setAnswer("/sysadmin/useradmin/datecheckkw02.php", "remaind day:5");
    EXPECT_EQ(service::dateCheck(), "remaind day:5");
    EXPECT_EQ(backup.requests().size(), 2);
}

TEST_F(Exchanges, BadServicesGiveEmptyAnswersWithoutHanging) {
    clock::setScale(0.05);  // read time-outs of 2 s and 4 s become 100 and 200 ms
    for (auto mode : {RawHttpServer::Mode::Silent, RawHttpServer::Mode::Close}) {
        RawHttpServer bad;
        bad.setMode(mode);
        state().mainfrm.svrhost = bad.host();
        state().mainfrm.svrhostbak = bad.host();
        EXPECT_EQ(service::userCheck("u", "p"), "");
        EXPECT_EQ(service::credentialRequest("1.2.3.4"), "");
    }
    RawHttpServer huge;
    huge.setAnswer("/sysadmin/useradmin/ipcheckkw02.php",
                   QByteArray(http::kMaxAnswerBytes + 10, 'x'));
    state().mainfrm.svrhost = huge.host();
    EXPECT_EQ(service::credentialRequest("1.2.3.4"), "");
    RawHttpServer status500;
    status500.setAnswer("/sysadmin/useradmin/ipcheckkw02.php", "token", 500);
    state().mainfrm.svrhost = status500.host();
    EXPECT_EQ(service::credentialRequest("1.2.3.4"), "");
}

TEST_F(Exchanges, CredentialAnswerForms) {
    const SharedSettings& s = settings();
    using K = service::DialCredentials::Kind;
    const QString user64 = base64encode(base64encode("dialuser"));
    struct Case {
        QString answer;
        K kind;
        QString user;
    } cases[] = {
        {"", K::Failed, ""},
        {s.ownaccount, K::OwnAccount, ""},
        {s.ownaccount + "\r\n", K::Failed, ""},  // not the token, no separator 2
        {user64 + s.credsep1 + "enc", K::FromAnswer, "dialuser"},
        // Separator 1 with nothing after it is read as the second form.
        {user64 + s.credsep1, K::Failed, ""},
        {"x" + s.credsep2 + user64, K::UserFromAnswer, "dialuser"},
        {"x" + s.credsep2, K::Failed, ""},
    };
    for (const Case& c : cases) {
        const auto got = service::parseCredentialAnswer(c.answer);
        EXPECT_EQ(got.kind, c.kind) << c.answer.toStdString();
        EXPECT_EQ(got.user, c.user) << c.answer.toStdString();
    }
}

TEST_F(Exchanges, DateCheckClassification) {
    using K = service::DateCheck::Kind;
    struct Case {
        QString answer;
        int lang;
        K kind;
        QString days;
    } cases[] = {
        {"expire", 1, K::Expire, ""},
        {"useup", 2, K::UseUp, ""},
        {"error", 3, K::Error, ""},
        {"Expire", 1, K::Other, ""},
        {"Remaind Day:3", 2, K::Remaining, "3"},
        {QString::fromUtf8("剩余天数:2"), 1, K::Remaining, "2"},
        {QString::fromUtf8("剩餘天數:2"), 3, K::Remaining, "2"},
        {QString::fromUtf8("剩余天数:2"), 2, K::Other, ""},
    };
    for (const Case& c : cases) {
        const auto got = service::classifyDateCheck(c.answer, c.lang);
        EXPECT_EQ(got.kind, c.kind) << c.answer.toStdString();
        EXPECT_EQ(got.days, c.days) << c.answer.toStdString();
    }
}

TEST_F(Exchanges, AccountDialogsUseTheManagementHostBeforeLogin) {
    EXPECT_EQ(
        service::accountUrl("", service::rechargePath()),
        "http://" + settings().accountmanagement + "/sysadmin/useradmin/reckon_new_savekw02.php");
    EXPECT_EQ(service::accountUrl("http://h/x.php", service::rechargePath()), "http://h/x.php");
}

}  // namespace
