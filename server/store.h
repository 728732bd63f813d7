#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

#include "platform/sqlitedb.h"

namespace dz::server {

// The interface language of an endpoint, from its suffix ("", "_en", "_tw").
enum class Lang { Zh, En, Tw };

// How expensive the stored password hashes are (Argon2id): the service uses
// two passes over 19 MiB, the common minimum that still answers a login well
// inside the client's 2-second read time-out on a busy machine; tests may
// choose libsodium's minimum to stay fast.
enum class HashCost { Standard, Minimal };

struct Account {
    qint64 id = 0;
    QString name;
    qint64 expires = 0;  // ms since the epoch
    bool freetest = false;
    bool errorState = false;
    int maxonline = 1;
};

struct NewAccount {
    QString name;
    QString password;
    qint64 expires = 0;  // ms since the epoch
    bool freetest = false;
    int maxonline = 1;
    // Contact fields and the machine identity sent with a registration.
    QString truename, mobile, email, qq, address;
    QString usersid, usermac, pcname, osname;
};

struct Line {
    qint64 id = 0;
    QString address;
    QString linetype;
    bool l2tp = false;
};

struct NewLine {
    QString nameZh, nameEn, nameTw;  // an empty Traditional name is converted from nameZh
    QString address;                 // host name or dotted IPv4 address the client dials
    QString onlinerate;              // shown as is, e.g. "98%"
    bool l2tp = false;
    QString linetype;  // may be empty: the entry then ends after the L2TP flag
};

struct StatusReport {
    QString serverip, userpeerip, clientip, uniqueid, username;
    qint64 xmit = 0, recv = 0, onlinetime = 0;
};

// What the store knows, kept in one SQLite file (WAL, synchronous writes,
// every change that touches more than one row in one transaction, so a kill
// at any moment leaves either the old or the new state). Safe to use from
// the listener threads: each call takes the store's lock; password hashes are
// checked outside it.
class Store {
  public:
    explicit Store(HashCost cost = HashCost::Standard);

    bool open(const QString& path);
    QString lastError() const;

    // Service switches: the node-check answer's pieces and the registration
    // switch. Unknown keys and values that would break the answers' format
    // are refused with a reason.
    static QStringList optionKeys();
    QString option(const QString& key);
    bool setOption(const QString& key, const QString& value, QString* why = nullptr);
    // The switch "dateanswer" ("ACCOUNT:ANSWER,..."): the date check answers
    // "expire", "useup" or "error" for the named accounts, whatever their
    // state. The forced answer for `account`, or empty.
    QString forcedDateAnswer(const QString& account);
    // The switch's pairs by lower-case account name; empty when malformed.
    static QMap<QString, QString> dateAnswers(const QString& value);

    // Accounts. Names are letters and digits, compared without case.
    bool addAccount(const NewAccount& a, QString* why = nullptr);
    bool accountExists(const QString& name);
    std::optional<Account> account(const QString& name);
    // The account when `password` is its password.
    std::optional<Account> login(const QString& name, const QString& password);
    bool setPassword(qint64 accountId, const QString& password);
    bool setExpiry(qint64 accountId, qint64 expiresMs);
    bool setErrorState(qint64 accountId, bool error);

    // Areas and lines, listed in the order they were added. A name the
    // catalogue could not carry is refused with the reason in `why`: one that
    // breaks its line, an area name another area has in that language, a
    // line name another line of the area has (the client looks both up
    // without case), and a line name starting with ";" or "#" (read as a
    // comment).
    qint64 addArea(const QString& zh, const QString& en, const QString& tw = QString(),
                   QString* why = nullptr);
    qint64 addLine(qint64 areaId, const NewLine& line, QString* why = nullptr);
    std::optional<Line> lineByAddress(const QString& address);
    // The catalogue text in the endpoint's language (areas as sections, one
    // "name=address,rate,l2tp,type,0" entry per line, CR LF line ends).
    QString catalogue(Lang lang);

    // Prepaid cards. The card password is kept as a hash.
    bool addCard(const QString& cardId, const QString& cardPass, int days, qint64 validUntilMs);
    enum class Recharge { Ok, BadCard, Expired, Failed };
    Recharge recharge(qint64 accountId, const QString& cardId, const QString& cardPass);

    // Dial credentials issued by the credential request, one set per account
    // and line (a new request replaces the old set). With `withPassword` the
    // set carries its own random password, returned in `password`; without,
    // the dial uses the account's password. Returns the dial user name, or
    // an empty text on failure.
    QString issueDial(qint64 accountId, const QString& lineAddress, bool withPassword,
                      QString* password);
    // The account name a line accepts for a dial with these credentials:
    // issued credentials for this line, or the account's own name (with or
    // without the realm prefix of the line types 3 to 7) and password, for a
    // usable account. Empty when refused.
    QString checkDialLogin(const QString& lineAddress, const QString& user, const QString& pass);

    // Online sessions by `uniqueid`. A report is counted only for a line the
    // account holds negotiated credentials for; the sessions reported within
    // the online window rank by their first report, and those beyond the
    // account's limit are over it (and forgotten, so a later report starts
    // again).
    enum class Report { Counted, OverLimit, Refused };
    Report report(const StatusReport& r);
    int onlineCount(qint64 accountId);

    // Fills an empty store with the demo data, its 24 lines at
    // <lineNet>.11 to <lineNet>.34 (kDemoLineNet when empty); leaves a store
    // with data as it is. False, with the reason in `why`, when the store
    // could not be filled or `lineNet` is not a network isLineNet takes.
    static constexpr const char* kDemoLineNet = "127.0.0";
    bool seedDemo(QString* why = nullptr, const QString& lineNet = QString());
    // "A.B.C": three decimal octets 0 to 255, no signs, blanks or leading zeros.
    static bool isLineNet(const QString& net);
    bool isEmpty();

  private:
    QString optionLocked(const QString& key);
    QString hashSecret(const QString& secret) const;
    static bool verifySecret(const QString& hash, const QString& secret);
    std::optional<Account> accountLocked(const QString& name, QString* hash);
    // Inserts without the lock or checks, for the public methods and the seed.
    bool insertAccount(const NewAccount& a, const QString& hash);
    // Inserts after the catalogue checks; 0 with `why` set when refused.
    qint64 insertArea(const QString& zh, const QString& en, const QString& tw, QString* why);
    qint64 insertLine(qint64 areaId, const NewLine& l, QString* why);
    bool insertCard(const QString& cardId, const QString& hash, int days, qint64 validUntilMs);

    HashCost cost_;
    std::mutex mutex_;
    SqliteDb db_;
};

QString langName(Lang lang, const QString& zh, const QString& en, const QString& tw);

// Account names: 1 to 32 ASCII letters and digits.
bool isAccountName(const QString& name);

}  // namespace dz::server
