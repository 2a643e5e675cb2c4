#pragma once
#include "session/ControlRules.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QTimer;
class QToolButton;
class ztSessionView;
enum class ztUploadKind;

// The main window: a multiple-document area holding the session windows and
// log data viewers, with the menu, the toolbar and the function keys.
class TMainFrm : public QMainWindow {
  Q_OBJECT
 public:
  // args: the files named on the command line, opened by the start-up step.
  explicit TMainFrm(const QStringList& args = {}, QWidget* parent = nullptr);
  ~TMainFrm() override;

  QMdiArea* MdiArea() const { return mdi_; }
  QAction* Action(const QString& name) const { return actions_.value(name); }
  QToolButton* Button(const QString& name) const { return buttons_.value(name); }

  // Opens one file by its extension; a viewer not in front opens behind the
  // current window, which keeps the keyboard.
  void OpenFile(const QString& fileName, bool inFront = true);
  // Adds a child window to the area and shows it, in front or behind the
  // current window.
  QMdiSubWindow* AddChild(QWidget* child, bool inFront = true);
  // Recomputes enabled, checked and caption states from the active window.
  void UpdateControls(bool withSender = false);
  // Brings the window that was active before `child` to the front.
  void ActivatePrevious(QWidget* child);
  ztSessionView* ActiveSession() const;
  // The active log data viewer, if the active window is one.
  class TDataForm* ActiveViewer() const;
  QList<QWidget*> Children() const;
  void RunStartup();  // the one-shot start-up step (normally from the timer)

  int RedirectPort = 23;
  QString DownloadPath;
  QString UploadPath;
  QString WorkingPath;
  QString FirmwareFile;

  static QString AboutText();

  // Creates, adds and starts a session window (file: a connection file, or
  // an emulated logger's configuration file; settings: a new session's).
  QWidget* CreateSession(const QString& file, bool emulated, const ztSessionSettings* settings);
  bool ConnectionDialog(const QString& type, ztSessionSettings& settings);

  // Replaces the session window maker (tests).
  using SessionMaker = std::function<QWidget*(TMainFrm*, const QString& file, bool emulated,
                                              const ztSessionSettings* settings)>;
  static void SetSessionMaker(SessionMaker maker);

  // The scheduler window, made on first use (placed at the right edge).
  class TScheduleForm* Scheduler(bool create);

 public slots:
  void MnuNewCOMClick();
  void MnuNewTCPClick();
  void MnuNewBLEClick();
  void mnuNewEMUClick();
  void MnuNewScheduleClick();
  void mnuOpenChildClick();
  void mnuOpenConfigurationClick();
  void mnuOpenLogClick();
  void mnuSaveChildClick();
  void mnuSaveChildAsClick();
  void mnuCloseClick();
  void mnuConnectClick(bool fromToolbar = false);
  void mnuDisconnectClick();
  void mnuDisplayClick(int mode);
  void btnConfigMenuClick();
  void btnActualValuesClick();
  void FunctionKeyPressed(int tag);
  void mnuEnterCommandClick();
  void mnuEditCommandsClick();
  // The YMODEM file and folder choice, with the folders kept in the settings;
  // used by the menu and by a logger's screen that asks for a transfer.
  QString AskYModemSendFile();
  QString AskYModemReceiveFolder();
  void mnuYmodemSendClick();
  void mnuYmodemRecvClick();
  void btnRedirectClick();
  void mnuUploadClick(ztUploadKind kind, bool firmware);
  void mnuModbusTerminalClick();
  void mnuEquationEvaluatorClick();
  void mnuCDFClick();
  void mnuCascadeClick();
  void mnuTileClick(bool horizontal);
  void mnuMinimizeClick();
  void mnuArrangeClick();
  void mnuAboutClick();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  QAction* AddAction(QMenu* menu, const QString& name, const QString& caption, std::function<void()> fn);
  QToolButton* AddButton(const QString& name, const QString& hintOrCaption, bool caption);
  void BuildMenu();
  void BuildToolbar();
  void ReadSettings();
  void NewSession(const QByteArray& section, const QString& type);
  void OnSubWindowActivated(QMdiSubWindow* w);
  // A tool window has closed: the active session's terminal takes the keyboard.
  void GiveKeyboardBack();

  QMdiArea* mdi_;
  QTimer* startupTimer_;
  QStringList args_;
  QHash<QString, QAction*> actions_;
  QHash<QString, QToolButton*> buttons_;
  QMenu* popMnuNew_ = nullptr;
  ztControlState controls_;
  std::unique_ptr<class ztMainSessionHost> sessionHost_;
  std::unique_ptr<class ztMainViewerHost> viewerHost_;
  std::unique_ptr<class ztMainSchedulerHost> schedulerHost_;
  QPointer<class TScheduleForm> scheduler_;
  QList<QPointer<QMdiSubWindow>> activation_;  // most recent first
  QPointer<QMdiSubWindow> lastPlaced_;
  static constexpr int kCascadeStep = 28;
  // Cascade grows smaller windows to this, so the terminal stays readable.
  static constexpr int kUsableWidth = 640, kUsableHeight = 420;
  void PlaceNewChild(QMdiSubWindow* sub);
  // The scheduler's place: at the right edge, from the top to near the foot.
  void PlaceScheduler(QMdiSubWindow* sub);
  // Every child window in its normal state and the scheduler at its place;
  // returns the other visible windows in creation order, and in beside the
  // part of the area left of the scheduler (all of it without one).
  QList<QMdiSubWindow*> NormalWindowsBesideScheduler(QRect* beside);
  // Whether the Bluetooth LE driver library binds on this computer.
  static bool BleAvailable();
};
