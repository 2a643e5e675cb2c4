#include "ui/MessageSink.h"

#include "ui/UiHost.h"

namespace {
// Goes through the program's one UI host, so replacing that silences dialogs too.
class HostSink : public ztMessageSink {
 public:
  void ShowMessage(QWidget* parent, const QString& text) override { ztUi().Information(parent, text); }
};
}  // namespace

ztMessageSink* ztDefaultMessageSink() {
  static HostSink sink;
  return &sink;
}
