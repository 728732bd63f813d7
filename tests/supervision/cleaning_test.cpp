// Cleaning the client's own cookie folder and web cache, and the cookie jar
// that keeps the page views' cookies there.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QNetworkDiskCache>
#include <QTemporaryDir>

#include "platform/browsercache.h"

using namespace dz;

namespace {

// Creates the parent folders first, so a file can be placed at any depth.
void writeFile(const QString& path, const QByteArray& data = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// prepare gives the device for a new entry, and only insert commits it to the cache.
void cacheEntry(QNetworkDiskCache& cache, const QString& url) {
    QNetworkCacheMetaData meta;
    meta.setUrl(QUrl(url));
    meta.setSaveToDisk(true);
    QIODevice* dev = cache.prepare(meta);
    ASSERT_NE(dev, nullptr);
    dev->write("<html>page</html>");
    cache.insert(dev);
}

// Points XDG_CACHE_HOME at a temporary folder, so the client's folders resolve inside it and each
// test starts empty. TearDown restores the previous value.
class Cleaning : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", dir.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", old_); }
    QTemporaryDir dir;
    QByteArray old_;
};

TEST_F(Cleaning, FoldersAreTheClientsOwnUnderTheXdgCache) {
    EXPECT_EQ(browser::cookieFolder(), dir.path() + "/dizizadoruz/cookies");
    EXPECT_EQ(browser::cacheFolder(), dir.path() + "/dizizadoruz/webcache");
}

// Only .txt files directly in the cookie folder are removed. Other extensions, text files in
// subfolders and files outside the folder stay, including another program's cookies.
TEST_F(Cleaning, CookieTextFilesGoOtherFilesStay) {
    const QString c = browser::cookieFolder();
    writeFile(c + "/127.0.0.1.txt");
    writeFile(c + "/example.org.txt");
    writeFile(c + "/index.dat");
    writeFile(c + "/sub/inner.txt");
    writeFile(dir.path() + "/dizizadoruz/other.txt");
    writeFile(dir.path() + "/otherprogram/cookies/a.txt");
    EXPECT_TRUE(browser::clearcookies());
    EXPECT_FALSE(QFile::exists(c + "/127.0.0.1.txt"));
    EXPECT_FALSE(QFile::exists(c + "/example.org.txt"));
    EXPECT_TRUE(QFile::exists(c + "/index.dat"));
    EXPECT_TRUE(QFile::exists(c + "/sub/inner.txt"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/dizizadoruz/other.txt"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/otherprogram/cookies/a.txt"));
}

TEST_F(Cleaning, CacheEntriesGoOtherFilesStay) {
    {
        // The entries are written and this cache is closed at the end of the block, before
        // cleaning.
        QNetworkDiskCache cache;
        cache.setCacheDirectory(browser::cacheFolder());
        cacheEntry(cache, "http://127.0.0.1:18080/dodivaza02/maintop.htm");
        cacheEntry(cache, "http://127.0.0.1:18080/dodivaza02/news.htm");
        ASSERT_GT(cache.cacheSize(), 0);
    }
    writeFile(browser::cacheFolder() + "/notes.d");
    writeFile(browser::cacheFolder() + "/keep.txt");
    EXPECT_TRUE(browser::clearurlcache());
    // A new cache on the same folder shows that the entries are gone from disk, not only from one
    // instance.
    QNetworkDiskCache cache;
    cache.setCacheDirectory(browser::cacheFolder());
    EXPECT_FALSE(cache.metaData(QUrl("http://127.0.0.1:18080/dodivaza02/maintop.htm")).isValid());
    EXPECT_FALSE(cache.metaData(QUrl("http://127.0.0.1:18080/dodivaza02/news.htm")).isValid());
    // Files the cache did not write stay, whatever their extension.
    EXPECT_TRUE(QFile::exists(browser::cacheFolder() + "/notes.d"));
    EXPECT_TRUE(QFile::exists(browser::cacheFolder() + "/keep.txt"));
}

// With neither folder present both calls succeed, and no cookie folder is created. An empty cache
// folder also succeeds.
TEST_F(Cleaning, EmptyOrMissingCacheReturnsAtOnce) {
    EXPECT_TRUE(browser::clearurlcache());
    EXPECT_TRUE(browser::clearcookies());
    QDir().mkpath(browser::cacheFolder());
    EXPECT_TRUE(browser::clearurlcache());
    EXPECT_FALSE(QDir(dir.path() + "/dizizadoruz/cookies").exists());
}

// Only the cookie with an expiry goes to a text file named after the host. The session cookie
// lives in the jar alone, so the next run's jar sees one cookie.
TEST_F(Cleaning, TheJarKeepsLastingCookiesAsTextFilesPerSite) {
    const QUrl site("http://127.0.0.1:18080/dodivaza02/maintop.htm");
    {
        browser::CookieFolderJar jar;
        QNetworkCookie lasting("seen", "1");
        lasting.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
        QNetworkCookie session("sid", "abc");
        jar.setCookiesFromUrl({lasting, session}, site);
        EXPECT_EQ(jar.cookiesForUrl(site).size(), 2);
    }
    const QString file = browser::cookieFolder() + "/127.0.0.1.txt";
    ASSERT_TRUE(QFile::exists(file));
    {
        browser::CookieFolderJar jar;  // a new run sees the lasting cookie only
        const auto cookies = jar.cookiesForUrl(site);
        ASSERT_EQ(cookies.size(), 1);
        EXPECT_EQ(cookies.first().name(), "seen");
        // Cleaning ends the session of the live jar and removes the file.
        EXPECT_TRUE(browser::clearcookies());
        // Cleaning empties the live jar, not only the file.
        EXPECT_TRUE(jar.cookiesForUrl(site).isEmpty());
    }
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(Cleaning, ASiteNameCannotLeaveTheCookieFolder) {
    browser::CookieFolderJar jar;
    QNetworkCookie c("a", "b");
    c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    // A host with percent-encoded "../" must still give a file name without '/' and no file above
    // the cookie folder.
    jar.setCookiesFromUrl({c}, QUrl("http://..%2f..%2fescape/"));
    const QStringList inside = QDir(browser::cookieFolder()).entryList(QDir::Files);
    for (const QString& f : inside) EXPECT_FALSE(f.contains('/'));
    EXPECT_FALSE(QFile::exists(dir.path() + "/dizizadoruz/escape.txt"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/escape.txt"));
}

}  // namespace
