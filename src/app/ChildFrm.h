#pragma once
#include "app/SessionView.h"
#include "session/Session.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QFrame;
class QTimer;

// One terminal session window, shown inside the main window's MDI area. The
// session itself (driver, pump, screen, history, keys and transfers) is a
// ztSession; this window draws what it holds and forwards the user's input.
//
// Create it with one of the two constructors, put it into the MDI area, then
// call FormCreate() once: that loads the capture file and connects.
class TChildFrm : public QWidget, public ztSessionView {
  Q_OBJECT
 public:
  // A new session; the window takes over the settings list.
  TChildFrm(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
            const ztSessionSettings& settings, ztSessionDriverFactory factory = {}, ztClock* clock = nullptr);
  // A session from a connection file (or an emulated logger's configuration file).
  TChildFrm(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory = {},
            ztClock* clock = nullptr);
  ~TChildFrm() override;

  void FormCreate();
  ztSession& Session() { return *session_; }

  // What the main window sees of the session: forwards to it.
  QWidget* Widget() override { return this; }
  ztSession* Logic() override { return session_.get(); }
  void FillState(ztActiveWindowState& state) override { session_->FillState(state); }
  ztSessionSettings& Settings() override { return session_->Settings(); }
  void SetModified(bool modified) override { session_->SetModified(modified); }
  bool Modified() const override { return session_->Modified(); }
  bool IsConnected() const override { return session_->Connected(); }
  bool IsConnecting() const override { return session_->Connecting(); }
  bool IsSerialPort() const override { return session_->SerialPort(); }
  bool IsSecureTunnel() const override { return session_->SecureTunnel(); }
  bool IsEmulated() const override { return session_->Emulated(); }
  const QByteArray& SerialNumber() const override { return session_->SerialNumber(); }
  int TransferKind() const override { return session_->TransferKind(); }
  ztDriver* Driver() const override { return session_->Driver(); }
  QByteArray KeptPassword() const override { return session_->Password(); }
  void Connect() override { session_->Connect(); }
  void Disconnect() override { session_->Disconnect(); }
  unsigned DisplayMode() const override { return session_->DisplayMode(); }
  void SetDisplayMode(unsigned mode) override { session_->SetDisplayMode(mode); }
  void ShowConfigMenu() override { session_->ShowConfigMenu(); }
  void ShowActualValues() override { session_->ShowActualValues(); }
  void SendFunctionKey(int n) override { session_->SendFunctionKey(n); }
  void EnterCommand() override;
  void StartYmodemSend(const QString& file) override { session_->StartYmodemSend(file); }
  void StartYmodemReceive(const QString& folder) override { session_->StartYmodemReceive(folder); }
  void StartRedirect(int port) override { session_->StartRedirect(port); }
  bool Save() override { return session_->Save(); }
  bool SaveAs() override { return session_->SaveAs(); }
  bool AskBeforeClose() override { return session_->AskBeforeClose(); }
  void AskAgainBeforeClose() override { session_->AskAgainBeforeClose(); }
  void TakeKeyboard() override;

  // The key and click handlers of the Terminal page (also called by tests).
  void TerminalKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);
  void TerminalPaste(const QByteArray& text);
  void TerminalMemoClick();
  // Whether the character right of the Terminal page's caret belongs to token.
  bool ClickedOn(const QByteArray& token) const;
  void CancelXfrBtnClick();
  // Draws a screen change now instead of with the next frame.
  void FlushScreen();

  // What the widgets show, for the main window and tests (the status texts
  // whole; the labels cut them to the panel's width).
  QString StatusText() const;
  QString ErrorText() const;
  QLabel* StatusLabel() const { return statusLab_; }
  // The tooltip of the status panel at pos (its own coordinates): the whole
  // error text over the error, else the whole status text.
  QString StatusToolTipAt(const QPoint& pos) const;
  QLabel* ErrorLabel() const { return errorLab_; }
  bool ProgressShown() const;
  int ProgressPosition() const;
  QString ProgressTitleText() const;
  QPlainTextEdit* TerminalMemo() const { return terminalMemo_; }
  QPlainTextEdit* HistoryMemo() const { return historyMemo_; }
  QTabWidget* PageControl() const { return pageControl_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  void Wire();
  void CloseSelf();
  void ShowState();
  void ShowStatusLine();
  // This window is the active one of its area (or stands alone).
  bool ActiveInArea() const;
  void ShowScreen();
  void ShowStatusScreen(const QByteArray& text);
  void ShowHistoryPage();
  void AppendHistory(const ztHistory::FlushResult& r);
  void PageControlChange();

  std::unique_ptr<ztSession> session_;

  QFrame* statusPanel_ = nullptr;
  QLabel* statusLab_ = nullptr;
  QLabel* errorLab_ = nullptr;
  QFrame* progressPanel_ = nullptr;
  QLabel* progressTitle_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QPushButton* cancelXfrBtn_ = nullptr;
  QTabWidget* pageControl_ = nullptr;
  QPlainTextEdit* terminalMemo_ = nullptr;
  QPlainTextEdit* historyMemo_ = nullptr;
  QByteArray shown_;  // the screen text TerminalMemo shows
  bool historyStale_ = false;  // the History page lags behind the session's page
  int historyEnd_ = 0;  // the History page's last scroll range end
  QTimer* paintTimer_ = nullptr;
  bool screenDirty_ = false;
  QElapsedTimer lastDrawn_;
  static constexpr int kFrameMs = 16;
  static constexpr int kStreamingFrameMs = 33;
  static constexpr int kStreamingGapMs = 50;
};
