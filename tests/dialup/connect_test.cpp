// The connect sequence, monitoring and disconnection against the stand-in
// service and line stand-ins: every credential form, dial failures and their
// texts, the watchdog in scaled time, and the clean state after each path.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeView>

#include "core/language.h"

#include "harness.h"
#include "platform/registry.h"
#include "rawserver.h"
#include "system/settings.h"

using namespace dz;

namespace {

class ConnectSequence : public ::testing::Test {
  protected:
    // The test stops here if the line servers did not start, before any line is added to the
    // store.
    void SetUp() override {
        ASSERT_TRUE(lines.ok());
        // Lines of the types the demo catalogue lacks.
        const qint64 area = lines.store.addArea("测试", "Test");
        for (const auto& [address, type] : {std::pair{"127.0.0.41", "4"}, {"127.0.0.42", "6"}}) {
            server::NewLine l;
            l.nameZh = QString("线路") + type;
            l.nameEn = QString("Line ") + type;
            l.address = address;
            l.onlinerate = "99%";
            l.linetype = type;
            // addLine returns the new line's id, and a value of zero or less means the store
            // refused the line.
            ASSERT_GT(lines.store.addLine(area, l), 0);
            // listen returns the port it actually bound, so a mismatch means the address could not
            // take the shared line port.
            ASSERT_EQ(lines.lines->listen(address, lines.linePort), lines.linePort);
        }
        // The harness is built only after the extra lines exist, so its line list includes them.
        h = std::make_unique<test::DialupHarness>(lines);
    }
    // The harness is released first, while the lines and stores it was built on still exist.
    void TearDown() override { h.reset(); }

    // The window is idle and nothing of the program is left.
    void expectIdleAndClean() {
        // Idle means connect, the line box and vt1 are enabled and disconnect is not. It also
        // means no connection handle, no VPN flag and no phonebook entry or active RAS connection
        // left behind.
        const MainControls& c = h->controls;
        EXPECT_TRUE(c.btn_conn->isEnabled());
        EXPECT_TRUE(c.IPAddrTxt->isEnabled());
        EXPECT_TRUE(c.vt1->isEnabled());
        EXPECT_FALSE(c.btn_disconn->isEnabled());
        EXPECT_FALSE(state().comm.vpnconnected);
        EXPECT_EQ(state().comm.connhandle, 0);
        EXPECT_TRUE(ras::entryNames().empty());
        EXPECT_TRUE(ras::activeConnections().empty());
    }

