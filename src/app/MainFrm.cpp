#include "app/MainFrm.h"

#include "app/BLEPropDlg.h"
#include "app/COMPropDlg.h"
#include "app/ChildFrm.h"
#include "app/MainSessionHost.h"
#include "app/EditFunctionsDlg.h"
#include "app/RedirectDlg.h"
#include "app/SessionView.h"
#include "session/Session.h"
#include "fleet/ScheduleForm.h"
#include "fleet/UploadDlg.h"
#include "tools/CPFeditDlg.h"
#include "tools/DataForm.h"
#include "tools/EquationForm.h"
#include "tools/ModbusForm.h"
#include "app/TCPPropDlg.h"
#include "ui/UiHost.h"
#include "common/Version.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"
#include "drivers/BleClient.h"
#include "drivers/SerialPorts.h"

#include <QAction>
#include <QPointer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QCloseEvent>
#include <QMdiSubWindow>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <sys/stat.h>

#include <cerrno>

namespace {
TMainFrm::SessionMaker g_sessionMaker;

bool Missing(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
}
}  // namespace

void TMainFrm::SetSessionMaker(SessionMaker maker) { g_sessionMaker = std::move(maker); }

TMainFrm::TMainFrm(const QStringList& args, QWidget* parent)
    : QMainWindow(parent),
      mdi_(new QMdiArea(this)),
      startupTimer_(new QTimer(this)),
      args_(args),
      sessionHost_(std::make_unique<ztMainSessionHost>(*this)),
      viewerHost_(std::make_unique<ztMainViewerHost>(*this)) {
  setObjectName("MainFrm");
  setWindowTitle(QString::fromLatin1(kProgramTitle));
  setCentralWidget(mdi_);
  // Never larger than the screen, with room for the window manager's frame
  // (a 1024 x 768 screen has less than 797 to give).
  QSize size(1024, 797);
  if (QScreen* s = screen()) size = size.boundedTo(s->availableGeometry().size() - QSize(8, 32));
  resize(size);
  setMinimumSize(800, 300);
  BuildMenu();
  BuildToolbar();
  connect(mdi_, &QMdiArea::subWindowActivated, this, &TMainFrm::OnSubWindowActivated);
  ReadSettings();
  // Bluetooth LE needs its driver library bound; until then the item stays hidden.
  actions_["MnuNewBLE"]->setVisible(BleAvailable());
  setAcceptDrops(true);
  startupTimer_->setSingleShot(true);
  startupTimer_->setInterval(100);
  connect(startupTimer_, &QTimer::timeout, this, &TMainFrm::RunStartup);
  startupTimer_->start();
  UpdateControls(true);
}

TMainFrm::~TMainFrm() {
  // Children go first, while this window still answers their signals safely.
  // Windows closed but not yet freed are no longer listed by the area, yet
  // still its children: they must not reach this half-destroyed window either.
  disconnect(mdi_, nullptr, this, nullptr);
  for (QMdiSubWindow* s : mdi_->findChildren<QMdiSubWindow*>()) {
    if (s->widget()) disconnect(s->widget(), nullptr, this, nullptr);
    delete s;
  }
}

QAction* TMainFrm::AddAction(QMenu* menu, const QString& name, const QString& caption, std::function<void()> fn) {
  QAction* a = menu->addAction(caption);
  a->setObjectName(name);
  if (fn) connect(a, &QAction::triggered, this, [fn] { fn(); });
  actions_[name] = a;
  return a;
}

