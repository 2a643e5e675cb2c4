#pragma once
#include <QString>

class QWidget;

// Where dialogs send their plain message boxes. Tests put a recorder in its
// place so that no test waits in a modal loop.
class ztMessageSink {
 public:
  virtual ~ztMessageSink() = default;
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
};

// The sink that shows a real message box.
ztMessageSink* ztDefaultMessageSink();
