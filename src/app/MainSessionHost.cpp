/*
 * Implements the main window's side of three host interfaces by forwarding to TMainFrm. Session
 * windows get message boxes, questions, save dialogs, connection dialogs and file opening. Log
 * data viewers get control refreshes and a way back to the previous window. The scheduler can
 * bring the main window forward and find or open secure-tunnel session windows. A session is
 * matched to its window by scanning the area's sub-windows for a ztSessionView whose Logic() is
 * that session.
 */
#include "app/MainSessionHost.h"

#include "app/ChildFrm.h"
#include "app/MainFrm.h"
#include "app/SessionView.h"
#include "session/Session.h"
#include "ui/UiHost.h"
#include "common/IniFile.h"
#include "common/Paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>

// A non-null sender becomes withSender true; a null sender refreshes without one.
void ztMainSessionHost::UpdateControls(ztSession* sender) { main_.UpdateControls(sender != nullptr); }

// Linear scan; a null session, or one with no matching window, gives nullptr. Sub-windows that
// hold no session view are skipped.
QMdiSubWindow* ztMainSessionHost::WindowOf(ztSession* session) const {
  if (!session) return nullptr;
  for (QMdiSubWindow* s : main_.MdiArea()->subWindowList()) {
    auto* v = dynamic_cast<ztSessionView*>(s->widget());
    if (v && v->Logic() == session) return s;
  }
  return nullptr;
}

QString ztMainSessionHost::Named(ztSession* session, const QString& text) const {
  return session->Caption() + QStringLiteral("\n\n") + text;
}

QString ztMainSessionHost::NamedInBackground(ztSession* session, const QString& text) const {
  // A message stands over the active window: one that another session raised
  // must say whose it is.
  QMdiSubWindow* s = WindowOf(session);
  // A session with no window, or whose window is active, gets the plain text.
  if (!s || main_.MdiArea()->activeSubWindow() == s) return text;
  return Named(session, text);
}

void ztMainSessionHost::ShowMessage(ztSession* session, const QString& text) {
  ztUi().Information(&main_, NamedInBackground(session, text));
}

void ztMainSessionHost::ShowError(ztSession* session, const QString& text) {
  ztUi().Error(&main_, NamedInBackground(session, text));
}

ztSessionHost::Answer ztMainSessionHost::Ask(ztSession* session, const QString& question) {
  // The question names the session, whose window is in front meanwhile: at
  // Exit each modified session asks in turn.
  QString text = question;
  if (QMdiSubWindow* s = WindowOf(session)) {
    if (s->isMinimized()) s->showNormal();
    main_.MdiArea()->setActiveSubWindow(s);
    s->raise();
    text = Named(session, question);
  }
  // Result 0 maps to Yes and 1 to No; any other result, such as closing the box, counts as Cancel.
  switch (ztUi().AskYesNoCancel(&main_, text)) {
    case 0: return Yes;
    case 1: return No;
    default: return Cancel;
  }
}

QString ztMainSessionHost::AskSaveFileName(bool emulated, const QString& current) {
  // The dialog starts at the current file, or at WorkingPath when there is none yet.
  QString start = current.isEmpty() ? main_.WorkingPath : current;
  QString f = emulated ? ztUi().SaveFileName(&main_, "Save configuration as...", start, "Config files (*.cfg)", "cfg")
                       : ztUi().SaveFileName(&main_, "Save connection as...", start,
                                             "zTerminal connection files (*.ztc)", "ztc");
  // A cancelled dialog returns an empty name and leaves WorkingPath alone; choosing
  // "C:/logs/a.ztc" sets WorkingPath to "C:/logs".
  if (!f.isEmpty()) main_.WorkingPath = QFileInfo(f).absolutePath();
  return f;
}

// Writes key WORKINGPATH of section PROPERTIES, using the local file-name encoding. error is
// written without a null check on failure, so callers must pass one.
bool ztMainSessionHost::SaveWorkingPath(QString* error) {
  ztIniFile ini(ztPaths::SettingsFile());
  if (ini.WriteString("PROPERTIES", "WORKINGPATH", QFile::encodeName(main_.WorkingPath))) return true;
  *error = ini.LastError();
  return false;
}

bool ztMainSessionHost::EditComSettings(ztSessionSettings& s) { return main_.ConnectionDialog("COM", s); }
bool ztMainSessionHost::EditTcpSettings(ztSessionSettings& s) { return main_.ConnectionDialog("TCP", s); }
bool ztMainSessionHost::EditBleSettings(ztSessionSettings& s) { return main_.ConnectionDialog("BLE", s); }

int ztMainSessionHost::ChildCount() { return int(main_.MdiArea()->subWindowList().size()); }

void ztMainSessionHost::OpenFile(ztSession* session, const QString& path) {
  // A session in the background must not take the keyboard from the window
  // the user types into: its file opens behind that window.
  QMdiSubWindow* s = WindowOf(session);
  QMdiSubWindow* current = main_.MdiArea()->currentSubWindow();
  // Opens in front when the session has no window, nothing is current, or the session's own window
  // is current.
  main_.OpenFile(path, !s || !current || current == s);
}

QString ztMainSessionHost::AskYModemSendFile() { return main_.AskYModemSendFile(); }

QString ztMainSessionHost::AskYModemReceiveFolder() { return main_.AskYModemReceiveFolder(); }

void ztMainSessionHost::Beep() { QApplication::beep(); }

void ztMainViewerHost::UpdateControls(QWidget*) { main_.UpdateControls(true); }

void ztMainViewerHost::ActivatePrevious(QWidget* closing) { main_.ActivatePrevious(closing); }

// Restores and raises the main window; alert draws the user's attention when the application is
// not active.
void ztMainSchedulerHost::BringToFront() {
  if (main_.isMinimized()) main_.showNormal();
  main_.raise();
  main_.activateWindow();
  QApplication::alert(&main_);
}

// Serial numbers compare case-insensitively. The first matching secure tunnel is restored,
// activated and raised, and then true is returned.
bool ztMainSchedulerHost::FindSecureTunnel(const QByteArray& serialNumber) {
  for (QMdiSubWindow* s : main_.MdiArea()->subWindowList()) {
    auto* v = dynamic_cast<ztSessionView*>(s->widget());
    if (v && v->IsSecureTunnel() && v->SerialNumber().compare(serialNumber, Qt::CaseInsensitive) == 0) {
      if (s->isMinimized()) s->showNormal();
      main_.MdiArea()->setActiveSubWindow(s);
      s->raise();
      return true;
    }
  }
  return false;
}

void ztMainSchedulerHost::OpenSecureTunnel(ztScheduleList* list, const ztSessionSettings& settings) {
  // The window is in the area before FormCreate runs; the controls are then refreshed without a
  // sender.
  auto* w = new TChildFrm(sessions_, false, list, true, settings);
  main_.AddChild(w);
  w->FormCreate();
  main_.UpdateControls(false);
}
