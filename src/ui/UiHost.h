#pragma once
#include <QString>

class QDialog;
class QWidget;

// Every modal question, message box and file chooser goes through here, so
// tests answer them without a modal loop.
class ztUiHost {
 public:
  virtual ~ztUiHost() = default;
  virtual void Information(QWidget* parent, const QString& text);
  virtual void Error(QWidget* parent, const QString& text);
  virtual bool AskYesNo(QWidget* parent, const QString& text);
  // 0 yes, 1 no, 2 cancel.
  virtual int AskYesNoCancel(QWidget* parent, const QString& text);
  // An input box; false when cancelled.
  virtual bool InputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value);
  // Empty when cancelled.
  virtual QString OpenFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter);
  virtual QString SaveFileName(QWidget* parent, const QString& title, const QString& fileOrFolder,
                               const QString& filter, const QString& defaultSuffix);
  virtual QString FolderName(QWidget* parent, const QString& title, const QString& folder);
  // Runs a dialog modally; returns its result code.
  virtual int Exec(QDialog* dialog);
};

ztUiHost& ztUi();
// Replaces the host (tests); nullptr restores the real one. Not owned.
void ztSetUi(ztUiHost* host);
