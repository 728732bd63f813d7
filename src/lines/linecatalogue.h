#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>

namespace dz {

struct MainControls;
class LineTree;
class IniDocument;

// The line catalogue as the main window shows it: the area selectors, the
// line selector, the listing of an area's lines into the line list, the
// line-name search, the refresh from the service, and the selection kept in
// the local-machine store between runs.
//
// The area bar, which lies outside the visible window, is an internal record:
// one title per area plus one for the restored area, with `_zz` (the item
// start-up activates) and `_XZ` (the highlighted item).
class LineCatalogue : public QObject {
    Q_OBJECT
  public:
    // GET of a URL; the answer bytes, empty on any failure.
    using Fetch = std::function<QByteArray(const QString& url)>;

    struct AreaItem {
        QString title;
        bool highlighted = false;  // shown in green bold
    };

    LineCatalogue(MainControls& c, LineTree& tree, QObject* parent = nullptr);

    // Replaces the refresh fetch (default: a plain GET, User-Agent
    // "vedazod_azoze", 30000 ms read time-out).
    void setFetch(Fetch fetch) { fetch_ = std::move(fetch); }

    // Fills both area lists, the area bar and the line selector from
    // `lineini` and restores the stored selection. Returns the error text
    // when the stored indexes cannot be used, else an empty text.
    QString loadareas();
    // The same for a search: the area comes from `searchareaindex`; the
    // store is left alone.
    QString reloadareas();

    // Event handlers.
    void AreaTxt2Change();
    void AreaTxt2Change2();
    void areaitemclick(int item);
    void AreaTxtChange();
    void linenamesearchClick();
    void linenametxtKeyPress(int key);
    void N14Click();

    // First showing of the main window: list the restored area and line and
    // set `linelabel`. Failures only fall back to the first area.
    void startup();
    // The close sequence's save of `AREACombobox2` / `IPCombobox2` (only
    // after a successful login; a store that cannot be written is skipped).
    void saveSelection();

    // Address of the refresh request for the current session.
    static QString refreshUrl();

    const QVector<AreaItem>& areaBar() const { return sb_; }
    int zz() const { return zz_; }
    int xz() const { return xz_; }

  signals:
    // A listing put new rows in the line list (not emitted when refused).
    void listed();

  private:
    enum class Mode { All, Search, AreaBar };
    // Lists the lines of `area` into the line list. Returns the error text of
    // an entry that stopped the listing, else an empty text.
    QString listArea(const QString& area, Mode mode);
    QString areaTxt2Change(bool search);
    bool refusedWhileTesting();
    void fillAreaLists();
    void fillLineSelector(const QString& area);
    void addAreaBarItem(const QString& title);
    void resetHighlight();
    void showError(const QString& text);
    IniDocument* doc() const;

    MainControls& c_;
    LineTree& tree_;
    Fetch fetch_;
    QVector<AreaItem> sb_;
    int zz_ = -1;
    int xz_ = -1;
    QString shownArea_;  // the area whose lines the list shows
};

}  // namespace dz