void TMainFrm::BuildMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("mnuMain");
  QMenu* file = bar->addMenu("&File");
  QMenu* mnuNew = file->addMenu("&New");
  AddAction(mnuNew, "MnuNewCOM", "&COM-port connection", [this] { MnuNewCOMClick(); });
  AddAction(mnuNew, "MnuNewBLE", "Bluetooth LE connection", [this] { MnuNewBLEClick(); });
  AddAction(mnuNew, "MnuNewTCP", "&TCP-socket connection", [this] { MnuNewTCPClick(); });
  mnuNew->addSeparator();
  AddAction(mnuNew, "mnuNewEMU", "&Logger configuration", [this] { mnuNewEMUClick(); })->setVisible(false);
  mnuNew->addSeparator()->setVisible(false);
  AddAction(mnuNew, "MnuNewSchedule", "&Schedule a remote connection", [this] { MnuNewScheduleClick(); });
  QMenu* open = file->addMenu("&Open");
  AddAction(open, "mnuOpenChild", "&Connection...", [this] { mnuOpenChildClick(); });
  AddAction(open, "mnuOpenConfiguration", "&Logger configuration", [this] { mnuOpenConfigurationClick(); })
      ->setVisible(false);
  AddAction(open, "mnuOpenLog", "Log &data...", [this] { mnuOpenLogClick(); });
  file->addSeparator();
  AddAction(file, "mnuSaveChild", "&Save", [this] { mnuSaveChildClick(); });
  AddAction(file, "mnuSaveChildAs", "Save &As...", [this] { mnuSaveChildAsClick(); });
  AddAction(file, "mnuClose", "&Close", [this] { mnuCloseClick(); });
  file->addSeparator();
  AddAction(file, "mnuExit", "E&xit", [this] { close(); });

  QMenu* control = bar->addMenu("&Control");
  AddAction(control, "mnuConnect", "&Connect", [this] { mnuConnectClick(false); });
  AddAction(control, "mnuDisconnect", "&Disconnect", [this] { mnuDisconnectClick(); });
  control->addSeparator();
  QMenu* keys = control->addMenu("Comm&ands");
  actions_["mnuKeys"] = keys->menuAction();
  AddAction(keys, "mnuEnterCommand", "E&nter...", [this] { mnuEnterCommandClick(); });
  keys->addSeparator();
  for (int n = 1; n <= 8; ++n) {
    AddAction(keys, QString("mnuKeyF%1").arg(n), QString("F&%1").arg(n), [this, n] {
      FunctionKeyPressed(controls_.fTag[n - 1]);
    });
  }
  keys->addSeparator();
  AddAction(keys, "mnuEditCommands", "&Edit...", [this] { mnuEditCommandsClick(); });
  QMenu* display = control->addMenu("Display &mode");
  actions_["mnuDisplay"] = display->menuAction();
  const char* names[] = {"mnuDisplayText", "mnuDisplayHex", "mnuDisplayMixed"};
  const char* captions[] = {"&Text", "&Hexadecimal", "&Mixed"};
  for (int m = 1; m <= 3; ++m) {
    AddAction(display, names[m - 1], captions[m - 1], [this, m] { mnuDisplayClick(m); })->setCheckable(true);
  }
  actions_["mnuDisplayText"]->setChecked(true);
  display->addSeparator();
  AddAction(display, "mnuDisplayTSH", "Time&stamp history", [this] { mnuDisplayClick(4); })->setCheckable(true);
  QMenu* ymodem = control->addMenu("&Ymodem transfer");
  actions_["mnuYmodem"] = ymodem->menuAction();
  AddAction(ymodem, "mnuYmodemSend", "&Send file", [this] { mnuYmodemSendClick(); });
  AddAction(ymodem, "mnuYmodemRecv", "&Receive file", [this] { mnuYmodemRecvClick(); });

  QMenu* tools = bar->addMenu("&Tools");
  QMenu* cfg = tools->addMenu("Remote &configuration update");
  AddAction(cfg, "mnuUpdateCFGbyTCP", "by &TCP", [this] { mnuUploadClick(ztUploadKind::TCP, false); });
  AddAction(cfg, "mnuUpdateCFGbyFTP", "by &FTP", [this] { mnuUploadClick(ztUploadKind::FTP, false); });
  AddAction(cfg, "mnuUpdateCFGbyMQTT", "by &MQTT", [this] { mnuUploadClick(ztUploadKind::MQTT, false); });
  QMenu* fw = tools->addMenu("Remote &firmware upgrade ");
  AddAction(fw, "mnuUpgradeFWbyTCP", "by TCP", [this] { mnuUploadClick(ztUploadKind::TCP, true); });
  AddAction(fw, "mnuUpgradeFWbyFTP", "by &FTP", [this] { mnuUploadClick(ztUploadKind::FTP, true); });
  AddAction(fw, "mnuUpgradeFWbyMQTT", "by &MQTT", [this] { mnuUploadClick(ztUploadKind::MQTT, true); });
  tools->addSeparator();
  AddAction(tools, "mnuModbusTerminal", "&MODBUS terminal", [this] { mnuModbusTerminalClick(); });
  AddAction(tools, "mnuRedirect", "&Redirect to TCP", [this] { btnRedirectClick(); });
  tools->addSeparator();
  AddAction(tools, "mnuEquationEvaluator", "&Equation evaluator", [this] { mnuEquationEvaluatorClick(); });
  AddAction(tools, "mnuCDF", "Custom &payload encoder", [this] { mnuCDFClick(); })->setVisible(false);

  QMenu* window = bar->addMenu("&Window");
  AddAction(window, "mnuCascade", "&Cascade", [this] { mnuCascadeClick(); })->setToolTip("Cascade windows");
  AddAction(window, "mnuHorizontal", "Tile &Horizontal", [this] { mnuTileClick(true); })
      ->setToolTip("Tile windows horizontal");
  AddAction(window, "mnuVertical", "Tile &Vertical", [this] { mnuTileClick(false); })
      ->setToolTip("Tile windows vertical");
  AddAction(window, "mnuMinimize", "&Minimize All", [this] { mnuMinimizeClick(); })
      ->setToolTip("Minimize all windows");
  AddAction(window, "mnuArrange", "&Arrange Icons", [this] { mnuArrangeClick(); })
      ->setToolTip("Arrange iconized windows");
  // "&About" is an item of the menu bar itself, not a menu.
  QAction* about = bar->addAction("&About");
  about->setObjectName("mnuAbout");
  connect(about, &QAction::triggered, this, [this] { mnuAboutClick(); });
  actions_["mnuAbout"] = about;
}

QToolButton* TMainFrm::AddButton(const QString& name, const QString& hintOrCaption, bool caption) {
  auto* b = new QToolButton(this);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setFixedSize(caption ? QSize(30, 25) : QSize(25, 25));
  if (caption)
    b->setText(hintOrCaption);
  else
    b->setToolTip(hintOrCaption);
  buttons_[name] = b;
  return b;
}