    test::TempStores stores;
    test::StandIns lines;
    std::unique_ptr<test::DialupHarness> h;
};

// One fixture serves all nine cases in turn, so every case must end idle and clean or the next one
// starts from a dirty state.
TEST_F(ConnectSequence, EveryCredentialFormConnectsAndDisconnectsCleanly) {
    struct Case {
        const char* address;
        const char* user;  // the dial user name; "dz*" for one the service issued
        // Whether the credential service is asked exactly once for this line.
        bool request;
        // The expected value of ownaccountdial after the click.
        bool own;
    } cases[] = {
        {"127.0.0.11", "demo", false, true},               // type 1
        {"127.0.0.13", "redivudav03\\demo", false, true},  // types 3 to 7: realm prefix
        {"127.0.0.41", "redivudav04\\demo", false, true},
        {"127.0.0.16", "redivudav05\\demo", false, true},
        {"127.0.0.42", "redivudav06\\demo", false, true},
        {"127.0.0.18", "redivudav07\\demo", false, true},
        {"127.0.0.17", "demo", true, true},  // no type: the own-account token
        {"127.0.0.12", "dz*", true, false},  // type 2: first separator, user and password
        {"127.0.0.14", "dz*", true, true},   // type 8: second separator, user only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The request counter and call log accumulate in the harness, so they are reset before
        // each case.
        h->requests = 0;
        h->calls.clear();
        ASSERT_TRUE(h->selectLine(c.address));
        h->engine->btn_connClick();
        EXPECT_EQ(h->requests, c.request ? 1 : 0);
        const QString user = h->engine->rasedt().UserName;
        // Names the service issues only share the dz prefix, so for those cases only the prefix is
        // compared.
        if (QString(c.user) == "dz*") {
            EXPECT_TRUE(user.startsWith("dz")) << user.toStdString();
        } else {
            EXPECT_EQ(user, c.user);
        }
        EXPECT_EQ(state().comm.ownaccountdial, c.own);
        EXPECT_FALSE(h->controls.btn_conn->isEnabled());
        EXPECT_TRUE(h->controls.btn_disconn->isEnabled());
        // All three timers must be running right after the click, before the dial has settled.
        EXPECT_TRUE(h->timers.dialupstatus->isActive());
        EXPECT_TRUE(h->timers.dialupcheck->isActive());
        EXPECT_TRUE(h->timers.Timer2->isActive());

        // settle drives the dial to its final RAS state. On failure the status text is printed to
        // show why it stopped.
        ASSERT_EQ(h->settle(), ras::RASCS_Connected) << h->status().toStdString();
        EXPECT_EQ(h->status(), "连接成功");
        EXPECT_TRUE(state().comm.vpnconnected);
        EXPECT_EQ(h->engine->rascon().StatusStr(), "Connected/Online");
        // The phonebook entry is gone once the connection is up, but the connection itself stays.
        EXPECT_TRUE(ras::entryNames().empty());  // deleted once up; the connection stays
        EXPECT_EQ(ras::activeConnections().size(), 1u);
        EXPECT_FALSE(h->timers.dialupstatus->isActive());
        EXPECT_FALSE(h->timers.dialupcheck->isActive());
        // The status and date checks are armed only for dials that do not use the own account.
        EXPECT_EQ(h->timers.statuscheck->isActive(), !c.own);
        EXPECT_EQ(h->timers.datecheck->isActive(), !c.own);
        EXPECT_TRUE(h->timers.autodialstatus->isActive());
        ASSERT_EQ(lines.lines->sessions().size(), 1u);
        // The line sees the account name without any realm prefix or issued name.
        EXPECT_EQ(lines.lines->sessions()[0].account, "demo");

        h->engine->btn_disconnClick();
        EXPECT_EQ(h->status(), "连接已经断开");
        expectIdleAndClean();
        // The route and DNS hooks must run in exactly this order, and the first one carries the
        // dialled address.
        EXPECT_EQ(h->calls,
                  (QStringList{"routesbeforedial " + QString(c.address), "dnsafterconnect",
                               "routesafterdisconnect", "restoredns"}));
        EXPECT_TRUE(h->boxes.isEmpty()) << h->boxes.join("|").toStdString();
        // The line session closes asynchronously after disconnecting, so the test waits up to 3
        // seconds for it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return lines.lines->sessions().empty(); }, 3000));
    }
}

// What the service receives: the decoded line address, the account and the
// digest over the login's two check parts, in that order, on the wire.
TEST_F(ConnectSequence, CredentialRequestCarriesTheDecodedLineAndTheDigestInOrder) {
    test::RawHttpServer srv;
    // The service answers error, so the attempt ends right after the one request and the window
    // must return to idle.
    srv.setAnswer("/sysadmin/useradmin/ipcheckkw02.php", "error");
    state().mainfrm.svrhost = srv.host();
    ASSERT_TRUE(h->selectLine("127.0.0.12"));  // type 2: the service issues the credentials
    h->engine->btn_connClick();
    ASSERT_EQ(srv.requests().size(), 1);
    const auto& r = srv.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/sysadmin/useradmin/ipcheckkw02.php");
    const Session& st = state();
    // The digest is recomputed as the MD5 hex of checkpart1, the settings mixin and checkpart2
    // joined and Latin-1 encoded. It must match the stored checkcode and come last in the request
    // body.
    const QByteArray checkcode =
        QCryptographicHash::hash(
            (st.mainfrm.checkpart1 + settings().checkcodemixin + st.mainfrm.checkpart2).toLatin1(),
            QCryptographicHash::Md5)
            .toHex();
    EXPECT_EQ(st.mainfrm.checkcode.toLatin1(), checkcode);
    // The server IP, account, password and checkcode fields must appear in this exact order.
    EXPECT_EQ(r.body, "serverip=127.0.0.12&username=demo&Upassword=demo123&checkcode=" + checkcode);
    expectIdleAndClean();
}

TEST_F(ConnectSequence, CredentialAnswersThatEndTheAttempt) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString box;     // a message box, or
        QString status;  // the status text
    } cases[] = {
        {"no answer",
         [&] { state().mainfrm.svrhost = "127.0.0.1:1"; },
         {},
         "服务器繁忙或此时网络质量差，请更换线路或稍后再试"},
        {"answer without a user name (wrong check code: the service says error)",
         [&] { state().mainfrm.checkpart2 = "wrong"; },
         "无法向服务器查询线路信息，请重新尝试连接或稍后再试.",
         {}},
        {"the own-account token followed by a line break",
         [&] { h->answerFilter = [](const QString& a) { return a + "\r\n"; }; },
         "无法向服务器查询线路信息，请重新尝试连接或稍后再试.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case logs in again and clears the answer filter, because the previous case's
        // arrange step changed the check parts or the filter.
        h->login("demo", "demo123");
        h->answerFilter = {};
        h->boxes.clear();
        c.arrange();
        ASSERT_TRUE(h->selectLine("127.0.0.17"));
        h->engine->btn_connClick();
        EXPECT_EQ(h->requests > 0, true);
        // Each case sets either a message box or a status text. Whichever one is empty is not
        // checked.
        if (!c.box.isEmpty()) {
            EXPECT_EQ(h->boxes, QStringList{c.box});
        }
        if (!c.status.isEmpty()) {
            EXPECT_EQ(h->status(), c.status);
        }
        expectIdleAndClean();
        EXPECT_FALSE(h->timers.dialupstatus->isActive());
    }
}

