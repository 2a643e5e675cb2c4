#pragma once
#include "fleet/SchedulerHost.h"
#include "session/SessionHost.h"
#include "tools/DataForm.h"

class QMdiSubWindow;
class TMainFrm;

// The main window's answers to its session windows.
class ztMainSessionHost : public ztSessionHost {
 public:
  explicit ztMainSessionHost(TMainFrm& main) : main_(main) {}
  void UpdateControls(ztSession* sender) override;
  void ShowMessage(ztSession* session, const QString& text) override;
  void ShowError(ztSession* session, const QString& text) override;
  Answer Ask(ztSession* session, const QString& question) override;
  QString AskSaveFileName(bool emulated, const QString& current) override;
  bool SaveWorkingPath(QString* error) override;
  bool EditComSettings(ztSessionSettings& settings) override;
  bool EditTcpSettings(ztSessionSettings& settings) override;
  bool EditBleSettings(ztSessionSettings& settings) override;
  int ChildCount() override;
  void OpenFile(ztSession* session, const QString& path) override;
  QString AskYModemSendFile() override;
  QString AskYModemReceiveFolder() override;
  void Beep() override;

 private:
  QMdiSubWindow* WindowOf(ztSession* session) const;
  // The session's caption, a blank line, then text.
  QString Named(ztSession* session, const QString& text) const;
  // Named when session is not the active window.
  QString NamedInBackground(ztSession* session, const QString& text) const;

  TMainFrm& main_;
};

// The main window's answers to its log data viewers.
class ztMainViewerHost : public ztDataFormHost {
 public:
  explicit ztMainViewerHost(TMainFrm& main) : main_(main) {}
  void UpdateControls(QWidget* sender) override;
  void ActivatePrevious(QWidget* closing) override;

 private:
  TMainFrm& main_;
};

// The main window's answers to the scheduler: secure-tunnel session windows.
class ztMainSchedulerHost : public ztSchedulerHost {
 public:
  ztMainSchedulerHost(TMainFrm& main, ztSessionHost& sessions) : main_(main), sessions_(sessions) {}
  void BringToFront() override;
  bool FindSecureTunnel(const QByteArray& serialNumber) override;
  void OpenSecureTunnel(ztScheduleList* list, const ztSessionSettings& settings) override;

 private:
  TMainFrm& main_;
  ztSessionHost& sessions_;
};
