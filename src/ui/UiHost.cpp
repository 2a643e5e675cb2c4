/*
 * Implements the default host: messages and questions open a QMessageBox titled with
 * kProgramTitle, and file and folder choosers open a QFileDialog. ztUi() hands out whichever host
 * ztSetUi() installed, or a built-in instance when none is set. Every method is virtual, so an
 * installed host can answer without any modal loop.
 */
#include "ui/UiHost.h"

#include "common/Version.h"

#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

void ztUiHost::Information(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QString::fromLatin1(kProgramTitle), text);
}

void ztUiHost::Error(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QString::fromLatin1(kProgramTitle), text);
}

bool ztUiHost::AskYesNo(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QString::fromLatin1(kProgramTitle), text,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

int ztUiHost::AskYesNoCancel(QWidget* parent, const QString& text) {
  auto r = QMessageBox::question(parent, QString::fromLatin1(kProgramTitle), text,
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // Yes maps to 0 and No to 1. Any other button, Cancel included, maps to 2.
  return r == QMessageBox::Yes ? 0 : r == QMessageBox::No ? 1 : 2;
}

bool ztUiHost::InputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value) {
  QInputDialog d(parent);
  d.setWindowTitle(caption);
  d.setLabelText(prompt);
  d.setTextValue(value);
  // The window manager cuts a caption wider than the title bar leaves room
  // for beside its buttons ("Enter ... mand"): the box is made wide enough.
  QFont title = d.font();
  title.setBold(true);
  // pointSizeF() is -1 for a font sized in pixels, and then the scaling is skipped, so only the
  // bold weight widens the measured caption.
  if (title.pointSizeF() > 0) title.setPointSizeF(title.pointSizeF() * 1.25);
  // (The box takes its size from its layout: the edit carries the width.)
  if (auto* edit = d.findChild<QLineEdit*>())
    edit->setMinimumWidth(QFontMetrics(title).horizontalAdvance(caption) + 180);
  // On cancel, value keeps what the caller passed in.
  if (d.exec() != QDialog::Accepted) return false;
  value = d.textValue();
  return true;
}

QString ztUiHost::OpenFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, folder, filter);
}

QString ztUiHost::SaveFileName(QWidget* parent, const QString& title, const QString& fileOrFolder,
                               const QString& filter, const QString& defaultSuffix) {
  QFileDialog dlg(parent, title, fileOrFolder, filter);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setDefaultSuffix(defaultSuffix);
  // Returns an empty string both on cancel and when the dialog is accepted with no file selected.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
  return dlg.selectedFiles().first();
}

QString ztUiHost::FolderName(QWidget* parent, const QString& title, const QString& folder) {
  return QFileDialog::getExistingDirectory(parent, title, folder);
}

int ztUiHost::Exec(QDialog* dialog) { return dialog->exec(); }

namespace {
ztUiHost* g_host = nullptr;
}

ztUiHost& ztUi() {
  // Built on the first call and used whenever no host is installed.
  static ztUiHost real;
  // An installed host is not owned, so the caller must keep it alive until ztSetUi(nullptr) is
  // called.
  return g_host ? *g_host : real;
}

void ztSetUi(ztUiHost* host) { g_host = host; }