TEST_F(ConnectSequence, RefusedDialShowsItsErrorAndUnlocks) {
    struct Case {
        int lang;
        const char* pass;
        // Refuse mode makes the line reject the dial with the given code. Normal mode with a wrong
        // password yields 691 instead.
        int refuse;  // the line refuses with this code (0: it checks the password)
        QString text;
    } cases[] = {
        {2, "wrong", 0, "Error:691 Username or password cannot be verified"},
        {1, "wrong", 0, "错误：691 用户名和密码无法验证"},
        {2, "demo123", 801, "Error:801 Unable to connect, please replace the line"},
        {2, "demo123", 619, "Error:619 May your network to limit or the line fault"},
        {2, "demo123", 633,
         "Error:633 System fault, please open the client or restart the "
         "computer"},
        {2, "demo123", 930, "Error:930 cannot be authenticated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // langid 1 and 2 select which language the error text is expected in, as the two 691 cases
        // show.
        state().mainfrm.langid = c.lang;
        h->login("demo", c.pass);
        lines.lines->setMode(
            "127.0.0.11",
            c.refuse ? server::LineStandIns::Mode::Refuse : server::LineStandIns::Mode::Normal,
            c.refuse);
        ASSERT_TRUE(h->selectLine("127.0.0.11"));
        h->engine->btn_connClick();
        h->settle();
        EXPECT_EQ(h->status(), c.text);
        expectIdleAndClean();
        EXPECT_FALSE(h->timers.dialupstatus->isActive());
        // After a refused dial neither the status timer nor rast12 may keep running.
        EXPECT_FALSE(h->timers.rast12->isActive());
    }
}

TEST_F(ConnectSequence, CodesOutsideTheRangeAreLeftToTheWatchdog) {
    state().mainfrm.langid = 2;
    // The line refuses with codes the status tick has no text for, so the dial is left pending.
    for (int code : {601, 1001}) {
        SCOPED_TRACE(code);
        lines.lines->setMode("127.0.0.11", server::LineStandIns::Mode::Refuse, code);
        ASSERT_TRUE(h->selectLine("127.0.0.11"));
        h->engine->btn_connClick();
        // settle returns the raw refusal code, because the state never reaches connected.
        EXPECT_EQ(h->settle(), code);
        EXPECT_EQ(h->status(), "Connecting...");  // the status tick does nothing
        EXPECT_TRUE(h->timers.dialupstatus->isActive());
        // Calling the watchdog handler directly stands for its 14-second timeout firing, and it
        // clears the pending dial.
        h->engine->dialupcheckTimer();
        EXPECT_EQ(h->status(), "Unable to connect, please replace the other line retry");
        expectIdleAndClean();
    }
}

// A line that never answers: the real timers, in scaled time, end the dial
// through the 14-second watchdog.
TEST(ConnectWatchdog, SilentLineIsEndedByTheWatchdog) {
    test::TempStores stores;
    test::StandIns lines;
    ASSERT_TRUE(lines.ok());
    // The answer timeout is set so large that only the watchdog can end the dial.
    ras::setAnswerTimeoutMs(100000000);  // the dial itself never gives up first
    test::DialupHarness h(lines, 0.01);
    state().mainfrm.langid = 2;
    lines.lines->setMode("127.0.0.11", server::LineStandIns::Mode::Silent);
    ASSERT_TRUE(h.selectLine("127.0.0.11"));
    h.engine->btn_connClick();
    EXPECT_EQ(h.timers.dialupcheck->interval(), 140);
    // The 5-second wait leaves ample margin over the 140 ms scaled watchdog.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return h.status() == "Unable to connect, please replace the other line retry"; },
        5000))
        << h.status().toStdString();
    EXPECT_FALSE(h.timers.dialupcheck->isActive());
    EXPECT_EQ(state().comm.connhandle, 0);
    EXPECT_TRUE(ras::entryNames().empty());
    EXPECT_TRUE(ras::activeConnections().empty());
    EXPECT_TRUE(h.controls.btn_conn->isEnabled());
}

