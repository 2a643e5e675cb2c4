#include "app/MainFrm.h"

#include "app/Version.h"

#include <QMdiArea>

TMainFrm::TMainFrm(QWidget* parent) : QMainWindow(parent), mdi_(new QMdiArea(this)) {
  setWindowTitle(QString::fromLatin1(kProgramTitle));
  setCentralWidget(mdi_);
  resize(1024, 700);
}
