#pragma once

#include <QString>

#include "service/http.h"

namespace dz::service {

// ---- Paths -------------------------------------------------------------
// Every account request goes to "http://" + host + path.
QString url(const QString& host, const QString& path);
QString nodeCheckPath();
QString userCheckPath();    // with the language suffix
QString lineListPath();     // with the language suffix
QString lineRefreshPath();  // with the language suffix
QString credentialPath();
QString statusReportPath();
QString dateCheckPath();  // with the language suffix
QString currentIpPath();
QString registrationPath();
QString rechargePath();
QString passwordPath();

// ---- Derived values ------------------------------------------------------
QString makeUserdigest(const QString& trimmedUser);
QString makePassdigest(const QString& trimmedPass);
QString makeUserviewstr(const QString& trimmedUser, const QString& trimmedPass);
QString makeCheckpart1(const QString& userdigest, const QString& passdigest);
QString makeCheckpart2(const QString& checkpart1);
QString makeCheckcode(const QString& checkpart1, const QString& checkpart2);
QString makeSecstr(const QString& userid);

// ---- Node check ------------------------------------------------------------
struct NodeCheckAnswer {
    QString text;               // empty when both hosts failed
    bool fromFallback = false;  // the answer came from the fallback node-check host
};
// Asks the node-check host, then (when that answer is empty) the fallback.
NodeCheckAnswer nodeCheck();
// Stores the answer's fields in the session: `userpeerip`, `bypassip`,
// `newversion`, `updatemode`, `ipshowhost`, the account hosts, `ipchangeenabled`
// and `updateurl`.
void parseNodeCheck(const NodeCheckAnswer& answer);

// ---- Host fallback (user check and date check) ---------------------------
// Posts to `svrhost`; on failure, once to `svrhostbak`, which becomes
// `svrhost` when it answers. Both failing gives an empty answer.
QString postWithFallback(const QString& path, const http::FormFields& fields, int readTimeoutMs);

// ---- User check ----------------------------------------------------------------
enum class UserCheck { NoAnswer, Error, UseUp, Expire, Ok };
UserCheck classifyUserCheck(const QString& answer);
QString userCheck(const QString& trimmedUser, const QString& trimmedPass);

// ---- Line list -------------------------------------------------------------------
// Address of a catalogue request on `svrhost`: "?viewstr=" + the list token
// + "&&viewuser=" + the user name, both values encoded as form values are.
QString lineListUrl(const QString& path, const QString& viewstr, const QString& user);
// The login's catalogue text; empty on failure.
QString lineList(const QString& viewstr, const QString& user);
// Address of the refresh for the current session (`userviewstr`, `userid`).
QString lineRefreshUrl();

// ---- Credential request ------------------------------------------------------
struct DialCredentials {
    enum class Kind { Failed, OwnAccount, FromAnswer, UserFromAnswer } kind = Kind::Failed;
    QString user;  // decoded dial user name (FromAnswer, UserFromAnswer)
    QString pass;  // decoded dial password (FromAnswer)
};
DialCredentials parseCredentialAnswer(const QString& answer);
QString credentialRequest(const QString& lineAddress);

// ---- Status report -------------------------------------------------------------
struct StatusFields {
    QString serverip, userpeerip, clientip, uniqueid, username;
    qint64 xmitdata = 0, recvdata = 0, onlinetime = 0;
};
QString statusReport(const StatusFields& f);
bool isOverLimit(const QString& answer);

// ---- Date check ------------------------------------------------------------------
struct DateCheck {
    enum class Kind { Expire, UseUp, Error, Remaining, Other } kind = Kind::Other;
    QString label;  // Remaining: the piece before ":"
    QString days;   // Remaining: the piece after ":"
};
// Classifies an answer for the given language (`langid`): the remaining-days
// key text is "remaind day" for English, "剩余天数" (or its Traditional form).
DateCheck classifyDateCheck(const QString& answer, int langid);
QString dateCheck();

// ---- Current IP ------------------------------------------------------------------
// The public address of the line, or empty.
QString parseCurrentIp(const QString& answer);
QString currentIpQuery(const QString& host, const QString& userid);
// The same exchange, telling a failed request (ok = false) from an answer.
http::Reply currentIpExchange(const QString& host, const QString& userid);

// ---- Account dialogs -------------------------------------------------------------
// Address of an account-dialog endpoint: the session's address after login,
// else the path on the account-management host.
QString accountUrl(const QString& sessionUrl, const QString& path);
QString registration(const http::FormFields& fields);
QString recharge(const http::FormFields& fields);
QString passwordChange(const http::FormFields& fields);

}  // namespace dz::service