TEST_F(ConnectSequence, RefusalsBeforeTheDial) {
    state().mainfrm.langid = 1;
    // An expired account is refused by the connect button, not by the line change.
    state().login.accountexpired = "2";
    ASSERT_TRUE(h->selectLine("127.0.0.11"));
    h->engine->btn_connClick();
    EXPECT_EQ(h->boxes, QStringList{"你的账户已过期，请充值后重新登录连接"});
    expectIdleAndClean();
    h->boxes.clear();
    // btn_conn2Click, the line-change path, does not check expiry, so it dials and connects
    // despite the flag.
    h->engine->btn_conn2Click();
    EXPECT_TRUE(h->boxes.isEmpty());
    EXPECT_EQ(h->settle(), ras::RASCS_Connected);
    h->engine->btn_disconnClick();
    state().login.accountexpired.clear();

    // A line missing from the catalogue.
    h->controls.IPAddrTxt->setEditable(true);
    h->controls.IPAddrTxt->setEditText("no such line");
    h->engine->btn_conn2Click();
    EXPECT_EQ(h->boxes, QStringList{"发生错误，请关闭程序再重新运行"});
    EXPECT_FALSE(h->controls.btn_conn->isEnabled());  // the line change leaves them locked
    // Clicking connect with the unknown line returns the window to idle and unlocks the buttons.
    h->engine->btn_connClick();
    expectIdleAndClean();

    // No line selected: only the focus moves.
    h->boxes.clear();
    // Blank text counts as no line selected, so no box appears and the connect button stays
    // enabled.
    h->controls.IPAddrTxt->setEditText(" ");
    h->engine->btn_connClick();
    EXPECT_TRUE(h->boxes.isEmpty());
    EXPECT_TRUE(h->controls.btn_conn->isEnabled());
}

