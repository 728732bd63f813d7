/*
 * Keeps the service's accounts, settings, area and line catalogue, prepaid cards, dial credentials
 * and online sessions in one SQLite database held in db_, with all access serialised by mutex_.
 * Public methods take the lock and call the *Locked and insert* helpers, which expect it to be
 * held already. Argon2id hashing and checking run outside the lock, so login, recharge and
 * checkDialLogin read under the lock, release it, verify, and relock for any write. open must
 * succeed before any other call, because it creates the schema. Text that ends up in the catalogue
 * or the node-check answer is validated before it is stored.
 */
#include "store.h"

#include <sodium.h>

#include "core/language.h"
#include "platform/clock.h"
#include "system/settings.h"
#include "wire.h"

namespace dz::server {

namespace {

// Every time in the store is in milliseconds since the epoch, as clock::nowMs returns it; one day
// is 24 × 60 × 60 × 1000 ms.
constexpr qint64 kDayMs = 86400000;

// open applies these statements in order on every start. IF NOT EXISTS leaves the tables and data
// of an existing file untouched, so a column added here does not reach an existing file. NOCASE
// makes account names unique regardless of letter case, and lookups by name ignore case.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS options(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS accounts("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " passhash TEXT NOT NULL, expires INTEGER NOT NULL, freetest INTEGER NOT NULL DEFAULT 0,"
    " errorstate INTEGER NOT NULL DEFAULT 0, maxonline INTEGER NOT NULL DEFAULT 1,"
    " truename TEXT, mobile TEXT, email TEXT, qq TEXT, address TEXT,"
    " usersid TEXT, usermac TEXT, pcname TEXT, osname TEXT, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS areas("
    " id INTEGER PRIMARY KEY, name_zh TEXT NOT NULL, name_en TEXT NOT NULL, name_tw TEXT)",
    "CREATE TABLE IF NOT EXISTS lines("
    " id INTEGER PRIMARY KEY, area_id INTEGER NOT NULL REFERENCES areas(id),"
    " name_zh TEXT NOT NULL, name_en TEXT NOT NULL, name_tw TEXT, address TEXT NOT NULL,"
    " onlinerate TEXT NOT NULL, l2tp INTEGER NOT NULL, linetype TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cards("
    " cardid TEXT PRIMARY KEY, passhash TEXT NOT NULL, days INTEGER NOT NULL,"
    " validuntil INTEGER NOT NULL, usedby INTEGER, usedat INTEGER)",
    "CREATE TABLE IF NOT EXISTS dialcreds("
    " dialuser TEXT PRIMARY KEY, account_id INTEGER NOT NULL, address TEXT NOT NULL,"
    " passhash TEXT, issued INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS dialcreds_account ON dialcreds(account_id, address)",
    "CREATE TABLE IF NOT EXISTS online("
    " uniqueid TEXT PRIMARY KEY, account_id INTEGER NOT NULL, serverip TEXT, userpeerip TEXT,"
    " clientip TEXT, xmit INTEGER, recv INTEGER, onlinetime INTEGER,"
    " first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS online_account ON online(account_id, first_seen)",
};

// Issued credentials older than this are forgotten.
constexpr qint64 kDialCredsLifeMs = 7 * kDayMs;

// Each byte of the NUL-terminated list is compared as a Latin-1 character.
bool hasAny(const QString& v, const char* chars) {
    for (const char* c = chars; *c; ++c)
        if (v.contains(QLatin1Char(*c))) return true;
    return false;
}

// CR, LF or NUL would end or split a line of the line-based texts the store hands out.
bool hasLineBreakOrNul(const QString& v) {
    return v.contains(QChar('\r')) || v.contains(QChar('\n')) || v.contains(QChar(u'\0'));
}

// Cuts at the last ":", so "node:8080" gives "node"; text without a colon comes back whole.
QString hostPart(const QString& hostport) {
    const qsizetype colon = hostport.lastIndexOf(QChar(':'));
    return colon < 0 ? hostport : hostport.left(colon);
}

// randombytes_uniform picks an index in [0, n) without modulo bias, so every character of the
// alphabet is equally likely.
QString randomText(int length, const char* alphabet) {
    const auto n = static_cast<uint32_t>(strlen(alphabet));
    QString out;
    for (int i = 0; i < length; ++i) out += QChar(alphabet[randombytes_uniform(n)]);
    return out;
}

// Expects the columns in the order of accountLocked's SELECT (id, name, expires, freetest,
// errorstate, maxonline); the two flags are stored as integers.
Account accountFrom(const std::vector<QVariant>& c) {
    Account a;
    a.id = c[0].toLongLong();
    a.name = c[1].toString();
    a.expires = c[2].toLongLong();
    a.freetest = c[3].toLongLong() != 0;
    a.errorState = c[4].toLongLong() != 0;
    a.maxonline = c[5].toInt();
    return a;
}

// Two names the client's catalogue reader takes for one: it trims them and
// compares without case.
bool sameCatalogueName(const QString& a, const QString& b) {
    // For example, " Tokyo" and "tokyo " count as the same name.
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// Names and texts that become part of the catalogue: one line each, and
// nothing that starts a section or ends a name or a field.
bool catalogueSafe(const QString& v, const char* forbidden) {
    // Trimming before the emptiness test refuses names made only of blanks. `forbidden` is "[]"
    // for area names and "=[" for line names.
    return !v.trimmed().isEmpty() && !hasLineBreakOrNul(v) && !hasAny(v, forbidden);
}

}  // namespace

// size() counts UTF-16 units, but only ASCII letters and digits pass, so this is also the
// character count. The empty name and any name of 33 characters are refused.
bool isAccountName(const QString& name) {
    if (name.isEmpty() || name.size() > 32) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!ok) return false;
    }
    return true;
}

