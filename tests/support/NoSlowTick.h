#pragma once
// Keeps a resting session pump's slow tick (250 ms) from firing while it
// lives, so that only the driver's descriptor can wake the pump.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

namespace ztTest {

class NoSlowTick : public QObject {
 public:
  NoSlowTick() { QCoreApplication::instance()->installEventFilter(this); }
  ~NoSlowTick() override { QCoreApplication::instance()->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    auto* t = qobject_cast<QTimer*>(o);
    return e->type() == QEvent::Timer && t && t->interval() == 250;
  }
};

}  // namespace ztTest
