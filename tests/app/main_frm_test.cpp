#include "app/COMPropDlg.h"
#include "app/ChildFrm.h"
#include "app/EditFunctionsDlg.h"
#include "app/MainFrm.h"
#include "app/MainSessionHost.h"
#include "app/RedirectDlg.h"
#include "app/SessionView.h"
#include "ui/UiHost.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/YModem.h"
#include "common/SecretStore.h"
#include "fleet/ScheduleForm.h"
#include "support/FakeDriver.h"
#include "support/FileSizeLimit.h"
#include "support/Peer.h"
#include "support/ScriptedUi.h"
#include "tools/DataForm.h"
#include "tools/EquationForm.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QTest>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMdiArea>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <QDropEvent>
#include <QMdiSubWindow>
#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

namespace {

class FakeSession : public QWidget, public ztSessionView {
 public:
  QString file;
  ztActiveWindowState st;
  ztSessionSettings settings;
  QByteArray kept;
  int connects = 0, disconnects = 0, displaySet = 0;
  QList<int> keys;

  QWidget* Widget() override { return this; }
  ztSession* Logic() override { return nullptr; }
  void FillState(ztActiveWindowState& s) override {
    int n = s.childCount;
    s = st;
    s.kind = ztActiveWindowState::Session;
    s.childCount = n;
    s.settings = settings;
  }
  ztSessionSettings& Settings() override { return settings; }
  void SetModified(bool m) override { st.modified = m; }
  bool Modified() const override { return st.modified; }
  bool IsConnected() const override { return st.connected; }
  bool IsConnecting() const override { return false; }
  bool IsSerialPort() const override { return st.serialPort; }
  bool IsSecureTunnel() const override { return st.secureTunnel; }
  bool IsEmulated() const override { return st.emulated; }
  const QByteArray& SerialNumber() const override { return sn; }
  QByteArray sn;
  int TransferKind() const override { return st.transferKind; }
  ztDriver* Driver() const override { return nullptr; }
  QByteArray KeptPassword() const override { return kept; }
  void Connect() override {
    ++connects;
    settings.SetValue("PSW", "");
  }
  void Disconnect() override { ++disconnects; }
  unsigned DisplayMode() const override { return unsigned(st.displayMode); }
  void SetDisplayMode(unsigned m) override {
    ++displaySet;
    st.displayMode = int(m);
  }
  void ShowConfigMenu() override {}
  void ShowActualValues() override {}
  void SendFunctionKey(int n) override { keys.append(n); }
  void EnterCommand() override {}
  void StartYmodemSend(const QString&) override {}
  void StartYmodemReceive(const QString&) override {}
  void StartRedirect(int port) override { redirects.append(port); }
  QList<int> redirects;
  bool Save() override { return true; }
  bool SaveAs() override { return true; }
  bool AskBeforeClose() override { return true; }
  void AskAgainBeforeClose() override {}
  void TakeKeyboard() override {}
};

class SilentUi : public ztUiHost {
 public:
  QStringList infos;
  int execs = 0;
  bool cancel = false;
  std::function<int(QDialog*)> onExec;
  // Confirms every dialog with its default button (or cancels it).
  int Exec(QDialog* d) override {
    ++execs;
    if (onExec) return onExec(d);
    if (cancel) return QDialog::Rejected;
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->isDefault()) {
        b->click();
        break;
      }
    }
    return d->result();
  }
  void Information(QWidget*, const QString& t) override { infos.append(t); }
  void Error(QWidget*, const QString& t) override { infos.append(t); }
  QStringList fileDialogs;  // titles
  QString pick;             // what every chooser answers (empty: cancelled)
  QString OpenFileName(QWidget*, const QString& title, const QString&, const QString&) override {
    fileDialogs.append(title);
    return pick;
  }
  QString FolderName(QWidget*, const QString& title, const QString&) override {
    fileDialogs.append(title);
    return pick;
  }
};

// Keeps a main window's start-up step from opening the last-connection file
// when a test that runs events takes longer than its 100 ms.
void NoStartup(TMainFrm& w) {
  for (QTimer* t : w.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
}

struct MainFrmTest : ::testing::Test {
  SilentUi ui;
  ztUiHost* previousUi = nullptr;
  QStringList opened;
  void SetUp() override {
    previousUi = &ztUi();
    ztSetUi(&ui);
    QFile::remove(ztPaths::SettingsFile());
    TMainFrm::SetSessionMaker([this](TMainFrm*, const QString& f, bool, const ztSessionSettings*) {
      opened.append(f);
      auto* s = new FakeSession;
      s->file = f;
      return s;
    });
  }
  void TearDown() override {
    ztSetUi(previousUi);
    TMainFrm::SetSessionMaker(nullptr);
  }
};

}  // namespace

TEST_F(MainFrmTest, MenusCaptionsAndHiddenItems) {
  TMainFrm w;
  EXPECT_EQ(w.windowTitle(), QString("zavoTerminal V3.25"));
  EXPECT_EQ(w.Action("MnuNewCOM")->text(), QString("&COM-port connection"));
  EXPECT_EQ(w.Action("mnuUpgradeFWbyTCP")->text(), QString("by TCP"));
  QStringList bar;
  for (QAction* a : w.menuBar()->actions()) bar << a->text() + (a->menu() ? "/" : "");
  EXPECT_EQ(bar, (QStringList{"&File/", "&Control/", "&Tools/", "&Window/", "&About"}));
  w.Action("mnuAbout")->trigger();
  EXPECT_EQ(ui.infos, QStringList{TMainFrm::AboutText()});
  for (const char* hidden : {"MnuNewBLE", "mnuNewEMU", "mnuOpenConfiguration", "mnuCDF"})
    EXPECT_FALSE(w.Action(hidden)->isVisible()) << hidden;
  EXPECT_FALSE(w.Action("mnuClose")->isEnabled());
  EXPECT_FALSE(w.Action("mnuConnect")->isEnabled());
  EXPECT_EQ(TMainFrm::AboutText(),
            "A Terminal emulator with some ZAVO data loggers aware features.\n"
            "\n"
            "You can use any other generic serial USB terminal to configure ZAVO devices,\n"
            "but zavoTerminal has some convenient ZAVO aware features.\n"
            "\n"
            "- Auto terminal screen refresh when displaying a new ZAVO device menu\n"
            "- Menu navigation by clicking screen elements like menu items [x]\n"
            "- Select multiple choice options by clicking (x = , y = )\n"
            "- Select confirmation questions by clicking (yes/no)\n"
            "- In screen prompt for editing names & numbers");
}

TEST_F(MainFrmTest, StartupOpensArgumentsThenLastConnection) {
  {
    TMainFrm w;
    w.RunStartup();
    EXPECT_EQ(opened, QStringList{ztPaths::LastConnectionFile()});
  }
  opened.clear();
  {
    TMainFrm w({"/x/a.ztc", "/x/log.CSV", "/x/b.ZTC", "/x/c.cfg"});
    w.RunStartup();
    EXPECT_EQ(opened, (QStringList{"/x/a.ztc", "/x/b.ZTC"}));
    // The log opens in a viewer (which says it cannot read the missing file).
    ASSERT_EQ(w.Children().size(), 3);
    EXPECT_NE(qobject_cast<TDataForm*>(w.Children()[1]), nullptr);
  }
  opened.clear();
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ASSERT_TRUE(ini.WriteString("SCHEDULES", "1234", "x"));
    ASSERT_TRUE(ini.WriteString("PROPERTIES", "REDIRECTPORT", "abc"));
    TMainFrm w;
    w.RunStartup();
    EXPECT_TRUE(opened.isEmpty());  // schedules stored: no last-connection file
    EXPECT_EQ(w.RedirectPort, 23);
  }
}

