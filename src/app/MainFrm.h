#pragma once
#include <QMainWindow>

class QMdiArea;

// The main window: a multiple-document area that holds the sessions and viewers.
class TMainFrm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainFrm(QWidget* parent = nullptr);

  QMdiArea* MdiArea() const { return mdi_; }

 private:
  QMdiArea* mdi_;
};
