#pragma once
// Session hosts for tests and benchmarks: every question answered from a
// field, every call recorded, nothing modal.
#include "session/SessionHost.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace ztTest {

class RecordingHost : public ztSessionHost {
 public:
  QList<ztSession*> updates;  // sender of each UpdateControls
  QStringList messages, errors, questions, opened;
  Answer answer = No;
  QString saveName;
  bool comOk = true, tcpOk = true, bleOk = true;
  int comDialogs = 0, tcpDialogs = 0, bleDialogs = 0;
  int ymodemSend = 0, ymodemReceive = 0, beeps = 0, workingPath = 0;
  QList<ztSession*> asked;  // the session of each question
  std::function<void(ztSessionSettings&)> onCom;

  void UpdateControls(ztSession* sender) override { updates << sender; }
  void ShowMessage(ztSession*, const QString& t) override { messages << t; }
  void ShowError(ztSession*, const QString& t) override { errors << t; }
  Answer Ask(ztSession* s, const QString& q) override {
    asked << s;
    questions << q;
    return answer;
  }
  QString AskSaveFileName(bool, const QString&) override { return saveName; }
  QString workingPathError;  // the working folder's save fails with it when set
  bool SaveWorkingPath(QString* error) override {
    ++workingPath;
    *error = workingPathError;
    return workingPathError.isEmpty();
  }
  bool EditComSettings(ztSessionSettings& s) override {
    ++comDialogs;
    if (onCom) onCom(s);
    return comOk;
  }
  bool EditTcpSettings(ztSessionSettings&) override {
    ++tcpDialogs;
    return tcpOk;
  }
  bool EditBleSettings(ztSessionSettings&) override {
    ++bleDialogs;
    return bleOk;
  }
  int ChildCount() override { return 3; }
  void OpenFile(ztSession*, const QString& p) override { opened << p; }
  QString ymodemFile, ymodemFolder;  // what the user picks when the logger asks
  QString AskYModemSendFile() override {
    ++ymodemSend;
    return ymodemFile;
  }
  QString AskYModemReceiveFolder() override {
    ++ymodemReceive;
    return ymodemFolder;
  }
  void Beep() override { ++beeps; }
};

}  // namespace ztTest