TEST_F(MainFrmTest, ControlsFollowActiveSessionAndToolbarConnect) {
  TMainFrm w;
  w.show();
  auto* s = new FakeSession;
  s->settings.SetValue("TYPE", "TCP");
  s->settings.SetValue("F2NAME", "Reboot");
  s->settings.SetValue("F2DATA", "<02>");
  s->kept = "secret";
  w.AddChild(s);
  w.UpdateControls(true);
  EXPECT_TRUE(w.Action("mnuConnect")->isEnabled());
  EXPECT_TRUE(w.Button("btnConnect")->isEnabled());
  EXPECT_FALSE(w.Button("btnF2")->isEnabled());  // not linked yet
  EXPECT_EQ(w.Action("mnuKeyF2")->text(), QString("F&2 - Reboot"));
  EXPECT_EQ(w.Button("btnF2")->toolTip(), QString("Reboot"));

  // Toolbar Connect: password back, no dialog, and the session counts as modified.
  w.Button("btnConnect")->click();
  EXPECT_EQ(s->connects, 1);
  EXPECT_EQ(s->displaySet, 1);
  EXPECT_TRUE(s->st.modified);

  s->st.connected = s->st.linked = true;
  w.UpdateControls(false);
  EXPECT_TRUE(w.Button("btnF2")->isEnabled());
  w.Button("btnF2")->click();
  EXPECT_EQ(s->keys, QList<int>{2});
  EXPECT_TRUE(w.Action("mnuDisconnect")->isEnabled());
  w.Action("mnuDisconnect")->trigger();
  EXPECT_EQ(s->disconnects, 1);
}

TEST_F(MainFrmTest, MenuConnectWithoutTypeAndRedirectWithStoredPort) {
  TMainFrm w;
  w.show();
  auto* s = new FakeSession;
  w.AddChild(s);
  w.mnuConnectClick(false);  // no TYPE: no dialog, no connect
  EXPECT_EQ(ui.execs, 0);
  EXPECT_EQ(s->connects, 0);

  s->st.connected = s->st.linked = true;
  w.UpdateControls(false);
  w.btnRedirectClick();
  EXPECT_EQ(ui.execs, 1);
  EXPECT_EQ(s->redirects, QList<int>{23});
  // The stored port was not changed, so nothing was written.
  EXPECT_FALSE(ztIniFile(ztPaths::SettingsFile()).ValueExists("PROPERTIES", "REDIRECTPORT"));
}

TEST_F(MainFrmTest, WindowArrangementCommands) {
  TMainFrm w;
  w.resize(1000, 800);
  w.show();
  for (int i = 0; i < 3; ++i) w.AddChild(new FakeSession);
  QList<QMdiSubWindow*> subs = w.MdiArea()->subWindowList();
  ASSERT_EQ(subs.size(), 3);
  subs[1]->showMinimized();

  w.mnuTileClick(true);  // one above the other, full width
  QRect area = w.MdiArea()->viewport()->rect();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(subs[i]->isMinimized());
    EXPECT_EQ(subs[i]->geometry().width(), area.width());
    EXPECT_EQ(subs[i]->geometry().top(), area.height() * i / 3);
  }
  w.mnuTileClick(false);  // side by side, full height
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(subs[i]->geometry().height(), area.height());
    EXPECT_EQ(subs[i]->geometry().left(), area.width() * i / 3);
  }
  w.mnuMinimizeClick();
  for (QMdiSubWindow* s : subs) EXPECT_TRUE(s->isMinimized());
  w.mnuArrangeClick();  // icons in a row along the bottom
  EXPECT_EQ(subs[0]->geometry().bottom(), area.height() - 1);
  EXPECT_EQ(subs[1]->geometry().left(), subs[0]->geometry().right() + 1);
  for (QMdiSubWindow* s : subs) s->showNormal();
  for (QMdiSubWindow* s : subs) s->resize(200, 150);  // as tiling left them
  w.mnuCascadeClick();  // each window offset from the one before, at a usable size
  EXPECT_LT(subs[0]->geometry().top(), subs[1]->geometry().top());
  EXPECT_LT(subs[1]->geometry().top(), subs[2]->geometry().top());
  for (QMdiSubWindow* s : subs) {
    EXPECT_TRUE(area.contains(s->geometry())) << s->geometry().x() << "," << s->geometry().y();
    EXPECT_GE(s->width(), std::min(area.width(), 640));
    EXPECT_GE(s->height(), std::min(area.height(), 420));
  }
}

// New session windows open fully visible, each stepped from the one before.
TEST_F(MainFrmTest, NewWindowsOpenFullyVisible) {
  TMainFrm w;
  NoStartup(w);
  w.resize(1100, 800);
  w.show();
  QRect area = w.MdiArea()->viewport()->rect();
  QList<QMdiSubWindow*> subs;
  for (int i = 0; i < 8; ++i) {
    auto* f = new FakeSession;
    f->resize(860, 600);
    subs << w.AddChild(f);
  }
  for (QMdiSubWindow* s : subs) EXPECT_TRUE(area.contains(s->geometry()));
  EXPECT_EQ(subs[1]->pos() - subs[0]->pos(), QPoint(28, 28));
}

// Exit asks about each modified session as Close does; Cancel keeps the program.
TEST_F(MainFrmTest, ExitAsksForModifiedSessions) {
  TMainFrm w;
  NoStartup(w);
  w.show();
  struct Asking : FakeSession {
    int asked = 0;
    bool keep = true;
    bool AskBeforeClose() override {
      ++asked;
      return !keep;
    }
  };
  auto* a = new Asking;
  w.AddChild(a);
  EXPECT_FALSE(w.close());
  EXPECT_EQ(a->asked, 1);
  EXPECT_TRUE(w.isVisible());
  a->keep = false;
  EXPECT_TRUE(w.close());
  EXPECT_EQ(a->asked, 2);
}

// Real session windows: one that closes itself while it opens, one closed by
// a cancelled port dialog at Connect, and the main window going with sessions open.
TEST_F(MainFrmTest, SessionsClosingThemselvesAndMainWindowGoing) {
  TMainFrm::SetSessionMaker(nullptr);
  QFile::remove(ztPaths::LastConnectionFile());
  QTemporaryDir dir;
  QString tcp = dir.filePath("tunnel.ztc");
  {
    QFile f(tcp);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("type=tcp\r\nSERVER=127.0.0.1\r\nSN=12\r\n");
  }
  auto flush = [] {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  {
    TMainFrm w;
    NoStartup(w);
    w.show();
    ui.cancel = true;  // the password dialog of the opening session is cancelled
    w.OpenFile(tcp);
    flush();
    EXPECT_TRUE(w.Children().isEmpty());
    EXPECT_FALSE(w.Action("mnuClose")->isEnabled());
    EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));

    // A file without TYPE asks for the port at connect; cancelling closes it.
    QString bare = dir.filePath("bare.ztc");
    w.OpenFile(bare);
    flush();
    EXPECT_TRUE(w.Children().isEmpty());

    // An emulated logger stays open; the toolbar Connect on it is a no-op.
    ui.cancel = false;
    w.mnuNewEMUClick();
    ASSERT_EQ(w.Children().size(), 1);
    EXPECT_FALSE(w.Button("btnConnect")->isEnabled());
    w.mnuNewEMUClick();
    ASSERT_EQ(w.Children().size(), 2);
  }  // the main window goes with both sessions open
  flush();
}

