// The status report and the account date check, on the wire: against a
// recording server where the bytes matter and against the stand-in service
// where its answers do.
#include <gtest/gtest.h>

#include <QLabel>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include "accountservice.h"
#include "core/language.h"
#include "fixture.h"
#include "httpfront.h"
#include "rawserver.h"
#include "service/exchanges.h"
#include "store.h"
#include "system/settings.h"

using namespace dz;
using namespace dz::test;

namespace {

// The status report is posted here; SetUp answers "ok", which neither disconnects nor warns.
const QString kStatusPath = "/sysadmin/useradmin/statuscheckkw02.php";
const QString kDatePath = "/sysadmin/useradmin/datecheckkw02.php";
// The Simplified Chinese over-limit message, shown for languages 0 and 1.
const QString kOverLimitMsg = "您的帐户已经超出在线电脑连接数，请检查以前的连接是否断开";

// A connected negotiated dial of "demo" to 127.0.0.12, reported to `host`.
void connectedSession(SupervisionFixture& f, const QString& host) {
    Session& st = state();
    st.mainfrm.svrhost = host;
    st.comm.userid = "demo";
    st.comm.userpass = "demo123";
    st.login.userpeerip = "198.51.100.7";
    st.mainfrm.serverip = "127.0.0.12";
    st.mainfrm.uniqueid = "2026121619301234512345678";
    f.dial.own = false;
    f.dial.link.up = true;
    f.dial.link.xmit = 1499;
    f.dial.link.recv = 2500400;
    f.dial.link.clientip = "10.8.0.5";
}

class StatusReport : public ::testing::Test {
  protected:
    void SetUp() override {
        connectedSession(f, raw.host());
        raw.setAnswer(kStatusPath, "ok");
    }
    // An empty function returns the clock to real time for the next test.
    void TearDown() override { clock::setNow({}); }
    SupervisionFixture f;
    RawHttpServer raw;
};

// The report uses the entry's address when the entry was read, and also stores it back into the
// session. onlinetime is now minus the dial start: the start is recorded with the clock ten
// minutes earlier, so the body carries 600000 ms. The byte counts go out as plain numbers.
TEST_F(StatusReport, FieldsInOrderFromTheirSources) {
    // The entry names another address: the refreshed one is reported.
    f.dial.link.entryRead = true;
    f.dial.link.entryPhone = "127.0.0.13";
    // Connected ten minutes ago by the injected clock.
    const qint64 now = 1'800'000'000'000;
    clock::setNow([now] { return now - 600'000; });
    state().mainfrm.dialstarttime = clock::nowDays();
    clock::setNow([now] { return now; });

    f.sup->statuscheckTimer();

    ASSERT_EQ(raw.requests().size(), 1);
    const auto& r = raw.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kStatusPath.toLatin1());
    EXPECT_EQ(r.body,
              "serverip=127.0.0.13&userpeerip=198.51.100.7&clientip=10.8.0.5"
              "&uniqueid=2026121619301234512345678&username=demo&xmitdata=1499"
              "&recvdata=2500400&onlinetime=600000");
    EXPECT_EQ(state().mainfrm.serverip, "127.0.0.13");
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_TRUE(f.boxes.isEmpty());
}

// Only a body that equals settings().overlimit exactly disconnects. A trailing CRLF, a prefix,
// upper case, an empty body and "ok" all do not. A match gives one disconnect, one box and the
// disconnected label.
TEST_F(StatusReport, OnlyAnExactOverLimitAnswerDisconnects) {
    const QString token = settings().overlimit;
    struct Case {
        QString answer;
        bool disconnects;
    } cases[] = {
        {token, true}, {token + "\r\n", false}, {"x" + token, false}, {token.toUpper(), false},
        {"", false},   {"ok", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        f.dial.calls.clear();
        f.boxes.clear();
        // The label is reset for each case, so the cases that must not touch it can be checked.
        f.controls.statuslabel->setText("连接成功");
        raw.setAnswer(kStatusPath, c.answer.toLatin1());
        f.sup->statuscheckTimer();
        if (c.disconnects) {
            EXPECT_EQ(f.dial.calls, QStringList{"disconnect"});
            ASSERT_EQ(f.boxes.size(), 1);
            EXPECT_EQ(f.boxes.first().text, kOverLimitMsg);
            EXPECT_EQ(f.controls.statuslabel->text(), "已经断开");
        } else {
            EXPECT_TRUE(f.dial.calls.isEmpty());
            EXPECT_TRUE(f.boxes.isEmpty());
            EXPECT_EQ(f.controls.statuslabel->text(), "连接成功");
        }
    }
}

// Language 0 gets the same Simplified texts as 1, language 2 English, and language 3 the
// Traditional conversion.
TEST_F(StatusReport, OverLimitMessageInEachLanguage) {
    raw.setAnswer(kStatusPath, settings().overlimit.toLatin1());
    const QString en =
        "Your account has been beyond the online computer connection number, please check the "
        "previous connection is disconnected";
    struct Case {
        int langid;
        QString label, text;
    } cases[] = {{0, "已经断开", kOverLimitMsg},
                 {2, "Disconnected", en},
                 {3, toTraditional("已经断开"), toTraditional(kOverLimitMsg)}};
    for (const Case& c : cases) {
        state().mainfrm.langid = c.langid;
        f.boxes.clear();
        f.sup->statuscheckTimer();
        ASSERT_EQ(f.boxes.size(), 1);
        EXPECT_EQ(f.boxes.first().text, c.text);
        EXPECT_EQ(f.controls.statuslabel->text(), c.label);
    }
    // Makes sure the conversion really changes this message, so the Traditional case cannot pass
    // by accident.
    EXPECT_NE(toTraditional(kOverLimitMsg), kOverLimitMsg);
}

// An own-account dial or a link that is down sends no report. On Connected, an own-account dial
// starts only the redial watch, while a negotiated one also starts the status and date timers.
// Idle stops both.
TEST_F(StatusReport, NothingSentForAnOwnAccountDialOrALinkThatIsDown) {
    f.dial.own = true;
    f.sup->statuscheckTimer();
    f.dial.own = false;
    f.dial.link.up = false;
    f.sup->statuscheckTimer();
    EXPECT_TRUE(raw.requests().isEmpty());
    // An own-account dial never starts the report; a negotiated one does.
    f.dial.own = true;
    f.sup->dialStateChanged(DialState::Connected);
    EXPECT_FALSE(f.timers.statuscheck->isActive());
    EXPECT_FALSE(f.timers.datecheck->isActive());
    EXPECT_TRUE(f.timers.autodialstatus->isActive());
    f.dial.own = false;
    f.sup->dialStateChanged(DialState::Connected);
    EXPECT_TRUE(f.timers.statuscheck->isActive());
    EXPECT_TRUE(f.timers.datecheck->isActive());
    f.sup->dialStateChanged(DialState::Idle);
    EXPECT_FALSE(f.timers.statuscheck->isActive());
    EXPECT_FALSE(f.timers.datecheck->isActive());
}

TEST_F(StatusReport, AServiceThatFailsIsSkipped) {
    // A 503 answer is skipped even though its body is the over-limit token; the request is still
    // made once.
    raw.setAnswer(kStatusPath, settings().overlimit.toLatin1(), 503);
    f.sup->statuscheckTimer();
    EXPECT_EQ(raw.requests().size(), 1);
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_TRUE(f.boxes.isEmpty());
}

// Two computers on one one-computer account, against the stand-in service:
// the one that reports later is over the limit.
TEST(StatusReportService, TheLaterComputerIsDisconnected) {
    QTemporaryDir dir;
    server::Store store{server::HashCost::Minimal};
    ASSERT_TRUE(store.open(dir.path() + "/service.db"));
    ASSERT_TRUE(store.seedDemo());
    server::AccountService service{store};
    server::HttpFront front(service);
    const int port = front.listen("127.0.0.1:0");
    ASSERT_GT(port, 0);
    const QString host = "127.0.0.1:" + QString::number(port);
    const auto demo = store.account("demo");
    ASSERT_TRUE(demo);
    QString pass;
    ASSERT_FALSE(store.issueDial(demo->id, "127.0.0.12", true, &pass).isEmpty());

    SupervisionFixture first, second;
    connectedSession(first, host);
    first.sup->statuscheckTimer();
    connectedSession(second, host);
    // Only uniqueid differs between the two sessions, and it is what tells the two computers
    // apart.
    state().mainfrm.uniqueid = "2026121619305550000000001";
    second.sup->statuscheckTimer();
    EXPECT_EQ(second.dial.calls, QStringList{"disconnect"});
    ASSERT_EQ(second.boxes.size(), 1);
    EXPECT_EQ(second.boxes.first().text, kOverLimitMsg);
    // The first computer goes on being counted.
    connectedSession(first, host);
    first.sup->statuscheckTimer();
    EXPECT_TRUE(first.dial.calls.isEmpty());
    front.stop();
}

// ---- date check -----------------------------------------------------------------

class DateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        connectedSession(f, raw.host());
        // The backup host is the same server, so a fallback reaches raw unless a test points it
        // elsewhere.
        state().mainfrm.svrhostbak = raw.host();
    }
    // The answer in the service's code page, on each language's endpoint.
    void answer(const QString& text, RawHttpServer* server = nullptr, int status = 200) {
        QStringEncoder enc(settings().codepage.toLatin1().constData());
        const QByteArray bytes = enc.encode(text);
        for (const char* suffix : {"", "_en", "_tw"})
            (server ? server : &raw)
                ->setAnswer(QString("/sysadmin/useradmin/datecheckkw02%1.php").arg(suffix), bytes,
                            status);
    }
    SupervisionFixture f;
    RawHttpServer raw;
};

// Each of "expire", "useup" and "error" gives one disconnect, one box in the current language and
// the disconnected label, and no balloon. With language 2 the request goes to the _en endpoint,
// with the user id and password in the body.
TEST_F(DateCheck, EachDisconnectingAnswerEndsTheConnectionOnceWithItsMessage) {
    struct Case {
        QString answer, zhText, enText;
    } cases[] = {
        {"expire", "此帐户已过期，请及时充值后才能使用此功能",
         "This account has expired, please recharge in time to use"},
        {"useup", "此帐户免费测试时间已经用完，请注册正式帐户",
         "This account free test time has run out, please register normal account"},
        {"error", "此帐户存在错误，请联系客服人员",
         "This account  exist error, please contact customer service"},
    };
    for (const Case& c : cases) {
        for (int langid : {1, 2}) {
            SCOPED_TRACE((c.answer + QString::number(langid)).toStdString());
            state().mainfrm.langid = langid;
            f.dial.calls.clear();
            f.boxes.clear();
            answer(c.answer);
            f.sup->datecheckTimer();
            EXPECT_EQ(f.dial.calls, QStringList{"disconnect"});
            ASSERT_EQ(f.boxes.size(), 1);
            EXPECT_EQ(f.boxes.first().text, langid == 2 ? c.enText : c.zhText);
            EXPECT_EQ(f.controls.statuslabel->text(), langid == 2 ? "Disconnected" : "已经断开");
            EXPECT_TRUE(f.balloons.isEmpty());
        }
    }
    // The request went to the language's endpoint.
    EXPECT_EQ(raw.requests().last().target, "/sysadmin/useradmin/datecheckkw02_en.php");
    EXPECT_EQ(raw.requests().last().body, "UserID=demo&Upassword=demo123");
}

// A balloon comes when the remaining days are 3 or fewer, so 4 gives none, while 3 and -1 both
// remind. Text before the key does not stop the match. Reminders stop at two per connection, and a
// new Connected resets the count.
TEST_F(DateCheck, ReminderAtThreeDaysOrLessAtMostTwicePerConnection) {
    state().mainfrm.langid = 1;
    answer("剩余天数:4");
    f.sup->datecheckTimer();
    EXPECT_TRUE(f.balloons.isEmpty());
    answer("您的剩余天数:3");
    f.sup->datecheckTimer();
    ASSERT_EQ(f.balloons.size(), 1);
    EXPECT_EQ(f.balloons.first(), "过期提醒|您的帐户剩余天数为3天，请及时充值|10000");
    EXPECT_EQ(state().login.remindcount, 1);
    answer("剩余天数:-1");
    f.sup->datecheckTimer();
    EXPECT_EQ(f.balloons.size(), 2);
    f.sup->datecheckTimer();
    EXPECT_EQ(f.balloons.size(), 2);  // no third reminder
    EXPECT_EQ(state().login.remindcount, 2);
    EXPECT_TRUE(f.dial.calls.isEmpty());
    // A new connection starts counting again.
    f.sup->dialStateChanged(DialState::Connected);
    f.sup->datecheckTimer();
    EXPECT_EQ(f.balloons.size(), 3);
}

// The English answer's key is matched in upper case, as "REMAIND DAY". The Traditional endpoint's
// answer uses the converted Chinese key and gets converted reminder texts.
TEST_F(DateCheck, ReminderTextsFollowTheLanguage) {
    state().mainfrm.langid = 2;
    answer("Your REMAIND DAY:0");
    f.sup->datecheckTimer();
    ASSERT_EQ(f.balloons.size(), 1);
    EXPECT_EQ(f.balloons.first(),
              "Expired prompt|Your Account remaind day:0day,please top up in time|10000");
    // The Traditional endpoint's key is the converted Chinese key.
    state().mainfrm.langid = 3;
    answer(toTraditional("剩余天数") + ":2");
    f.sup->datecheckTimer();
    ASSERT_EQ(f.balloons.size(), 2);
    EXPECT_EQ(f.balloons.last(), toTraditional("过期提醒") + "|" +
                                     toTraditional("您的帐户剩余天数为") + "2" +
                                     toTraditional("天，请及时充值") + "|10000");
}

// "2.5" gives a critical box with the conversion error's text and nothing else: no balloon, no
// count, no disconnect.
TEST_F(DateCheck, ADayCountThatIsNotAWholeNumberShowsTheErrorReportOnly) {
    state().mainfrm.langid = 1;
    answer("剩余天数:2.5");
    f.sup->datecheckTimer();
    ASSERT_EQ(f.boxes.size(), 1);
    EXPECT_EQ(f.boxes.first().text, "'2.5' is not a valid integer value");
    EXPECT_EQ(f.boxes.first().icon, msgbox::Icon::Critical);
    EXPECT_TRUE(f.balloons.isEmpty());
    EXPECT_EQ(state().login.remindcount, 0);
    EXPECT_TRUE(f.dial.calls.isEmpty());
}

// Matching is exact and case-sensitive, so "expire " and "Expire" do nothing. raw is both the main
// and the backup host here, so the 503 fails on both and svrhost stays unchanged.
TEST_F(DateCheck, OtherAnswersAndFailuresDoNothing) {
    for (const QString& a : {QString("ok"), QString("expire "), QString("Expire"), QString()}) {
        answer(a);
        f.sup->datecheckTimer();
    }
    answer("expire", &raw, 503);  // a failure on both hosts: nothing happens
    f.sup->datecheckTimer();
    EXPECT_TRUE(f.dial.calls.isEmpty());
    EXPECT_TRUE(f.boxes.isEmpty());
    EXPECT_TRUE(f.balloons.isEmpty());
    EXPECT_EQ(state().mainfrm.svrhost, raw.host());
}

// The main host answers 500, so the check retries on the backup, which answers, and svrhost
// switches to it. Afterwards the date check and the status report go straight there: raw keeps its
// single request and the backup reaches three.
TEST_F(DateCheck, AfterTheFallbackAnswersEveryLaterRequestGoesThere) {
    RawHttpServer fallback;
    answer("剩余天数:30", &fallback);
    fallback.setAnswer(kStatusPath, "ok");
    answer("expire", &raw, 500);
    state().mainfrm.svrhostbak = fallback.host();
    state().mainfrm.langid = 1;
    f.sup->datecheckTimer();
    EXPECT_EQ(raw.requests().size(), 1);
    EXPECT_EQ(fallback.requests().size(), 1);
    EXPECT_EQ(state().mainfrm.svrhost, fallback.host());
    // The next date check and the status report go to the fallback at once.
    f.sup->datecheckTimer();
    f.sup->statuscheckTimer();
    EXPECT_EQ(raw.requests().size(), 1);
    ASSERT_EQ(fallback.requests().size(), 3);
    EXPECT_EQ(fallback.requests().last().target, kStatusPath.toLatin1());
}

// The stand-in service's switch makes the date check answer as asked.
TEST(DateCheckService, TheSwitchForcesAnAnswerForOneAccount) {
    QTemporaryDir dir;
    server::Store store{server::HashCost::Minimal};
    ASSERT_TRUE(store.open(dir.path() + "/service.db"));
    ASSERT_TRUE(store.seedDemo());
    QString why;
    EXPECT_FALSE(store.setOption("dateanswer", "demo:gone", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(store.setOption("dateanswer", "de mo:expire"));
    ASSERT_TRUE(store.setOption("dateanswer", "DEMO:useup,soon:error"));
    server::AccountService service{store};
    server::HttpFront front(service);
    const int port = front.listen("127.0.0.1:0");
    ASSERT_GT(port, 0);

    SupervisionFixture f;
    connectedSession(f, "127.0.0.1:" + QString::number(port));
    state().mainfrm.svrhostbak = state().mainfrm.svrhost;
    f.sup->datecheckTimer();
    EXPECT_EQ(f.dial.calls, QStringList{"disconnect"});
    ASSERT_EQ(f.boxes.size(), 1);
    EXPECT_EQ(f.boxes.first().text, "此帐户免费测试时间已经用完，请注册正式帐户");
    // A wrong password is still the service's "error", whatever the switch.
    state().comm.userpass = "wrong";
    // dateCheck is called directly and uses the session's credentials; a wrong password still
    // gives "error".
    EXPECT_EQ(service::dateCheck(), "error");
    // Without the switch the account's real state answers.
    ASSERT_TRUE(store.setOption("dateanswer", ""));
    state().comm.userpass = "demo123";
    // With the option empty, the account's real remaining days are answered under the Chinese days
    // key.
    EXPECT_TRUE(service::dateCheck().startsWith("剩余天数:"));
    front.stop();
}

}  // namespace
