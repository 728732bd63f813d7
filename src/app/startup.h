#pragma once

class QApplication;

namespace dz {

// Program start-up: program directory, application title, the windows in
// their designed order, the login, then the message loop. Returns the exit code.
int runClient(QApplication& app);

}  // namespace dz