TEST_F(MainFrmTest, FunctionKeysFollowTheEditorAtOnce) {
  TMainFrm w;
  w.show();
  auto* s = new FakeSession;
  s->st.connected = s->st.linked = true;
  w.AddChild(s);
  EXPECT_FALSE(w.Button("btnF3")->isEnabled());
  ui.onExec = [](QDialog* d) {
    auto* e = qobject_cast<TEditFunctionsDlg*>(d);
    if (!e) return int(QDialog::Rejected);
    e->FunctionList->item(2, TEditFunctionsDlg::KeyNameCol)->setText("Dump");
    e->FunctionList->item(2, TEditFunctionsDlg::FunctionDataCol)->setText("<05>");
    e->OkBtnClick();
    return e->result();
  };
  w.Action("mnuEditCommands")->trigger();
  EXPECT_TRUE(s->st.modified);
  EXPECT_EQ(w.Action("mnuKeyF3")->text(), QString("F&3 - Dump"));
  EXPECT_EQ(w.Button("btnF3")->toolTip(), QString("Dump"));
  EXPECT_TRUE(w.Button("btnF3")->isEnabled());
  EXPECT_TRUE(w.Action("mnuSaveChild")->isEnabled());
  w.Button("btnF3")->click();
  EXPECT_EQ(s->keys, QList<int>{3});
}

TEST_F(MainFrmTest, ActivatePreviousFollowsActivationOrder) {
  TMainFrm w;
  w.show();
  QList<FakeSession*> s;
  for (int i = 0; i < 3; ++i) {
    s.append(new FakeSession);
    w.AddChild(s.last());
  }
  auto active = [&] { return w.MdiArea()->activeSubWindow()->widget(); };
  ASSERT_EQ(active(), s[2]);  // order now 2, 1, 0
  w.ActivatePrevious(s[2]);   // first of three: the one activated before it
  EXPECT_EQ(active(), s[1]);  // order 1, 2, 0
  w.ActivatePrevious(s[0]);   // last: the one above it in the order
  EXPECT_EQ(active(), s[2]);
  FakeSession outside;
  w.ActivatePrevious(&outside);  // not a child: nothing changes
  EXPECT_EQ(active(), s[2]);

  // With two windows, the first of them brings nothing to the front.
  w.MdiArea()->subWindowList()[0]->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(w.Children().size(), 2);
  QWidget* before = active();
  w.ActivatePrevious(before);
  EXPECT_EQ(active(), before);
}

// A window closed just before the main window goes is freed with it.
TEST_F(MainFrmTest, MainWindowGoingRightAfterAChildClosed) {
  TMainFrm::SetSessionMaker(nullptr);
  QTemporaryDir dir;
  QString tcp = dir.filePath("tunnel.ztc");
  {
    QFile f(tcp);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("TYPE=TCP\r\nSERVER=127.0.0.1\r\nSN=12\r\n");
  }
  {
    TMainFrm w;
    w.show();
    w.AddChild(new FakeSession);
    w.mnuNewEMUClick();
    ui.cancel = true;
    w.OpenFile(tcp);  // closes itself while opening
    w.mnuCloseClick();
    ASSERT_EQ(w.Children().size(), 1);
  }  // no event ran since: the closed windows are still to be freed
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The logger's YMODEM prompt starts the transfer in the session that shows
// it, whichever window is active, and asks through the same chooser as the menu.
TEST_F(MainFrmTest, YmodemPromptStartsTheTransferInTheAskingSessionOnly) {
  TMainFrm w;
  NoStartup(w);
  w.show();
  ztMainSessionHost host(w);
  QList<ztFakeDriver*> fakes;
  auto factory = [&](const ztSessionSettings&, bool, const QString&, const QByteArray&, bool) {
    ztSessionDriver d;
    d.description = "COM1,9600";
    auto f = std::make_unique<ztFakeDriver>();
    fakes.append(f.get());
    d.driver = std::move(f);
    return d;
  };
  ztSessionSettings com({"TYPE=COM", "COMPORT=1"});
  auto* first = new TChildFrm(host, false, nullptr, false, com, factory);
  auto* second = new TChildFrm(host, false, nullptr, false, com, factory);
  w.AddChild(first);
  first->FormCreate();
  w.AddChild(second);
  second->FormCreate();
  ASSERT_EQ(fakes.size(), 2);
  first->Session().PumpStep();
  second->Session().PumpStep();
  w.MdiArea()->setActiveSubWindow(w.MdiArea()->subWindowList()[0]);
  ASSERT_EQ(w.ActiveSession(), first);

  ui.pick = QStringLiteral("/tmp/firmware.bin");
  fakes[1]->Feed("Y-Modem Receiving...");
  second->Session().PumpStep();
  EXPECT_EQ(ui.fileDialogs, QStringList{"Select file to send"});
  EXPECT_EQ(second->TransferKind(), int(ztTransferYModemSend));
  EXPECT_EQ(first->TransferKind(), int(ztTransferNone));
  EXPECT_EQ(w.ActiveSession(), first);  // the prompt does not steal the focus

  // Cancelling the chooser starts nothing.
  ui.pick.clear();
  fakes[0]->Feed("\fY-Modem Sending...");
  first->Session().PumpStep();
  EXPECT_EQ(ui.fileDialogs, (QStringList{"Select file to send", "Save received file to"}));
  EXPECT_EQ(first->TransferKind(), int(ztTransferNone));
}

struct DropTarget : TMainFrm {
  using TMainFrm::dropEvent;
};

TEST_F(MainFrmTest, DroppedFilesOpenInOrderOnceTheDropHasFinished) {
  DropTarget w;
  NoStartup(w);
  w.show();
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile("/x/b.ztc"), QUrl::fromLocalFile("/x/notes.cfg"),
                 QUrl::fromLocalFile("/x/a.ZTC")});
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  w.dropEvent(&drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_TRUE(opened.isEmpty());  // nothing opens inside the drop itself
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, (QStringList{"/x/b.ztc", "/x/a.ZTC"}));
  delete mime;
}

namespace {

// The tool items open the real tools on the active session's settings.
TEST_F(MainFrmTest, EquationEvaluatorOpensOnTheActiveSession) {
  TMainFrm w;
  NoStartup(w);
  auto* s = new FakeSession;
  s->settings.SetValue("TYPE", "COM");
  w.AddChild(s);
  QString caption;
  ui.onExec = [&](QDialog* d) {
    if (qobject_cast<TEquationForm*>(d)) caption = d->windowTitle();
    return int(QDialog::Rejected);
  };
  w.Action("mnuEquationEvaluator")->trigger();
  EXPECT_EQ(ui.execs, 1);
  EXPECT_FALSE(caption.isEmpty());
  EXPECT_TRUE(ui.infos.isEmpty());  // no "not available" any more
}

// The FTP and MQTT upload items open their upload windows; TCP is still to come.
TEST_F(MainFrmTest, UploadItemsOpenTheUploadWindows) {
  TMainFrm w;
  NoStartup(w);
  QStringList opened;
  ui.onExec = [&](QDialog* d) {
    opened << d->windowTitle();
    return int(QDialog::Rejected);
  };
  for (const char* a : {"mnuUpgradeFWbyFTP", "mnuUpdateCFGbyFTP", "mnuUpgradeFWbyMQTT", "mnuUpdateCFGbyMQTT",
                        "mnuUpgradeFWbyTCP", "mnuUpdateCFGbyTCP"})
    w.Action(a)->trigger();
  ASSERT_EQ(opened.size(), 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(opened[i].contains(i < 2 ? "FTP" : i < 4 ? "MQTT" : "TCP")) << opened[i].toStdString();
  EXPECT_NE(opened[0], opened[1]);  // firmware and configuration
  EXPECT_TRUE(ui.infos.isEmpty());
}

}  // namespace

namespace {

// Logs and pictures open in the log data viewer, from every path that opens a file.
TEST_F(MainFrmTest, PicturesAndLogsOpenInTheViewer) {
  QTemporaryDir dir;
  QString jpg = dir.filePath("cam.JPG");
  QImage img(64, 48, QImage::Format_RGB32);
  img.fill(Qt::darkGreen);
  ASSERT_TRUE(img.save(jpg, "JPG"));
  TMainFrm w;
  NoStartup(w);
  w.show();
  w.OpenFile(jpg);
  TDataForm* v = w.ActiveViewer();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->FileKind(), int(TDataForm::Picture));
  EXPECT_TRUE(ui.infos.isEmpty());
  EXPECT_FALSE(w.Action("mnuConnect")->isEnabled());  // the rules see a viewer, not a session
}

}  // namespace

