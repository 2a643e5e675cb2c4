// gtest entry: an application object, offscreen, with a fresh configuration
// folder so no test touches the user's files.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <csignal>

#ifdef ZT_TEST_GUI
#include <QApplication>
using ZtApp = QApplication;
#else
#include <QCoreApplication>
using ZtApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QTemporaryDir config;
  ::setenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit().constData(), 1);
  ZtApp app(argc, argv);
  ZtApp::setApplicationName(QStringLiteral("zavoTerminal"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
