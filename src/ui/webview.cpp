#include "ui/webview.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>

#include "platform/browsercache.h"
#include "platform/ui.h"
#include "system/settings.h"

namespace dz {

namespace {
// The most a page, an image or a style sheet may take.
constexpr qint64 kMaxPage = 512 * 1024;
// The most resources one page may fetch.
constexpr int kMaxResources = 64;

bool isWeb(const QUrl& u) {
    return u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https");
}
}  // namespace

WebView::WebView(QWidget* parent) : QTextBrowser(parent), nam_(new QNetworkAccessManager(this)) {
    browser::attach(nam_);  // the client's own cookie folder and web cache
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& u) { openUrl(u.toString()); });
}

QNetworkReply* WebView::fetch(const QUrl& url) {
    QNetworkRequest req{url};
    req.setTransferTimeout(30000);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = nam_->get(req);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 got, qint64) {
        if (got > kMaxPage) reply->abort();
    });
    return reply;
}

void WebView::navigate(const QString& url) {
    url_ = url;
    html_.clear();
    sheets_.clear();
    resources_.clear();
    requested_.clear();
    const quint64 gen = ++generation_;
    QNetworkReply* reply = fetch(QUrl(url));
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
        html_ = dec.decode(body);
        document()->setBaseUrl(QUrl(url_));
        document()->setDefaultStyleSheet(QString());
        // The rich-text view does not fetch linked style sheets itself: find
        // them here; they apply, in page order, once they arrive.
        static const QRegularExpression link(QStringLiteral("<link\\b[^>]*>"),
                                             QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression rel(QStringLiteral("\\brel\\s*=\\s*[\"']?stylesheet\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression href(
            QStringLiteral("\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
            QRegularExpression::CaseInsensitiveOption);
        sheets_.clear();
        for (auto it = link.globalMatch(html_); it.hasNext();) {
            const QString tag = it.next().captured(0);
            const QRegularExpressionMatch h = href.match(tag);
            if (!rel.match(tag).hasMatch() || !h.hasMatch()) continue;
            const QString target = h.captured(1) + h.captured(2) + h.captured(3);
            const QUrl sheet = QUrl(url_).resolved(QUrl(target.trimmed()));
            if (!isWeb(sheet)) continue;
            sheets_ << sheet;
            fetchResource(sheet);
        }
        setHtml(html_);
        emit loaded(true);
    });
}

QVariant WebView::loadResource(int type, const QUrl& name) {
    if (type != QTextDocument::ImageResource && type != QTextDocument::StyleSheetResource)
        return {};
    const QUrl url = QUrl(url_).resolved(name);
    // Only the web: a page never reads the computer's own files.
    if (!isWeb(url)) return {};
    const auto found = resources_.constFind(url);
    if (found != resources_.cend()) return *found;
    fetchResource(url);
    return {};
}

void WebView::fetchResource(const QUrl& url) {
    if (requested_.contains(url) || requested_.size() >= kMaxResources) return;
    requested_.insert(url);
    const quint64 gen = generation_;
    QNetworkReply* reply = fetch(url);
    connect(reply, &QNetworkReply::finished, this, [this, reply, gen, url] {
        reply->deleteLater();
        if (gen != generation_ || reply->error() != QNetworkReply::NoError) return;
        // A resource beyond the bound is left out, not cut.
        const QByteArray data = reply->read(kMaxPage + 1);
        if (data.size() > kMaxPage) return;
        resources_.insert(url, data);
        if (sheets_.contains(url)) {
            QString css;
            for (const QUrl& sheet : std::as_const(sheets_))
                css += QString::fromUtf8(resources_.value(sheet)) + QLatin1Char('\n');
            document()->setDefaultStyleSheet(css);
        }
        // Lay the page out again: this time the resource is at hand.
        setHtml(html_);
        emit resourceLoaded(url);
    });
}

}  // namespace dz