void TMainFrm::BuildToolbar() {
  QToolBar* bar = addToolBar("SpeedPanel");
  bar->setObjectName("SpeedPanel");
  bar->setMovable(false);
  bar->setFixedHeight(33);
  popMnuNew_ = new QMenu(this);
  popMnuNew_->setObjectName("popMnuNew");
  popMnuNew_->addAction("COM-port connection", this, [this] { MnuNewCOMClick(); });
  popMnuNew_->addAction("TCP-socket connection", this, [this] { MnuNewTCPClick(); });
  popMnuNew_->addAction("MODEM connection");  // no action yet

  struct B {
    const char* name;
    const char* hint;
    QStyle::StandardPixmap icon;
    std::function<void()> fn;
  } list[] = {
      {"btnNew", "New", QStyle::SP_FileIcon, [this] { popMnuNew_->popup(QCursor::pos()); }},
      {"btnOpen", "Open", QStyle::SP_DialogOpenButton, [this] { mnuOpenChildClick(); }},
      {"btnConnect", "Connect", QStyle::SP_MediaPlay, [this] { mnuConnectClick(true); }},
      {"btnDisconnect", "Disconnect", QStyle::SP_MediaStop, [this] { mnuDisconnectClick(); }},
      {"btnConfigMenu", "Show configuration menu", QStyle::SP_FileDialogDetailedView,
       [this] { btnConfigMenuClick(); }},
      {"btnActualValues", "Show actual values", QStyle::SP_FileDialogInfoView, [this] { btnActualValuesClick(); }},
      {"btnRedirect", "Redirect to TCP", QStyle::SP_BrowserReload, [this] { btnRedirectClick(); }},
  };
  for (auto& d : list) {
    QToolButton* b = AddButton(d.name, d.hint, false);
    b->setIcon(style()->standardIcon(d.icon));
    connect(b, &QToolButton::clicked, this, d.fn);
    bar->addWidget(b);
  }
  bar->addSeparator();
  for (int n = 1; n <= 8; ++n) {
    if (n == 5) bar->addSeparator();
    QToolButton* b = AddButton(QString("btnF%1").arg(n), QString("F%1").arg(n), true);
    connect(b, &QToolButton::clicked, this, [this, n] { FunctionKeyPressed(controls_.fTag[n - 1]); });
    bar->addWidget(b);
  }
}

void TMainFrm::ReadSettings() {
  ztIniFile ini(ztPaths::SettingsFile());
  QByteArray home = QFile::encodeName(ztPaths::HomeDir());
  WorkingPath = QFile::decodeName(ini.ReadString("PROPERTIES", "WORKINGPATH", home));
  DownloadPath = QFile::decodeName(ini.ReadString("PROPERTIES", "DOWNLOADPATH", home));
  UploadPath = QFile::decodeName(ini.ReadString("PROPERTIES", "UPLOADPATH", home));
  FirmwareFile = QFile::decodeName(ini.ReadString("PROPERTIES", "FWFILE", QByteArray()));
  RedirectPort = ini.ReadInteger("PROPERTIES", "REDIRECTPORT", 23);
}

void TMainFrm::RunStartup() {
  startupTimer_->stop();
  for (const QString& a : args_) OpenFile(a);
  ztIniFile ini(ztPaths::SettingsFile());
  if (!ini.ReadSection("SCHEDULES").isEmpty()) {
    Scheduler(true);
  } else if (args_.isEmpty()) {
    OpenFile(ztPaths::LastConnectionFile());
  }
  UpdateControls(true);
}

void TMainFrm::OpenFile(const QString& fileName, bool inFront) {
  switch (ztFileKindOf(fileName)) {
    case ztFileKind::Connection: {
      // A FIFO, a device or a huge file named *.ztc is refused before anything
      // is read, as is a name that is there but cannot be read (a symbolic
      // link loop, a folder in the way); only a name that is not there at
      // all opens a new session under it.
      QString error;
      if (!ztSessionSettings::CheckFile(fileName, &error) && !Missing(fileName)) {
        ztUi().Error(this, error);
        break;
      }
      CreateSession(fileName, false, nullptr);
      break;
    }
    case ztFileKind::NativeLog:
    case ztFileKind::CsvLog:
    case ztFileKind::JsonLog:
    case ztFileKind::Picture:
      AddChild(new TDataForm(int(ztFileKindOf(fileName)), fileName, viewerHost_.get()), inFront);
      break;
    case ztFileKind::None:
      break;
  }
  UpdateControls(false);
}

QMdiSubWindow* TMainFrm::AddChild(QWidget* child, bool inFront) {
  // The current window, not the active one: the area names no active window
  // while another application is active.
  QMdiSubWindow* keep = inFront ? nullptr : mdi_->currentSubWindow();
  QPointer<QWidget> keepFocus = focusWidget();
  QMdiSubWindow* sub = mdi_->addSubWindow(child);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  child->setAttribute(Qt::WA_DeleteOnClose);
  connect(child, &QObject::destroyed, this, [this] { UpdateControls(false); });
  sub->resize(child->size());  // the window keeps its designed size
  PlaceNewChild(sub);
  sub->show();  // the area activates it
  if (keep) {
    // Behind: the window that was current is active and in front again, and
    // the widget in it that had the keyboard has it again, also for when
    // this window is activated next.
    mdi_->setActiveSubWindow(keep);
    if (keepFocus && keep->isAncestorOf(keepFocus)) keepFocus->setFocus(Qt::OtherFocusReason);
    return sub;
  }
  mdi_->setActiveSubWindow(sub);
  // The new window takes the keyboard now, though nothing in it may take it
  // yet (a terminal stays disabled until linked) and this window may not be
  // the active one (a modal dialog has just closed): else the keyboard goes
  // back to the widget that had it once the activation returns, and the area
  // brings that widget's window to the front again.
  sub->setFocus(Qt::OtherFocusReason);
  return sub;
}