namespace {

// A connection file that is not a regular file, or far too large, is refused
// with a message before anything is read or copied.
TEST_F(MainFrmTest, OddConnectionFilesAreRefused) {
  QTemporaryDir dir;
  QString fifo = dir.filePath("pipe.ztc");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  QString big = dir.filePath("big.ztc");
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(2 * 1024 * 1024));
  }
  // Names that exist but cannot be read (tests run as root: no permission case).
  QString loop = dir.filePath("loop.ztc");
  ASSERT_TRUE(QFile::link(loop, loop));
  QString folder = dir.filePath("folder.ztc");
  ASSERT_TRUE(QDir().mkdir(folder));
  QString underFile = big + "/inner.ztc";
  TMainFrm w;
  NoStartup(w);
  for (const QString& f : {fifo, big, loop, folder, underFile}) w.OpenFile(f);
  EXPECT_TRUE(w.Children().isEmpty());
  EXPECT_TRUE(opened.isEmpty());
  const char* reasons[] = {"not a regular file", "larger than 1 MB", "Too many levels of symbolic links",
                           "not a regular file", "Not a directory"};
  ASSERT_EQ(ui.infos.size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ui.infos[i].contains(reasons[i])) << ui.infos[i].toStdString();
    EXPECT_TRUE(ui.infos[i].startsWith("Cannot open the connection file")) << ui.infos[i].toStdString();
  }
  // A name that is not there opens a new session under it.
  QString missing = dir.filePath("new.ztc");
  w.OpenFile(missing);
  EXPECT_EQ(opened, QStringList{missing});
  EXPECT_EQ(ui.infos.size(), 5);
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()) &&
               QFileInfo(ztPaths::LastConnectionFile()).size() > 1024 * 1024);
}

// Secrets found in a connection type's defaults are removed when it is read.
TEST_F(MainFrmTest, SecretsLeaveTheTypeSectionWhenRead) {
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ASSERT_TRUE(ini.WriteString("TYPE_COM", "COMPORT", "3"));
    ASSERT_TRUE(ini.WriteString("TYPE_COM", "PSW", "hunter2"));
    ASSERT_TRUE(ini.WriteString("TYPE_COM", "key", "00112233"));
  }
  TMainFrm w;
  NoStartup(w);
  ui.cancel = true;  // the COM dialog is cancelled: the section was read all the same
  w.MnuNewCOMClick();
  ztIniFile ini(ztPaths::SettingsFile());
  EXPECT_EQ(ini.ReadSectionValues("TYPE_COM"), QList<QByteArray>{"COMPORT=3"});
}

}  // namespace

// Every remembered setting that cannot be written is told once, naming the
// settings file and the reason; the command itself goes on.
TEST_F(MainFrmTest, SettingsThatCannotBeWrittenAreTold) {
  const QString path = ztPaths::SettingsFile();
  ASSERT_TRUE(ztTest::PadIniFile(path, 16 * 1024, "[TYPE_COM]\r\nCOMPORT=3\r\nPSW=hunter2\r\n"));
  const QByteArray before = ztTest::ReadFile(path);
  const QString why = QStringLiteral("Cannot write the settings file \"%1\": %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(EFBIG)));
  TMainFrm w;
  NoStartup(w);
  w.show();
  auto* s = new FakeSession;
  w.AddChild(s);
  s->st.connected = s->st.linked = true;
  w.UpdateControls(false);
  ztMainSessionHost host(w);
  QTemporaryDir folder;
  struct {
    const char* name;
    std::function<void()> act;
    QString message;
  } cases[] = {
      {"upload folder",
       [&] {
         ui.pick = folder.filePath("firmware.bin");
         EXPECT_EQ(w.AskYModemSendFile(), ui.pick);
       },
       "The upload folder could not be saved: " + why},
      {"download folder",
       [&] {
         ui.pick = folder.path();
         EXPECT_EQ(w.AskYModemReceiveFolder(), ui.pick);
       },
       "The download folder could not be saved: " + why},
      {"redirect port",
       [&] {
         ui.onExec = [](QDialog* d) {
           auto* r = static_cast<TRedirectDlg*>(d);
           r->TCPSpin->setValue(2323);
           r->OKBtnClick();
           return d->result();
         };
         w.btnRedirectClick();
         ui.onExec = nullptr;
         EXPECT_EQ(s->redirects, QList<int>{2323});
       },
       "The redirect port could not be saved: " + why},
      {"working folder",
       [&] {
         QString error;
         EXPECT_FALSE(host.SaveWorkingPath(&error));
         ui.infos << error;
       },
       why},
      {"secrets in the defaults",
       [&] {
         ui.cancel = true;
         w.MnuNewCOMClick();
         ui.cancel = false;
       },
       "A password, token or key stored in [TYPE_COM] could not be removed: " + why},
      {"defaults of the COM port dialog",
       [&] {
         ztSessionSettings settings;
         TCOMPropDlg dlg(&w, settings, {{2, "COM2", "/dev/ttyS1"}});
         dlg.OKBtnClick();
         EXPECT_EQ(dlg.result(), QDialog::Accepted);
         EXPECT_EQ(settings.Value("COMPORT"), "2");
       },
       "The defaults for new connections could not be saved: " + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.infos.clear();
    {
      ztTest::FileSizeLimit limit(8 * 1024);
      c.act();
    }
    EXPECT_EQ(ui.infos, QStringList{c.message});
    EXPECT_EQ(ztTest::ReadFile(path), before);
  }
}

TEST_F(MainFrmTest, SchedulerOpensAtStartupAndFromTheMenuOnce) {
  const QDateTime due = QDateTime::currentDateTime().addSecs(7200);
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ASSERT_TRUE(ini.WriteString("SCHEDULES", "123456",
                                "SERVER=t&TCPPORT=37&TIME=" + due.toString("yyyyMMddhhmmss").toLatin1() +
                                    "&SID=1&TOKEN=t&KEY=k&REMARKS=\"r\""));
  }
  TMainFrm w;
  NoStartup(w);
  w.RunStartup();
  EXPECT_TRUE(opened.isEmpty());
  auto forms = [&] {
    int n = 0;
    for (QWidget* c : w.Children()) n += qobject_cast<TScheduleForm*>(c) != nullptr;
    return n;
  };
  ASSERT_EQ(forms(), 1);
  TScheduleForm* f = w.Scheduler(false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Book().Rows().size(), 1);
  EXPECT_TRUE(f->TaskTimer->isActive());
  EXPECT_FALSE(f->SchedulePanel->isVisibleTo(f));
  w.MnuNewScheduleClick();
  w.MnuNewScheduleClick();
  EXPECT_EQ(forms(), 1);
  EXPECT_TRUE(f->SchedulePanel->isVisibleTo(f));
  EXPECT_EQ(f->windowTitle(), "Schedule a remote connection through a secure encrypted tunnel");
  // File > Close does not close it: it has no close box.
  w.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(f->parentWidget()));
  w.mnuCloseClick();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.Scheduler(false), f);
  EXPECT_TRUE(ui.infos.isEmpty()) << ui.infos.join("|").toStdString();
}

