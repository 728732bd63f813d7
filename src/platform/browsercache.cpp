/*
 * Keeps browser cookies and the web cache under one per-user cache folder. attach gives a network
 * manager a CookieFolderJar and a disk cache, both parented to it. Each jar loads every saved site
 * file at construction and rewrites one host's file after every cookie it accepts, keeping only
 * persistent, unexpired cookies. liveJars lets clearcookies empty every open jar's memory before
 * deleting the files, and clearurlcache removes cache entries through a separate cache object.
 */
#include "platform/browsercache.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkDiskCache>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

namespace dz::browser {

namespace {

// Cookie files larger than this (256 KiB) are skipped when a jar loads.
constexpr qint64 kMaxCookieFile = 256 * 1024;

QString base() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/dizizadoruz");
}

// Every jar that exists: added in the constructor and removed in the destructor.
QSet<CookieFolderJar*>& liveJars() {
    static QSet<CookieFolderJar*> jars;
    return jars;
}

// A site's file name: its host name, limited to letters, digits, "." and "-".
QString fileOf(const QString& host) {
    QString name;
    for (QChar c : host.toLower())
        if (c.isLetterOrNumber() && c.unicode() < 128)
            name += c;
        else if (c == '.' || c == '-')
            name += c;
    // Names left empty or starting with "." get a "site" prefix, e.g. ".x" becomes "site.x.txt";
    // non-ASCII letters are dropped, so distinct hosts can share one file.
    if (name.isEmpty() || name.startsWith('.')) name.prepend(QStringLiteral("site"));
    return cookieFolder() + '/' + name + QStringLiteral(".txt");
}

}  // namespace

QString cookieFolder() {
    return base() + QStringLiteral("/cookies");
}

QString cacheFolder() {
    return base() + QStringLiteral("/webcache");
}

void attach(QNetworkAccessManager* nam) {
    if (!nam) return;
    nam->setCookieJar(new CookieFolderJar(nam));
    auto* cache = new QNetworkDiskCache(nam);
    cache->setCacheDirectory(cacheFolder());
    nam->setCache(cache);
}

bool clearcookies() {
    // Only the in-memory cookies are emptied here; this writes no files. It stops at the first
    // file it cannot remove and returns false, leaving the rest.
    for (CookieFolderJar* jar : liveJars()) jar->endSession();
    QDir dir(cookieFolder());
    if (!dir.exists()) return true;
    const QStringList files =
        dir.entryList({QStringLiteral("*.txt")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& f : files)
        if (!QFile::remove(dir.filePath(f))) return false;
    return true;
}

bool clearurlcache() {
    const QString folder = cacheFolder();
    if (!QDir(folder).exists()) return true;
    // The cache keeps one file per entry in its "data" sub-folders; each is
    // looked up for its address and removed through the cache.
    QNetworkDiskCache cache;
    cache.setCacheDirectory(folder);
    QDirIterator it(folder, {QStringLiteral("*.d")}, QDir::Files | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    bool ok = true;
    while (it.hasNext()) {
        const QString path = it.next();
        // Only files under a sub-folder whose name begins with "data" count, e.g. folder +
        // "/data8/x.d".
        if (!path.mid(folder.size()).startsWith(QStringLiteral("/data"))) continue;
        const QNetworkCacheMetaData meta = cache.fileMetaData(path);
        // The exists check avoids a failure when the cache's own remove already deleted the file.
        if (meta.isValid() && cache.remove(meta.url())) continue;
        // An entry whose address cannot be read is still one of ours.
        if (QFile::exists(path) && !QFile::remove(path)) ok = false;
    }
    return ok;
}

CookieFolderJar::CookieFolderJar(QObject* parent) : QNetworkCookieJar(parent) {
    liveJars().insert(this);
    QDir dir(cookieFolder());
    QList<QNetworkCookie> all;
    for (const QString& f :
         dir.entryList({QStringLiteral("*.txt")}, QDir::Files | QDir::NoSymLinks)) {
        QFile file(dir.filePath(f));
        // Unreadable files are skipped as well; each non-blank line is parsed as one or more
        // cookies.
        if (file.size() > kMaxCookieFile || !file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) all += QNetworkCookie::parseCookies(line.trimmed());
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QNetworkCookie> kept;
    for (const QNetworkCookie& c : all)
        if (!c.isSessionCookie() && c.expirationDate() > now) kept += c;
    setAllCookies(kept);
}

CookieFolderJar::~CookieFolderJar() {
    liveJars().remove(this);
}

bool CookieFolderJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) {
    const bool added = QNetworkCookieJar::setCookiesFromUrl(cookies, url);
    // The host's file is rewritten whether or not the base jar accepted any cookie.
    save(url.host());
    return added;
}

void CookieFolderJar::endSession() {
    setAllCookies({});
}

void CookieFolderJar::save(const QString& host) {
    if (host.isEmpty()) return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QByteArray text;
    for (const QNetworkCookie& c : allCookies()) {
        // Only cookies whose domain, leading dot aside, equals the host case-insensitively go in
        // this host's file.
        if (c.isSessionCookie() || c.expirationDate() <= now) continue;
        QString domain = c.domain();
        if (domain.startsWith('.')) domain.remove(0, 1);
        if (domain.compare(host, Qt::CaseInsensitive) != 0) continue;
        text += c.toRawForm(QNetworkCookie::Full) + '\n';
    }
    const QString path = fileOf(host);
    // No cookie left for the host removes its file.
    if (text.isEmpty()) {
        QFile::remove(path);
        return;
    }
    if (!QDir().mkpath(cookieFolder())) return;
    // Cookies are the user's own: the folder is readable by its owner only.
    QFile::setPermissions(cookieFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile replaces the file only on commit, so a failed write leaves the old file in place.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(text);
    f.commit();
}

}  // namespace dz::browser
