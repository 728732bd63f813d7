#pragma once

#include <QObject>

#include "lines/linetreemodel.h"

class QModelIndex;

namespace dz {

struct MainControls;

// Behaviour of the line list `vt1`: its model, columns and captions, sorting
// by header clicks, the latency colours, choosing a line by clicking a row,
// Enter, and the pop-up menu (`N17`, `N18`, `N19`).
class LineTree : public QObject {
    Q_OBJECT
  public:
    // Sets the model and the delegate of `c.vt1` and connects the tree's and
    // the pop-up menu's signals.
    explicit LineTree(MainControls& c, QObject* parent = nullptr);

    LineTreeModel* model() const { return model_; }

    // Sort state of the header: column 0..3 and direction.
    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortDirection() const { return sortDirection_; }
    void setSortState(int column, Qt::SortOrder direction);
    // Sorts the whole list by the sort column in the header's direction.
    void sort();

    // Index of the focused row, or -1.
    int focusedRow() const;
    void setFocusedRow(int row);

    // Event handlers.
    void vt1HeaderClick(int column);
    void vt1Click();
    void vt1DblClick() { vt1Click(); }
    // Returns true when the key was handled (Enter).
    bool vt1KeyPress(int key);
    void N17Click();
    void N18Click();
    void N19Click();
    // The pop-up menu at a point of the list's viewport; the focused row and
    // the chosen line stay as they are.
    void popupAt(const QPoint& viewportPos);

    // Header captions after a language change.
    void retranslate();

  signals:
    // Enter on the list or the pop-up's "启动连接": start the connect sequence
    // for the line chosen in `IPAddrTxt`.
    void connectRequested();
    // The pop-up's "单个测速".
    void speedTestRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    MainControls& c_;
    LineTreeModel* model_;
    int sortColumn_ = 1;
    Qt::SortOrder sortDirection_ = Qt::AscendingOrder;
    // The list's viewport, kept so that events sent while the list is being
    // destroyed are told apart without calling into the half-destroyed list.
    QObject* viewport_ = nullptr;
};

}  // namespace dz
