#pragma once

class QApplication;

namespace dz {

// Program start-up: program directory, application title, the windows in
// their designed order, the login, then the message loop. Returns the exit code.
int runClient(QApplication& app);

// The application-wide settings the windows rely on: the application title,
// the program's style (password masks, hint timings), and staying alive while
// the main window sits in the tray.
void prepareApplication(QApplication& app);

}  // namespace dz