namespace {

// Counts how often a file was written: the program replaces a file whole, by
// a rename onto its name (a write in place would end with its closing). The
// kernel queues each event as it happens.
class WriteCounter {
 public:
  explicit WriteCounter(const QString& path) : name_(QFile::encodeName(QFileInfo(path).fileName())) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                        IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~WriteCounter() { ::close(fd_); }
  bool Watching() const { return fd_ >= 0; }
  int Count() {
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  QByteArray name_;
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace

// Exit writes the settings file at most once with the scheduler open: at the
// main window's close, with values read in clear sealed and rows an hour
// overdue left out; the scheduler going with the window writes nothing more.
// A list unchanged since it was read is not written again.
TEST_F(MainFrmTest, ExitWritesTheScheduledConnectionsOnce) {
  const QDateTime due = QDateTime::currentDateTime().addSecs(7200);
  auto record = [&](const QByteArray& token, const QByteArray& key, const QDateTime& at) {
    return "SERVER=t&TCPPORT=37&TIME=" + at.toString("yyyyMMddhhmmss").toLatin1() + "&SID=1&TOKEN=" + token +
           "&KEY=" + key + "&REMARKS=\"r\"";
  };
  QByteArray token, key;
  ASSERT_TRUE(ztSecretStore().Protect("TOKEN", "t", token));
  ASSERT_TRUE(ztSecretStore().Protect("KEY", "k", key));
  const QDateTime past = QDateTime::currentDateTime().addSecs(-7200);
  const struct {
    const char* name;
    QByteArray stored;
    bool put;      // a schedule put in during the run
    bool overdue;  // the file also holds a row two hours overdue
    int writes;
  } cases[] = {
      {"read in clear", record("t", "k", due), false, false, 1},
      {"read sealed, one put in", record(token, key, due), true, false, 1},
      {"read sealed, unchanged", record(token, key, due), false, false, 0},
      {"read sealed, one two hours overdue", record(token, key, due), false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(ztPaths::SettingsFile());
    {
      ztIniFile ini(ztPaths::SettingsFile());
      ASSERT_TRUE(ini.WriteString("SCHEDULES", "123456", c.stored));
      if (c.overdue) ASSERT_TRUE(ini.WriteString("SCHEDULES", "777777", record(token, key, past)));
    }
    const QByteArray before = ztTest::ReadFile(ztPaths::SettingsFile());
    auto w = std::make_unique<TMainFrm>();
    NoStartup(*w);
    w->RunStartup();
    TScheduleForm* f = w->Scheduler(false);
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->Loading());
    if (c.put) f->Book().Put(due.addSecs(60), "654321", "p", record("t2", "k2", due));
    WriteCounter writes(ztPaths::SettingsFile());
    ASSERT_TRUE(writes.Watching());
    EXPECT_TRUE(w->close());
    w.reset();
    EXPECT_EQ(writes.Count(), c.writes);
    const ztIniFile ini(ztPaths::SettingsFile());
    const QList<QByteArray> kept = c.put ? QList<QByteArray>{"123456", "654321"} : QList<QByteArray>{"123456"};
    EXPECT_EQ(ini.ReadSection("SCHEDULES"), kept);
    for (const QByteArray& sn : ini.ReadSection("SCHEDULES")) {
      const QByteArray stored = ini.ReadString("SCHEDULES", sn, QByteArray());
      EXPECT_TRUE(stored.contains("&TOKEN=zt1:") && stored.contains("&KEY=zt1:")) << stored.constData();
    }
    if (c.writes == 0) {
      EXPECT_EQ(ztTest::ReadFile(ztPaths::SettingsFile()), before);
    }
  }
  EXPECT_TRUE(ui.infos.isEmpty()) << ui.infos.join("|").toStdString();
}

TEST_F(MainFrmTest, SchedulerFindsAndOpensSecureTunnelSessions) {
  TMainFrm w;
  NoStartup(w);
  ztMainSessionHost sessions(w);
  ztMainSchedulerHost host(w, sessions);
  auto* other = new FakeSession;
  other->sn = "123456";  // same logger, but not a secure tunnel
  w.AddChild(other);
  auto* tunnel = new FakeSession;
  tunnel->sn = "123456";
  tunnel->st.secureTunnel = true;
  w.AddChild(tunnel);
  auto* last = new FakeSession;
  w.AddChild(last);
  EXPECT_FALSE(host.FindSecureTunnel("654321"));
  ASSERT_TRUE(host.FindSecureTunnel("123456"));
  EXPECT_EQ(w.MdiArea()->activeSubWindow()->widget(), tunnel);

  // A new secure-tunnel session window on the schedule's settings.
  struct List : ztScheduleList {
    void DeleteRowOf(const QByteArray&) override {}
  } list;
  ztSessionSettings s;
  s.SetValue("SERVER", "127.0.0.1");
  s.SetValue("TCPPORT", QByteArray::number(ztTest::FreePort()));
  s.SetValue("TIME", "20250715120000");
  s.SetValue("SID", "0000ABCD");
  s.SetValue("TOKEN", "tok");
  s.SetValue("KEY", "K");
  s.SetValue("SN", "777777");
  s.SetValue("TYPE", "TCP");
  const int before = int(w.Children().size());
  host.OpenSecureTunnel(&list, s);
  ASSERT_EQ(w.Children().size(), before + 1);
  auto* v = dynamic_cast<ztSessionView*>(w.Children().last());
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->IsSecureTunnel());
  EXPECT_EQ(v->SerialNumber(), "777777");
  EXPECT_TRUE(host.FindSecureTunnel("777777"));
}

namespace {

// The window drawn on top of the others in the area.
QMdiSubWindow* TopWindow(QMdiArea* area) {
  const QObjectList& kids = area->viewport()->children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    auto* s = qobject_cast<QMdiSubWindow*>(*it);
    if (s && s->isVisible()) return s;
  }
  return nullptr;
}

// Real session windows on fake serial loggers, in a shown main window.
struct WindowOrder : MainFrmTest {
  std::unique_ptr<TMainFrm> w;
  std::unique_ptr<ztMainSessionHost> host;
  QList<ztFakeDriver*> fakes;