// Only the Traditional name has a fallback: an empty tw is converted from zh, so rows stored
// without a Traditional name still show one.
QString langName(Lang lang, const QString& zh, const QString& en, const QString& tw) {
    switch (lang) {
        case Lang::En:
            return en;
        case Lang::Tw:
            return tw.isEmpty() ? toTraditional(zh) : tw;
        case Lang::Zh:
            break;
    }
    return zh;
}

// The first stored name that the client would read as one of the new names
// (Simplified, English, Traditional); empty when there is none. `sql` selects
// the three names of the rows to compare with.
static QString firstClash(SqliteDb& db, const char* sql, const std::vector<QVariant>& args,
                   const QString& zh, const QString& en, const QString& tw) {
    // The new Traditional name is derived the same way as the stored ones. Names are compared
    // within one language only: a new English name is checked against stored English names, never
    // against Simplified ones.
    const QString fresh[] = {zh, en, langName(Lang::Tw, zh, en, tw)};
    QString clash;
    db.query(sql, args, [&](const std::vector<QVariant>& c) {
        const QString old[] = {
            c[0].toString(), c[1].toString(),
            langName(Lang::Tw, c[0].toString(), c[1].toString(), c[2].toString())};
        // Once a clash is found, this guard skips all further comparisons, although the query
        // still walks the remaining rows; the first matching row in query order gives the reported
        // name.
        for (int i = 0; i < 3 && clash.isEmpty(); ++i)
            if (sameCatalogueName(fresh[i], old[i])) clash = old[i];
    });
    return clash;
}