void TMainFrm::PlaceNewChild(QMdiSubWindow* sub) {
  // Fully visible: stepped down and right from the window added last, back
  // to the top left when the step would leave the area.
  QRect area = mdi_->viewport()->rect();
  if (area.width() < 100 || area.height() < 100) area = QRect(QPoint(0, 0), mdi_->size());
  QSize size = sub->size().boundedTo(area.size());
  QPoint at(0, 0);
  if (lastPlaced_ && lastPlaced_ != sub && lastPlaced_->isVisible() && !lastPlaced_->isMinimized())
    at = lastPlaced_->pos() + QPoint(kCascadeStep, kCascadeStep);
  if (at.x() + size.width() > area.width() || at.y() + size.height() > area.height()) at = QPoint(0, 0);
  sub->setGeometry(QRect(at, size));
  lastPlaced_ = sub;
}

QList<QWidget*> TMainFrm::Children() const {
  QList<QWidget*> out;
  for (QMdiSubWindow* s : mdi_->subWindowList()) out.append(s->widget());
  return out;
}

ztSessionView* TMainFrm::ActiveSession() const {
  QMdiSubWindow* s = mdi_->activeSubWindow();
  return s ? dynamic_cast<ztSessionView*>(s->widget()) : nullptr;
}

void TMainFrm::OnSubWindowActivated(QMdiSubWindow* w) {
  if (w) {
    activation_.removeAll(w);
    activation_.prepend(w);
  }
  UpdateControls(true);
}

void TMainFrm::UpdateControls(bool withSender) {
  ztActiveWindowState st;
  st.childCount = int(mdi_->subWindowList().size());
  if (ztSessionView* s = ActiveSession()) {
    st.kind = ztActiveWindowState::Session;
    s->FillState(st);
  } else if (TDataForm* v = ActiveViewer()) {
    st.kind = ztActiveWindowState::Viewer;
    st.viewerModified = v->Modified();
    st.fileKind = v->FileKind();
  } else if (mdi_->activeSubWindow()) {
    st.kind = ztActiveWindowState::Other;
  }
  controls_ = ztComputeControls(st, withSender, controls_);
  const ztControlState& c = controls_;
  auto en = [this](const char* name, bool on) {
    if (QAction* a = actions_.value(name)) a->setEnabled(on);
  };
  auto chk = [this](const char* name, bool on) {
    if (QAction* a = actions_.value(name)) a->setChecked(on);
  };
  en("mnuSaveChild", c.saveChild);
  en("mnuSaveChildAs", c.saveChildAs);
  en("mnuClose", c.close);
  en("mnuConnect", c.connect);
  en("mnuDisconnect", c.disconnect);
  en("mnuKeys", c.keys);
  en("mnuEditCommands", c.keys);
  en("mnuEnterCommand", c.enterCommand);
  en("mnuDisplay", c.display);
  chk("mnuDisplayText", c.displayText);
  chk("mnuDisplayHex", c.displayHex);
  chk("mnuDisplayMixed", c.displayMixed);
  chk("mnuDisplayTSH", c.displayTSH);
  en("mnuYmodem", c.ymodem);
  en("mnuYmodemSend", c.ymodemSend);
  en("mnuYmodemRecv", c.ymodemRecv);
  en("mnuRedirect", c.redirect);
  en("mnuModbusTerminal", c.modbus);
  en("mnuCDF", c.cdf);
  for (const char* n : {"mnuCascade", "mnuHorizontal", "mnuVertical", "mnuMinimize", "mnuArrange"})
    en(n, c.windowItems);
  buttons_["btnConfigMenu"]->setEnabled(c.configMenu);
  buttons_["btnActualValues"]->setEnabled(c.actualValues);
  for (int i = 0; i < 8; ++i) {
    QToolButton* b = buttons_[QString("btnF%1").arg(i + 1)];
    b->setEnabled(c.fEnabled[i]);
    b->setToolTip(c.fHint[i]);
    QAction* a = actions_[QString("mnuKeyF%1").arg(i + 1)];
    a->setText(c.fCaption[i]);
    a->setEnabled(c.fEnabled[i]);
  }
  buttons_["btnConnect"]->setEnabled(c.connect);
  buttons_["btnDisconnect"]->setEnabled(c.disconnect);
  buttons_["btnRedirect"]->setEnabled(c.redirect);
}

