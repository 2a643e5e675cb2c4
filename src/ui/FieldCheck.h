#pragma once
#include <QString>

class QAbstractItemView;
class QWidget;

// How the dialogs show a field the operator must correct.
namespace ztField {

// Red background for an invalid field, the normal window colour otherwise.
void SetRed(QWidget* w, bool red);
bool IsRed(const QWidget* w);

// Texts bound for a settings or connection file must stay on one line.
bool HasLineBreak(const QString& s);

// Takes what is typed into an open cell editor of view into its cell, so a
// button that reads the cells sees it.
void CommitEditor(QAbstractItemView* view);

}  // namespace ztField
