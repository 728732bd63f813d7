/*
 * Keeps the undo journal, read and changed under one mutex: update() loads, applies a change and
 * saves, so each record or forget helper does one whole read-modify-write. load() and save() go
 * either to the privileged helper or to the journal file. When forwarding, load() asks the helper
 * for its copy and save() writes nothing. toJson() and fromJson() convert the versioned JSON form,
 * and fromJson() rejects the whole journal on any malformed route or resolver record, which load()
 * then sets aside.
 */
#include "platform/undojournal.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <mutex>

#include "platform/privileged.h"
#include "platform/registry.h"

namespace dz::undo {

namespace {

constexpr int kVersion = 1;
// load() reads one byte past this cap, so an oversized file fails the size check and is set aside
// rather than parsed cut short.
constexpr qsizetype kMaxBytes = 1 << 20;  // a journal is a few hundred bytes

bool writeAtomically(const QString& target, const QByteArray& bytes) {
    // A temporary file beside the target, synced and renamed into place.
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // On a short write the save is cancelled, so the target keeps its old contents.
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

// The dial thread records routes of its own while the window's thread records
// others: one read-modify-write at a time.
std::mutex gUpdate;

template <class F>
bool update(F&& change) {
    // The lock orders updates within this process only.
    std::lock_guard lock(gUpdate);
    Journal j = load();
    change(j);
    return save(j);
}

// Only the first route that netlink::sameRoute matches is removed, so erasing before a push_back
// keeps one copy per route and moves it to the end.
void eraseRoute(std::vector<netlink::Route>& v, const netlink::Route& r) {
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (netlink::sameRoute(*it, r)) {
            v.erase(it);
            return;
        }
    }
}

}  // namespace

QJsonObject routeToJson(const netlink::Route& r) {
    // Unsigned fields are stored as qint64 so values above 2^31 come back exact.
    return QJsonObject{{"dst", qint64(r.dst)},       {"plen", r.prefixLen},
                       {"gw", qint64(r.gateway)},    {"oif", qint64(r.ifindex)},
                       {"metric", qint64(r.metric)}, {"proto", int(r.protocol)},
                       {"type", int(r.type)},        {"scope", int(r.scope)},
                       {"table", qint64(r.table)},   {"src", qint64(r.prefsrc)}};
}

namespace {

bool u32(const QJsonObject& o, const char* key, quint32* out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    // Rejects negatives, values above 2^32−1 and fractions: 3.5 fails because qint64(3.5) is 3.
    // The range test runs before the cast.
    if (d < 0 || d > 4294967295.0 || d != qint64(d)) return false;
    *out = static_cast<quint32>(qint64(d));
    return true;
}

}  // namespace

std::optional<netlink::Route> routeFromJson(const QJsonValue& v) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    netlink::Route r;
    quint32 plen = 0, proto = 0, type = 0, scope = 0;
    if (!u32(o, "dst", &r.dst) || !u32(o, "plen", &plen) || !u32(o, "gw", &r.gateway) ||
        !u32(o, "oif", &r.ifindex) || !u32(o, "metric", &r.metric) || !u32(o, "proto", &proto) ||
        !u32(o, "type", &type) || !u32(o, "scope", &scope) || !u32(o, "table", &r.table) ||
        !u32(o, "src", &r.prefsrc))
        return std::nullopt;
    // The prefix length must fit IPv4 (0–32), and the 8-bit fields must fit quint8: a protocol of
    // 256 is rejected rather than wrapped to 0.
    if (plen > 32 || proto > 255 || type > 255 || scope > 255) return std::nullopt;
    r.prefixLen = int(plen);
    r.protocol = quint8(proto);
    r.type = quint8(type);
    r.scope = quint8(scope);
    return r;
}

namespace {
QString gPathOverride;
std::mutex gPathLock;
}  // namespace

void setPathOverride(const QString& file) {
    std::lock_guard lock(gPathLock);
    gPathOverride = file;
}

QString path() {
    {
        std::lock_guard lock(gPathLock);
        // Only the override is read under the lock; the default path is built after the lock is
        // released.
        if (!gPathOverride.isEmpty()) return gPathOverride;
    }
    return Registry::storeDir(RegRoot::LocalMachine) + "/undo-journal.json";
}