TEST_F(ConnectSequence, EntryContentFollowsProtocolLanguageAndEncryption) {
    struct Case {
        int lang;
        bool l2tp, strong;
        QString device;
        int strategy, encryption;
        bool pap;
    } cases[] = {
        {2, false, true, "WAN Miniport (PPTP)", ras::VS_PptpOnly, ras::ET_RequireMax, false},
        {1, false, false, "WAN 微型端口 (PPTP)", ras::VS_PptpOnly, ras::ET_Optional, true},
        {3, true, true, "WAN 微型端口 (L2TP)", ras::VS_L2tpOnly, ras::ET_Optional, true},
    };
    // ProhibitIpSec is written once for all cases. With it set, the L2TP case expects optional
    // encryption and PAP and CHAP even though strong is checked.
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters", true));
    ASSERT_TRUE(reg.writeInteger("ProhibitIpSec", 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.toStdString());
        state().mainfrm.langid = c.lang;
        // Both radio buttons are set explicitly, so the previous case's protocol choice cannot
        // carry over.
        h->controls.rb_lp2p->setChecked(c.l2tp);
        h->controls.rb_pptp->setChecked(!c.l2tp);
        h->controls.sCheckBox1->setChecked(c.strong);
        ASSERT_TRUE(h->selectLine("127.0.0.11"));
        h->engine->btn_connClick();
        RasEntryEditor e;
        // The entry is read right after the click, before settle, because it is deleted once the
        // connection is up.
        ASSERT_EQ(e.GetAllEntryProps(state().mainfrm.rasentryname), 0);
        // For langid 3 the device name is expected in traditional characters.
        const QString device = c.lang == 3 ? toTraditional(c.device) : c.device;
        EXPECT_EQ(e.DeviceName, device);
        EXPECT_EQ(e.VpnStrategy, c.strategy);
        EXPECT_EQ(e.EncryptionType, c.encryption);
        // PAP and CHAP are required together, only for the weak PPTP case and the L2TP case.
        EXPECT_EQ(e.flag(ras::RASEO_RequirePAP), c.pap);
        EXPECT_EQ(e.flag(ras::RASEO_RequireCHAP), c.pap);
        EXPECT_TRUE(e.flag(ras::RASEO_RequireMsCHAP2));
        EXPECT_TRUE(e.flag(ras::RASEO_RemoteDefaultGateway));
        EXPECT_TRUE(e.flag(ras::RASEO_Custom));
        EXPECT_EQ(e.DeviceType, "vpn");
        EXPECT_EQ(e.LocalPhoneNumber, "127.0.0.11");
        EXPECT_EQ(e.PType, ras::RASET_Vpn);
        const QString id = state().mainfrm.uniqueid;
        // The unique id is only checked for length, between 21 and 25 characters.
        EXPECT_GE(id.size(), 21);
        EXPECT_LE(id.size(), 25);
        EXPECT_EQ(h->settle(), ras::RASCS_Connected);
        h->engine->btn_disconnClick();
    }
}

TEST_F(ConnectSequence, AutomaticLineChangeIsArmedAboveTwentyNineSeconds) {
    // The value 30 arms the timer, while 29 and the non-numeric x do not.
    for (const auto& [value, armed] : {std::pair{"30", true}, {"29", false}, {"x", false}}) {
        SCOPED_TRACE(value);
        // opt_aclcheck "2" turns automatic line change on, so only acltime decides whether the
        // timer is armed.
        state().mainfrm.opt_aclcheck = "2";
        state().mainfrm.opt_acltime = value;
        ASSERT_TRUE(h->selectLine("127.0.0.11"));
        h->engine->btn_connClick();
        EXPECT_EQ(h->timers.autochangeline->isActive(), armed);
        if (armed) {
            // A setting of 30 gives an interval of 40000 ms.
            EXPECT_EQ(h->timers.autochangeline->interval(), 40000);
        }
        h->engine->btn_disconnClick();
        // Disconnecting must stop the line-change timer, or it would fire on an idle window.
        EXPECT_FALSE(h->timers.autochangeline->isActive());
    }
}

}  // namespace
