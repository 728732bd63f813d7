/*
 * Fills the area and line selectors and the line list from the shared INI catalogue, and keeps the
 * chosen area and line in a local-machine registry key between runs. loadareas and reloadareas
 * rebuild both area lists, the internal area bar and the line selector; listArea turns one
 * section's entries into list rows. The handlers combine these, and each that lists refuses while
 * a batch speed test runs. N14Click replaces the catalogue only when the service's answer has a
 * section, then reloads and relists. startup restores the stored indexes and saveSelection writes
 * them back after a login.
 */
#include "lines/linecatalogue.h"

#include <QAction>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <memory>

#include "core/language.h"
#include "core/session.h"
#include "lines/inidocument.h"
#include "lines/linetree.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "service/http.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "ui/maincontrols.h"

namespace dz {

namespace {

// saveSelection writes the current indexes here as decimal text and loadareas reads them back.
const QString kSelectionKey = QStringLiteral("SOFTWARE\\dizizadoruz");
const QString kAreaValue = QStringLiteral("AREACombobox2");
const QString kLineValue = QStringLiteral("IPCombobox2");
// The refresh is a plain fetch of the account service.
QByteArray plainFetch(const QString& url) {
    return http::fetch(url).body;
}

// A stored index as the store holds it: nothing (absent, empty or "-1"),
// a number, or a text that is not one.
struct StoredIndex {
    bool present = false;
    bool valid = false;
    int value = 0;
    QString text;
};

// Gives nothing when the key could not be opened, the value is absent or empty, or it reads "-1",
// which saveSelection writes for no selection. A text like "3x" is present but not valid and keeps
// its text for the message.
StoredIndex readIndex(Registry& reg, bool opened, const QString& name) {
    StoredIndex out;
    if (!opened) return out;
    const std::optional<QString> v = reg.readString(name);
    if (!v || v->isEmpty() || *v == QLatin1String("-1")) return out;
    out.present = true;
    out.text = *v;
    // Base 10 only, so "0x3" is not valid.
    out.value = v->toInt(&out.valid, 10);
    return out;
}

QString notAnInteger(const QString& text) {
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

QString outOfBounds(int index) {
    return QStringLiteral("List index out of bounds (%1)").arg(index);
}

}  // namespace

// AreaTxt and N14 may be null and are connected only when present; Return in the name field
// arrives as key code 13.
LineCatalogue::LineCatalogue(MainControls& c, LineTree& tree, QObject* parent)
    : QObject(parent), c_(c), tree_(tree), fetch_(plainFetch) {
    connect(c_.AreaTxt2, &QComboBox::activated, this, [this] { AreaTxt2Change(); });
    if (c_.AreaTxt) connect(c_.AreaTxt, &QComboBox::activated, this, [this] { AreaTxtChange(); });
    connect(c_.linenamesearch, &QPushButton::clicked, this, [this] { linenamesearchClick(); });
    connect(c_.linenametxt, &QLineEdit::returnPressed, this, [this] { linenametxtKeyPress(13); });
    if (c_.N14) connect(c_.N14, &QAction::triggered, this, [this] { N14Click(); });
}

IniDocument* LineCatalogue::doc() const {
    return state().comm.lineini.get();
}

// Shows the notice and returns true while a batch test runs, so callers return without touching
// the list.
bool LineCatalogue::refusedWhileTesting() {
    if (!state().comm.speedtesting) return false;
    msgbox::Box box;
    box.parent = c_.client;
    box.icon = msgbox::Icon::Information;
    box.text = msg(QStringLiteral("please close bat speed"), QStringLiteral("请先关闭测速"));
    msgbox::show(box);
    return true;
}

void LineCatalogue::showError(const QString& text) {
    msgbox::Box box;
    box.parent = c_.client;
    box.icon = msgbox::Icon::Critical;
    box.text = text;
    msgbox::show(box);
}

// Each call replaces the bar with one item per section in document order, so a later
// addAreaBarItem appends after the areas.
void LineCatalogue::fillAreaLists() {
    const QStringList areas = doc() ? doc()->sections() : QStringList();
    c_.AreaTxt2->clear();
    c_.AreaTxt2->addItems(areas);
    if (c_.AreaTxt) {
        c_.AreaTxt->clear();
        c_.AreaTxt->addItems(areas);
    }
    sb_.clear();
    for (const QString& a : areas) sb_.push_back(AreaItem{a, false});
    // With 3 areas both indexes become 0; with none, -1.
    zz_ = xz_ = sb_.isEmpty() ? -1 : 0;
}

void LineCatalogue::fillLineSelector(const QString& area) {
    c_.IPAddrTxt->clear();
    if (doc()) c_.IPAddrTxt->addItems(doc()->keys(area));
}

// Both indexes point at the new item, e.g. 3 after three areas.
void LineCatalogue::addAreaBarItem(const QString& title) {
    sb_.push_back(AreaItem{title, false});
    zz_ = xz_ = static_cast<int>(sb_.size()) - 1;
}

void LineCatalogue::resetHighlight() {
    // Bounds checked because xz_ is -1 while the bar is empty.
    if (xz_ >= 0 && xz_ < sb_.size()) sb_[xz_].highlighted = false;
}

QString LineCatalogue::loadareas() {
    fillAreaLists();
    Registry reg(RegRoot::LocalMachine);
    // The key is opened for writing, else for reading; a key that cannot be opened counts as no
    // stored selection.
    const bool opened = reg.openKey(kSelectionKey, true) || reg.openKey(kSelectionKey, false);

    const StoredIndex area = readIndex(reg, opened, kAreaValue);
    int areaIndex = 0;
    if (area.present) {
        // A bad area index returns before any selector index is set and before the restored bar
        // item is added; startup then falls back to the first area.
        if (!area.valid) return notAnInteger(area.text);
        // Checked against AreaTxt2's count: a stored 5 with 3 areas returns the out-of-bounds text
        // for 5.
        if (area.value < 0 || area.value >= c_.AreaTxt2->count()) return outOfBounds(area.value);
        areaIndex = area.value;
    }
    c_.AreaTxt2->setCurrentIndex(c_.AreaTxt2->count() > 0 ? areaIndex : -1);
    if (c_.AreaTxt) c_.AreaTxt->setCurrentIndex(c_.AreaTxt->count() > 0 ? areaIndex : -1);

    fillLineSelector(c_.AreaTxt2->currentText());
    const StoredIndex line = readIndex(reg, opened, kLineValue);
    if (line.present) {
        if (!line.valid) return notAnInteger(line.text);
        // A line index past the end leaves the selector without a selection.
        c_.IPAddrTxt->setCurrentIndex(
            line.value >= 0 && line.value < c_.IPAddrTxt->count() ? line.value : -1);
    } else {
        // Without a stored line the first line is chosen.
        c_.IPAddrTxt->setCurrentIndex(c_.IPAddrTxt->count() > 0 ? 0 : -1);
    }

    addAreaBarItem(c_.AreaTxt2->currentText());
    return QString();
}

// searchareaindex is what linenamesearchClick stored; an out-of-range value leaves no area chosen
// and an empty line selector.
QString LineCatalogue::reloadareas() {
    fillAreaLists();
    const int at = state().mainfrm.searchareaindex;
    const int index = at >= 0 && at < c_.AreaTxt2->count() ? at : -1;
    c_.AreaTxt2->setCurrentIndex(index);
    if (c_.AreaTxt) c_.AreaTxt->setCurrentIndex(index);
    fillLineSelector(c_.AreaTxt2->currentText());
    addAreaBarItem(c_.AreaTxt2->currentText());
    return QString();
}

QString LineCatalogue::listArea(const QString& area, Mode mode) {
    tree_.model()->clear();
    shownArea_ = area;
    IniDocument* d = doc();
    const int section = d ? d->findSection(area) : -1;
    const int count = d ? d->entryCount(section) : 0;
    const QString filter = c_.linenametxt->text();
    const bool english = isEnglish();
    // The L2TP column text follows the current language.
    const QString yes = english ? QStringLiteral("yes") : zh(QStringLiteral("支持"));
    const QString no = english ? QStringLiteral("-") : zh(QStringLiteral("不支持"));

    std::vector<ps> rows;
    rows.reserve(static_cast<size_t>(count));
    QString error;
    for (int i = 0; i < count; ++i) {
        const QString name = d->entryName(section, i);
        // Only a search with a non-empty filter drops lines, keeping names that contain the
        // filter, matched case-sensitively.
        if (mode == Mode::Search && !filter.isEmpty() && !name.contains(filter, Qt::CaseSensitive))
            continue;
        const QString value = d->entryValue(section, i);
        // Entries with an empty value are skipped without error.
        if (value.isEmpty()) continue;
        const QStringList f = splitfields(value, QStringLiteral(","), 5);
        bool ok = false;
        // Field 2 must parse as a base-10 integer; 1 shows the "yes" text, any other number the
        // "no" text.
        const int l2tp = f[2].toInt(&ok, 10);
        if (!ok) {
            error = notAnInteger(f[2]);  // the listing stops here; earlier rows stay
            break;
        }
        ps p;
        p.ip = decodeaddr(f[0]);
        p.name = name;
        p.delay = QStringLiteral("NA");
        p.onlinerate = f[1];
        p.l2tpstatus = l2tp == 1 ? yes : no;
        p.marknum = f[3];
        rows.push_back(std::move(p));
    }
    // Rows gathered before a stopping entry are still added, in one call.
    tree_.model()->addRows(std::move(rows));
    emit listed();
    return error;
}

// Shared by the area change and the search: lists, refills the line selector and picks its first
// line; a plain change also clears the search text.
QString LineCatalogue::areaTxt2Change(bool search) {
    resetHighlight();
    const QString area = c_.AreaTxt2->currentText();
    const QString error = listArea(area, search ? Mode::Search : Mode::All);
    // The line selector always follows the listed area, also when an entry
    // stopped the listing.
    fillLineSelector(area);
    c_.IPAddrTxt->setCurrentIndex(c_.IPAddrTxt->count() > 0 ? 0 : -1);
    if (!search) c_.linenametxt->clear();
    return error;
}

// The combo has already moved when the refusal comes, so it is set back to match the list.
void LineCatalogue::AreaTxt2Change() {
    if (refusedWhileTesting()) {
        // The selector goes back to the area the list still shows.
        const int shown =
            c_.AreaTxt2->findText(shownArea_, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (shown >= 0) c_.AreaTxt2->setCurrentIndex(shown);
        return;
    }
    const QString error = areaTxt2Change(false);
    if (!error.isEmpty()) showError(error);
}

// The search variant; the combo is not set back here.
void LineCatalogue::AreaTxt2Change2() {
    if (refusedWhileTesting()) return;
    const QString error = areaTxt2Change(true);
    if (!error.isEmpty()) showError(error);
}

// Lists the bar item's title; the line selector is left as it is.
void LineCatalogue::areaitemclick(int item) {
    if (item < 0 || item >= sb_.size()) return;
    if (refusedWhileTesting()) return;
    resetHighlight();
    sb_[item].highlighted = true;
    xz_ = item;
    const QString error = listArea(sb_[item].title, Mode::AreaBar);
    if (!error.isEmpty()) showError(error);
}

// The second area list only refills the line selector; nothing is listed.
void LineCatalogue::AreaTxtChange() {
    if (!c_.AreaTxt) return;
    fillLineSelector(c_.AreaTxt->currentText());
    c_.IPAddrTxt->setCurrentIndex(c_.IPAddrTxt->count() > 0 ? 0 : -1);
}

void LineCatalogue::linenamesearchClick() {
    // Searching lists again, which a running batch test does not allow.
    if (refusedWhileTesting()) return;
    // Remembered so reloadareas, which rebuilds the area lists, selects this area again.
    state().mainfrm.searchareaindex = c_.AreaTxt2->currentIndex();
    reloadareas();
    AreaTxt2Change2();
    // The line selector follows the first listed line when its name is in the selector.
    if (tree_.model()->rowCount() > 0) {
        const int at = c_.IPAddrTxt->findText(tree_.model()->row(0).name,
                                              Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0) c_.IPAddrTxt->setCurrentIndex(at);
    }
}

void LineCatalogue::linenametxtKeyPress(int key) {
    if (key == 13) linenamesearchClick();
}

QString LineCatalogue::refreshUrl() {
    return service::lineRefreshUrl();
}

void LineCatalogue::N14Click() {
    if (refusedWhileTesting()) return;
    // With no fetch set the bytes are empty and the refresh fails with the message.
    const QByteArray bytes = fetch_ ? fetch_(refreshUrl()) : QByteArray();
    const QString text = http::decodeAnswer(bytes);
    // An answer without a single area (an error page, noise) is a failed
    // refresh too: the catalogue and the listed lines stay.
    auto fresh = std::make_shared<IniDocument>(text);
    if (text.isEmpty() || fresh->sectionCount() == 0) {
        msgbox::plain(
            c_.client,
            msg(QStringLiteral("Unable to update the server list, please try again later"),
                QStringLiteral("无法更新服务器列表，请稍后再试")));
        return;
    }
    // Replaced only after the check, so a failed refresh keeps the old catalogue.
    state().comm.lineini = std::move(fresh);
    const QString error = loadareas();
    // A stored index that does not fit the new catalogue shows the error and leaves the old rows
    // listed.
    if (!error.isEmpty()) {
        showError(error);
        return;
    }
    AreaTxt2Change();
}

// On a failed loadareas the first area is chosen and listed. Then, unless a batch test runs, bar
// item zz_ is highlighted and listed: after a successful loadareas that is the restored area's
// item, after a failure item 0, the first area again.
void LineCatalogue::startup() {
    if (!loadareas().isEmpty()) {
        const int index = c_.AreaTxt2->count() > 0 ? 0 : -1;
        c_.AreaTxt2->setCurrentIndex(index);
        if (c_.AreaTxt) c_.AreaTxt->setCurrentIndex(index);
        areaTxt2Change(false);  // a failure here is ignored
    }
    if (zz_ >= 0 && zz_ < sb_.size() && !state().comm.speedtesting) {
        resetHighlight();
        sb_[zz_].highlighted = true;
        xz_ = zz_;
        listArea(sb_[zz_].title, Mode::AreaBar);  // a failure here is ignored
    }
    // The label shows the line selector's current text after all listing.
    c_.linelabel->setText(msg(QStringLiteral("Line:"), QStringLiteral("当前节点：")) +
                          c_.IPAddrTxt->currentText());
}

// Opened for writing only; a selector without a selection writes -1, which readIndex later reads
// as nothing.
void LineCatalogue::saveSelection() {
    if (!state().comm.loginok) return;
    Registry reg(RegRoot::LocalMachine);
    if (!reg.openKey(kSelectionKey, true)) return;
    reg.writeString(kAreaValue, QString::number(c_.AreaTxt2->currentIndex()));
    reg.writeString(kLineValue, QString::number(c_.IPAddrTxt->currentIndex()));
}

}  // namespace dz
