#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace dz::widgets {

// A control with its designed name, placed at its designed position.
template <typename W>
W* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

inline QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y, int w,
                     int h) {
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setText(text);
    return l;
}

// A button carrying its caption. Its accessible name is left to follow the
// caption, so a screen reader reads the text the button shows now.
inline QPushButton* button(QWidget* parent, const char* name, const QString& text, int x, int y,
                           int w, int h) {
    auto* b = make<QPushButton>(parent, name, x, y, w, h);
    b->setText(text);
    return b;
}

}  // namespace dz::widgets