  void SetUp() override {
    MainFrmTest::SetUp();
    TMainFrm::SetSessionMaker(nullptr);
    w = std::make_unique<TMainFrm>();
    NoStartup(*w);
    w->resize(1024, 740);
    w->show();
    Activate(w.get());
    host = std::make_unique<ztMainSessionHost>(*w);
  }
  void TearDown() override {
    for (QWidget* c : w->Children()) {
      if (auto* v = dynamic_cast<ztSessionView*>(c)) v->SetModified(false);
    }
    w.reset();
    MainFrmTest::TearDown();
  }
  static void Activate(QWidget* window) {
    window->activateWindow();
    ASSERT_TRUE(ztTest::WaitUntil([&] { return QApplication::activeWindow() == window; }, ztTest::kWaitMs));
  }
  // A new session as the program opens one: added, shown, connecting.
  TChildFrm* Open() {
    auto factory = [this](const ztSessionSettings&, bool, const QString&, const QByteArray&, bool) {
      ztSessionDriver d;
      d.description = "COM1,9600";
      auto f = std::make_unique<ztFakeDriver>();
      fakes.append(f.get());
      d.driver = std::move(f);
      d.serialPort = true;
      return d;
    };
    auto* c = new TChildFrm(*host, false, nullptr, false, ztSessionSettings({"TYPE=COM", "COMPORT=1"}), factory);
    w->AddChild(c);
    c->FormCreate();
    return c;
  }
  QMdiSubWindow* Sub(QWidget* c) { return qobject_cast<QMdiSubWindow*>(c->parentWidget()); }
  // In front, active, and holding the keyboard.
  void ExpectInFront(TChildFrm* c) {
    QCoreApplication::processEvents();
    EXPECT_EQ(w->MdiArea()->activeSubWindow(), Sub(c));
    EXPECT_EQ(TopWindow(w->MdiArea()), Sub(c));
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus && Sub(c)->isAncestorOf(focus)) << (focus ? focus->metaObject()->className() : "none");
  }
};

}  // namespace

// A new window opens in front with the keyboard, though the main window gets
// its activation back only after the window was added (a modal dialog had
// just closed) and nothing in the new window can take the keyboard yet.
TEST_F(WindowOrder, NewWindowOpensInFrontAfterADialog) {
  TChildFrm* old = Open();
  old->Session().PumpStep();  // linked: its terminal has the keyboard
  ASSERT_TRUE(old->TerminalMemo()->hasFocus());

  QDialog dialog(w.get());
  dialog.show();
  Activate(&dialog);
  fakes[0]->Feed("Main menu\r\n");  // the old logger keeps talking
  dialog.hide();
  TChildFrm* fresh = Open();
  EXPECT_FALSE(fresh->TerminalMemo()->isEnabled());  // connecting
  old->Session().PumpStep();
  Activate(w.get());
  ExpectInFront(fresh);

  // Linked: its terminal takes the keyboard; typed keys reach its logger only.
  fresh->Session().PumpStep();
  ExpectInFront(fresh);
  EXPECT_TRUE(fresh->TerminalMemo()->hasFocus());
  fakes[0]->TakeWritten();
  fakes[1]->TakeWritten();
  QTest::keyClick(QApplication::focusWidget(), 'k');
  EXPECT_EQ(fakes[1]->written, "k");
  EXPECT_EQ(fakes[0]->written, "");
}

// What another session does meanwhile (its output, a reboot and its link
// coming back, a transfer ending) never takes the front or the keyboard.
TEST_F(WindowOrder, OtherSessionsNeverTakeTheFront) {
  TChildFrm* old = Open();
  old->Session().PumpStep();
  TChildFrm* fresh = Open();
  fresh->Session().PumpStep();
  ExpectInFront(fresh);

  fakes[0]->Feed("output\r\nRebooting...\r\n");
  old->Session().PumpStep();
  ASSERT_FALSE(old->Session().Connected());
  old->Session().ReconnectStep();
  old->Session().PumpStep();
  ASSERT_TRUE(old->Session().Linked());
  old->Session().AbortTransfer();
  ExpectInFront(fresh);

  // The active session rebooting keeps its window in front.
  fakes[1]->Feed("Rebooting...\r\n");
  fresh->Session().PumpStep();
  ASSERT_FALSE(fresh->Session().Connected());
  ExpectInFront(fresh);
}

// Cascade keeps the active window in front, and active.
TEST_F(WindowOrder, CascadeKeepsTheActiveWindowInFront) {
  QList<TChildFrm*> c;
  for (int i = 0; i < 3; ++i) {
    c << Open();
    c.last()->Session().PumpStep();
  }
  w->MdiArea()->setActiveSubWindow(Sub(c[0]));
  ExpectInFront(c[0]);
  w->mnuCascadeClick();
  ExpectInFront(c[0]);
  EXPECT_LT(Sub(c[0])->y(), Sub(c[2])->y());  // still in creation order on the screen
}

// Exit asks about each modified session by name, with its window in front; a
// cancelled Save As keeps that session and the program.
TEST_F(WindowOrder, CancelledSaveAsAtExitKeepsTheSession) {
  struct Ui : ztTest::ScriptedUi {
    QMdiArea* area = nullptr;
    QList<int> answers;           // one a question, in turn
    QList<QMdiSubWindow*> front;  // the window in front at each question
    int AskYesNoCancel(QWidget* p, const QString& t) override {
      front << TopWindow(area);
      if (!answers.isEmpty()) yesNoCancel = answers.takeFirst();
      return ScriptedUi::AskYesNoCancel(p, t);
    }
  } scripted;
  scripted.area = w->MdiArea();
  ztSetUi(&scripted);
  TChildFrm* first = Open();
  TChildFrm* second = Open();
  ASSERT_EQ(w->MdiArea()->activeSubWindow(), Sub(second));

  scripted.answers = {0};  // Yes, then Cancel in "Save connection as..."
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->Children(), (QList<QWidget*>{first, second}));
  ASSERT_EQ(scripted.questions.size(), 1);
  EXPECT_EQ(scripted.questions[0], "New configuration [1]\n\nConfiguration not saved yet, do you want to save it?");
  EXPECT_EQ(scripted.front, QList<QMdiSubWindow*>{Sub(first)});
  EXPECT_TRUE(first->Modified());

  // Yes with a name saves the first; No lets the second go unsaved.
  QTemporaryDir dir;
  scripted.saveName = dir.filePath("first.ztc");
  scripted.answers = {0, 1};
  scripted.questions.clear();
  scripted.front.clear();
  EXPECT_TRUE(w->close());
  ASSERT_EQ(scripted.questions.size(), 2);
  EXPECT_TRUE(scripted.questions[1].startsWith("New configuration [2]\n")) << scripted.questions[1].toStdString();
  EXPECT_EQ(scripted.front, (QList<QMdiSubWindow*>{Sub(first), Sub(second)}));
  EXPECT_TRUE(QFile::exists(dir.filePath("first.ztc")));
  ztSetUi(&ui);
}

