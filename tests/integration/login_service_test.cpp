// The client's exchanges against the stand-in account service over real HTTP
// on loopback: both sides read the same shared settings, so the digests,
// tokens and codecs must agree.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "accountservice.h"
#include "app/loginwindow.h"
#include "core/session.h"
#include "httpfront.h"
#include "lines/inidocument.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "store.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"

#include <QLineEdit>

using namespace dz;

namespace {

// Fixture running a real account service behind an HTTP front on loopback. The service is built
// from `store`, so `store` must be declared above it because members are constructed in
// declaration order.
class LoginAgainstService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.path() + "/service.db"));
        ASSERT_TRUE(store.seedDemo());
        front = std::make_unique<server::HttpFront>(service);
        // Listening on port 0 lets the system pick a free port, and `listen` returns it. Two
        // listens give the primary and the fallback node-check hosts, and the asserts below catch
        // a failed bind.
        primaryPort = front->listen("127.0.0.1:0");
        fallbackPort = front->listen("127.0.0.1:0");
        ASSERT_GT(primaryPort, 0);
        ASSERT_GT(fallbackPort, 0);
        // Client and service read the same shared settings, so the client's node check, fallback
        // and banner are pointed at the ports just opened.
        SharedSettings s;
        s.nodecheck = host(primaryPort);
        s.nodecheckfallback = host(fallbackPort);
        s.banner = host(primaryPort);
        setSettings(s);
        ASSERT_TRUE(store.setOption("accounthost", host(primaryPort)));
        // Every message box is recorded and answered Ok, so refusals do not block the test and can
        // be compared by text.
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b.text;
            return msgbox::Answer::Ok;
        });
    }
    // Settings are reset so a later test does not inherit these ports.
    void TearDown() override {
        front->stop();
        msgbox::setHandler({});
        setSettings(SharedSettings{});
    }
    static QString host(int port) { return QStringLiteral("127.0.0.1:%1").arg(port); }

    // A fresh login window is used for each attempt. The outcome is read from the shared session,
    // not from the window.
    bool login(const QString& user, const QString& pass) {
        LoginWindow w;
        w.edt_user->setText(user);
        w.edt_pass->setText(pass);
        w.btn_loginClick();
        return state().comm.loginok;
    }

    test::TempStores stores;
    QTemporaryDir dir;
    // The minimal hash cost keeps seeding and password checks quick.
    server::Store store{server::HashCost::Minimal};
    server::AccountService service{store};
    std::unique_ptr<server::HttpFront> front;
    int primaryPort = 0, fallbackPort = 0;
    QStringList boxes;
};

TEST_F(LoginAgainstService, DemoAccountLogsInAndGetsTheCatalogue) {
    ASSERT_TRUE(login("demo", "demo123")) << boxes.join("; ").toStdString();
    const Session& s = state();
    EXPECT_EQ(s.mainfrm.svrhost, host(primaryPort));
    EXPECT_EQ(s.mainfrm.svrhostbak, host(fallbackPort));
    EXPECT_EQ(s.login.userpeerip, "127.0.0.1");
    ASSERT_TRUE(s.comm.lineini);
    EXPECT_GE(s.comm.lineini->sections().size(), 3);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(LoginAgainstService, RefusalsComeBackAsTheirMessages) {
    // Each refusal adds one box, in order, so `boxes[0]` belongs to the wrong password and
    // `boxes[1]` to the used-up trial.
    EXPECT_FALSE(login("demo", "wrong"));
    EXPECT_FALSE(login("trial", "trial123"));
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0], QString::fromUtf8("用户名或密码错误"));
    EXPECT_EQ(boxes[1], QString::fromUtf8("此帐户免费测试时间已经用完，请注册正式帐户"));
    EXPECT_TRUE(login("expired", "expired123"))
        << boxes.join("; ").toStdString();  // expired accounts still log in
    EXPECT_EQ(state().login.accountexpired, "2");
}

TEST_F(LoginAgainstService, FallbackNodeCheckHostBecomesTheAccountHost) {
    SharedSettings s = settings();
    s.nodecheck = "127.0.0.1:1";  // nothing listens there
    setSettings(s);
    ASSERT_TRUE(login("demo", "demo123"));
    EXPECT_EQ(state().mainfrm.svrhost, host(fallbackPort));
    EXPECT_EQ(state().mainfrm.svrhostbak, host(primaryPort));
}

TEST_F(LoginAgainstService, DigestsTokensAndCodecsAgreeWithTheService) {
    ASSERT_TRUE(login("demo", "demo123"));
    Session& s = state();
    // The order matters: part 2 is made from part 1, and the check code from both.
    s.mainfrm.checkpart1 = service::makeCheckpart1(s.login.userdigest, s.login.passdigest);
    s.mainfrm.checkpart2 = service::makeCheckpart2(s.mainfrm.checkpart1);
    s.mainfrm.checkcode = service::makeCheckcode(s.mainfrm.checkpart1, s.mainfrm.checkpart2);

    // Every line of the catalogue decodes to a loopback address the service
    // knows, and the credential request answers one of its forms for it.
    int negotiated = 0;
    for (const QString& area : s.comm.lineini->sections()) {
        for (const QString& name : s.comm.lineini->keys(area)) {
            const QString addr =
                decodeaddr(splitfields(s.comm.lineini->value(area, name), ",", 5)[0]);
            ASSERT_TRUE(addr.startsWith("127.0.0.")) << addr.toStdString();
            const auto cred = service::parseCredentialAnswer(service::credentialRequest(addr));
            ASSERT_NE(cred.kind, service::DialCredentials::Kind::Failed) << addr.toStdString();
            // At least one line must give its credentials from the answer, which `negotiated`
            // counts. Those credentials must map back to the demo account.
            if (cred.kind == service::DialCredentials::Kind::FromAnswer) {
                ++negotiated;
                EXPECT_EQ(store.checkDialLogin(addr, cred.user, cred.pass), "demo");
            }
        }
    }
    EXPECT_GT(negotiated, 0);

    // A wrong check code is refused.
    s.mainfrm.checkcode = "0";
    EXPECT_EQ(service::credentialRequest("127.0.0.2"), "error");

    // The current-IP query's secstr is accepted.
    EXPECT_EQ(service::parseCurrentIp(service::currentIpQuery(host(primaryPort), "demo")),
              "127.0.0.1");
}

}  // namespace