Store::Store(HashCost cost) : cost_(cost) {
    // A function-local static runs sodium_init only once per process, and its initialisation is
    // thread-safe, however many stores are built.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

// Stops at the first schema statement that fails and leaves the reason in lastError.
bool Store::open(const QString& path) {
    std::lock_guard lock(mutex_);
    if (!db_.open(path)) return false;
    for (const char* sql : kSchema)
        if (!db_.exec(sql)) return false;
    return true;
}

// Reads the database's last error without taking the lock.
QString Store::lastError() const {
    return db_.lastError();
}

// Standard cost is 2 passes over 19 << 20 = 19,922,944 bytes; Minimal uses libsodium's minimums.
// The resulting string carries its own parameters and salt, so verifySecret accepts hashes made at
// either cost. An empty result means hashing failed, for example when the memory could not be
// allocated.
QString Store::hashSecret(const QString& secret) const {
    const QByteArray raw = secret.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    const bool minimal = cost_ == HashCost::Minimal;
    const unsigned long long ops = minimal ? crypto_pwhash_OPSLIMIT_MIN : 2;
    const size_t mem = minimal ? crypto_pwhash_MEMLIMIT_MIN : size_t{19} << 20;
    if (crypto_pwhash_str(out, raw.constData(), static_cast<unsigned long long>(raw.size()), ops,
                          mem) != 0)
        return QString();
    // crypto_pwhash_str writes NUL-terminated ASCII text.
    return QString::fromLatin1(out);
}

bool Store::verifySecret(const QString& hash, const QString& secret) {
    // An empty stored hash never matches, whatever the secret; recharge relies on this to refuse
    // an unknown card.
    if (hash.isEmpty()) return false;
    const QByteArray h = hash.toLatin1();
    const QByteArray raw = secret.toUtf8();
    return crypto_pwhash_str_verify(h.constData(), raw.constData(),
                                    static_cast<unsigned long long>(raw.size())) == 0;
}

// ---- options ----------------------------------------------------------------

QStringList Store::optionKeys() {
    // These are the only keys setOption accepts. optionLocked has a default for each of them
    // except dateanswer, which defaults to empty.
    return {"accounthost", "ipshowhost", "bypassip",     "newversion",   "updatemode", "updateurl",
            "ipchange",    "regclosed",  "regtesthours", "onlinewindow", "dateanswer"};
}

QString Store::optionLocked(const QString& key) {
    const QVariant v = db_.scalar("SELECT value FROM options WHERE key = ?", {key});
    if (v.isValid() && !v.toString().isEmpty()) return v.toString();
    if (key == "accounthost") return settings().nodecheck;
    if (key == "ipshowhost") return optionLocked("accounthost");
    if (key == "bypassip") return hostPart(optionLocked("accounthost"));
    if (key == "newversion") return "2.0";
    if (key == "updatemode") return "1";
    if (key == "updateurl")
        return "http://" + optionLocked("accounthost") + "/dodivaza02/download.htm";
    if (key == "ipchange") return "2";
    if (key == "regclosed") return "0";
    if (key == "regtesthours") return "24";
    if (key == "onlinewindow") return "600";
    return QString();
}

QString Store::option(const QString& key) {
    std::lock_guard lock(mutex_);
    return optionLocked(key);
}

bool Store::setOption(const QString& key, const QString& value, QString* why) {
    // Fills `why` only when the caller asked for a reason, and always returns false.
    auto refuse = [why](const QString& reason) {
        if (why) *why = reason;
        return false;
    };
    // Validation needs only the arguments, so it runs before the lock is taken.
    if (!optionKeys().contains(key)) return refuse("unknown setting " + key);
    // The node-check answer is "|"-separated; its first two fields are
    // "-"-separated and the update address is written in parentheses.
    if (hasLineBreakOrNul(value) || value.contains(QChar('|')))
        return refuse(key + ": no line breaks or \"|\"");
    if (QStringList{"accounthost", "ipshowhost", "bypassip", "newversion", "updatemode"}.contains(
            key) &&
        value.contains(QChar('-')))
        return refuse(key + ": no \"-\" (the answer separates its pieces with it)");
    if (key == "updateurl" && hasAny(value, "()")) return refuse("updateurl: no parentheses");
    // An empty text fails toInt, so these two keys cannot be set back to their defaults with an
    // empty value; "0", "-5" and "10m" are refused as well.
    if (QStringList{"regtesthours", "onlinewindow"}.contains(key)) {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (!ok || n <= 0) return refuse(key + ": a positive whole number");
    }
    // An empty dateanswer is allowed and removes the switch. A single malformed pair refuses the
    // whole value, because dateAnswers then returns an empty map.
    if (key == "dateanswer" && !value.isEmpty() && dateAnswers(value).isEmpty())
        return refuse(
            "dateanswer: ACCOUNT:ANSWER[,ACCOUNT:ANSWER]..., ANSWER expire, useup or "
            "error");
    std::lock_guard lock(mutex_);
    // Deleting the row, rather than storing "", lets optionLocked fall back to the default.
    if (value.isEmpty()) return db_.exec("DELETE FROM options WHERE key = ?", {key});
    // An upsert on the primary key, so setting a key twice leaves one row holding the latest
    // value.
    return db_.exec(
        "INSERT INTO options(key, value) VALUES(?, ?)"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {key, value});
}

// One bad item empties the whole result. Example: "Bob:expire, amy:useup" gives bob→expire and
// amy→useup, while "bob:expire,amy:Useup" gives nothing, because answers are matched with case.
// Empty items from ",," are skipped, and a repeated account keeps its last answer.
QMap<QString, QString> Store::dateAnswers(const QString& value) {
    QMap<QString, QString> out;
    for (const QString& item : value.split(QChar(','), Qt::SkipEmptyParts)) {
        const QStringList kv = item.trimmed().split(QChar(':'));
        if (kv.size() != 2 || !isAccountName(kv[0]) ||
            !QStringList{"expire", "useup", "error"}.contains(kv[1]))
            return {};
        out.insert(kv[0].toLower(), kv[1]);
    }
    return out;
}

QString Store::forcedDateAnswer(const QString& account) {
    // Takes the lock through option. Lower-casing the name matches the map's keys, so any spelling
    // of the account finds its answer.
    return dateAnswers(option("dateanswer")).value(account.toLower());
}

// ---- accounts ---------------------------------------------------------------

bool Store::addAccount(const NewAccount& a, QString* why) {
    if (!isAccountName(a.name)) {
        if (why) *why = "account names are 1 to 32 letters and digits";
        return false;
    }
    // Hashing happens before the lock is taken, so a slow hash does not hold up the other threads.
    const QString hash = hashSecret(a.password);
    if (hash.isEmpty()) {
        if (why) *why = "cannot hash the password";
        return false;
    }
    std::lock_guard lock(mutex_);
    // A name already taken, in any letter case, fails the UNIQUE constraint; `why` then carries
    // SQLite's error text.
    const bool ok = insertAccount(a, hash);
    if (!ok && why) *why = db_.lastError();
    return ok;
}

// The caller holds mutex_ and supplies the hash. A negative maxonline is stored as 0, which makes
// report put every session over the limit. errorstate takes its column default of 0, and created
// is the current time.
bool Store::insertAccount(const NewAccount& a, const QString& hash) {
    return db_.exec(
        "INSERT INTO accounts(name, passhash, expires, freetest, maxonline, truename, mobile,"
        " email, qq, address, usersid, usermac, pcname, osname, created)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.name, hash, a.expires, a.freetest ? 1 : 0, std::max(a.maxonline, 0), a.truename,
         a.mobile, a.email, a.qq, a.address, a.usersid, a.usermac, a.pcname, a.osname,
         clock::nowMs()});
}