void TMainFrm::ActivatePrevious(QWidget* child) {
  QList<QMdiSubWindow*> order;
  for (const auto& p : activation_) {
    if (p) order.append(p);
  }
  int i = -1;
  for (int k = 0; k < order.size(); ++k) {
    if (order[k]->widget() == child) i = k;
  }
  if (i < 0) return;
  int prev = ztPreviousWindowIndex(i, int(order.size()));
  if (prev >= 0) mdi_->setActiveSubWindow(order[prev]);
  UpdateControls(false);
}

bool TMainFrm::ConnectionDialog(const QString& type, ztSessionSettings& settings) {
  if (type.compare("COM", Qt::CaseInsensitive) == 0) {
    TCOMPropDlg dlg(this, settings, ztListSerialPorts());
    return ztUi().Exec(&dlg) == QDialog::Accepted;
  }
  if (type.compare("TCP", Qt::CaseInsensitive) == 0) {
    TTCPPropDlg dlg(this, settings);
    return ztUi().Exec(&dlg) == QDialog::Accepted;
  }
  if (type.compare("BLE", Qt::CaseInsensitive) == 0) {
    TBLEPropDlg dlg(this, settings);
    return ztUi().Exec(&dlg) == QDialog::Accepted;
  }
  return false;
}

bool TMainFrm::BleAvailable() {
  // Bound once: the library stays loaded for the sessions that need it.
  static const bool bound = [] { return BLE_CLIENT().Bound; }();
  return bound;
}

void TMainFrm::NewSession(const QByteArray& section, const QString& type) {
  ztIniFile ini(ztPaths::SettingsFile());
  // A password, token or key never belongs in the defaults: one put there by
  // hand or by an old version goes as soon as the section is read.
  bool secrets = false;
  for (const char* name : {"PSW", "TOKEN", "KEY"}) secrets |= ini.ValueExists(section, name);
  if (secrets) {
    ini.BeginBatch();
    for (const char* name : {"PSW", "TOKEN", "KEY"}) ini.DeleteKey(section, name);
    if (!ini.CommitBatch())
      ztUi().Error(this, QStringLiteral("A password, token or key stored in [%1] could not be removed: %2")
                             .arg(QString::fromLatin1(section), ini.LastError()));
  }
  ztSessionSettings s = ztNewSessionDefaults(ini.ReadSectionValues(section));
  if (!ConnectionDialog(type, s)) return;
  CreateSession(QString(), false, &s);
  UpdateControls(true);
}

void TMainFrm::MnuNewCOMClick() { NewSession("TYPE_COM", "COM"); }
void TMainFrm::MnuNewTCPClick() { NewSession("TYPE_TCP", "TCP"); }
void TMainFrm::MnuNewBLEClick() { NewSession("TYPE_BLE", "BLE"); }

void TMainFrm::mnuNewEMUClick() {
  ztSessionSettings empty;
  CreateSession(QString(), true, &empty);
  UpdateControls(true);
}

QWidget* TMainFrm::CreateSession(const QString& file, bool emulated, const ztSessionSettings* settings) {
  if (g_sessionMaker) {
    QWidget* w = g_sessionMaker(this, file, emulated, settings);
    if (w) AddChild(w);
    return w;
  }
  TChildFrm* w = settings ? new TChildFrm(*sessionHost_, emulated, nullptr, false, *settings)
                          : new TChildFrm(*sessionHost_, emulated, file);
  QPointer<TChildFrm> guard(w);
  AddChild(w);
  w->FormCreate();  // may close the window again (a cancelled port dialog)
  return guard.data();
}

void TMainFrm::MnuNewScheduleClick() {
  TScheduleForm* f = Scheduler(true);
  mdi_->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(f->parentWidget()));
  f->ShowDetailsBtnClick();
}

TScheduleForm* TMainFrm::Scheduler(bool create) {
  if (scheduler_ || !create) return scheduler_;
  if (!schedulerHost_) schedulerHost_ = std::make_unique<ztMainSchedulerHost>(*this, *sessionHost_);
  auto* f = new TScheduleForm(schedulerHost_.get());
  scheduler_ = f;
  QMdiSubWindow* sub = mdi_->addSubWindow(f, Qt::SubWindow | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                 Qt::WindowMinMaxButtonsHint);
  PlaceScheduler(sub);
  f->FormCreate();
  sub->show();
  return f;
}

void TMainFrm::PlaceScheduler(QMdiSubWindow* sub) {
  const QSize area = mdi_->viewport()->size();
  int height = area.height() - 48;
  // A main window taller than the screen (797 on 768 lines) would put the
  // scheduler's foot below it.
  if (isVisible() && screen())
    height = std::min(height, screen()->availableGeometry().bottom() - mdi_->viewport()->mapToGlobal(QPoint(0, 4)).y());
  sub->setGeometry(std::max(0, area.width() - 480 - 8), 4, 480, std::max(480, height));
}

void TMainFrm::mnuOpenChildClick() {
  QString f = ztUi().OpenFileName(this, "Open connection file", WorkingPath,
                                  "zTerminal  connection files (*.ztc)");
  if (!f.isEmpty()) OpenFile(f);
}

void TMainFrm::mnuOpenConfigurationClick() {
  QString f = ztUi().OpenFileName(this, "Select configuration file", WorkingPath, "Config files (*.cfg)");
  // A configuration file opens as an emulated-logger session.
  if (!f.isEmpty()) CreateSession(f, true, nullptr);
  UpdateControls(true);
}

