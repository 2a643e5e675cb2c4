#pragma once
#include <QByteArray>
#include <QString>

class ztSession;
class ztSessionSettings;

// What a session asks of the program around it: questions, messages, the
// dialogs only a user can answer, and control updates. The main window
// implements it; tests replace it so that nothing waits in a modal loop.
class ztSessionHost {
 public:
  enum Answer { Yes, No, Cancel };
  virtual ~ztSessionHost() = default;

  // Recompute the main window's controls; sender null leaves the
  // function-key captions as they are.
  virtual void UpdateControls(ztSession* sender) = 0;
  // Modal message (transfer failures) raised by session; the host names the
  // session when it is not the one the user looks at.
  virtual void ShowMessage(ztSession* session, const QString& text) = 0;
  // The application's standard error message (a file that cannot be
  // written), named like a message.
  virtual void ShowError(ztSession* session, const QString& text) = 0;
  // Yes / No / Cancel confirmation about session: the host names it and
  // brings its window to the front.
  virtual Answer Ask(ztSession* session, const QString& question) = 0;
  // The save dialog (configuration files for an emulated logger, connection
  // files otherwise) preset with current; empty when cancelled.
  virtual QString AskSaveFileName(bool emulated, const QString& current) = 0;
  // Remembers the folder of the last open or save dialog; false with the
  // reason (naming the settings file) when it cannot be written.
  virtual bool SaveWorkingPath(QString* error) = 0;
  // Connection dialogs on the session's settings; true when ended with OK.
  virtual bool EditComSettings(ztSessionSettings& settings) = 0;
  virtual bool EditTcpSettings(ztSessionSettings& settings) = 0;
  virtual bool EditBleSettings(ztSessionSettings& settings) = 0;
  // Number of session windows (captions of new sessions).
  virtual int ChildCount() = 0;
  // The open-file dispatch by extension, for a file the session received.
  virtual void OpenFile(ztSession* session, const QString& path) = 0;
  // The file to send or the folder to receive into when the logger's screen
  // asks for a YMODEM transfer; empty when the user cancelled.
  virtual QString AskYModemSendFile() = 0;
  virtual QString AskYModemReceiveFolder() = 0;
  virtual void Beep() = 0;
};

// The scheduler's list of scheduled connections, as a session sees it.
class ztScheduleList {
 public:
  virtual ~ztScheduleList() = default;
  // Deletes the first row whose serial number matches, ignoring case.
  virtual void DeleteRowOf(const QByteArray& serialNumber) = 0;
};
