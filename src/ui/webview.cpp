#include "ui/webview.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include "platform/browsercache.h"
#include "platform/ui.h"
#include "system/settings.h"

namespace dz {

namespace {
constexpr qint64 kMaxPage = 512 * 1024;
}

WebView::WebView(QWidget* parent) : QTextBrowser(parent), nam_(new QNetworkAccessManager(this)) {
    browser::attach(nam_);  // the client's own cookie folder and web cache
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& u) { openUrl(u.toString()); });
}

void WebView::navigate(const QString& url) {
    url_ = url;
    const quint64 gen = ++generation_;
    QNetworkRequest req{QUrl(url)};
    req.setTransferTimeout(30000);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = nam_->get(req);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 got, qint64) {
        if (got > kMaxPage) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, gen] {
        reply->deleteLater();
        if (gen != generation_) return;
        if (reply->error() != QNetworkReply::NoError) {
            clear();
            emit loaded(false);
            return;
        }
        const QByteArray body = reply->readAll().left(kMaxPage);
        // Pages declare their code page; the service's default is the shared setting.
        QByteArray charset = settings().codepage.toLatin1();
        const QByteArray ct = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        const int at = ct.toLower().indexOf("charset=");
        if (at >= 0) charset = ct.mid(at + 8).trimmed();
        QStringDecoder dec(charset.constData());
        if (!dec.isValid()) dec = QStringDecoder(QStringDecoder::Utf8);
        setHtml(dec.decode(body));
        emit loaded(true);
    });
}

}  // namespace dz
