/*
 * Runs the whole login as one blocking call. It checks the typed texts, stores digests in the
 * session, queries the node, handles a version announcement, checks the user and, on success,
 * fills the session with the account, service pages and line catalogue. Progress goes out through
 * signals while events are pumped. Every early return is Refused except the two update paths,
 * which are Closed.
 */
#include "account/loginsequence.h"

#include <QCoreApplication>
#include <memory>

#include "core/language.h"
#include "core/session.h"
#include "lines/inidocument.h"
#include "service/exchanges.h"

namespace dz {

namespace {

// Excluding user input lets status texts repaint during the blocking calls without letting the
// user act on the window again.
void pump() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

LoginOutcome LoginSequence::run(const QString& userText, const QString& passText) {
    Session& st = state();
    LoginOutcome out;
    if (userText.isEmpty()) {
        out.box = msg("The user name cannot be empty", "账号不能为空");
        out.warning = true;
        out.focus = LoginOutcome::Focus::User;
        return out;
    }
    if (passText.isEmpty()) {
        out.box = msg("Password cannot be empty", "密码必须输入");
        out.warning = true;
        out.focus = LoginOutcome::Focus::Pass;
        return out;
    }
    const QString user = userText.trimmed();
    const QString pass = passText.trimmed();
    // These are computed from the trimmed texts before any request; userviewstr is reused for the
    // line catalogue at the end.
    st.login.userdigest = service::makeUserdigest(user);
    st.login.passdigest = service::makePassdigest(pass);
    st.login.userviewstr = service::makeUserviewstr(user, pass);

    emit status(
        msg("Connecting to server, please wait......", "请稍候，正在向主节点获取连接信息......"));
    pump();

    // The node check.
    const service::NodeCheckAnswer node = service::nodeCheck();
    const QString poor =
        msg("network quality is poor, please try connecting again or try again later",
            "服务器繁忙或此时网络质量差，请重新尝试连接或稍后再试");
    // An empty node answer stops the login here, with the poor-network message and the panel
    // hidden.
    if (node.text.isEmpty()) {
        out.box = poor;
        out.panel = LoginOutcome::Panel::Hidden;
        return out;
    }
    service::parseNodeCheck(node);

    // The version check.
    if (st.mainfrm.newversion == QLatin1String("2.1")) {
        st.login.vercheckcount = 0;
        emit newVersionFound();
        if (st.mainfrm.updatemode == QLatin1String("3")) {
            out.result = LoginOutcome::Result::Closed;
            out.openUrl = st.mainfrm.updateurl;
            return out;
        }
        emit status(
            msg("There have been updated version, the old version may not be available, "
                "we strongly recommend that you download the latest version",
                "已经新版本，旧版本可能无法使用，建议您下载最新版本"));
        if (offerUpdate && offerUpdate()) {
            out.result = LoginOutcome::Result::Closed;
            return out;
        }
    }

    // The user check.
    const QString answer = service::userCheck(user, pass);
    // Each refusal focuses the user box and returns a copy of out; the flag decides whether the
    // panel shows the text or is hidden.
    auto refuse = [&](const QString& text, bool status) {
        out.box = text;
        out.panel = status ? LoginOutcome::Panel::Status : LoginOutcome::Panel::Hidden;
        out.status = text;
        out.focus = LoginOutcome::Focus::User;
        return out;
    };
    switch (service::classifyUserCheck(answer)) {
        case service::UserCheck::NoAnswer:
            return refuse(poor, false);
        case service::UserCheck::Error:
            return refuse(msg("The user name or password is incorrect", "用户名或密码错误"), true);
        case service::UserCheck::UseUp:
            return refuse(
                msg("This account free test time has run out, please register normal account",
                    "此帐户免费测试时间已经用完，请注册正式帐户"),
                true);
        // An expired account is announced but not refused: it falls through to the login below
        // with expired set.
        case service::UserCheck::Expire: {
            const QString text = msg("This account has expired, please recharge in time to use",
                                     "此帐户已过期，请及时充值后才能使用此功能");
            emit notice(text);
            emit status(text);
            st.login.accountexpired = QStringLiteral("2");
            out.expired = true;
            break;
        }
        case service::UserCheck::Ok:
            break;
    }

    // Logged in.
    st.comm.loginok = true;
    const QString base = "http://" + st.mainfrm.svrhost + "/sysadmin/useradmin/";
    st.mainfrm.passurl = base + "mypass_savekw02.php";
    st.mainfrm.regurl = base + "user_self_new_savekw02.php";
    st.mainfrm.rechargeurl = base + "reckon_new_savekw02.php";
    st.comm.userid = user;
    st.comm.userpass = pass;
    st.login.userinfo = answer;
    // The line catalogue.
    const QString catalogue = service::lineList(st.login.userviewstr, user);
    // The catalogue text is parsed into a fresh shared document, which replaces any previous one
    // in the session.
    st.comm.lineini = std::make_shared<IniDocument>(catalogue);
    out.result = LoginOutcome::Result::LoggedIn;
    out.user = user;
    out.userinfo = answer;
    return out;
}

}  // namespace dz
