/*
 * Holds the line list as a flat vector of records. Each record is paired with an id from a counter
 * that only grows, and the model exposes four read-only text columns to views. Rows are added by
 * appending and removed all at once by clear. Ping results find their row by id, so they survive
 * any reordering. Sorting is stable and rewrites persistent indexes by id, so the view's current
 * row follows its record. Free helpers turn a delay text into a sort key and into the cell colours
 * used by the delegate.
 */
#include "lines/linetreemodel.h"

#include <algorithm>

#include "core/language.h"

namespace dz {

namespace {

constexpr int kColumns = 4;
// Every delay text that is not a whole number gets this key, so ascending order puts those rows
// after every row measured below it.
constexpr qint64 kNotMeasured = 37000000;

}  // namespace

qint64 delayKey(const QString& delay) {
    bool ok = false;
    // A failed conversion ("NA", a failure text, "12 ms") yields the fallback key.
    const int v = delay.toInt(&ok, 10);
    return ok ? v : kNotMeasured;
}

bool isFailureText(const QString& delay) {
    static const QString en = QStringLiteral("Unknown");
    static const QString zhs = QStringLiteral("禁ping");
    // Built once on the first call, from the Simplified text.
    static const QString zht = toTraditional(zhs);
    return delay == en || delay == zhs || delay == zht;
}

CellStyle cellStyle(const QString& delay, bool focused) {
    CellStyle s;
    // The focus colours are set first. A later latency or failure background replaces the focus
    // background, but the blue bold text stays.
    if (focused) {
        s.background = QColor(100, 200, 255);
        s.text = QColor(0, 0, 255);
        s.bold = true;
    }
    // "NA" keeps only the focus styling, so an unfocused row gets no background.
    if (delay == QLatin1String("NA")) return s;
    if (isFailureText(delay)) {
        s.background = QColor(164, 162, 165);
        return s;
    }
    bool ok = false;
    const int ms = delay.toInt(&ok, 10);
    if (!ok) return s;  // no latency colour for a text that is not a number
    // The thresholds are inclusive: up to 200 ms gets the first colour, 201–250 the second,
    // 251–300 the third, and above 300 the last.
    if (ms <= 200)
        s.background = QColor(170, 255, 155);
    else if (ms <= 250)
        s.background = QColor(200, 255, 150);
    else if (ms <= 300)
        s.background = QColor(225, 255, 140);
    else
        s.background = QColor(240, 255, 140);
    return s;
}

LineTreeModel::LineTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

QModelIndex LineTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // Flat model: any valid parent or out-of-range cell yields an invalid index.
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= kColumns)
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex LineTreeModel::parent(const QModelIndex&) const {
    return QModelIndex();
}

int LineTreeModel::rowCount(const QModelIndex& parent) const {
    // Only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LineTreeModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString LineTreeModel::vt1GetText(int row, int column) const {
    if (row < 0 || row >= rowCount()) return QString();
    // The id in Node is never shown; only the record's text fields are.
    const ps& p = rows_[static_cast<size_t>(row)].data;
    switch (column) {
        case 0:
            return p.name;
        case 1:
            return p.delay;
        case 2:
            return p.onlinerate;
        case 3:
            return p.l2tpstatus;
        default:
            return QString();
    }
}

QVariant LineTreeModel::data(const QModelIndex& index, int role) const {
    // Indexes that belong to another model are rejected.
    if (!index.isValid() || index.model() != this) return QVariant();
    // The tooltip shows the same text as the cell.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return vt1GetText(index.row(), index.column());
    return QVariant();
}

QVariant LineTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    switch (section) {
        case 0:
            return msg(QStringLiteral("Line name"), QStringLiteral("线路名称"));
        case 1:
            return msg(QStringLiteral("Delay(ms)"), QStringLiteral("延时(ms)"));
        case 2:
            return msg(QStringLiteral("Online rate"), QStringLiteral("在线率"));
        case 3:
            return QStringLiteral("L2TP");
        default:
            return QVariant();
    }
}

Qt::ItemFlags LineTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Rows can be selected but never edited through the view.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void LineTreeModel::clear() {
    // When the model is already empty, the reset and the view's refresh are skipped.
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    endResetModel();
}

quint64 LineTreeModel::addRow(const ps& record) {
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    // Ids start at 1 and are never reused, even after clear, so an id handed out before a clear
    // finds no row.
    rows_.push_back(Node{nextId_++, record});
    endInsertRows();
    return rows_.back().id;
}

void LineTreeModel::addRows(std::vector<ps> records) {
    if (records.empty()) return;
    const int at = rowCount();
    // Sends one insert notification for the whole batch. The records are taken by value and moved
    // into the rows.
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(records.size()) - 1);
    rows_.reserve(rows_.size() + records.size());
    for (ps& r : records) rows_.push_back(Node{nextId_++, std::move(r)});
    endInsertRows();
}

int LineTreeModel::findRow(quint64 id) const {
    // Linear search, so each lookup grows with the row count.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
}

bool LineTreeModel::setDelay(quint64 id, const QString& delay, bool failed) {
    const int r = findRow(id);
    if (r < 0) return false;
    ps& p = rows_[static_cast<size_t>(r)].data;
    p.delay = delay;
    // losttimes adds up failures across calls, while the delay text is replaced each time.
    if (failed) ++p.losttimes;
    // The whole row is reported, because the delegate colours every column from the delay.
    emit dataChanged(index(r, 0), index(r, kColumns - 1), {Qt::DisplayRole});
    return true;
}

// Column 1 compares numeric keys; columns 0, 2 and 3 compare text by UTF-16 code unit, so "B"
// sorts before "a". Descending only flips the test, so equal keys stay in place either way.
bool LineTreeModel::goesBefore(const ps& a, const ps& b, int column, Qt::SortOrder order) {
    int c = 0;
    if (column == 1) {
        const qint64 ka = delayKey(a.delay);
        const qint64 kb = delayKey(b.delay);
        c = ka < kb ? -1 : (ka > kb ? 1 : 0);
    } else {
        const QString* ta = nullptr;
        const QString* tb = nullptr;
        switch (column) {
            case 0:
                ta = &a.name;
                tb = &b.name;
                break;
            case 2:
                ta = &a.onlinerate;
                tb = &b.onlinerate;
                break;
            case 3:
                ta = &a.l2tpstatus;
                tb = &b.l2tpstatus;
                break;
            default:
                // An unknown column orders nothing, and stable_sort then keeps the present order.
                return false;
        }
        c = QString::compare(*ta, *tb, Qt::CaseSensitive);  // code-unit order
    }
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
}

void LineTreeModel::sortRows(int column, Qt::SortOrder order) {
    // With fewer than two rows or a bad column, no layout signals are sent at all.
    if (rows_.size() < 2 || column < 0 || column >= kColumns) return;
    // Persistent indexes are remembered as ids before sorting, since afterwards the old row
    // numbers would point at other records.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<quint64> beforeIds;
    beforeIds.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex& i : before) beforeIds.push_back(rows_[i.row()].id);
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Node& x, const Node& y) {
        return goesBefore(x.data, y.data, column, order);
    });
    if (!before.isEmpty()) {
        QHash<quint64, int> pos;
        pos.reserve(static_cast<qsizetype>(rows_.size()));
        for (size_t i = 0; i < rows_.size(); ++i) pos.insert(rows_[i].id, static_cast<int>(i));
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            after << index(pos.value(beforeIds[static_cast<size_t>(i)]), before[i].column());
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void LineTreeModel::retranslate() {
    // Views then ask headerData again, which picks the captions in the current language.
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

}  // namespace dz