std::optional<Account> Store::accountLocked(const QString& name, QString* hash) {
    std::optional<Account> out;
    // The name is unique, so at most one row calls back. The returned name has the stored
    // spelling, and the hash is copied out only when asked for.
    db_.query(
        "SELECT id, name, expires, freetest, errorstate, maxonline, passhash FROM accounts"
        " WHERE name = ?",
        {name}, [&](const std::vector<QVariant>& c) {
            out = accountFrom(c);
            if (hash) *hash = c[6].toString();
        });
    return out;
}

bool Store::accountExists(const QString& name) {
    return account(name).has_value();
}

std::optional<Account> Store::account(const QString& name) {
    std::lock_guard lock(mutex_);
    return accountLocked(name, nullptr);
}

// Unknown names and wrong passwords both give nullopt. This method does not check expiry or the
// error state.
std::optional<Account> Store::login(const QString& name, const QString& password) {
    QString hash;
    std::optional<Account> a;
    {
        std::lock_guard lock(mutex_);
        a = accountLocked(name, &hash);
    }
    if (!a || !verifySecret(hash, password)) return std::nullopt;
    return a;
}

// changes() == 1 makes an unknown id return false instead of succeeding on zero rows.
bool Store::setPassword(qint64 accountId, const QString& password) {
    const QString hash = hashSecret(password);
    if (hash.isEmpty()) return false;
    std::lock_guard lock(mutex_);
    return db_.exec("UPDATE accounts SET passhash = ? WHERE id = ?", {hash, accountId}) &&
           db_.changes() == 1;
}

// The value is stored as given, even when it lies in the past; an unknown id returns false.
bool Store::setExpiry(qint64 accountId, qint64 expiresMs) {
    std::lock_guard lock(mutex_);
    return db_.exec("UPDATE accounts SET expires = ? WHERE id = ?", {expiresMs, accountId}) &&
           db_.changes() == 1;
}

