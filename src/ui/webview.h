#pragma once

#include <QHash>
#include <QSet>
#include <QTextBrowser>

class QNetworkAccessManager;
class QNetworkReply;

namespace dz {

// The light HTML view that stands in for an embedded browser: it fetches a
// page over HTTP and shows it as rich text, with the images and style sheets
// it names fetched the same way (same cookies and cache, same size bound).
// Links open in the desktop's default handler. Failures leave the view empty;
// a resource that fails is left out.
class WebView : public QTextBrowser {
    Q_OBJECT
  public:
    explicit WebView(QWidget* parent = nullptr);
    // Starts loading the page; the previous request (if any) is abandoned.
    void navigate(const QString& url);
    QString currentUrl() const { return url_; }

    // Resources fetched for the current page.
    int resourcesLoaded() const { return int(resources_.size()); }

  signals:
    void loaded(bool ok);
    // A resource of the current page arrived and the page was shown again.
    void resourceLoaded(const QUrl& url);

  protected:
    QVariant loadResource(int type, const QUrl& name) override;

  private:
    QNetworkReply* fetch(const QUrl& url);
    void fetchResource(const QUrl& url);

    QNetworkAccessManager* nam_;
    QString url_;
    QString html_;
    quint64 generation_ = 0;
    QList<QUrl> sheets_;  // the page's linked style sheets, in order
    QHash<QUrl, QByteArray> resources_;
    QSet<QUrl> requested_;
};

}  // namespace dz
