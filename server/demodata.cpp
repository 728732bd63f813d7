// The demo data the run command starts the service with: accounts in each
// state the client tells apart, three areas of lines (on loopback addresses
// unless the service is told another network), and prepaid cards.

#include <algorithm>

#include "platform/clock.h"
#include "store.h"

namespace dz::server {

namespace {

constexpr qint64 kDayMs = 86400000;

struct DemoAccount {
    const char* name;
    const char* password;
    qint64 expiresInDays;
    bool freetest;
    bool errorState;
};

// demo: the account the run command prints; trial: a used-up free test;
// expired: an account past its date; blocked: an account in error; soon: an
// account two days from its end (the client reminds).
const DemoAccount kAccounts[] = {
    {"demo", "demo123", 365, false, false},      {"trial", "trial123", -1, true, false},
    {"expired", "expired123", -1, false, false}, {"blocked", "blocked123", 365, false, true},
    {"soon", "soon1234", 2, false, false},
};

struct DemoCity {
    const char* zh;
    const char* en;
};

struct DemoArea {
    const char* zh;
    const char* en;
    const char* lineZh;  // the line name's carrier part
    const char* lineEn;
    DemoCity cities[4];
};

const DemoArea kAreas[] = {
    {"华东电信",
     "East China Telecom",
     "电信",
     "Telecom",
     {{"上海", "Shanghai"}, {"杭州", "Hangzhou"}, {"南京", "Nanjing"}, {"苏州", "Suzhou"}}},
    {"华南网通",
     "South China Netcom",
     "网通",
     "Netcom",
     {{"广州", "Guangzhou"}, {"深圳", "Shenzhen"}, {"福州", "Fuzhou"}, {"厦门", "Xiamen"}}},
    {"海外专线",
     "Overseas",
     "专线",
     "Express",
     {{"香港", "Hong Kong"}, {"台北", "Taipei"}, {"东京", "Tokyo"}, {"首尔", "Seoul"}}},
};

// Line types in the order the lines of each area take them: own-account
// types, realm types, negotiated types ("2" user and password, "8" user
// name only) and one line without a type (own account by token).
const char* const kTypes[] = {"1", "2", "3", "8", "2", "5", "", "7"};

struct DemoCard {
    const char* id;
    const char* password;
    int days;
    qint64 validForDays;  // negative: already past its date
};

const DemoCard kCards[] = {
    {"DZ3000000000000001", "100000000001", 30, 365},
    {"DZ3000000000000002", "100000000002", 30, 365},
    {"DZ9000000000000001", "900000000001", 90, 365},
    {"DZ3000000000000099", "100000000099", 30, -1},
};

}  // namespace

bool Store::isLineNet(const QString& net) {
    const QStringList octets = net.split(QChar('.'));
    if (octets.size() != 3) return false;
    for (const QString& o : octets) {
        if (o.isEmpty() || o.size() > 3 || (o.size() > 1 && o[0] == QChar('0'))) return false;
        if (std::any_of(o.begin(), o.end(), [](QChar c) { return c < '0' || c > '9'; }))
            return false;
        if (o.toInt() > 255) return false;
    }
    return true;
}

bool Store::seedDemo(QString* why, const QString& lineNet) {
    const QString net = lineNet.isEmpty() ? QString::fromLatin1(kDemoLineNet) : lineNet;
    if (!isLineNet(net)) {
        if (why) *why = "not a network of three octets (A.B.C): " + lineNet;
        return false;
    }
    if (!isEmpty()) return true;
    const qint64 now = clock::nowMs();
    // Hash first: the writes then take one short transaction.
    std::vector<QString> accountHashes, cardHashes;
    for (const DemoAccount& a : kAccounts) accountHashes.push_back(hashSecret(a.password));
    for (const DemoCard& c : kCards) cardHashes.push_back(hashSecret(c.password));
    for (const auto* list : {&accountHashes, &cardHashes})
        for (const QString& h : *list)
            if (h.isEmpty()) {
                if (why) *why = "cannot hash the demo passwords";
                return false;
            }

    std::lock_guard lock(mutex_);
    bool filled = false;
    QString refused;
    const bool seeded = db_.transaction([&] {
        filled = db_.scalar("SELECT COUNT(*) FROM accounts").toLongLong() != 0 ||
                 db_.scalar("SELECT COUNT(*) FROM areas").toLongLong() != 0;
        if (filled) return false;  // not empty: leave it as it is
        for (size_t i = 0; i < std::size(kAccounts); ++i) {
            const DemoAccount& d = kAccounts[i];
            NewAccount a;
            a.name = d.name;
            a.expires = now + d.expiresInDays * kDayMs;
            a.freetest = d.freetest;
            a.maxonline = 1;
            if (!insertAccount(a, accountHashes[i])) return false;
            if (d.errorState &&
                !db_.exec("UPDATE accounts SET errorstate = 1 WHERE name = ?", {a.name}))
                return false;
        }
        int host = 11;  // lines on <net>.11 upwards
        for (const DemoArea& area : kAreas) {
            const qint64 areaId = insertArea(area.zh, area.en, QString(), &refused);
            if (!areaId) return false;
            for (int i = 0; i < 8; ++i) {
                const DemoCity& city = area.cities[i / 2];
                const QString n = QString::number(i % 2 + 1);
                NewLine l;
                l.nameZh = QString::fromUtf8(city.zh) + area.lineZh + n + "线";
                l.nameEn = QString::fromUtf8(city.en) + " " + area.lineEn + " " + n;
                l.address = net + "." + QString::number(host++);
                l.onlinerate = QString::number(99 - (i * 7 + host) % 23) + "%";
                l.l2tp = i % 3 != 2;
                l.linetype = kTypes[i];
                if (!insertLine(areaId, l, &refused)) return false;
            }
        }
        for (size_t i = 0; i < std::size(kCards); ++i) {
            const DemoCard& c = kCards[i];
            if (!insertCard(c.id, cardHashes[i], c.days, now + c.validForDays * kDayMs))
                return false;
        }
        return true;
    });
    if (seeded || filled) return true;
    if (why) *why = refused.isEmpty() ? db_.lastError() : refused;
    return false;
}

}  // namespace dz::server
