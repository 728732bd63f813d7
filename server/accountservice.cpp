/*
 * Answers the client's account exchanges over HTTP. `handle` splits a path under
 * "/sysadmin/useradmin/" into a stem and an optional "_en" or "_tw" language suffix, checks the
 * method and body type, and sends the request to one exchange method; paths under "/dodivaza02/"
 * get fixed HTML pages. Each exchange reads form fields, checks the account through `Store` and
 * answers with a short text code. The exchanges that log in remember a line-list token per
 * lower-cased account name in `viewstrs_`, guarded by `viewMutex_`. `lineList` answers only to a
 * matching token, so a login exchange must come first, and `passwordChange` forgets the token.
 */
#include "accountservice.h"

#include <sodium.h>

#include <QDateTime>

#include "core/language.h"
#include "platform/clock.h"
#include "service/exchanges.h"
#include "system/settings.h"

namespace dz::server {

namespace {

// Milliseconds in one day; `dateCheck` rounds the time left up to whole days with it.
constexpr qint64 kDayMs = 86400000;

// Longest text kept from a registration field.
constexpr qsizetype kMaxField = 128;

// Example: 0 ms gives "1970-01-01".
QString untilDate(qint64 ms) {
    // UTC: the service keeps no time zone of its own.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd"));
}

// An expiry equal to the current time already counts as expired.
bool expired(const Account& a) {
    return a.expires <= clock::nowMs();
}

// `n` characters, each drawn from the 62 letters and digits by libsodium's `randombytes_uniform`,
// which picks without modulo bias; used as the padding given to `encodepass`.
QString randomJunk(int n) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < n; ++i) out += QChar(alphabet[randombytes_uniform(62)]);
    return out;
}

// Text that is not a number, or is negative, gives 0, so a bad traffic counter counts as nothing
// instead of failing the report.
qint64 number(const QString& text) {
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok && v >= 0 ? v : 0;
}

// Key of `viewstrs_`: names are matched without regard to case, so "Bob" and "bob" share one
// token.
std::string lower(const QString& name) {
    return name.toLower().toStdString();
}

// A form endpoint reads its body as "application/x-www-form-urlencoded" and
// nothing else (parameters such as a charset may follow).
bool isFormType(const std::string& contentType) {
    // Without a ';', `find` returns npos and `substr` keeps the whole text. Example:
    // "Application/X-WWW-Form-Urlencoded; charset=utf-8" gives a media type that matches without
    // regard to case.
    const QString media =
        QString::fromLatin1(contentType.substr(0, contentType.find(';'))).trimmed();
    return media.compare("application/x-www-form-urlencoded", Qt::CaseInsensitive) == 0;
}

}  // namespace

AccountService::AccountService(Store& store) : store_(store) {}

// ---- exchanges --------------------------------------------------------------

QString AccountService::nodeCheck(const QString& peer) {
    // No account is checked here: any GET to netcheckkw02 gets these store options together with
    // the requester's own address.
    Store& s = store_;
    // peer-bypass | version-mode-0-0-ipshowhost | account host | (update page) | switch
    return peer + "-" + s.option("bypassip") + "|" + s.option("newversion") + "-" +
           s.option("updatemode") + "-0-0-" + s.option("ipshowhost") + "|" +
           s.option("accounthost") + "|(" + s.option("updateurl") + ")|" + s.option("ipchange");
}

QString AccountService::userCheck(Lang lang, const FormFields& f) {
    const QString user = f.value("UserID");
    const QString pass = f.value("Upassword");
    const std::optional<Account> a = store_.login(user, pass);
    // Order matters: an expired free test answers "useup" before any token is kept, while an
    // expired paid account still gets a token and then answers "expire".
    if (!a || a->errorState) return "error";
    if (expired(*a) && a->freetest) return "useup";
    // An expired account still logs in and downloads the lines.
    rememberViewstr(*a, user, pass);
    if (expired(*a)) return "expire";
    const QString date = untilDate(a->expires);
    if (a->freetest)
        return langName(lang, "免费测试至" + date, "Free test until " + date, QString());
    return langName(lang, "有效期至" + date, "Valid until " + date, QString());
}

QString AccountService::lineList(Lang lang, const FormFields& query) {
    // The reply is empty unless the viewuser/viewstr pair matches a token that an earlier login
    // exchange remembered.
    if (!viewstrMatches(query.value("viewuser"), query.value("viewstr"))) return QString();
    return store_.catalogue(lang);
}

