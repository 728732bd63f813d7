#pragma once

#include <QNetworkCookieJar>
#include <QString>

class QNetworkAccessManager;

namespace dz::browser {

// The client's own page-view storage, under the XDG cache directory: a
// cookie folder holding one "*.txt" file per site, and the web cache.
// Nothing outside these two folders is ever read or removed.
QString cookieFolder();  // $XDG_CACHE_HOME/dizizadoruz/cookies
QString cacheFolder();   // $XDG_CACHE_HOME/dizizadoruz/webcache

// Gives a page view's network access the client's cookie jar and web cache.
void attach(QNetworkAccessManager* nam);

// Ends the browser session (every live jar forgets its cookies), then
// deletes the "*.txt" files of the cookie folder. False on the first file
// that cannot be removed.
bool clearcookies();
// Deletes every entry of the web cache by its address. An empty or missing
// cache returns at once. False when an entry cannot be removed.
bool clearurlcache();

// A cookie jar that keeps the lasting cookies of each site in
// "<site>.txt" in the cookie folder, one cookie per line.
class CookieFolderJar : public QNetworkCookieJar {
    Q_OBJECT
  public:
    explicit CookieFolderJar(QObject* parent = nullptr);
    ~CookieFolderJar() override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override;
    // Forgets every cookie held in memory.
    void endSession();

  private:
    void save(const QString& host);
};

}  // namespace dz::browser
