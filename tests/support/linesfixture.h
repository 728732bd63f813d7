#pragma once

// A main window's controls without the window, with the line subsystem wired
// to them, fresh stores and recorded message boxes.

#include <QComboBox>
#include <QWidget>
#include <memory>

#include "core/session.h"
#include "lines/inidocument.h"
#include "lines/lines.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "system/codecs.h"
#include "system/settings.h"
#include "testenv.h"
#include "ui/maincontrols.h"

namespace dz::test {

// The service's encoding of a line address, the inverse of decodeaddr.
inline QString encodeAddr(const QString& plain) {
    const auto swaps = settings().addrswaps;
    QString t = plain;
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
        QByteArray raw;
        for (QChar ch : t) raw.append(static_cast<char>(ch.unicode() & 0xFF));
        t = swapsegments(QString::fromLatin1(raw.toBase64(QByteArray::OmitTrailingEquals)), *it);
    }
    return t;
}

// One catalogue entry value: address, online rate, L2TP flag, type code, spare.
inline QString entry(const QString& addr, const QString& rate = QStringLiteral("90%"),
                     const QString& l2tp = QStringLiteral("1"),
                     const QString& type = QStringLiteral("3")) {
    return encodeAddr(addr) + "," + rate + "," + l2tp + "," + type + ",0";
}

struct LinesWindow {
    TempStores stores;
    std::unique_ptr<QWidget> menus{new QWidget};
    std::unique_ptr<QWidget> client{new QWidget};
    MainControls c = MainControls::build(client.get(), menus.get());
    std::unique_ptr<LinesController> lines{new LinesController(c, client.get())};
    QList<msgbox::Box> boxes;

    LinesWindow() {
        state().comm.loginok = true;
        msgbox::setHandler([this](const msgbox::Box& b) {
            boxes << b;
            return msgbox::Answer::Ok;
        });
    }
    ~LinesWindow() {
        msgbox::setHandler({});
        lines.reset();
        clock::setScale(1.0);
    }

    void setCatalogue(const QString& text) {
        state().comm.lineini = std::make_shared<IniDocument>(text);
    }
    LineTreeModel& model() { return *lines->tree().model(); }
    QStringList column(int col) {
        QStringList out;
        for (int r = 0; r < model().rowCount(); ++r) out << model().vt1GetText(r, col);
        return out;
    }
    QStringList selectorItems(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
};

}  // namespace dz::test
