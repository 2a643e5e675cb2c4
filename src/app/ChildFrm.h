#pragma once
#include "app/History.h"
#include "app/Screen.h"
#include "app/SessionDriverFactory.h"
#include "app/SessionHost.h"
#include "app/SessionView.h"
#include "common/SessionSettings.h"
#include "drivers/Driver.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QFrame;

// Whether a file received by YMODEM opens by itself: log data and pictures
// only, never a connection file.
bool ztOpensAfterReceive(const QString& path);

// One terminal session window, shown inside the main window's MDI area. It
// owns the session settings and the driver made from them, pumps received
// bytes onto the Terminal page every millisecond and keeps the History page
// and the capture file. The screen rules live in ztScreen, the history in
// ztHistory; this class glues them to the driver, the widgets and the timers.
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
  void Connect() override;
  void Disconnect() override;
  // False when nothing was saved (cancelled dialog or a write error).
  bool Save() override;
  bool SaveAs() override;
  void StartYmodemSend(const QString& fileName) override;
  void StartYmodemReceive(const QString& folder) override;
  void StartRedirect(int tcpPort) override;

  // What the main window sees of the session.
  QWidget* Widget() override { return this; }
  void FillState(ztActiveWindowState& state) override;
  bool IsConnected() const override { return connected_; }
  bool IsSerialPort() const override { return serialPort_; }
  bool IsSecureTunnel() const override { return secureTunnel_; }
  bool IsEmulated() const override { return emulated_; }
  QByteArray KeptPassword() const override { return password_; }

  // Keys, commands and clicks.
  void SendCommandText(const QByteArray& text);
  void SendFunctionKey(int n) override;
  void EnterCommand() override;
  void ShowConfigMenu() override;
  void ShowActualValues() override;
  // The key and click handlers of the Terminal page (also called by tests).
  void TerminalKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);
  void TerminalPaste(const QByteArray& text);
  void TerminalMemoClick();
  // Whether the character right of the Terminal page's caret belongs to token.
  bool ClickedOn(const QByteArray& token) const;
  void SetTerminalActive(bool active);
  void ShowProgress(const QString& title, bool show);
  void CancelXfrBtnClick();
  void ReconnectTimerTimer();

  // The data pump, screen and history.
  void ProcessDataTimerTimer();
  void RefreshScreen();
  void SetDisplayMode(unsigned mode) override;
  void AddHistoryLine(const QByteArray& line);
  void FlushHistory();
  void PageControlChange();

  // Hooks for typed keys, commands and clicks: bytes to the logger (without
  // flushing unless asked). False when not connected or the write failed.
  bool SendBytes(const QByteArray& bytes, bool flush = false);
  ztScreen& Screen() { return screen_; }
  const QByteArray& ScreenText() const { return screen_.Text(); }
  int CursorPos() const { return screen_.CursorPos(); }
  int LineStart() const { return screen_.LineStart(); }
  bool ScreenActionTaken = false;
  // Factory password capture: armed by the password screen, filled by typed keys.
  bool PasswordArmed = false;
  bool PasswordCaptured = false;
  QByteArray CapturedPassword;

  // State other windows read or set.
  ztSessionSettings& Settings() override { return settings_; }
  ztDriver* Driver() const override { return driver_.get(); }
  int TransferKind() const override { return transferKind_; }
  unsigned DisplayMode() const override { return displayMode_; }
  bool Connected() const { return connected_; }
  bool Linked() const { return linked_; }
  bool Ready() const { return ready_; }
  bool SerialPort() const { return serialPort_; }
  bool Emulated() const { return emulated_; }
  bool SecureTunnel() const { return secureTunnel_; }
  bool Cancelled() const { return cancelled_; }
  bool Modified() const override { return modified_; }
  void SetModified(bool m) override { modified_ = m; }
  const QByteArray& SerialNumber() const override { return serialNumber_; }
  const QByteArray& Password() const { return password_; }
  const QString& FileName() const { return fileName_; }
  const ztHistory& History() const { return history_; }

  // What the widgets show, for the main window and tests.
  QString StatusText() const;
  QString ErrorText() const;
  bool ProgressShown() const;
  int ProgressPosition() const;
  QString ProgressTitleText() const;
  QPlainTextEdit* TerminalMemo() const { return terminalMemo_; }
  QPlainTextEdit* HistoryMemo() const { return historyMemo_; }
  QTabWidget* PageControl() const { return pageControl_; }
  bool PumpRunning() const;
  bool ReconnectPending() const;

  // The caption a file name gives: without folder, and without ".ZTC" when
  // the extension is exactly that.
  static QString CaptionOf(const QString& fileName);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  void Init();
  bool FormClose();
  void CloseSelf();
  void ShowNotConnected(const QByteArray& error);
  void WriteLastConnection();
  void StartTransferKind(int kind, const QString& title, const QString& path, int port);
  void ShowScreen();
  // A failed write on a serial session ends it.
  void WriteFailed();
  void ShowHistoryPage();
  qint64 Now() { return clock_->NowMs(); }

  ztSessionHost& host_;
  ztSessionDriverFactory factory_;
  ztClock* clock_;

  // Widgets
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
  QTimer* processDataTimer_ = nullptr;
  QTimer* reconnectTimer_ = nullptr;

  ztScreen screen_;
  QByteArray shown_;  // the screen text TerminalMemo shows
  ztHistory history_;
  bool received_ = false;
  QByteArray description_;
  static constexpr qint64 kIdleTimeoutMs = 365LL * 24 * 3600 * 1000;
  static constexpr qint64 kTransferTimeoutMs = 30000;
  qint64 transferTimeoutMs_ = kIdleTimeoutMs;
  qint64 lastProgressMs_ = 0;
  bool secureTunnel_ = false;
  QByteArray serialNumber_;
  bool connected_ = false;
  bool linked_ = false;
  std::unique_ptr<ztDriver> driver_;
  bool emulated_ = false;
  bool serialPort_ = false;
  bool ready_ = false;
  bool cancelled_ = false;
  bool modified_ = false;
  QByteArray password_;
  ztSessionSettings settings_;
  QString fileName_;
  int transferKind_ = 0;
  unsigned displayMode_ = 5;
  QString progressTitle_Text_;
  ztScheduleList* schedule_ = nullptr;
  int disconnects_ = 0;  // lets a pump tick notice a disconnect it caused
};
