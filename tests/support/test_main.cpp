// Test entry: an offscreen QApplication for every test program, so window and
// model tests run without a display.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // A helper service this machine may run is never the tests' (a test that
    // wants one starts its own and names its socket).
    if (qgetenv("DIZIZADORUZ_HELPER_SOCKET").isEmpty())
        qputenv("DIZIZADORUZ_HELPER_SOCKET", "/nonexistent/dizizadoruz-helper.sock");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
