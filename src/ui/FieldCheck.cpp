/*
 * Marks dialog fields invalid through their palette and a "ztInvalid" property, tests texts for
 * line breaks, and pushes an open cell editor's text into its cell.
 */
#include "ui/FieldCheck.h"

#include <QAbstractItemView>
#include <QMetaObject>
#include <QPalette>
#include <QWidget>

namespace ztField {

void SetRed(QWidget* w, bool red) {
  if (!red) {
    // Resets to a default palette rather than the palette the widget had before it was marked.
    w->setPalette(QPalette());
    w->setProperty("ztInvalid", false);
    return;
  }
  QPalette p = w->palette();
  p.setColor(QPalette::Base, Qt::red);
  p.setColor(QPalette::Button, Qt::red);
  w->setPalette(p);
  w->setProperty("ztInvalid", true);
}

bool IsRed(const QWidget* w) { return w->property("ztInvalid").toBool(); }

bool HasLineBreak(const QString& s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

void CommitEditor(QAbstractItemView* view) {
  QWidget* editor = view->indexWidget(view->currentIndex());
  // commitData is a protected slot of QAbstractItemView, so it is called by name through the
  // meta-object system.
  if (editor) QMetaObject::invokeMethod(view, "commitData", Q_ARG(QWidget*, editor));
}

}  // namespace ztField
