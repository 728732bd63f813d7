/*
 * Drives the line list view. The constructor installs a flat model and a painting delegate, fixes
 * the columns and header, and routes header clicks, the context menu, three menu actions and
 * viewport and key events into handler methods. A left-button release picks the focused row's name
 * in the line selector combo and updates the line label. Enter and one menu action emit
 * connectRequested, and another emits speedTestRequested. The sort state lives here and is pushed
 * to both the header indicator and the model's sortRows. The delegate reads the view's current
 * index at paint time, so the focused row's colours follow focus rather than selection.
 */
#include "lines/linetree.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "core/language.h"
#include "ui/maincontrols.h"

namespace dz {

namespace {

// Every row is drawn exactly this tall: sizeHint forces it, and setUniformRowHeights lets the view
// rely on it.
constexpr int kRowHeight = 20;
constexpr int kHeaderHeight = 22;

// Draws each cell with the colours of its row's latency and focus.
class LineDelegate : public QStyledItemDelegate {
  public:
    LineDelegate(QTreeView* view, LineTreeModel* model)
        : QStyledItemDelegate(view), view_(view), model_(model) {}

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        initStyleOption(&o, index);
        // Focus and selection flags are removed so the style draws neither. The selection is
        // filled by hand below, and a valid latency background is opaque and covers that fill.
        o.state &= ~QStyle::State_HasFocus;  // no focus rectangle
        const bool selected = o.state & QStyle::State_Selected;
        o.state &= ~QStyle::State_Selected;
        const QModelIndex current = view_->currentIndex();
        // Focus is judged by row, so every column of the current row gets the focused style.
        const bool focused = current.isValid() && current.row() == index.row();
        const CellStyle cs = cellStyle(model_->row(index.row()).delay, focused);
        p->save();
        if (selected) p->fillRect(o.rect, QColor(55, 109, 125, 200));
        if (cs.background.isValid()) p->fillRect(o.rect, cs.background);
        if (cs.text.isValid()) o.palette.setColor(QPalette::Text, cs.text);
        if (cs.bold) o.font.setBold(true);
        // Cleared so that drawControl does not paint the item's own background over the fills
        // above.
        o.backgroundBrush = Qt::NoBrush;
        QStyle* style = o.widget ? o.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);
        p->setPen(QColor(224, 224, 224));  // horizontal grid line
        p->drawLine(o.rect.bottomLeft(), o.rect.bottomRight());
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(kRowHeight);
        return s;
    }

  private:
    QTreeView* view_;
    LineTreeModel* model_;
};

}  // namespace

LineTree::LineTree(MainControls& c, QObject* parent)
    : QObject(parent), c_(c), model_(new LineTreeModel(this)) {
    QTreeView* v = c_.vt1;
    v->setModel(model_);
    v->setItemDelegate(new LineDelegate(v, model_));
    v->setRootIsDecorated(false);
    v->setItemsExpandable(false);
    v->setUniformRowHeights(true);
    v->setAllColumnsShowFocus(true);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Clicking a header section goes to vt1HeaderClick, which flips the direction and sorts
    // through the model instead.
    v->setSortingEnabled(false);  // header clicks are handled here
    v->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* h = v->header();
    h->setFixedHeight(kHeaderHeight);
    h->setSectionsClickable(true);
    h->setSectionsMovable(true);
    h->setSortIndicatorShown(true);
    h->setStretchLastSection(false);
    h->setSectionResizeMode(QHeaderView::Interactive);
    v->setColumnWidth(0, 155);
    v->setColumnWidth(1, 75);
    v->setColumnWidth(2, 70);
    // Shows the default state (column 1, ascending) before any click.
    h->setSortIndicator(sortColumn_, sortDirection_);

    connect(h, &QHeaderView::sectionClicked, this, [this](int col) { vt1HeaderClick(col); });
    connect(v, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { popupAt(pos); });
    // Both objects are filtered: the viewport for mouse events, the view itself for keys.
    viewport_ = v->viewport();
    viewport_->installEventFilter(this);
    v->installEventFilter(this);
    // The menu actions are optional, and a missing one is left unconnected.
    if (c_.N17) connect(c_.N17, &QAction::triggered, this, [this] { N17Click(); });
    if (c_.N18) connect(c_.N18, &QAction::triggered, this, [this] { N18Click(); });
    if (c_.N19) connect(c_.N19, &QAction::triggered, this, [this] { N19Click(); });
}

