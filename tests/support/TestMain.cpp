// Entry point of every test executable: GoogleTest inside a Qt application
// object, so tests can use timers, sockets and (with QM_TEST_GUI) widgets.
#include <gtest/gtest.h>

#ifdef QM_TEST_GUI
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  App app(argc, argv);
  return RUN_ALL_TESTS();
}