QString AccountService::credentialRequest(const FormFields& f) {
    const QString user = f.value("username");
    const QString pass = f.value("Upassword");
    const std::optional<Account> a = store_.login(user, pass);
    if (!a || a->errorState) return "error";
    // The token is kept before the expiry and checkcode checks, so the line list opens even when
    // this request is refused.
    rememberViewstr(*a, user, pass);
    if (expired(*a)) return a->freetest ? "useup" : "expire";
    const QString part1 =
        service::makeCheckpart1(service::makeUserdigest(user), service::makePassdigest(pass));
    // The checkcode the client sends must equal the one derived from the user and password
    // digests.
    if (f.value("checkcode") != service::makeCheckcode(part1, service::makeCheckpart2(part1)))
        return "error";
    const std::optional<Line> line = store_.lineByAddress(f.value("serverip"));
    if (!line) return "error";

    const SharedSettings& s = settings();
    // Line type "2" dials with a user name and password of its own, type "8"
    // with a user name of its own and the account's password; every other
    // type with the account itself.
    if (line->linetype == "2") {
        QString dialPass;
        // Passing true makes `issueDial` also return a password in `dialPass`; an empty user name
        // means it failed.
        const QString dialUser = store_.issueDial(a->id, line->address, true, &dialPass);
        if (dialUser.isEmpty()) return "error";
        return encodeuser(dialUser) + s.credsep1 + encodepass(dialPass, randomJunk(s.passdrop));
    }
    if (line->linetype == "8") {
        const QString dialUser = store_.issueDial(a->id, line->address, false, nullptr);
        if (dialUser.isEmpty()) return "error";
        // The text before the separator must not be empty: the client drops
        // an empty first piece, and the user name would then be missing.
        return "user" + s.credsep2 + encodeuser(dialUser);
    }
    // Every other line type answers with the `ownaccount` setting.
    return s.ownaccount;
}

QString AccountService::statusReport(const FormFields& f) {
    StatusReport r;
    r.serverip = f.value("serverip");
    r.userpeerip = f.value("userpeerip");
    r.clientip = f.value("clientip");
    r.uniqueid = f.value("uniqueid");
    r.username = f.value("username");
    r.xmit = number(f.value("xmitdata"));
    r.recv = number(f.value("recvdata"));
    r.onlinetime = number(f.value("onlinetime"));
    // `Refused` falls out of the switch and answers "error".
    switch (store_.report(r)) {
        case Store::Report::OverLimit:
            return settings().overlimit;
        case Store::Report::Counted:
            return "ok";
        case Store::Report::Refused:
            break;
    }
    return "error";
}

QString AccountService::dateCheck(Lang lang, const FormFields& f) {
    const QString user = f.value("UserID");
    const QString pass = f.value("Upassword");
    const std::optional<Account> a = store_.login(user, pass);
    if (!a || a->errorState) return "error";
    // A forced answer for the account name wins over the expiry check and the day count, and no
    // token is kept then.
    if (const QString forced = store_.forcedDateAnswer(a->name); !forced.isEmpty()) return forced;
    if (expired(*a)) return a->freetest ? "useup" : "expire";
    rememberViewstr(*a, user, pass);
    const qint64 left = a->expires - clock::nowMs();
    // Ceiling division: 1 ms left gives 1 day, and 86,400,001 ms gives 2.
    const qint64 days = (left + kDayMs - 1) / kDayMs;
    return langName(lang, "剩余天数", "remaind day", QString()) + ":" + QString::number(days);
}

QString AccountService::currentIp(const FormFields& f, const QString& peer) {
    const QString user = f.value("UserID");
    const std::optional<Account> a = user.isEmpty() ? std::nullopt : store_.account(user);
    // `secstr` is derived from the user name alone; no password is checked. `exitLookup_`, when it
    // is set and not empty, gives the exit address; otherwise the answer is the requester's peer
    // address.
    if (!a || f.value("secstr") != service::makeSecstr(user)) return "error";
    const QString exit = exitLookup_ ? exitLookup_(a->name) : QString();
    return "ip:" + (exit.isEmpty() ? peer : exit);
}

