#pragma once
// A modal host for dialog tests: answers from its fields and records what the
// dialog showed, so no test waits in a modal loop.
#include "ui/UiHost.h"

#include <QDialog>
#include <QStringList>

#include <functional>

namespace ztTest {

class ScriptedUi : public ztUiHost {
 public:
  QStringList messages;   // information and error texts, in order
  QStringList questions;  // yes/no and yes/no/cancel texts
  bool yes = true;        // the yes/no answer, unless `answer` is set
  std::function<bool(const QString&)> answer;
  int yesNoCancel = 2;    // 0 yes, 1 no, 2 cancel
  QString openName, saveName, folderName;  // the choosers' answers (empty: cancelled)
  QStringList execs;      // class names of the dialogs run
  int execResult = QDialog::Rejected;

  void Information(QWidget*, const QString& t) override { messages << t; }
  void Error(QWidget*, const QString& t) override { messages << t; }
  bool AskYesNo(QWidget*, const QString& t) override {
    questions << t;
    return answer ? answer(t) : yes;
  }
  int AskYesNoCancel(QWidget*, const QString& t) override {
    questions << t;
    return yesNoCancel;
  }
  QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override { return openName; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override {
    return saveName;
  }
  QString FolderName(QWidget*, const QString&, const QString&) override { return folderName; }
  int Exec(QDialog* d) override {
    execs << QString::fromLatin1(d->metaObject()->className());
    return execResult;
  }
};

}  // namespace ztTest
