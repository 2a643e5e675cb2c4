#pragma once
#include "session/ControlRules.h"
#include "common/SessionSettings.h"

#include <QString>

class QWidget;
class ztDriver;
class ztSession;

// What the main window and the tools see of a session window.
class ztSessionView {
 public:
  virtual ~ztSessionView() = default;
  virtual QWidget* Widget() = 0;
  // The session behind the window; null for windows that only stand in for one.
  virtual ztSession* Logic() = 0;

  // Flags the command rules read.
  virtual void FillState(ztActiveWindowState& state) = 0;
  virtual ztSessionSettings& Settings() = 0;
  virtual void SetModified(bool modified) = 0;
  virtual bool Modified() const = 0;
  virtual bool IsConnected() const = 0;
  // A connect is still in progress (Disconnect gives it up).
  virtual bool IsConnecting() const = 0;
  virtual bool IsSerialPort() const = 0;
  virtual bool IsSecureTunnel() const = 0;
  virtual bool IsEmulated() const = 0;
  virtual const QByteArray& SerialNumber() const = 0;
  virtual int TransferKind() const = 0;
  virtual ztDriver* Driver() const = 0;
  // The password kept aside at connect, for a reconnect.
  virtual QByteArray KeptPassword() const = 0;

  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual unsigned DisplayMode() const = 0;
  // 1 text, 2 hexadecimal, 3 mixed; 4 toggles the history timestamps.
  virtual void SetDisplayMode(unsigned mode) = 0;
  virtual void ShowConfigMenu() = 0;
  virtual void ShowActualValues() = 0;
  virtual void SendFunctionKey(int n) = 0;
  virtual void EnterCommand() = 0;
  virtual void StartYmodemSend(const QString& file) = 0;
  virtual void StartYmodemReceive(const QString& folder) = 0;
  virtual void StartRedirect(int port) = 0;
  virtual bool Save() = 0;
  virtual bool SaveAs() = 0;
  // The question closing asks (a Yes saves), without closing: Exit asks every
  // window before it closes any. False when cancelled; after a No the window
  // closes without asking again, until AskAgainBeforeClose().
  virtual bool AskBeforeClose() = 0;
  virtual void AskAgainBeforeClose() = 0;
  // A tool window closed over this session: its terminal takes the keyboard
  // again when it can.
  virtual void TakeKeyboard() = 0;
};