void TMainFrm::mnuOpenLogClick() {
  QString f = ztUi().OpenFileName(this, "Open log data file", WorkingPath,
                                  "Native text files (*.txt);;Comma seperated files (*.csv);;"
                                  "JSON files (*.jsn *.json);;Camera pictures (*.jpg *.jpeg)");
  if (!f.isEmpty()) OpenFile(f);
}

void TMainFrm::mnuSaveChildClick() {
  if (ztSessionView* s = ActiveSession())
    s->Save();
  else if (TDataForm* v = ActiveViewer())
    v->SaveFile();
  UpdateControls(false);
}

void TMainFrm::mnuSaveChildAsClick() {
  if (ztSessionView* s = ActiveSession())
    s->SaveAs();
  else if (TDataForm* v = ActiveViewer())
    v->SaveFileAs();
  UpdateControls(false);
}

TDataForm* TMainFrm::ActiveViewer() const {
  QMdiSubWindow* s = mdi_->activeSubWindow();
  return s ? qobject_cast<TDataForm*>(s->widget()) : nullptr;
}

void TMainFrm::mnuCloseClick() {
  if (QMdiSubWindow* s = mdi_->activeSubWindow()) s->close();
}

void TMainFrm::mnuConnectClick(bool fromToolbar) {
  ztSessionView* s = ActiveSession();
  if (s && (!s->IsConnected() || s->IsSerialPort())) {
    QByteArray before = s->Settings().CommaText();
    bool ok = false;
    if (fromToolbar) {
      s->Settings().SetValue("PSW", s->KeptPassword());
      s->SetDisplayMode(s->DisplayMode());
      ok = true;
    } else {
      QByteArray type = s->Settings().Value("TYPE");
      if (ztText::SameName(type, "TCP")) {
        s->Settings().SetValue("PSW", s->KeptPassword());
        ok = ConnectionDialog("TCP", s->Settings());
        if (!ok) s->Settings().SetValue("PSW", QByteArray());
      } else if (ztText::SameName(type, "COM") || ztText::SameName(type, "BLE")) {
        ok = ConnectionDialog(QString::fromLatin1(type), s->Settings());
      }
    }
    if (ok) {
      if (before.compare(s->Settings().CommaText(), Qt::CaseInsensitive) != 0) s->SetModified(true);
      s->Connect();
    }
  }
  UpdateControls(false);
}

void TMainFrm::mnuDisconnectClick() {
  if (ztSessionView* s = ActiveSession()) {
    // A connect still in progress is given up too.
    if (s->IsConnected() || s->IsConnecting()) s->Disconnect();
  }
  UpdateControls(false);
}

void TMainFrm::mnuDisplayClick(int mode) {
  if (ztSessionView* s = ActiveSession()) s->SetDisplayMode(mode);
  UpdateControls(false);
}

void TMainFrm::btnConfigMenuClick() {
  if (ztSessionView* s = ActiveSession()) s->ShowConfigMenu();
}

void TMainFrm::btnActualValuesClick() {
  if (ztSessionView* s = ActiveSession()) s->ShowActualValues();
}

void TMainFrm::FunctionKeyPressed(int tag) {
  if (ztSessionView* s = ActiveSession()) {
    if (tag > 0) s->SendFunctionKey(tag);
  }
}

void TMainFrm::mnuEnterCommandClick() {
  if (ztSessionView* s = ActiveSession()) s->EnterCommand();
}

void TMainFrm::mnuEditCommandsClick() {
  ztSessionView* s = ActiveSession();
  if (!s) return;
  TEditFunctionsDlg dlg(this, s->Settings());
  if (ztUi().Exec(&dlg) == QDialog::Accepted) s->SetModified(true);
  UpdateControls(true);
}

QString TMainFrm::AskYModemSendFile() {
  QString f = ztUi().OpenFileName(this, "Select file to send", UploadPath, "Any files (*)");
  if (!f.isEmpty()) {
    ztIniFile ini(ztPaths::SettingsFile());
    if (!ini.WriteString("PROPERTIES", "UPLOADPATH", QFile::encodeName(UploadPath)))
      ztUi().Error(this, QStringLiteral("The upload folder could not be saved: %1").arg(ini.LastError()));
  }
  return f;
}

QString TMainFrm::AskYModemReceiveFolder() {
  if (!QFileInfo(DownloadPath).isDir()) DownloadPath.clear();
  QString d = ztUi().FolderName(this, "Save received file to", DownloadPath);
  if (!d.isEmpty()) {
    DownloadPath = d;
    ztIniFile ini(ztPaths::SettingsFile());
    if (!ini.WriteString("PROPERTIES", "DOWNLOADPATH", QFile::encodeName(DownloadPath)))
      ztUi().Error(this, QStringLiteral("The download folder could not be saved: %1").arg(ini.LastError()));
  }
  return d;
}

void TMainFrm::mnuYmodemSendClick() {
  if (ztSessionView* s = ActiveSession()) {
    QString f = AskYModemSendFile();
    if (!f.isEmpty()) s->StartYmodemSend(f);
  }
  UpdateControls(true);
}

