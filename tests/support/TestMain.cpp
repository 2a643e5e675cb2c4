// gtest entry: an application object, offscreen, with a fresh configuration
// folder so no test touches the user's files.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <csignal>

#ifdef ZT_TEST_GUI
#include "ui/UiHost.h"

#include <QApplication>
#include <QDialog>
#include <cstdio>
using ZtApp = QApplication;

namespace {
// No test may wait in a modal loop: unless a test installs its own host,
// dialogs are refused and messages only printed.
class RefusingUi : public ztUiHost {
 public:
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "[ui] %s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "[ui error] %s\n", qPrintable(t)); }
  bool AskYesNo(QWidget*, const QString&) override { return false; }
  int AskYesNoCancel(QWidget*, const QString&) override { return 2; }
  bool InputText(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override {
    return {};
  }
  QString FolderName(QWidget*, const QString&, const QString&) override { return {}; }
  int Exec(QDialog*) override { return QDialog::Rejected; }
};
}  // namespace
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
#ifdef ZT_TEST_GUI
  static RefusingUi refusing;
  ztSetUi(&refusing);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