// Exit asks every window that needs it before any closes: Cancel at a later
// question keeps every window and its connection, and what a Yes saved stays
// saved; a No given before it is asked again at the next Exit. Once all
// have answered, every window closes without being asked again.
TEST_F(WindowOrder, ExitAsksEveryWindowBeforeClosingAny) {
  struct Ui : ztTest::ScriptedUi {
    QList<int> answers;  // one a question, in turn
    int AskYesNoCancel(QWidget* p, const QString& t) override {
      yesNoCancel = answers.isEmpty() ? 2 : answers.takeFirst();
      return ScriptedUi::AskYesNoCancel(p, t);
    }
  } scripted;
  ztSetUi(&scripted);
  QTemporaryDir dir;
  const QString log = dir.filePath("log.txt");
  {
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("I;ZAVO LX4 V2.14;North 1234\r\nL;T;Temperature;C\r\nD;241214120000;T;10\r\n");
  }
  struct Case {
    const char* name;
    const char* windows;  // s: saved and connected session, m: modified session, v: viewer with edits
    QList<int> answers;   // 0 Yes, 1 No, 2 Cancel
    bool closes;
  };
  const Case cases[] = {
      {"saved first, Cancel at the modified second", "sm", {2}, false},
      {"Yes saves the first, Cancel at the second", "mm", {0, 2}, false},
      {"No at the viewer, Cancel at the session", "vsm", {1, 2}, false},
      {"every question answered", "msvm", {0, 1, 1}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString saved = dir.filePath(QString("saved%1.ztc").arg(++n));
    scripted.saveName = saved;
    QList<QPointer<QWidget>> windows;
    QPointer<TChildFrm> connected;
    ztFakeDriver* line = nullptr;
    int modified = 0;  // windows that ask
    for (const char* k = c.windows; *k; ++k) {
      if (*k == 'v') {
        w->OpenFile(log);
        TDataForm* v = w->ActiveViewer();
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(v->WaitLoaded(ztTest::kWaitMs));
        v->ShowDataPage();
        v->Memo()->appendPlainText("D;241214120100;T;11");
        ASSERT_TRUE(v->Modified());
        windows << v;
        ++modified;
        continue;
      }
      TChildFrm* s = Open();
      s->Session().PumpStep();
      if (*k == 's') {
        s->SetModified(false);
        connected = s;
        line = fakes.last();
        ASSERT_TRUE(s->IsConnected());
      } else {
        ++modified;
      }
      windows << s;
    }
    scripted.questions.clear();
    scripted.answers = c.answers;
    EXPECT_EQ(w->close(), c.closes);
    EXPECT_EQ(scripted.questions.size(), c.answers.size()) << scripted.questions.join("|").toStdString();
    EXPECT_EQ(QSet<QString>(scripted.questions.begin(), scripted.questions.end()).size(), c.answers.size());
    EXPECT_EQ(QFile::exists(saved), c.answers.first() == 0);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (c.closes) {
      EXPECT_TRUE(w->Children().isEmpty());
      w->show();
      continue;
    }
    EXPECT_TRUE(w->isVisible());
    QList<QWidget*> open;
    for (const auto& p : windows) open << p.data();
    EXPECT_EQ(w->Children(), open);
    if (line) {
      ASSERT_TRUE(connected);
      EXPECT_TRUE(connected->IsConnected());
      EXPECT_EQ(line->closes, 0);
    }
    // The next Exit asks every window still unsaved again, each once.
    scripted.questions.clear();
    scripted.answers = QList<int>(modified, 1);
    if (c.answers.first() == 0) scripted.answers.removeLast();
    const int asks = int(scripted.answers.size());
    EXPECT_TRUE(w->close());
    EXPECT_EQ(scripted.questions.size(), asks) << scripted.questions.join("|").toStdString();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w->Children().isEmpty());
    w->show();
  }
  ztSetUi(&ui);
}

namespace {

// Runs every dialog for real, the way a user meets it: shown, active, with
// the keyboard in one of its fields, then closed.
struct ShownDialogUi : SilentUi {
  std::function<void()> meanwhile;  // what happens while the dialog is open
  int Exec(QDialog* d) override {
    ++execs;
    d->show();
    d->activateWindow();
    ztTest::WaitUntil([&] { return QApplication::activeWindow() == d; }, 5000);
    if (QWidget* field = d->nextInFocusChain()) field->setFocus();
    if (meanwhile) meanwhile();
    d->hide();
    return QDialog::Rejected;
  }
};

}  // namespace

// Closing a tool window gives the keyboard back to the active session's
// terminal, also when the session's link came up while the tool was open:
// typed keys reach its logger.
TEST_F(WindowOrder, ClosedToolWindowsGiveTheKeyboardBack) {
  ShownDialogUi shown;
  ztSetUi(&shown);
  for (const char* tool : {"mnuModbusTerminal", "mnuEquationEvaluator"}) {
    for (bool linkedBefore : {true, false}) {
      SCOPED_TRACE(std::string(tool) + (linkedBefore ? " linked before" : " linked meanwhile"));
      TChildFrm* other = Open();
      other->Session().PumpStep();
      TChildFrm* c = Open();
      if (linkedBefore) c->Session().PumpStep();
      shown.meanwhile = [&] {
        if (!linkedBefore) c->Session().PumpStep();
      };
      const int before = shown.execs;
      w->Action(tool)->trigger();
      ASSERT_EQ(shown.execs, before + 1);
      Activate(w.get());
      ExpectInFront(c);
      EXPECT_TRUE(c->TerminalMemo()->hasFocus());
      ztFakeDriver* mine = fakes.last();
      ztFakeDriver* theirs = fakes[fakes.size() - 2];
      mine->TakeWritten();
      theirs->TakeWritten();
      QTest::keyClick(QApplication::focusWidget(), 'k');
      EXPECT_EQ(mine->written, "k");
      EXPECT_EQ(theirs->written, "");
      for (TChildFrm* s : {c, other}) {
        s->SetModified(false);
        Sub(s)->close();
      }
    }
  }
  ztSetUi(&ui);
}

