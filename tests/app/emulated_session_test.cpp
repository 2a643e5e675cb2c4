// An emulated logger in a session window of the main window: a new
// configuration built through its menus by typed keys and clicks, saved,
// reopened, and the question before closing with unsaved changes.
#include "app/ChildFrm.h"
#include "app/MainFrm.h"
#include "ui/UiHost.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QFileInfo>
#include <QMdiArea>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

class ScriptedUi : public ztUiHost {
 public:
  QString saveAs;
  int closeAnswer = 2;  // cancel
  QStringList questions;
  int Exec(QDialog* d) override {
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->isDefault()) {
        b->click();
        break;
      }
    }
    return d->result();
  }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override {
    return saveAs;
  }
  int AskYesNoCancel(QWidget*, const QString& q) override {
    questions << q;
    return closeAnswer;
  }
  void Information(QWidget*, const QString& t) override { questions << t; }
  void Error(QWidget*, const QString& t) override { questions << t; }
};

struct EmulatedSession : ::testing::Test {
  ScriptedUi ui;
  ztUiHost* previous = nullptr;
  QTemporaryDir dir;
  void SetUp() override {
    previous = &ztUi();
    ztSetUi(&ui);
  }
  void TearDown() override { ztSetUi(previous); }
};

void Type(TChildFrm* s, const QByteArray& keys) {
  for (char k : keys) {
    QTest::keyClicks(s->TerminalMemo(), QString(QChar(k)));
    for (int i = 0; i < 4; ++i) s->Session().PumpStep();
  }
}

}  // namespace

TEST_F(EmulatedSession, BuildSaveReopenAndAskBeforeClosing) {
  TMainFrm main;
  // Its start-up step would open the last-connection file into the count of
  // windows below whenever the test runs slower than 100 ms.
  for (QTimer* t : main.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
  main.show();
  main.mnuNewEMUClick();  // the new configuration dialog is confirmed as it stands
  auto* s = qobject_cast<TChildFrm*>(main.ActiveSession() ? main.ActiveSession()->Widget() : nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->windowTitle(), "New configuration [1]");  // the first child counts itself
  s->Session().PumpStep();
  ASSERT_TRUE(s->Session().Screen().Text().startsWith("Configuration Menu ")) << s->Session().Screen().Text().toStdString();
  EXPECT_TRUE(s->StatusText().startsWith("Emulator: ")) << s->StatusText().toStdString();

  // Setup, settings, general settings: the station name, confirmed with Y.
  Type(s, "3" "1" "1" "1North Weir\r" "0" "0");
  ASSERT_TRUE(s->Session().Screen().Text().contains("Choose yes/no")) << s->Session().Screen().Text().toStdString();
  Type(s, "Y");
  Type(s, "0" "0");
  EXPECT_TRUE(s->Modified());
  EXPECT_TRUE(s->Session().Screen().Text().contains("Configuration setup >> North Weir")) << s->Session().Screen().Text().toStdString();

  ui.saveAs = dir.filePath("weir.cfg");
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(QFileInfo(ui.saveAs).size(), 22196);
  EXPECT_FALSE(s->Modified());
  s->parentWidget()->close();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(main.Children().isEmpty());

  // Reopened from the file: the name is back; a change then asks before closing.
  auto* r = qobject_cast<TChildFrm*>(main.CreateSession(ui.saveAs, true, nullptr));
  ASSERT_NE(r, nullptr);
  r->Session().PumpStep();
  EXPECT_TRUE(r->Session().Screen().Text().contains(">> North Weir")) << r->Session().Screen().Text().toStdString();
  Type(r, "3" "1" "1" "1\b\b\b\bPond\r" "0" "0" "Y" "0" "0");
  EXPECT_TRUE(r->Modified());
  EXPECT_TRUE(main.Action("mnuSaveChild")->isEnabled());  // the change shows on the Save command at once
  ui.questions.clear();
  ui.closeAnswer = 2;  // Cancel keeps the window
  r->parentWidget()->close();
  EXPECT_EQ(ui.questions.size(), 1);
  EXPECT_EQ(main.Children().size(), 1);
}
