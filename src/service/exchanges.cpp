/*
 * Builds the service's request addresses and runs the form exchanges with its hosts, parsing their
 * text answers into Session state or small result types. parseNodeCheck() sets svrhost and
 * svrhostbak, which later exchanges post to. postWithFallback() tries svrhost, then svrhostbak,
 * and after a success through the backup keeps it as svrhost for later calls. The make* functions
 * derive values by chained md5hex over their inputs and mixin strings from settings(), and these
 * values go into requests. Failed exchanges come back as empty strings, not errors.
 */
#include "service/exchanges.h"

#include "core/language.h"
#include "core/session.h"
#include "system/codecs.h"
#include "system/settings.h"

namespace dz::service {

namespace {
const QString kAdmin = QStringLiteral("/sysadmin/useradmin/");

QString suffixed(const QString& stem) {
    // The stem "usercheckkw02" gives kAdmin + "usercheckkw02" + langSuffix() + ".php", so the
    // answer's language follows the current suffix.
    return kAdmin + stem + langSuffix() + ".php";
}
}  // namespace

QString url(const QString& host, const QString& path) {
    // The host and path are joined as given, with no escaping, over plain http.
    return "http://" + host + path;
}

QString nodeCheckPath() {
    return kAdmin + "netcheckkw02.php";
}
QString userCheckPath() {
    return suffixed("usercheckkw02");
}
QString lineListPath() {
    return suffixed("vpnlistkw02");
}
QString lineRefreshPath() {
    return suffixed("flushvpnlistkw02");
}
QString credentialPath() {
    return kAdmin + "ipcheckkw02.php";
}
QString statusReportPath() {
    return kAdmin + "statuscheckkw02.php";
}
QString dateCheckPath() {
    return suffixed("datecheckkw02");
}
QString currentIpPath() {
    return kAdmin + "ipshowkw02.php";
}
QString registrationPath() {
    return kAdmin + "user_self_new_savekw02.php";
}
QString rechargePath() {
    return kAdmin + "reckon_new_savekw02.php";
}
QString passwordPath() {
    return kAdmin + "mypass_savekw02.php";
}

// ---- Derived values ------------------------------------------------------

QString makeUserdigest(const QString& user) {
    // Two rounds: the user's md5 hex is suffixed with the user mixin and hashed again.
    return md5hex(md5hex(user) + settings().usermixin);
}

QString makePassdigest(const QString& pass) {
    return md5hex(md5hex(pass) + settings().passmixin);
}

QString makeUserviewstr(const QString& user, const QString& pass) {
    const QString twice = md5hex(md5hex(user + pass));
    // The twice-hashed user+pass has its first viewstrcut characters dropped, is hashed again, and
    // the first 8 hex characters are kept; a cut at or past 32 hashes an empty string.
    return md5hex(twice.mid(settings().viewstrcut)).left(8);
}

QString makeCheckpart1(const QString& userdigest, const QString& passdigest) {
    // The order of the parts matters: the user digest, then the pass digest, then the mixin.
    return md5hex(userdigest + passdigest + settings().checkpart1mixin);
}

QString makeCheckpart2(const QString& checkpart1) {
    return md5hex(checkpart1 + settings().checkpart2mixin);
}

QString makeCheckcode(const QString& checkpart1, const QString& checkpart2) {
    // The mixin sits between the two parts, so swapping the arguments changes the code.
    return md5hex(checkpart1 + settings().checkcodemixin + checkpart2);
}

QString makeSecstr(const QString& userid) {
    const SharedSettings& s = settings();
    // Takes 6 characters of the 32-character hex from secstrpos1, hashes them, and takes 6 more
    // from secstrpos2; a position past 26 gives fewer characters.
    const QString first = md5hex(userid).mid(s.secstrpos1, 6);
    return md5hex(first).mid(s.secstrpos2, 6);
}

// ---- Node check ------------------------------------------------------------

NodeCheckAnswer nodeCheck() {
    const SharedSettings& s = settings();
    NodeCheckAnswer out;
    out.text = http::fetch(url(s.nodecheck, nodeCheckPath())).text();
    // An empty text, from a failure or an empty body, switches to the fallback host, and
    // fromFallback is set even if the fallback also returns nothing.
    if (out.text.isEmpty()) {
        out.text = http::fetch(url(s.nodecheckfallback, nodeCheckPath())).text();
        out.fromFallback = true;
    }
    return out;
}

void parseNodeCheck(const NodeCheckAnswer& answer) {
    Session& st = state();
    // Fields are split on "|" and sub-fields on "-": field 0 gives the peer and bypass addresses,
    // field 1 the version, update mode and (fifth item) the address-display host, field 2 a server
    // host, field 4 the address-change flag.
    const QStringList fields = splitfields(answer.text, "|", 5);
    const QStringList peer = splitfields(fields[0], "-", 5);
    st.login.userpeerip = peer[0];
    st.login.bypassip = peer[1];
    const QStringList version = splitfields(fields[1], "-", 5);
    st.mainfrm.newversion = version[0];
    st.mainfrm.updatemode = version[1];
    st.mainfrm.ipshowhost = version[4];
    const QString fallback = settings().nodecheckfallback;
    // The answering host becomes svrhost and the other one the backup: the fallback when it
    // answered, otherwise field 2.
    if (answer.fromFallback) {
        st.mainfrm.svrhost = fallback;
        st.mainfrm.svrhostbak = fields[2];
    } else {
        st.mainfrm.svrhost = fields[2];
        st.mainfrm.svrhostbak = fallback;
    }
    st.mainfrm.ipchangeenabled = fields[4];
    // The download page is written in parentheses: "(address)".
    const QString inner = splitfields(fields[3], "(", 5)[0];
    st.mainfrm.updateurl = splitfields(inner, ")", 5)[0];
}

// ---- Host fallback -------------------------------------------------------------

QString postWithFallback(const QString& path, const http::FormFields& fields, int readTimeoutMs) {
    Session& st = state();
    // The read timeout applies to each attempt, so a double failure waits up to twice as long.
    http::Reply r = http::formPost(url(st.mainfrm.svrhost, path), fields, readTimeoutMs);
    if (r.ok) return r.text();
    r = http::formPost(url(st.mainfrm.svrhostbak, path), fields, readTimeoutMs);
    if (!r.ok) return QString();
    // svrhostbak is left as it is, so after this both fields name the same host.
    st.mainfrm.svrhost = st.mainfrm.svrhostbak;
    return r.text();
}

// ---- User check ------------------------------------------------------------------

UserCheck classifyUserCheck(const QString& a) {
    // Only exact keywords are classified; any other non-empty text counts as Ok.
    if (a.isEmpty()) return UserCheck::NoAnswer;
    if (a == QLatin1String("error")) return UserCheck::Error;
    if (a == QLatin1String("useup")) return UserCheck::UseUp;
    if (a == QLatin1String("expire")) return UserCheck::Expire;
    return UserCheck::Ok;
}

QString userCheck(const QString& user, const QString& pass) {
    return postWithFallback(userCheckPath(), {{"UserID", user}, {"Upassword", pass}}, 2000);
}

// ---- Line list -------------------------------------------------------------------

QString lineListUrl(const QString& path, const QString& viewstr, const QString& user) {
    return url(state().mainfrm.svrhost,
               path + "?viewstr=" + QString::fromLatin1(http::encodeValue(viewstr)) +
                   "&&viewuser=" + QString::fromLatin1(http::encodeValue(user)));
}

QString lineList(const QString& viewstr, const QString& user) {
    return http::fetch(lineListUrl(lineListPath(), viewstr, user)).text();
}

QString lineRefreshUrl() {
    const Session& st = state();
    // A refresh uses the session's stored viewstr and user id, not fresh arguments.
    return lineListUrl(lineRefreshPath(), st.login.userviewstr, st.comm.userid);
}

// ---- Credential request ------------------------------------------------------

DialCredentials parseCredentialAnswer(const QString& answer) {
    DialCredentials out;
    // An empty answer returns the default-constructed credentials untouched.
    if (answer.isEmpty()) return out;
    const SharedSettings& s = settings();
    // An exact match with the ownaccount setting means the user's own account is used and nothing
    // is decoded.
    if (answer == s.ownaccount) {
        out.kind = DialCredentials::Kind::OwnAccount;
        return out;
    }
    const QStringList first = splitfields(answer, s.credsep1, 5);
    // A non-empty second field after splitting on credsep1 carries both names: the user is
    // base64-decoded twice, the password goes through decodepass, and an empty user gives Failed.
    if (!first[1].isEmpty()) {
        out.user = base64decode(base64decode(first[0]));
        out.pass = decodepass(first[1]);
        out.kind =
            out.user.isEmpty() ? DialCredentials::Kind::Failed : DialCredentials::Kind::FromAnswer;
        return out;
    }
    // Otherwise only the user comes from the answer, from field 1 of a credsep2 split.
    const QStringList second = splitfields(answer, s.credsep2, 5);
    out.user = base64decode(base64decode(second[1]));
    out.kind =
        out.user.isEmpty() ? DialCredentials::Kind::Failed : DialCredentials::Kind::UserFromAnswer;
    return out;
}

QString credentialRequest(const QString& lineAddress) {
    const Session& st = state();
    const http::Reply r = http::formPost(url(st.mainfrm.svrhost, credentialPath()),
                                         {{"serverip", lineAddress},
                                          {"username", st.comm.userid},
                                          {"Upassword", st.comm.userpass},
                                          {"checkcode", st.mainfrm.checkcode}},
                                         4000);
    // A failed post returns empty text, which parseCredentialAnswer leaves at the default.
    return r.ok ? r.text() : QString();
}

// ---- Status report -------------------------------------------------------------

QString statusReport(const StatusFields& f) {
    const http::Reply r = http::formPost(url(state().mainfrm.svrhost, statusReportPath()),
                                         {{"serverip", f.serverip},
                                          {"userpeerip", f.userpeerip},
                                          {"clientip", f.clientip},
                                          {"uniqueid", f.uniqueid},
                                          {"username", f.username},
                                          {"xmitdata", QString::number(f.xmitdata)},
                                          {"recvdata", QString::number(f.recvdata)},
                                          {"onlinetime", QString::number(f.onlinetime)}},
                                         2000);
    return r.ok ? r.text() : QString();
}

bool isOverLimit(const QString& answer) {
    // An exact comparison: any other text, including an empty one, is not over the limit.
    return answer == settings().overlimit;
}

// ---- Date check ------------------------------------------------------------------

DateCheck classifyDateCheck(const QString& a, int langid) {
    DateCheck out;
    if (a == QLatin1String("expire")) {
        out.kind = DateCheck::Kind::Expire;
    } else if (a == QLatin1String("useup")) {
        out.kind = DateCheck::Kind::UseUp;
    } else if (a == QLatin1String("error")) {
        out.kind = DateCheck::Kind::Error;
    } else {
        // Other text must read "label:days", where the label contains the key for langid in either
        // case; otherwise kind stays at its default.
        const QStringList parts = splitfields(a, ":", 5);
        const QString key =
            msgFor(langid, QStringLiteral("remaind day"), QStringLiteral("剩余天数"));
        if (parts[0].contains(key, Qt::CaseInsensitive)) {
            out.kind = DateCheck::Kind::Remaining;
            out.label = parts[0];
            out.days = parts[1];
        }
    }
    return out;
}

QString dateCheck() {
    const Session& st = state();
    return postWithFallback(dateCheckPath(),
                            {{"UserID", st.comm.userid}, {"Upassword", st.comm.userpass}}, 2000);
}

// ---- Current IP ------------------------------------------------------------------

QString parseCurrentIp(const QString& answer) {
    if (answer.isEmpty() || answer == QLatin1String("error")) return QString();
    return splitfields(answer, ":", 5)[1];
}

http::Reply currentIpExchange(const QString& host, const QString& userid) {
    return http::formPost(url(host, currentIpPath()),
                          {{"secstr", makeSecstr(userid)},
                           {"UserID", userid},
                           {"appname", "kwnet"},
                           {"appversion", "2.0"}},
                          2000);
}

QString currentIpQuery(const QString& host, const QString& userid) {
    const http::Reply r = currentIpExchange(host, userid);
    return r.ok ? r.text() : QString();
}

// ---- Account dialogs -------------------------------------------------------------

QString accountUrl(const QString& sessionUrl, const QString& path) {
    // A non-empty session address replaces the whole URL, and path is then ignored.
    return sessionUrl.isEmpty() ? url(settings().accountmanagement, path) : sessionUrl;
}

namespace {
QString postAccount(const QString& sessionUrl, const QString& path,
                    const http::FormFields& fields) {
    const http::Reply r = http::formPost(accountUrl(sessionUrl, path), fields, 2000);
    return r.ok ? r.text() : QString();
}
}  // namespace

QString registration(const http::FormFields& fields) {
    return postAccount(state().mainfrm.regurl, registrationPath(), fields);
}
QString recharge(const http::FormFields& fields) {
    return postAccount(state().mainfrm.rechargeurl, rechargePath(), fields);
}
QString passwordChange(const http::FormFields& fields) {
    return postAccount(state().mainfrm.passurl, passwordPath(), fields);
}

}  // namespace dz::service