QString AccountService::registration(const FormFields& f) {
    // "1" means registration is closed, "2" that the name is taken.
    if (store_.option("regclosed") == "1") return "1";
    NewAccount a;
    a.name = f.value("UserID");
    a.password = f.value("Upassword");
    a.truename = f.value("User_True");
    a.mobile = f.value("User_Mobile");
    a.email = f.value("Email_Address");
    a.qq = f.value("User_QQ");
    a.address = f.value("User_Address");
    a.usersid = f.value("usersid");
    a.usermac = f.value("usermac");
    a.pcname = f.value("userpcname");
    a.osname = f.value("userosname");

    if (!isAccountName(a.name)) return "error";
    // Lengths count UTF-16 code units, between 6 and 64.
    if (a.password.size() < 6 || a.password.size() > 64) return "error";
    if (a.password != f.value("Upassword2")) return "error";
    const QStringList contacts{a.truename, a.mobile, a.email, a.qq, a.address};
    bool anyContact = false;
    // At least one contact field must hold more than blanks, and every contact and machine field
    // is at most `kMaxField` long.
    for (const QString& c : contacts) anyContact = anyContact || !c.trimmed().isEmpty();
    if (!anyContact) return "error";
    for (const QString& v : contacts + QStringList{a.usersid, a.usermac, a.pcname, a.osname})
        if (v.size() > kMaxField) return "error";

    if (store_.accountExists(a.name)) return "2";
    a.freetest = true;
    a.maxonline = 1;
    // A non-numeric `regtesthours` gives 0, and then the account expires at once; 24 gives an
    // expiry 86,400,000 ms from now.
    a.expires = clock::nowMs() + store_.option("regtesthours").toLongLong() * 3600 * 1000;
    // When adding fails, a second existence check tells a name taken by a concurrent registration
    // ("2") apart from any other failure.
    if (store_.addAccount(a)) return "ok";
    // Registered meanwhile under the same name.
    return store_.accountExists(a.name) ? "2" : "error";
}

QString AccountService::recharge(const FormFields& f) {
    const std::optional<Account> a = store_.login(f.value("UserID"), f.value("Upassword"));
    // "1" means the login failed; the card codes "2" and "3" come from `Store::recharge`.
    if (!a) return "1";
    switch (store_.recharge(a->id, f.value("mycardid"), f.value("mycardpass"))) {
        case Store::Recharge::Ok:
            return "ok";
        case Store::Recharge::BadCard:
            return "2";
        case Store::Recharge::Expired:
            return "3";
        case Store::Recharge::Failed:
            break;
    }
    return "error";
}

QString AccountService::passwordChange(const FormFields& f) {
    const std::optional<Account> a = store_.login(f.value("UserID"), f.value("Upassword"));
    if (!a) return "1";
    const QString fresh = f.value("Upassword1");
    if (fresh.size() < 6 || fresh.size() > 64 || fresh != f.value("Upassword2")) return "error";
    if (!store_.setPassword(a->id, fresh)) return "error";
    // With the token dropped, the line list needs a fresh login with the new password.
    forgetViewstr(*a);
    return "ok";
}

QString AccountService::page(const QString& name) {
    const QString head = QStringLiteral(
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=%1\">"
        "<title>%2</title></head><body>");
    const QString title = QStringLiteral("翎澜网游加速器 v2.0");
    QString body;
    if (name == "top.htm") {
        body = "<h2>翎澜网游加速器 v2.0</h2><p>VU Davadiv Edoroz v2.0 &mdash; 网游专线加速</p>";
    } else if (name == "maintop.htm") {
        body = "<h3>翎澜网游加速器</h3><p>选择线路，测速，一键连接。</p>";
    } else if (name == "news.htm") {
        body =
            "<h4>公告 News</h4><ul><li>新增海外专线，欢迎试用。</li>"
            "<li>New overseas lines are open.</li><li>充值卡现已支持30天与90天两种面额。</li></ul>";
    } else if (name == "service.htm") {
        body = "<h4>客服 Customer service</h4><p>请留言，我们会尽快回复。</p>";
    } else if (name == "download.htm") {
        body = "<h4>下载 Download</h4><p>最新版本 v2.1 即将发布。</p>";
    } else {
        // An unknown name gives empty text, which `handle` turns into a 404.
        return QString();
    }
    // `codepage` fills the charset of the meta tag, matching the reply's content type.
    return head.arg(settings().codepage, title) + body + "</body></html>";
}

// ---- the line-list token ------------------------------------------------------

void AccountService::rememberViewstr(const Account& a, const QString& user, const QString& pass) {
    // The token is computed outside the lock; only the map write holds `viewMutex_`.
    const std::string token = service::makeUserviewstr(user, pass).toStdString();
    std::string key = lower(a.name);
    std::lock_guard lock(viewMutex_);
    viewstrs_[std::move(key)] = token;
}

bool AccountService::viewstrMatches(const QString& user, const QString& viewstr) {
    // An empty user or token never matches, even against a stored empty token.
    if (user.isEmpty() || viewstr.isEmpty()) return false;
    const std::string key = lower(user);
    const std::string token = viewstr.toStdString();
    std::lock_guard lock(viewMutex_);
    const auto it = viewstrs_.find(key);
    return it != viewstrs_.end() && it->second == token;
}

void AccountService::forgetViewstr(const Account& a) {
    const std::string key = lower(a.name);
    std::lock_guard lock(viewMutex_);
    viewstrs_.erase(key);
}

