#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QString>
#include <vector>

namespace dz {

// The record of one row of the line list.
struct ps {
    QString ip;            // decoded line address, pinged and dialled
    QString name;          // line name, column 0
    QString delay;         // "NA", whole milliseconds as text, or a failure text
    QString lostpacket;    // kept, never used
    QString sendtimes;     // kept, never used
    qint32 losttimes = 0;  // failed pings
    QString onlinerate;    // column 2
    QString l2tpstatus;    // column 3
    QString marknum;       // line type code
};

// Sort key of a delay text: the whole number it holds, or 37000000 for any
// text that is not a whole number ("NA", a failure text).
qint64 delayKey(const QString& delay);

// How a cell of a row is drawn, from the row's delay and whether the row is
// the focused one. An invalid colour means "leave as is".
struct CellStyle {
    QColor background;
    QColor text;
    bool bold = false;
};
CellStyle cellStyle(const QString& delay, bool focused);

// The failure texts a ping may leave in `delay` ("Unknown", "禁ping" and its
// Traditional form).
bool isFailureText(const QString& delay);

// The line list: a flat model with one `ps` record per row and four columns
// (name, delay, online rate, L2TP). Each row also has a stable id, so results
// that arrive later find their row (or find it gone) whatever the sort did.
class LineTreeModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    explicit LineTreeModel(QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The text of a cell (column table of the list).
    QString vt1GetText(int row, int column) const;

    // Removes every row (each row's record goes with it).
    void clear();
    // Appends a row; returns its id.
    quint64 addRow(const ps& record);
    void addRows(std::vector<ps> records);
    const ps& row(int r) const { return rows_[static_cast<size_t>(r)].data; }
    quint64 rowId(int r) const { return rows_[static_cast<size_t>(r)].id; }
    // Position of the row with `id`, or -1 when it was deleted.
    int findRow(quint64 id) const;

    // A ping result for row `id`: the delay text, and one more lost ping when
    // `failed`. Returns false when the row no longer exists.
    bool setDelay(quint64 id, const QString& delay, bool failed);

    // Sorts every row by `column` in `order`. Rows with equal keys keep their
    // present order, so repeated sorts do not shuffle them.
    void sortRows(int column, Qt::SortOrder order);
    // Orders two rows by `column` in `order`: true when `a` goes first.
    static bool goesBefore(const ps& a, const ps& b, int column, Qt::SortOrder order);

    // The header captions follow the interface language; call after a change.
    void retranslate();

  private:
    struct Node {
        quint64 id;
        ps data;
    };
    std::vector<Node> rows_;
    quint64 nextId_ = 1;
};

}  // namespace dz