void TMainFrm::mnuYmodemRecvClick() {
  if (ztSessionView* s = ActiveSession()) {
    QString d = AskYModemReceiveFolder();
    if (!d.isEmpty()) s->StartYmodemReceive(d);
  }
  UpdateControls(true);
}

void TMainFrm::btnRedirectClick() {
  ztSessionView* s = ActiveSession();
  if (!s) return;
  int port = RedirectPort;
  TRedirectDlg dlg(this, port);
  if (ztUi().Exec(&dlg) != QDialog::Accepted) return;
  if (port != RedirectPort) {
    RedirectPort = port;
    ztIniFile ini(ztPaths::SettingsFile());
    if (!ini.WriteInteger("PROPERTIES", "REDIRECTPORT", RedirectPort))
      ztUi().Error(this, QStringLiteral("The redirect port could not be saved: %1").arg(ini.LastError()));
  }
  s->StartRedirect(RedirectPort);
  UpdateControls(true);
}

void TMainFrm::mnuUploadClick(ztUploadKind kind, bool firmware) { ztRunUploadDialog(this, kind, firmware); }

void TMainFrm::mnuModbusTerminalClick() {
  ztSessionView* v = ActiveSession();
  if (!v) return;
  // The window follows the session while it is open; a window that closes
  // meanwhile leaves it without a driver.
  QPointer<QWidget> alive(v->Widget());
  ztModbusSession m;
  m.settings = &v->Settings();
  m.driver = [alive, v]() -> ztDriver* { return alive ? v->Driver() : nullptr; };
  m.linked = [alive, v] {
    ztActiveWindowState st;
    if (alive) v->FillState(st);
    return alive && st.linked;
  };
  m.transferKind = [alive, v] { return alive ? v->TransferKind() : 0; };
  m.markModified = [alive, v] {
    if (alive) v->SetModified(true);
  };
  m.pausePump = [alive, v](bool paused) {
    if (alive && v->Logic()) v->Logic()->PausePump(paused);
  };
  ztOpenModbusTerminal(this, m);
  UpdateControls(true);
  GiveKeyboardBack();
}

void TMainFrm::mnuEquationEvaluatorClick() {
  ztSessionView* s = ActiveSession();
  TEquationForm::Execute(this, s ? &s->Settings() : nullptr, [s] {
    if (s) s->SetModified(true);
  });
  UpdateControls(true);
  GiveKeyboardBack();
}

void TMainFrm::GiveKeyboardBack() {
  // The keyboard would otherwise stay wherever the window system puts it
  // once the tool has gone, which need not be the terminal the user sees.
  // Until the main window is active again the area may name no active
  // window; the one activated last is the one that will be.
  QMdiSubWindow* sub = mdi_->activeSubWindow();
  if (!sub && !activation_.isEmpty()) sub = activation_.first();
  if (auto* s = sub ? dynamic_cast<ztSessionView*>(sub->widget()) : nullptr) s->TakeKeyboard();
}

void TMainFrm::mnuCDFClick() {
  // Payloads are built from the records of a native or JSON log.
  TDataForm* v = ActiveViewer();
  if (!v || (v->FileKind() != TDataForm::NativeLog && v->FileKind() != TDataForm::JsonLog)) return;
  TCPFeditDlg dlg(this, v);
  ztUi().Exec(&dlg);
}

QList<QMdiSubWindow*> TMainFrm::NormalWindowsBesideScheduler(QRect* beside) {
  // The scheduler has a fixed width, so no arrangement may size it: it goes
  // back to its place at the right edge, and the others share what is left.
  QRect area = mdi_->viewport()->rect();
  QList<QMdiSubWindow*> list;
  for (QMdiSubWindow* s : mdi_->subWindowList()) {
    if (s->isMinimized() || s->isMaximized()) s->showNormal();
    if (scheduler_ && s->widget() == scheduler_) {
      PlaceScheduler(s);
      // In an area too narrow for it the scheduler covers the left edge too;
      // then there is nothing beside it, and the others use the whole area.
      if (s->isVisible() && s->x() > 0) area.setRight(std::min(area.right(), s->x() - 1));
    } else if (s->isVisible()) {
      list.append(s);
    }
  }
  if (beside) *beside = area;
  return list;
}

void TMainFrm::mnuCascadeClick() {
  // Stepped down and right from the top left, each keeping a usable size;
  // the active window stays in front. Windows are made small enough for the
  // whole cascade to fit the area, down to the usable size; only below that
  // does the cascade start again at the top left. The cascade may run over
  // the scheduler: each window keeps a usable size rather than a slot.
  QMdiSubWindow* active = mdi_->activeSubWindow();
  const QList<QMdiSubWindow*> list = NormalWindowsBesideScheduler(nullptr);
  const QRect area = mdi_->viewport()->rect();
  const int steps = std::max(0, int(list.size()) - 1) * kCascadeStep;
  const QSize usable = QSize(kUsableWidth, kUsableHeight).boundedTo(area.size());
  const QSize room = (area.size() - QSize(steps, steps)).expandedTo(usable);
  QPoint at(0, 0);
  for (QMdiSubWindow* s : list) {
    QSize size = s->size().expandedTo(usable).boundedTo(room);
    if (at.x() + size.width() > area.width() || at.y() + size.height() > area.height()) at = QPoint(0, 0);
    s->setGeometry(QRect(at, size));
    s->raise();
    at += QPoint(kCascadeStep, kCascadeStep);
  }
  if (active) {
    mdi_->setActiveSubWindow(active);
    active->raise();
  }
}