void LineTree::setSortState(int column, Qt::SortOrder direction) {
    // Only columns 0..3 are accepted. Any other value leaves both the state and the indicator
    // unchanged.
    if (column < 0 || column > 3) return;
    sortColumn_ = column;
    sortDirection_ = direction;
    c_.vt1->header()->setSortIndicator(column, direction);
}

void LineTree::sort() {
    model_->sortRows(sortColumn_, sortDirection_);
}

int LineTree::focusedRow() const {
    const QModelIndex i = c_.vt1->currentIndex();
    return i.isValid() ? i.row() : -1;
}

// An out-of-range row, -1 included, clears the current index instead of failing.
void LineTree::setFocusedRow(int row) {
    if (row < 0 || row >= model_->rowCount()) {
        c_.vt1->setCurrentIndex(QModelIndex());
        return;
    }
    c_.vt1->setCurrentIndex(model_->index(row, 0));
}

// Every click flips the stored direction, even on a different column. Example: from column 1
// ascending, clicking column 0 sorts column 0 descending.
void LineTree::vt1HeaderClick(int column) {
    const Qt::SortOrder flipped =
        sortDirection_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    setSortState(column, flipped);
    sort();
}

// With no focused row, the first combo entry is chosen. Otherwise the row's name is matched
// exactly, then case-insensitively. If neither matches, index -1 leaves the combo with no current
// item and the label shows only its prefix.
void LineTree::vt1Click() {
    QComboBox* sel = c_.IPAddrTxt;
    const int r = focusedRow();
    if (r < 0) {
        if (sel->count() > 0) sel->setCurrentIndex(0);
        return;
    }
    const QString name = model_->row(r).name;
    // A row with an empty name changes neither the combo nor the label.
    if (name.isEmpty()) return;
    int at = sel->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at < 0) at = sel->findText(name, Qt::MatchFixedString);
    sel->setCurrentIndex(at);
    c_.linelabel->setText(msg(QStringLiteral("Line:"), QStringLiteral("当前节点：")) +
                          sel->currentText());
}

bool LineTree::vt1KeyPress(int key) {
    // Only Return and Enter are consumed; other keys reach the view unchanged.
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    emit connectRequested();
    return true;
}

void LineTree::N17Click() {
    emit speedTestRequested();
}

void LineTree::N18Click() {
    emit connectRequested();
}

void LineTree::N19Click() {
    // Copies the combo's current text, not the focused row's name.
    if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(c_.IPAddrTxt->currentText());
}

void LineTree::popupAt(const QPoint& viewportPos) {
    if (!c_.linemenu) return;
    // The position arrives in viewport coordinates, so it is mapped from the viewport to the
    // screen.
    c_.linemenu->popup(c_.vt1->viewport()->mapToGlobal(viewportPos));
}

void LineTree::retranslate() {
    model_->retranslate();
}

bool LineTree::eventFilter(QObject* watched, QEvent* event) {
    QTreeView* v = c_.vt1;
    if (watched == viewport_) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick: {
                auto* me = static_cast<QMouseEvent*>(event);
                // A right click only opens the menu: focus and choice stay.
                if (me->button() == Qt::RightButton) return true;
                // A left double click on a row chooses its line on the press as well, and the
                // release that follows does it again.
                if (event->type() == QEvent::MouseButtonDblClick &&
                    me->button() == Qt::LeftButton &&
                    v->indexAt(me->position().toPoint()).isValid())
                    vt1DblClick();
                // Presses go on to the view, so it moves the current index before the release
                // handler reads it.
                break;
            }
            case QEvent::MouseButtonRelease: {
                // Every left click (the second click of a double click too)
                // chooses the focused row's line.
                auto* me = static_cast<QMouseEvent*>(event);
                // A right release is swallowed too, so the view never reacts to either half of a
                // right click.
                if (me->button() == Qt::RightButton) return true;
                if (me->button() != Qt::LeftButton) break;
                // Clearing the current index makes vt1Click fall back to the first combo entry.
                if (!v->indexAt(me->position().toPoint()).isValid())
                    v->setCurrentIndex(QModelIndex());  // a click on empty space
                vt1Click();
                break;
            }
            default:
                break;
        }
    } else if (watched == v && event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        // Returning true keeps Enter from reaching the view's own key handling.
        if (vt1KeyPress(ke->key())) return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace dz