bool Store::setErrorState(qint64 accountId, bool error) {
    std::lock_guard lock(mutex_);
    return db_.exec("UPDATE accounts SET errorstate = ? WHERE id = ?",
                    {error ? 1 : 0, accountId}) &&
           db_.changes() == 1;
}

// ---- areas and lines --------------------------------------------------------

qint64 Store::addArea(const QString& zh, const QString& en, const QString& tw, QString* why) {
    // The lock covers both the clash check and the insert, so two concurrent adds cannot both pass
    // the check.
    std::lock_guard lock(mutex_);
    return insertArea(zh, en, tw, why);
}

qint64 Store::insertArea(const QString& zh, const QString& en, const QString& tw, QString* why) {
    auto refuse = [why](const QString& reason) -> qint64 {
        if (why) *why = reason;
        return 0;
    };
    for (const QString& n : {zh, en})
        if (!catalogueSafe(n, "[]")) return refuse("area names: one line, no \"[\" or \"]\"");
    // The Traditional name is optional; when it is empty, langName converts it from zh.
    if (!tw.isEmpty() && !catalogueSafe(tw, "[]"))
        return refuse("area names: one line, no \"[\" or \"]\"");
    // The client finds an area by its name without case: two areas that
    // differ only in case would read as one.
    const QString clash = firstClash(db_, "SELECT name_zh, name_en, name_tw FROM areas", {}, zh,
                                     en, tw);
    if (!clash.isEmpty())
        return refuse("area name: \"" + clash + "\" is taken (names are compared without case)");
    if (!db_.exec("INSERT INTO areas(name_zh, name_en, name_tw) VALUES(?, ?, ?)", {zh, en, tw}))
        return refuse(db_.lastError());
    // The new area's id, which is the areaId that addLine expects.
    return db_.lastInsertId();
}

qint64 Store::addLine(qint64 areaId, const NewLine& l, QString* why) {
    std::lock_guard lock(mutex_);
    return insertLine(areaId, l, why);
}

// Works like insertArea: on refusal it returns 0 with the reason, otherwise the new id; the caller
// holds mutex_.
qint64 Store::insertLine(qint64 areaId, const NewLine& l, QString* why) {
    auto refuse = [why](const QString& reason) -> qint64 {
        if (why) *why = reason;
        return 0;
    };
    // Iterating over pointers lets the loop recognise nameTw, the only name allowed to be empty.
    for (const QString* name : {&l.nameZh, &l.nameEn, &l.nameTw}) {
        const QString& n = *name;
        if (n.isEmpty() && name == &l.nameTw) continue;  // converted from the Simplified name
        if (!catalogueSafe(n, "=[")) return refuse("line names: one line, no \"=\" or \"[\"");
        // The client reads a catalogue line starting with these as a comment.
        const QString t = n.trimmed();
        if (t.startsWith(QChar(';')) || t.startsWith(QChar('#')))
            return refuse("line names: must not start with \";\" or \"#\"");
    }
    // The address and the type sit in comma-separated fields, so a comma would shift every later
    // field. The online rate may contain blanks but no commas.
    if (!catalogueSafe(l.address, ", ")) return refuse("line address: no blanks or commas");
    if (!catalogueSafe(l.onlinerate, ",")) return refuse("online rate: not empty, no commas");
    // The type may be empty, which catalogueSafe would refuse, so it is checked field by field
    // here.
    if (hasLineBreakOrNul(l.linetype) || hasAny(l.linetype, ", "))
        return refuse("line type: no blanks or commas");
    // Refuses a line for an area that does not exist, with a readable reason.
    if (!db_.scalar("SELECT 1 FROM areas WHERE id = ?", {areaId}).isValid())
        return refuse("no such area");
    // Within an area the client finds a line by its name without case: a
    // second line of the same name would read the first one's address.
    const QString clash =
        firstClash(db_, "SELECT name_zh, name_en, name_tw FROM lines WHERE area_id = ?", {areaId},
                   l.nameZh, l.nameEn, l.nameTw);
    if (!clash.isEmpty())
        return refuse("line name: \"" + clash +
                      "\" is taken in this area (names are compared without case)");
    if (!db_.exec("INSERT INTO lines(area_id, name_zh, name_en, name_tw, address, onlinerate,"
                  " l2tp, linetype) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                  {areaId, l.nameZh, l.nameEn, l.nameTw, l.address, l.onlinerate, l.l2tp ? 1 : 0,
                   l.linetype}))
        return refuse(db_.lastError());
    return db_.lastInsertId();
}