QByteArray toJson(const Journal& j) {
    QJsonObject o{{"version", kVersion}};
    QJsonArray added, deleted;
    for (const auto& r : j.added) added.append(routeToJson(r));
    for (const auto& r : j.deleted) deleted.append(routeToJson(r));
    o["added"] = added;
    o["deleted"] = deleted;
    if (j.resolver) {
        const ResolverRecord& rec = *j.resolver;
        o["resolver"] = QJsonObject{{"mode", rec.mode},
                                    {"path", rec.path},
                                    {"original", QString::fromLatin1(rec.original.toBase64())},
                                    {"link", rec.link},
                                    {"servers", QJsonArray::fromStringList(rec.servers)},
                                    {"written", QString::fromLatin1(rec.written.toBase64())},
                                    {"wservers", QJsonArray::fromStringList(rec.writtenServers)}};
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Journal> fromJson(const QByteArray& text) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    // A missing or non-integer version reads as -1 and fails, as does any other number.
    if (o.value("version").toInt(-1) != kVersion) return std::nullopt;
    Journal j;
    for (const auto& key : {"added", "deleted"}) {
        const QJsonValue v = o.value(QLatin1String(key));
        // Both arrays must be present, even when empty.
        if (!v.isArray()) return std::nullopt;
        for (const QJsonValue& e : v.toArray()) {
            auto r = routeFromJson(e);
            if (!r) return std::nullopt;
            (QLatin1String(key) == QLatin1String("added") ? j.added : j.deleted).push_back(*r);
        }
    }
    if (o.contains("resolver")) {
        const QJsonValue v = o.value("resolver");
        if (!v.isObject()) return std::nullopt;
        const QJsonObject r = v.toObject();
        ResolverRecord rec;
        rec.mode = r.value("mode").toString();
        if (rec.mode != "file" && rec.mode != "resolved") return std::nullopt;
        rec.path = r.value("path").toString();
        rec.original = QByteArray::fromBase64(r.value("original").toString().toLatin1());
        rec.link = r.value("link").toString();
        // Server lists are optional: a missing or non-array value gives an empty list, and a
        // non-string entry becomes an empty string.
        for (const QJsonValue& s : r.value("servers").toArray()) rec.servers << s.toString();
        rec.written = QByteArray::fromBase64(r.value("written").toString().toLatin1());
        for (const QJsonValue& s : r.value("wservers").toArray())
            rec.writtenServers << s.toString();
        // Each mode needs the field it is restored from: a path for file mode, a link for resolved
        // mode.
        if (rec.mode == "file" && rec.path.isEmpty()) return std::nullopt;
        if (rec.mode == "resolved" && rec.link.isEmpty()) return std::nullopt;
        j.resolver = rec;
    }
    return j;
}

Journal load() {
    // With the helper, the journal is the helper's record of this client's
    // changes; the helper keeps it up to date itself.
    if (privileged::forwarding()) {
        const auto reply = privileged::callOk({{"op", "journal"}});
        // A failed call to the helper reads as an empty journal, that is, nothing to undo.
        if (!reply) return {};
        // An unparseable reply from the helper is also read as empty, and nothing is set aside.
        return fromJson(reply->value("journal").toString().toUtf8()).value_or(Journal{});
    }
    QFile f(path());
    // No file, or one that cannot be opened, means nothing to undo.
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = f.read(kMaxBytes + 1);
    f.close();
    // A file of kMaxBytes+1 bytes or more fails this check and is moved aside unparsed.
    if (text.size() <= kMaxBytes) {
        if (auto j = fromJson(text)) return *j;
    }
    // Not a journal: keep it for inspection, start afresh.
    QFile::remove(path() + ".bad");
    QFile::rename(path(), path() + ".bad");
    return {};
}

bool save(const Journal& j) {
    // The helper keeps its own record, so nothing is written here and success is reported.
    if (privileged::forwarding()) return true;
    // Removing an absent file still counts as success.
    if (j.empty()) return !QFile::exists(path()) || QFile::remove(path());
    // Creates the store folder on the first write.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    return writeAtomically(path(), toJson(j));
}

bool recordAdded(const netlink::Route& r) {
    return update([&](Journal& j) {
        // Recording a route already in the list does not duplicate it.
        eraseRoute(j.added, r);
        j.added.push_back(r);
    });
}

bool recordDeleted(const netlink::Route& r) {
    return update([&](Journal& j) {
        eraseRoute(j.deleted, r);
        j.deleted.push_back(r);
    });
}

void forgetAdded(const netlink::Route& r) {
    // The result of the save is ignored.
    update([&](Journal& j) { eraseRoute(j.added, r); });
}

void forgetDeleted(const netlink::Route& r) {
    update([&](Journal& j) { eraseRoute(j.deleted, r); });
}

bool recordResolver(const ResolverRecord& rec) {
    return update([&](Journal& j) {
        // The first record keeps the setting from before any change; later ones replace only what
        // was written, so repeated changes never overwrite the original.
        if (!j.resolver) {
            j.resolver = rec;
        } else {
            j.resolver->written = rec.written;
            j.resolver->writtenServers = rec.writtenServers;
        }
    });
}

void forgetResolver() {
    update([&](Journal& j) { j.resolver.reset(); });
}

}  // namespace dz::undo