void TMainFrm::mnuTileClick(bool horizontal) {
  // Horizontal: full-width windows stacked top to bottom; vertical: side by
  // side, full height; both in the area beside the scheduler.
  QRect area;
  const QList<QMdiSubWindow*> list = NormalWindowsBesideScheduler(&area);
  const int n = int(list.size());
  for (int i = 0; i < n; ++i) {
    // Each slot ends where the next begins, so the last one reaches the edge.
    const int from = (horizontal ? area.height() : area.width()) * i / n;
    const int to = (horizontal ? area.height() : area.width()) * (i + 1) / n;
    list[i]->setGeometry(horizontal ? QRect(area.left(), area.top() + from, area.width(), to - from)
                                    : QRect(area.left() + from, area.top(), to - from, area.height()));
  }
}

void TMainFrm::mnuMinimizeClick() {
  QList<QMdiSubWindow*> list = mdi_->subWindowList();
  for (int i = int(list.size()) - 1; i >= 0; --i) list[i]->showMinimized();
}

void TMainFrm::mnuArrangeClick() {
  // Minimised windows in a row along the bottom edge.
  QRect area = mdi_->viewport()->rect();
  int x = 0;
  for (QMdiSubWindow* s : mdi_->subWindowList()) {
    if (!s->isMinimized()) continue;
    QSize sz = s->size();
    s->move(x, area.height() - sz.height());
    x += sz.width();
  }
}

QString TMainFrm::AboutText() {
  QStringList lines = {"A Terminal emulator with some ZAVO data loggers aware features.",
                       "",
                       "You can use any other generic serial USB terminal to configure ZAVO devices,",
                       "but zavoTerminal has some convenient ZAVO aware features.",
                       "",
                       "- Auto terminal screen refresh when displaying a new ZAVO device menu",
                       "- Menu navigation by clicking screen elements like menu items [x]",
                       "- Select multiple choice options by clicking (x = , y = )",
                       "- Select confirmation questions by clicking (yes/no)",
                       "- In screen prompt for editing names & numbers"};
  return lines.join('\n');
}

namespace {
// The question a window asks before it closes, asked without closing it.
bool AskBeforeClose(QWidget* w) {
  if (auto* v = dynamic_cast<ztSessionView*>(w)) return v->AskBeforeClose();
  if (auto* d = qobject_cast<TDataForm*>(w)) return d->AskBeforeClose();
  return true;
}

void AskAgainBeforeClose(const QList<QPointer<QMdiSubWindow>>& windows) {
  for (const QPointer<QMdiSubWindow>& s : windows) {
    if (!s) continue;
    if (auto* v = dynamic_cast<ztSessionView*>(s->widget()))
      v->AskAgainBeforeClose();
    else if (auto* d = qobject_cast<TDataForm*>(s->widget()))
      d->AskAgainBeforeClose();
  }
}
}  // namespace

void TMainFrm::closeEvent(QCloseEvent* e) {
  // Each modified window asks, as File > Close does, and every one is asked
  // before any closes: Cancel keeps every window and its connection (a
  // secure-tunnel session cannot simply be opened again), and what a Yes
  // saved stays saved. A window that came during a question's modal loop is
  // asked too. The scheduler goes with this window.
  QList<QPointer<QMdiSubWindow>> asked;
  auto keep = [&] {
    AskAgainBeforeClose(asked);
    e->ignore();
  };
  for (bool more = true; more;) {
    QList<QPointer<QMdiSubWindow>> fresh;
    for (QMdiSubWindow* s : mdi_->subWindowList()) {
      if (s->widget() != scheduler_ && !asked.contains(s)) fresh << s;
    }
    more = !fresh.isEmpty();
    for (const QPointer<QMdiSubWindow>& s : fresh) {
      asked << s;
      if (s && !AskBeforeClose(s->widget())) return keep();
    }
  }
  // All answered: none asks again.
  for (const QPointer<QMdiSubWindow>& s : asked) {
    if (s && !s->close()) return keep();
  }
  // Written once, here: the scheduler going later finds nothing changed. A
  // list still being read is as stored; the window does not wait for it.
  QString error;
  if (scheduler_ && !scheduler_->Loading() && !scheduler_->SaveSchedules(&error))
    ztUi().Error(this, QStringLiteral("The scheduled connections could not be saved: %1").arg(error));
  QMainWindow::closeEvent(e);
}

void TMainFrm::mnuAboutClick() { ztUi().Information(this, AboutText()); }

void TMainFrm::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void TMainFrm::dropEvent(QDropEvent* e) {
  QStringList files;
  for (const QUrl& u : e->mimeData()->urls()) {
    if (u.isLocalFile() && !u.toLocalFile().isEmpty()) files << u.toLocalFile();
  }
  e->acceptProposedAction();
  // Opened once the drop has finished: a file may ask for a password in a
  // modal dialog, which must not run while the drag source still waits.
  QTimer::singleShot(0, this, [this, files] {
    for (const QString& f : files) OpenFile(f);
  });
}