std::optional<Line> Store::lineByAddress(const QString& address) {
    std::lock_guard lock(mutex_);
    std::optional<Line> out;
    // Addresses are not unique in the schema; when several lines share an address, the one added
    // first answers.
    db_.query(
        "SELECT id, address, linetype, l2tp FROM lines WHERE address = ? ORDER BY id LIMIT 1",
        {address}, [&](const std::vector<QVariant>& c) {
            out = Line{c[0].toLongLong(), c[1].toString(), c[2].toString(), c[3].toLongLong() == 1};
        });
    return out;
}

// Areas come out ordered by id and lines by id within each area, so sections and entries keep the
// order in which they were added.
QString Store::catalogue(Lang lang) {
    std::lock_guard lock(mutex_);
    QString out;
    // Holds the current section's area id; it starts at -1 so that the first row opens a section.
    qint64 area = -1;
    db_.query(
        "SELECT a.id, a.name_zh, a.name_en, a.name_tw, l.name_zh, l.name_en, l.name_tw,"
        " l.address, l.onlinerate, l.l2tp, l.linetype"
        " FROM areas a LEFT JOIN lines l ON l.area_id = a.id ORDER BY a.id, l.id",
        {}, [&](const std::vector<QVariant>& c) {
            if (c[0].toLongLong() != area) {
                area = c[0].toLongLong();
                out += "[" + langName(lang, c[1].toString(), c[2].toString(), c[3].toString()) +
                       "]\r\n";
            }
            // For an area without lines, the LEFT JOIN yields one row with null line columns, so
            // the area appears as an empty section.
            if (c[7].isNull()) return;  // an area without lines
            // Example: rate "98%", L2TP on and type "3" give "<encoded address>,98%,1,3,0"; with
            // an empty type the entry stops at "<encoded address>,98%,1".
            QString entry = encodeaddr(c[7].toString()) + "," + c[8].toString() + "," +
                            QString::number(c[9].toLongLong());
            // Without a type the entry ends after the L2TP flag: an empty type
            // followed by the unused field would move that field forward.
            if (!c[10].toString().isEmpty()) entry += "," + c[10].toString() + ",0";
            out += langName(lang, c[4].toString(), c[5].toString(), c[6].toString()) + "=" + entry +
                   "\r\n";
        });
    return out;
}

// ---- cards ------------------------------------------------------------------

bool Store::addCard(const QString& cardId, const QString& cardPass, int days, qint64 validUntilMs) {
    // Empty ids or passwords and non-positive day counts are refused before any hashing.
    if (cardId.isEmpty() || cardPass.isEmpty() || days <= 0) return false;
    const QString hash = hashSecret(cardPass);
    if (hash.isEmpty()) return false;
    std::lock_guard lock(mutex_);
    // A card id that already exists fails the primary key, so the call returns false.
    return insertCard(cardId, hash, days, validUntilMs);
}

bool Store::insertCard(const QString& cardId, const QString& hash, int days, qint64 validUntilMs) {
    return db_.exec("INSERT INTO cards(cardid, passhash, days, validuntil) VALUES(?, ?, ?, ?)",
                    {cardId, hash, days, validUntilMs});
}

