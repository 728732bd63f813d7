#pragma once

#include <QTextBrowser>

class QNetworkAccessManager;

namespace dz {

// The light HTML view that stands in for an embedded browser: it fetches a
// page over HTTP and shows it as rich text. Links open in the desktop's
// default handler. Failures leave the view empty.
class WebView : public QTextBrowser {
    Q_OBJECT
  public:
    explicit WebView(QWidget* parent = nullptr);
    // Starts loading the page; the previous request (if any) is abandoned.
    void navigate(const QString& url);
    QString currentUrl() const { return url_; }

  signals:
    void loaded(bool ok);

  private:
    QNetworkAccessManager* nam_;
    QString url_;
    quint64 generation_ = 0;
};

}  // namespace dz
