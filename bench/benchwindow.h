#pragma once

// The line controller on the main window's controls, offscreen, with every
// message box answered at once: what the line benchmarks measure against.
#include <QApplication>
#include <QWidget>
#include <memory>

#include "lines/lines.h"
#include "platform/ui.h"
#include "ui/maincontrols.h"

namespace dz::bench {

struct LinesWindow {
    LinesWindow() {
        msgbox::setHandler([](const msgbox::Box&) { return msgbox::Answer::Ok; });
        c = MainControls::build(client.get(), menus.get());
        lines = std::make_unique<LinesController>(c, client.get());
    }
    ~LinesWindow() { msgbox::setHandler({}); }

    std::unique_ptr<QWidget> menus = std::make_unique<QWidget>();
    std::unique_ptr<QWidget> client = std::make_unique<QWidget>();
    MainControls c;
    std::unique_ptr<LinesController> lines;
};

}  // namespace dz::bench