// Works in three phases: it reads the card under the lock, verifies the password outside it, then
// relocks for the writes. If another call spends the card between the phases, the conditional
// update below catches it.
Store::Recharge Store::recharge(qint64 accountId, const QString& cardId, const QString& cardPass) {
    QString hash;
    qint64 days = 0, validUntil = 0;
    bool used = true;
    {
        std::lock_guard lock(mutex_);
        db_.query("SELECT passhash, days, validuntil, usedby FROM cards WHERE cardid = ?", {cardId},
                  [&](const std::vector<QVariant>& c) {
                      hash = c[0].toString();
                      days = c[1].toLongLong();
                      validUntil = c[2].toLongLong();
                      // A NULL usedby means the card is unused. An unknown card leaves `used` true
                      // and `hash` empty.
                      used = c[3].isValid() && !c[3].isNull();
                  });
    }
    // A used card is as good as an unknown one.
    if (hash.isEmpty() || used || !verifySecret(hash, cardPass)) return Recharge::BadCard;
    const qint64 now = clock::nowMs();
    if (validUntil < now) return Recharge::Expired;
    std::lock_guard lock(mutex_);
    bool spent = false;
    // Both updates run in one transaction. `spent` tells a card lost to a racing recharge
    // (BadCard) apart from a database failure (Failed).
    const bool ok = db_.transaction([&] {
        // The card is spent only once, even when two recharges race.
        if (!db_.exec("UPDATE cards SET usedby = ?, usedat = ? WHERE cardid = ? AND usedby IS NULL",
                      {accountId, now, cardId}))
            return false;
        if (db_.changes() != 1) {
            spent = true;
            return false;
        }
        // Days are added to the later of the current expiry and now. Example: 30 days on an
        // account that ran out yesterday gives now + 30 days; on one expiring in 5 days it gives
        // now + 35 days. freetest is cleared.
        return db_.exec(
                   "UPDATE accounts SET expires = MAX(expires, ?) + ?, freetest = 0"
                   " WHERE id = ?",
                   {now, days * kDayMs, accountId}) &&
               db_.changes() == 1;
    });
    if (ok) return Recharge::Ok;
    return spent ? Recharge::BadCard : Recharge::Failed;
}

// ---- dial credentials -------------------------------------------------------