// A link lost while the folder (or file) chooser was open: the transfer asked
// for fails at once with the link's reason, and Connect is there again.
TEST_F(WindowOrder, TransferAskedForOnALostLinkFailsAtOnce) {
  QTemporaryDir dir;
  QFile file(dir.filePath("fw.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("firmware");
  file.close();
  struct Case {
    const char* item;
    const char* message;
  } cases[] = {
      {"mnuYmodemRecv", "Receiving file by yModem failed, Port gone!"},
      {"mnuYmodemSend", "Sending file by yModem failed, Port gone!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.item);
    TChildFrm* c = Open();
    c->Session().PumpStep();
    ASSERT_TRUE(w->Action(k.item)->isEnabled());
    ztFakeDriver* fake = fakes.last();
    // The pump notices the lost link while the chooser is open.
    struct LosingUi : SilentUi {
      std::function<void()> meanwhile;
      QString OpenFileName(QWidget* p, const QString& t, const QString& d, const QString& f) override {
        meanwhile();
        return SilentUi::OpenFileName(p, t, d, f);
      }
      QString FolderName(QWidget* p, const QString& t, const QString& d) override {
        meanwhile();
        return SilentUi::FolderName(p, t, d);
      }
    } losing;
    losing.pick = QString(k.item) == "mnuYmodemSend" ? file.fileName() : dir.path();
    losing.meanwhile = [&] {
      fake->linkLost = true;
      fake->LastError = "Port gone";
      c->Session().PumpStep();
    };
    ztSetUi(&losing);
    w->Action(k.item)->trigger();
    ztSetUi(&ui);
    EXPECT_EQ(losing.infos, QStringList{k.message});
    EXPECT_EQ(c->TransferKind(), 0);
    EXPECT_FALSE(c->ProgressShown());
    EXPECT_TRUE(w->Action("mnuConnect")->isEnabled());
    EXPECT_TRUE(w->Button("btnConnect")->isEnabled());
    EXPECT_FALSE(w->Action("mnuYmodem")->isEnabled());
    c->SetModified(false);
    Sub(c)->close();
  }
}

// A message a background session raises names it first; the active
// session's messages stand as they are.
TEST_F(WindowOrder, BackgroundSessionsNameThemselvesInTheirMessages) {
  TChildFrm* back = Open();
  back->Session().PumpStep();
  TChildFrm* front = Open();
  front->Session().PumpStep();
  ExpectInFront(front);
  for (TChildFrm* c : {back, front}) {
    SCOPED_TRACE(c->windowTitle().toStdString());
    ui.infos.clear();
    c->StartYmodemSend(QStringLiteral("/nonexistent/fw.bin"));  // fails at its first step
    c->Session().PumpStep();
    ASSERT_EQ(ui.infos.size(), 1);
    const QString text = "Sending file by yModem failed, " + QString::fromLatin1(c->Driver()->LastError) + "!";
    EXPECT_EQ(ui.infos[0], c == back ? back->windowTitle() + "\n\n" + text : text);
  }
  ExpectInFront(front);
}

// A file a session receives opens its viewer. Received by the active session,
// the viewer comes to the front with the keyboard; received in the background,
// it waits behind the window the user types into, also when a dialog was in
// front meanwhile, and every key typed before, during and after reaches that
// window's logger.
TEST_F(WindowOrder, ReceivedFileOpensItsViewerInFrontOnlyForTheActiveSession) {
  auto block = [](int number, const QByteArray& data) {
    QByteArray body = data.leftJustified(128, '\0');
    auto crc = ztYModem::Crc16XModem(reinterpret_cast<const uint8_t*>(body.constData()), 128);
    return QByteArray(1, char(ztYModem::SOH)) + char(number) + char(255 - number) + body + char(crc >> 8) +
           char(crc & 0xFF);
  };
  QImage picture(16, 12, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  QByteArray jpg;
  QBuffer jpgBuffer(&jpg);
  ASSERT_TRUE(jpgBuffer.open(QIODevice::WriteOnly) && picture.save(&jpgBuffer, "JPG"));
  enum Front { Receiver, Typist, DialogOverTypist };
  struct Case {
    const char* name;
    Front front;
    QByteArray content;
  } cases[] = {
      {"values.csv", Receiver, "Date;Time;T\r\n"},      {"values.csv", Typist, "Date;Time;T\r\n"},
      {"values.csv", DialogOverTypist, "Date;Time;T\r\n"}, {"cam.jpg", Receiver, jpg},
      {"cam.jpg", Typist, jpg},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " front " + std::to_string(k.front));
    QTemporaryDir dir;
    TChildFrm* receiver = Open();
    receiver->Session().PumpStep();
    ztFakeDriver* sender = fakes.last();
    TChildFrm* typist = Open();
    typist->Session().PumpStep();
    ztFakeDriver* typed = fakes.last();
    if (k.front == Receiver) w->MdiArea()->setActiveSubWindow(Sub(receiver));
    ExpectInFront(k.front == Receiver ? receiver : typist);
    typed->TakeWritten();
    auto typeKey = [&](char key) {
      if (k.front != Receiver) QTest::keyClick(QApplication::focusWidget(), key);
    };

    typeKey('0');
    QDialog dialog(w.get());
    if (k.front == DialogOverTypist) {
      dialog.show();
      Activate(&dialog);
    }
    receiver->StartYmodemReceive(dir.path());
    receiver->Session().PumpStep();
    sender->Feed(block(0, QByteArray(k.name) + '\0' + QByteArray::number(k.content.size())));
    receiver->Session().PumpStep();
    if (k.front == Typist) typeKey('1');
    for (int i = 0; i * 128 < k.content.size(); ++i) {
      sender->Feed(block(i + 1, k.content.mid(i * 128, 128)));
      receiver->Session().PumpStep();
    }
    sender->Feed("\x04");
    receiver->Session().PumpStep();
    sender->Feed(block(0, ""));
    receiver->Session().PumpStep();
    ASSERT_EQ(receiver->TransferKind(), 0);
    QFile received(dir.filePath(k.name));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    ASSERT_EQ(received.readAll(), k.content);
    if (k.front == DialogOverTypist) {
      dialog.hide();
      Activate(w.get());
      typeKey('1');
    }

    TDataForm* viewer = nullptr;
    for (QWidget* c : w->Children()) {
      if (auto* v = qobject_cast<TDataForm*>(c)) viewer = v;
    }
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(Sub(viewer)->isVisible());
    if (k.front == Receiver) {
      QCoreApplication::processEvents();
      EXPECT_EQ(w->MdiArea()->activeSubWindow(), Sub(viewer));
      EXPECT_EQ(TopWindow(w->MdiArea()), Sub(viewer));
      QWidget* focus = QApplication::focusWidget();
      EXPECT_TRUE(focus && Sub(viewer)->isAncestorOf(focus)) << (focus ? focus->metaObject()->className() : "none");
    } else {
      ExpectInFront(typist);
      EXPECT_EQ(QApplication::focusWidget(), typist->TerminalMemo());
      for (char key : {'0', '1', '0'}) typeKey(key);
      EXPECT_EQ(typed->written, "01010");
    }
    EXPECT_TRUE(ui.infos.isEmpty()) << ui.infos.join('|').toStdString();
    Sub(viewer)->close();
    for (TChildFrm* s : {typist, receiver}) {
      s->SetModified(false);
      Sub(s)->close();
    }
    QCoreApplication::processEvents();
  }
}

// With the scheduler open, every arrangement puts it back at its place at the
// right edge, at its own width, wherever it was and whatever its state.
// Cascade steps the session windows apart in an area hardly taller than one
// of them; tiling shares the area left of the scheduler among them.
TEST_F(WindowOrder, ArrangementsWithTheSchedulerOpen) {
  QWidget* schedulerWindow = w->Scheduler(true)->parentWidget();
  QList<TChildFrm*> c;
  for (int i = 0; i < 4; ++i) c << Open();
  enum Arrangement { Cascade, TileHorizontal, TileVertical };
  for (Arrangement how : {Cascade, TileHorizontal, TileVertical}) {
    for (int height : {700, 640}) {
      SCOPED_TRACE(testing::Message() << "arrangement " << how << ", height " << height);
      w->resize(1024, height);
      QCoreApplication::processEvents();
      const QRect area = w->MdiArea()->viewport()->rect();
      ASSERT_LT(area.height(), 600 + 3 * 28);  // four 600-high windows would not fit stepped
      // The scheduler somewhere else, or minimised; one session minimised.
      schedulerWindow->move(0, 0);
      if (height == 640) schedulerWindow->showMinimized();
      Sub(c[1])->showMinimized();
      if (how == Cascade)
        w->mnuCascadeClick();
      else
        w->mnuTileClick(how == TileHorizontal);
      EXPECT_FALSE(schedulerWindow->isMinimized());
      EXPECT_EQ(schedulerWindow->geometry().topRight(), QPoint(area.width() - 9, 4));
      EXPECT_EQ(schedulerWindow->width(), 480);
      const QRect beside(0, 0, area.width() - 480 - 8, area.height());  // left of the scheduler
      const int n = int(c.size());
      // Slot i of n along a side of the given length.
      auto from = [n](int length, int i) { return length * i / n; };
      auto size = [&](int length, int i) { return from(length, i + 1) - from(length, i); };
      for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const QRect g = Sub(c[i])->geometry();
        EXPECT_FALSE(Sub(c[i])->isMinimized());
        switch (how) {
          case Cascade:
            EXPECT_TRUE(area.contains(g));
            if (i > 0) {
              EXPECT_EQ(g.topLeft() - Sub(c[i - 1])->pos(), QPoint(28, 28));
            }
            break;
          case TileHorizontal:  // stacked, each as wide as the room beside the scheduler
            EXPECT_EQ(g, QRect(0, from(beside.height(), i), beside.width(), size(beside.height(), i)));
            break;
          case TileVertical:  // side by side, full height, the last reaching the scheduler
            EXPECT_EQ(g, QRect(from(beside.width(), i), 0, size(beside.width(), i), beside.height()));
            break;
        }
      }
    }
  }
}