// ---- routing ----------------------------------------------------------------

HttpReply AccountService::handle(const HttpRequest& req) {
    HttpReply reply;
    // The default content type for answers; `refuse` replaces it with plain text.
    reply.contentType = "text/html; charset=" + settings().codepage.toStdString();
    const QString path =
        QString::fromUtf8(req.path.data(), static_cast<qsizetype>(req.path.size()));
    const QString peer = QString::fromStdString(req.peer);
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";

    auto answer = [&](const QString& text) { reply.body = toWire(text); };
    auto refuse = [&](int status, const char* text) {
        reply.status = status;
        reply.contentType = "text/plain; charset=us-ascii";
        reply.body = text;
    };

    // "/sysadmin/useradmin/<stem>[_en|_tw].php"
    const QString admin = QStringLiteral("/sysadmin/useradmin/");
    if (path.startsWith(admin) && path.endsWith(".php")) {
        // Example: "/sysadmin/useradmin/usercheckkw02_en.php" gives the stem "usercheckkw02_en",
        // then the suffix "_en", the stem "usercheckkw02" and `Lang::En`.
        QString stem = path.mid(admin.size(), path.size() - admin.size() - 4);
        QString suffix;
        if (stem.endsWith("_en") || stem.endsWith("_tw")) {
            suffix = stem.right(3);
            stem.chop(3);
        }
        const Lang lang = suffix == "_en" ? Lang::En : suffix == "_tw" ? Lang::Tw : Lang::Zh;
        const bool languaged = stem == "usercheckkw02" || stem == "vpnlistkw02" ||
                               stem == "flushvpnlistkw02" || stem == "datecheckkw02";
        using Post = QString (AccountService::*)(const FormFields&);
        // Built once on first use and shared by every later call.
        static const std::map<QString, Post> posts{
            {"ipcheckkw02", &AccountService::credentialRequest},
            {"statuscheckkw02", &AccountService::statusReport},
            {"user_self_new_savekw02", &AccountService::registration},
            {"reckon_new_savekw02", &AccountService::recharge},
            {"mypass_savekw02", &AccountService::passwordChange},
        };
        const bool known =
            languaged || stem == "netcheckkw02" || stem == "ipshowkw02" || posts.count(stem) != 0;
        // A language suffix is allowed only on the four languaged stems, so "ipcheckkw02_en.php"
        // is a 404.
        if (!known || (!suffix.isEmpty() && !languaged)) {
            refuse(404, "not found\n");
        } else if (stem == "netcheckkw02" || stem == "vpnlistkw02" || stem == "flushvpnlistkw02") {
            // These three stems take GET (or HEAD); the line list reads its fields from the query
            // string.
            if (!get) {
                refuse(405, "method not allowed: use GET\n");
            } else if (stem == "netcheckkw02") {
                answer(nodeCheck(peer));
            } else {
                answer(lineList(lang, FormFields::parse(req.query)));
            }
        } else if (!post) {
            refuse(405, "method not allowed: use POST\n");
        } else if (!isFormType(req.contentType)) {
            refuse(415, "unsupported media type: send application/x-www-form-urlencoded\n");
        } else {
            const FormFields form = FormFields::parse(req.body);
            if (stem == "usercheckkw02") {
                answer(userCheck(lang, form));
            } else if (stem == "datecheckkw02") {
                answer(dateCheck(lang, form));
            } else if (stem == "ipshowkw02") {
                answer(currentIp(form, peer));
            } else {
                // `at` finds the stem here: a known stem that is none of the stems named above can
                // only be a key of `posts`.
                answer((this->*posts.at(stem))(form));
            }
        }
    } else if (path.startsWith("/dodivaza02/")) {
        // 12 is the length of "/dodivaza02/". The page is built before the method check, but a
        // wrong method still answers 405.
        const QString text = page(path.mid(12));
        if (!get) {
            refuse(405, "method not allowed: use GET\n");
        } else if (text.isEmpty()) {
            refuse(404, "not found\n");
        } else {
            answer(text);
        }
    } else {
        refuse(404, "not found\n");
    }
    // HEAD is routed like GET; only the body is dropped, and the status and content type stay.
    if (req.method == "HEAD") reply.body.clear();
    if (log_) {
        // The path is the requester's text: one line, of bounded length.
        QString shown = path.left(200);
        // Control characters become '?', so a path cannot split or forge a log line; the method is
        // also cut to 16 characters.
        for (QChar& c : shown)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QChar('?');
        log_(QString::fromStdString(req.method.substr(0, 16)) + " " + shown + " " +
             QString::number(reply.status));
    }
    return reply;
}

}  // namespace dz::server