QString Store::issueDial(qint64 accountId, const QString& lineAddress, bool withPassword,
                         QString* password) {
    // The user name is "dz" plus 10 of 36 characters, and the password is 12 of 62 characters. A
    // user name equal to a stored one fails the primary key, and the call then returns empty.
    const char* alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    const QString user = "dz" + randomText(10, alnum);
    QString hash;
    if (withPassword) {
        const QString pass =
            randomText(12, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
        hash = hashSecret(pass);
        if (hash.isEmpty()) return QString();
        if (password) *password = pass;
    }
    std::lock_guard lock(mutex_);
    const qint64 now = clock::nowMs();
    const bool ok = db_.transaction([&] {
        // The delete clears every account's credentials older than kDialCredsLifeMs, and this
        // account's previous set for this line, so each account holds at most one set per line. A
        // NULL passhash marks a set that dials with the account's own password.
        return db_.exec(
                   "DELETE FROM dialcreds WHERE issued < ? OR (account_id = ? AND address = ?)",
                   {now - kDialCredsLifeMs, accountId, lineAddress}) &&
               db_.exec(
                   "INSERT INTO dialcreds(dialuser, account_id, address, passhash, issued)"
                   " VALUES(?, ?, ?, ?, ?)",
                   {user, accountId, lineAddress, withPassword ? QVariant(hash) : QVariant(), now});
    });
    return ok ? user : QString();
}

QString Store::checkDialLogin(const QString& lineAddress, const QString& user,
                              const QString& pass) {
    QString credHash, accountName;
    bool issued = false;
    {
        std::lock_guard lock(mutex_);
        // Only a set issued for this line within kDialCredsLifeMs matches; any other falls through
        // to the own-account path.
        db_.query(
            "SELECT d.passhash, a.name FROM dialcreds d JOIN accounts a ON a.id = d.account_id"
            " WHERE d.dialuser = ? AND d.address = ? AND d.issued >= ?",
            {user, lineAddress, clock::nowMs() - kDialCredsLifeMs},
            [&](const std::vector<QVariant>& c) {
                issued = true;
                credHash = c[0].isNull() ? QString() : c[0].toString();
                accountName = c[1].toString();
            });
    }
    // A set with its own password accepts only that password, and this path does not look at the
    // account's expiry or error state.
    if (issued && !credHash.isEmpty())
        return verifySecret(credHash, pass) ? accountName : QString();
    // Issued without a password, or an own-account dial: the account's own
    // password, for an account that may dial.
    QString name = issued ? accountName : user;
    // The realm prefix of the line types 3 to 7: "redivudav0" + type + "\\".
    if (name.size() > 12 && name.startsWith("redivudav0") && name[10] >= '3' && name[10] <= '7' &&
        name[11] == '\\')
        name = name.mid(12);
    // At this point a name such as redivudav05\bob has become bob. login matches the name
    // regardless of case; an account with the error flag set, or whose expiry is at or before now,
    // is refused.
    const std::optional<Account> a = login(name, pass);
    if (!a || a->errorState || a->expires <= clock::nowMs()) return QString();
    // Returns the stored spelling, whatever case the dial used.
    return a->name;
}

// ---- online sessions --------------------------------------------------------

Store::Report Store::report(const StatusReport& r) {
    // uniqueid must be 1 to 64 characters, checked before the lock is taken.
    if (r.uniqueid.isEmpty() || r.uniqueid.size() > 64) return Report::Refused;
    std::lock_guard lock(mutex_);
    const std::optional<Account> a = accountLocked(r.username, nullptr);
    // The name is matched regardless of case. The credentials check that follows applies no age
    // limit: any set with a password for this line qualifies until issueDial deletes it.
    if (!a) return Report::Refused;
    // Only a session on a line whose credentials the account negotiated
    // reports; a report naming any other line is not counted.
    if (!db_.scalar("SELECT 1 FROM dialcreds WHERE account_id = ? AND address = ?"
                    " AND passhash IS NOT NULL",
                    {a->id, r.serverip})
             .isValid())
        return Report::Refused;
    const qint64 now = clock::nowMs();
    // onlinewindow is in seconds; the default of 600 gives 600,000 ms.
    const qint64 window = optionLocked("onlinewindow").toLongLong() * 1000;
    Report result = Report::Refused;
    db_.transaction([&] {
        // Stale sessions of every account are removed first, so the ranking below sees only live
        // ones.
        if (!db_.exec("DELETE FROM online WHERE last_seen < ?", {now - window})) return false;
        // A uniqueid belongs to the account that first reported it.
        const QVariant owner =
            db_.scalar("SELECT account_id FROM online WHERE uniqueid = ?", {r.uniqueid});
        // Returning false leaves `result` at Refused.
        if (owner.isValid() && owner.toLongLong() != a->id) return false;
        // On conflict, account_id and first_seen keep their first values, so a session keeps its
        // rank across reports.
        if (!db_.exec("INSERT INTO online(uniqueid, account_id, serverip, userpeerip, clientip,"
                      " xmit, recv, onlinetime, first_seen, last_seen)"
                      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(uniqueid) DO UPDATE SET"
                      " serverip = excluded.serverip, userpeerip = excluded.userpeerip,"
                      " clientip = excluded.clientip, xmit = excluded.xmit, recv = excluded.recv,"
                      " onlinetime = excluded.onlinetime, last_seen = excluded.last_seen",
                      {r.uniqueid, a->id, r.serverip, r.userpeerip, r.clientip, r.xmit, r.recv,
                       r.onlinetime, now, now}))
            return false;
        // Counts this account's sessions that started earlier, breaking ties by uniqueid, which
        // gives a 0-based rank. Example with maxonline 2: sessions A, B and C, first seen in that
        // order, rank 0, 1 and 2; C is over the limit and is deleted.
        const qint64 earlier =
            db_.scalar(
                   "SELECT COUNT(*) FROM online o, online me WHERE me.uniqueid = ?"
                   " AND o.account_id = me.account_id AND (o.first_seen < me.first_seen"
                   " OR (o.first_seen = me.first_seen AND o.uniqueid < me.uniqueid))",
                   {r.uniqueid})
                .toLongLong();
        if (earlier >= a->maxonline) {
            result = Report::OverLimit;
            // Once deleted, the session holds no rank, so its next report is ranked as a new
            // session.
            return db_.exec("DELETE FROM online WHERE uniqueid = ?", {r.uniqueid});
        }
        result = Report::Counted;
        return true;
    });
    return result;
}

// Counts the sessions seen within the window without deleting stale rows. Sessions over the limit
// were already removed, so they are not counted.
int Store::onlineCount(qint64 accountId) {
    std::lock_guard lock(mutex_);
    const qint64 window = optionLocked("onlinewindow").toLongLong() * 1000;
    return db_
        .scalar("SELECT COUNT(*) FROM online WHERE account_id = ? AND last_seen >= ?",
                {accountId, clock::nowMs() - window})
        .toInt();
}

// True only when both accounts and areas are empty; cards, options and credentials are not
// examined.
bool Store::isEmpty() {
    std::lock_guard lock(mutex_);
    return db_.scalar("SELECT COUNT(*) FROM accounts").toLongLong() == 0 &&
           db_.scalar("SELECT COUNT(*) FROM areas").toLongLong() == 0;
}

}  // namespace dz::server
