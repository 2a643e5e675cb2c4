#include "app/MainFrm.h"
#include "ui/UiHost.h"
#include "common/Version.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

// An exception that reaches the event loop is shown and the program goes on.
class ztApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ztUi().Error(activeWindow(), QString::fromLocal8Bit(e.what()));
    } catch (...) {
      ztUi().Error(activeWindow(), QStringLiteral("Unexpected error"));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    ztApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zavoTerminal"));
    // No display name: Qt would append it to every dialog's caption.
    TMainFrm w(QApplication::arguments().mid(1));
    w.show();
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavoTerminal: %s\n", e.what());
    return 1;
  }
}
