#include "app/MainFrm.h"
#include "app/Version.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zavoTerminal"));
  QApplication::setApplicationDisplayName(QString::fromLatin1(kProgramTitle));
  TMainFrm w;
  w.show();
  return app.exec();
}
