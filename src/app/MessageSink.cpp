/*
 * Supplies the default message sink: one static instance shows each text in a modal, icon-less box
 * titled with the application name.
 */
#include "app/MessageSink.h"

#include <QApplication>
#include <QMessageBox>

namespace {
class BoxSink : public ztMessageSink {
 public:
  void ShowMessage(QWidget* parent, const QString& text) override {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.exec();
  }
};
}  // namespace

ztMessageSink* ztDefaultMessageSink() {
  static BoxSink sink;
  return &sink;
}
