#include "support/FakeDriver.h"
#include "support/ModbusPeer.h"
#include "tools/ModbusForm.h"
#include "tools/ModbusMaster.h"
#include "ui/UiHost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <functional>
#include <string>

namespace {

QByteArray WithCrc(QByteArray f) {
  const uint16_t crc = ModbusCrc16(reinterpret_cast<const uint8_t*>(f.constData()), int(f.size()));
  f.append(char(crc >> 8));
  f.append(char(crc & 0xFF));
  return f;
}

// Answers each flushed request through a handler and notes whether the
// session's pump was paused when it was sent.
class ScriptedDriver : public ztFakeDriver {
 public:
  std::function<QByteArray(const QByteArray&)> answer;
  QList<QByteArray> requests;
  const bool* paused = nullptr;
  bool sentUnpaused = false;

  ScriptedDriver() { Open(); }
  void Flush() override {
    ztFakeDriver::Flush();
    QByteArray req = TakeWritten();
    requests.append(req);
    if (paused && !*paused) sentUnpaused = true;
    if (answer) Feed(answer(req));
  }
};

// Slave 1 with registers r holding r + 100; function 6 and 16 echo.
QByteArray Registers(const QByteArray& rq) {
  const uint8_t* r = reinterpret_cast<const uint8_t*>(rq.constData());
  const int addr = (r[2] << 8) | r[3];
  QByteArray out = rq.left(2);
  if (r[1] == 3 || r[1] == 4) {
    out.append(char(2 * r[5]));
    for (int i = 0; i < r[5]; ++i) out.append(char(0)).append(char(addr + i + 100));
  } else {
    out.append(rq.mid(2, 4));
  }
  return WithCrc(out);
}

class AnsweringUi : public ztUiHost {
 public:
  bool yes = true;
  QStringList asked, errors;
  bool AskYesNo(QWidget*, const QString& text) override {
    asked.append(text);
    return yes;
  }
  void Error(QWidget*, const QString& text) override { errors.append(text); }
  QStringList executed;
  int Exec(QDialog* d) override {
    executed.append(d->windowTitle());
    return QDialog::Accepted;
  }
};

class ModbusFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ztSetUi(&ui_);
    drv_.paused = &paused_;
    session_.settings = &settings_;
    session_.driver = [this] { return &drv_; };
    session_.linked = [this] { return linked_; };
    session_.transferKind = [this] { return transfer_; };
    session_.markModified = [this] { ++modified_; };
    session_.pausePump = [this](bool p) {
      pauses_.append(p);
      paused_ = p;
    };
  }
  void TearDown() override { ztSetUi(nullptr); }

  std::unique_ptr<TModbusForm> Form() {
    auto f = std::make_unique<TModbusForm>(nullptr, session_);
    f->ResponseTimeout = 0.05;
    return f;
  }
  static QString Cell(TModbusForm& f, int row, int col) {
    QTableWidgetItem* it = f.TagList->item(row, col);
    return it ? it->text() : QString();
  }
  static QComboBox* Combo(TModbusForm& f, int row, int col) {
    return qobject_cast<QComboBox*>(f.TagList->cellWidget(row, col));
  }
  static QSpinBox* Spin(TModbusForm& f, int row) {
    return qobject_cast<QSpinBox*>(f.TagList->cellWidget(row, TModbusForm::TagRegisterCol));
  }
  // Types a value into the Value cell as the user would and lets the
  // deferred check run.
  static void Edit(TModbusForm& f, int row, const QString& text) {
    f.TagList->setCurrentCell(row, TModbusForm::TagValCol);
    f.TagList->item(row, TModbusForm::TagValCol)->setText(text);
    QCoreApplication::processEvents();
  }

  AnsweringUi ui_;
  ztSessionSettings settings_;
  ScriptedDriver drv_;
  ztModbusSession session_;
  bool linked_ = true;
  int transfer_ = 0;
  int modified_ = 0;
  bool paused_ = false;
  QList<bool> pauses_;
};

TEST_F(ModbusFormTest, OpensWithOneDefaultTagAndFollowsTheSession) {
  auto f = Form();
  EXPECT_EQ(f->windowTitle(), "Modbus terminal");
  ASSERT_EQ(f->TagList->rowCount(), 1);
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagNameCol), "Tag 01");
  EXPECT_EQ(Combo(*f, 0, TModbusForm::TagRegTypeCol)->currentText(), "Holding");
  EXPECT_EQ(Spin(*f, 0)->value(), 0);
  EXPECT_EQ(Combo(*f, 0, TModbusForm::TagDataTypeCol)->currentText(), "WORD");
  EXPECT_EQ(Combo(*f, 0, TModbusForm::TagDataTypeCol)->count(), 10);
  EXPECT_EQ(f->SlaveSpin->value(), 1);
  EXPECT_TRUE(f->RTUBox->isChecked());
  EXPECT_TRUE(f->ReadBtn->isEnabled());
  EXPECT_TRUE(f->DelInputBtn->isEnabled());
  EXPECT_FALSE(f->upBtn->isEnabled());
  EXPECT_FALSE(f->downBtn->isEnabled());
  EXPECT_EQ(modified_, 0);  // opening changes nothing
  Spin(*f, 0)->stepBy(10);  // page up
  EXPECT_EQ(Spin(*f, 0)->value(), 16);
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG1"), "\"Tag 01\";3;16;0;;\"\"");

  linked_ = false;
  f->TagListChange();
  EXPECT_FALSE(f->ReadBtn->isEnabled());
  linked_ = true;
  transfer_ = 1;
  f->TagListChange();
  EXPECT_FALSE(f->ReadBtn->isEnabled());
  transfer_ = 0;
  // The window notices a change of the link by itself.
  EXPECT_TRUE(ztTest::WaitUntil([&] { return f->ReadBtn->isEnabled(); }, ztTest::kWaitMs));

  const int before = modified_;
  f->SlaveSpin->setValue(7);
  f->RTUBox->click();
  EXPECT_EQ(settings_.Value("TOOLS_MBT_SLAVE"), "7");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_RTU"), "0");
  EXPECT_EQ(modified_, before + 2);
}

TEST_F(ModbusFormTest, TheEntryRunsTheWindowModallyThroughTheHost) {
  EXPECT_EQ(ztOpenModbusTerminal(nullptr, session_), QDialog::Accepted);
  EXPECT_EQ(ui_.executed, QStringList({"Modbus terminal"}));
  ztModbusSession none = session_;
  none.settings = nullptr;
  EXPECT_EQ(ztOpenModbusTerminal(nullptr, none), QDialog::Rejected);
  EXPECT_EQ(ui_.executed.size(), 1);
}

TEST_F(ModbusFormTest, EditingTheListKeepsTheSettings) {
  auto f = Form();
  for (int i = 0; i < 4; ++i) f->AddInputBtn->click();
  ASSERT_EQ(f->TagList->rowCount(), 5);
  EXPECT_EQ(f->TagList->currentRow(), 4);
  EXPECT_EQ(Cell(*f, 4, TModbusForm::TagNameCol), "Tag 05");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAGS"), "5");
  EXPECT_GT(modified_, 0);

  // Cells go straight to the settings.
  Combo(*f, 2, TModbusForm::TagRegTypeCol)->setCurrentIndex(1);
  Spin(*f, 2)->setValue(300);
  Combo(*f, 2, TModbusForm::TagDataTypeCol)->setCurrentIndex(7);
  f->TagList->item(2, TModbusForm::TagNameCol)->setText("Flow; main");
  f->TagList->item(2, TModbusForm::TagUnitCol)->setText("m3/h");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG3"), "\"Flow; main\";4;300;7;;\"m3/h\"");

  // Moving: Tag 03 up to the top, then down again by one.
  f->TagList->setCurrentCell(2, 0);
  f->upBtn->click();
  f->upBtn->click();
  EXPECT_EQ(f->TagList->currentRow(), 0);
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagNameCol), "Flow; main");
  EXPECT_FALSE(f->upBtn->isEnabled());
  f->downBtn->click();
  EXPECT_EQ(f->TagList->currentRow(), 1);
  EXPECT_EQ(Cell(*f, 1, TModbusForm::TagNameCol), "Flow; main");
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagNameCol), "Tag 01");
  EXPECT_EQ(Combo(*f, 1, TModbusForm::TagDataTypeCol)->currentText(), "Float reversed");

  // Deleting the last row focuses the one before; another row, the next.
  f->TagList->setCurrentCell(4, 0);
  const QByteArray tag5 = settings_.Value("TOOLS_MBT_TAG5");
  f->DelInputBtn->click();
  EXPECT_EQ(f->TagList->currentRow(), 3);
  f->TagList->setCurrentCell(1, 0);
  f->DelInputBtn->click();
  EXPECT_EQ(f->TagList->currentRow(), 1);
  EXPECT_EQ(Cell(*f, 1, TModbusForm::TagNameCol), "Tag 02");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAGS"), "3");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG5"), tag5);
  EXPECT_FALSE(settings_.Value("TOOLS_MBT_TAG4").isEmpty());

  // A second window shows the same list.
  auto g = Form();
  ASSERT_EQ(g->TagList->rowCount(), 3);
  EXPECT_EQ(Cell(*g, 1, TModbusForm::TagNameCol), "Tag 02");

  // A click alone does not mark the session modified.
  const int before = modified_;
  f->TagList->setCurrentCell(0, 0);
  f->TagListChange();
  EXPECT_EQ(modified_, before);

  // The only tag can go too.
  for (int i = 0; i < 3; ++i) f->DelInputBtn->click();
  EXPECT_EQ(f->TagList->rowCount(), 0);
  EXPECT_FALSE(f->ReadBtn->isEnabled());
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAGS"), "0");
}

TEST_F(ModbusFormTest, ReadingStopsAtTheFirstTagThatFails) {
  settings_.SetLines({"TOOLS_MBT_TAGS=3", "TOOLS_MBT_TAG1=First;3;1;0;5.000000", "TOOLS_MBT_TAG2=Second;3;2;0;6.000000",
                      "TOOLS_MBT_TAG3=Third;4;3;1;7.000000"});
  drv_.answer = [](const QByteArray& rq) { return rq[3] == 2 ? WithCrc(QByteArray::fromHex("018302")) : Registers(rq); };
  auto f = Form();
  f->ReadBtn->click();
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagValCol), "101");
  EXPECT_EQ(Cell(*f, 1, TModbusForm::TagValCol), "6");
  EXPECT_EQ(Cell(*f, 2, TModbusForm::TagValCol), "7");
  EXPECT_EQ(f->ErrorLab->text(), "Unable to read Second register!");
  EXPECT_EQ(drv_.requests.size(), 4);  // one, then three tries
  EXPECT_EQ(pauses_, QList<bool>({true, false}));
  EXPECT_FALSE(drv_.sentUnpaused);
  EXPECT_FALSE(f->Busy());
  EXPECT_TRUE(f->ReadBtn->isEnabled());
  EXPECT_TRUE(settings_.Value("TOOLS_MBT_TAG1").contains(";101.000000;"));

  // All good: every row is read, with the function of its register type.
  drv_.answer = Registers;
  drv_.requests.clear();
  f->ReadBtn->click();
  EXPECT_TRUE(f->ErrorLab->text().isEmpty());
  EXPECT_EQ(Cell(*f, 2, TModbusForm::TagValCol), "103");
  ASSERT_EQ(drv_.requests.size(), 3);
  EXPECT_EQ(drv_.requests[2][1], 4);
}

TEST_F(ModbusFormTest, WritesOnlyWhatTheUserConfirmed) {
  settings_.SetLines({"TOOLS_MBT_TAGS=3", "TOOLS_MBT_TAG1=Set;3;10;0", "TOOLS_MBT_TAG2=Meas;4;11;0",
                      "TOOLS_MBT_TAG3=Ratio;3;12;7"});
  drv_.answer = Registers;
  auto f = Form();

  // Out of range for a WORD: refused, nothing asked or sent.
  Edit(*f, 0, "70000.9");
  EXPECT_TRUE(ui_.asked.isEmpty());
  EXPECT_TRUE(drv_.requests.isEmpty());
  EXPECT_EQ(f->ErrorLab->text(), "The value 70000.9 is out of range for WORD!");
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagValCol), "");
  EXPECT_EQ(f->TagList->item(0, TModbusForm::TagValCol)->background().color(), QColor(Qt::red));

  // Not a number: refused unsent.
  Edit(*f, 0, "abc");
  EXPECT_TRUE(drv_.requests.isEmpty());
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagValCol), "");
  EXPECT_EQ(f->ErrorLab->text(), "\"abc\" is not a number!");

  // No: the typed value stays, nothing is sent.
  ui_.yes = false;
  Edit(*f, 0, "1234.7");
  ASSERT_EQ(ui_.asked.size(), 1);
  EXPECT_EQ(ui_.asked[0], "Do you want to write value 1234 to Set register?");
  EXPECT_TRUE(drv_.requests.isEmpty());
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagValCol), "1234.7");

  // Yes: the confirmed value goes out with function 6.
  ui_.yes = true;
  Edit(*f, 0, "4464");
  ASSERT_EQ(drv_.requests.size(), 1);
  EXPECT_EQ(drv_.requests[0], WithCrc(QByteArray::fromHex("0106000A1170")));
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagValCol), "4464");
  EXPECT_TRUE(f->ErrorLab->text().isEmpty());
  EXPECT_EQ(f->TagList->item(0, TModbusForm::TagValCol)->background().style(), Qt::NoBrush);
  EXPECT_FALSE(drv_.sentUnpaused);

  // An input register is never written.
  drv_.requests.clear();
  ui_.asked.clear();
  Edit(*f, 1, "5");
  EXPECT_TRUE(ui_.asked.isEmpty());
  EXPECT_TRUE(drv_.requests.isEmpty());
  EXPECT_EQ(Cell(*f, 1, TModbusForm::TagValCol), "5");

  // A float reversed goes high word first.
  Edit(*f, 2, "1.5");
  ASSERT_EQ(drv_.requests.size(), 1);
  EXPECT_EQ(drv_.requests[0], WithCrc(QByteArray::fromHex("0110000C0002043FC00000")));

  // The slave refuses: its text, and the cell keeps its old value.
  drv_.answer = [](const QByteArray&) { return WithCrc(QByteArray::fromHex("019003")); };
  Edit(*f, 2, "2.5");
  EXPECT_EQ(f->ErrorLab->text(),
            "The MODBUS slave does not allow the specified value(s) to be written to the specified register(s)!");
  EXPECT_EQ(Cell(*f, 2, TModbusForm::TagValCol), "1.5");
}

// Where nothing is written (an input register, or Read disabled) an empty
// cell is accepted and clears the value; a holding register to be written
// needs a number. A text that is not a number is refused everywhere: the
// Value field of the file holds numbers only.
TEST_F(ModbusFormTest, AnEmptyValueClearsOnlyWhereNothingIsWritten) {
  settings_.SetLines({"TOOLS_MBT_TAGS=2", "TOOLS_MBT_TAG1=Set;3;10;0;5.000000", "TOOLS_MBT_TAG2=Meas;4;11;0;7.000000"});
  drv_.answer = Registers;
  auto f = Form();
  const struct {
    bool linked;
    int row;
    const char* typed;
    bool accepted;
    const char* cell;    // after the edit
    const char* stored;  // the tag line's Value field
  } cases[] = {
      {true, 0, "", false, "5", "5.000000"},      {true, 0, "  ", false, "5", "5.000000"},
      {true, 1, "", true, "", ""},                {true, 1, "8", true, "8", "8.000000"},
      {true, 1, "abc", false, "8", "8.000000"},   {false, 0, "abc", false, "5", "5.000000"},
      {false, 0, "12", true, "12", "12.000000"},  {false, 0, "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " '" + c.typed + "'" + (c.linked ? "" : " unlinked"));
    linked_ = c.linked;
    f->TagListChange();
    Edit(*f, c.row, QString::fromLatin1(c.typed));
    EXPECT_EQ(Cell(*f, c.row, TModbusForm::TagValCol), QString::fromLatin1(c.cell));
    EXPECT_EQ(f->TagList->item(c.row, TModbusForm::TagValCol)->background().style() == Qt::NoBrush, c.accepted);
    EXPECT_EQ(f->ErrorLab->text().isEmpty(), c.accepted) << f->ErrorLab->text().toStdString();
    EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG" + QByteArray::number(c.row + 1)).split(';')[4], QByteArray(c.stored));
  }
  EXPECT_TRUE(ui_.asked.isEmpty());
  EXPECT_TRUE(drv_.requests.isEmpty());
}

// A name or unit the tag line cannot hold is refused with the reason and the
// cell goes back to the stored text; anything else is stored exactly.
TEST_F(ModbusFormTest, NamesAndUnitsAreStoredExactlyOrRefused) {
  settings_.SetLines({"TOOLS_MBT_TAGS=1", "TOOLS_MBT_TAG1=\"Flow\";3;10;0;;\"m3/h\""});
  auto f = Form();
  const QByteArray stored = settings_.Value("TOOLS_MBT_TAG1");
  f->TagList->item(0, TModbusForm::TagNameCol)->setText("Flow \"A\";2");
  EXPECT_EQ(f->ErrorLab->text(), "The tag name cannot contain a double quote followed by a semicolon (\";)!");
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagNameCol), "Flow");
  EXPECT_EQ(f->TagList->item(0, TModbusForm::TagNameCol)->background().color(), QColor(Qt::red));
  f->TagList->item(0, TModbusForm::TagUnitCol)->setText("m3\n/h");
  EXPECT_EQ(f->ErrorLab->text(), "The unit cannot contain control characters!");
  EXPECT_EQ(Cell(*f, 0, TModbusForm::TagUnitCol), "m3/h");
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG1"), stored);

  f->TagList->item(0, TModbusForm::TagNameCol)->setText("\"Flow\" A;2");
  f->TagList->item(0, TModbusForm::TagUnitCol)->setText(QString::fromUtf16(u"\u00B0C \u20AC"));
  EXPECT_TRUE(f->ErrorLab->text().isEmpty());
  EXPECT_EQ(f->TagList->item(0, TModbusForm::TagNameCol)->background().style(), Qt::NoBrush);
  EXPECT_EQ(settings_.Value("TOOLS_MBT_TAG1"), "\"\"Flow\" A;2\";3;10;0;;\"\xB0" "C \x80\"");
  auto g = Form();
  EXPECT_EQ(Cell(*g, 0, TModbusForm::TagNameCol), "\"Flow\" A;2");
  EXPECT_EQ(Cell(*g, 0, TModbusForm::TagUnitCol), QString::fromUtf16(u"\u00B0C \u20AC"));
}

// The wheel over a closed drop-down or an unfocused address scrolls the list
// and leaves the tag alone; an address the user has clicked into steps.
TEST_F(ModbusFormTest, TheWheelScrollsTheListInsteadOfChangingCells) {
  QList<QByteArray> lines = {"TOOLS_MBT_TAGS=40"};
  for (int i = 1; i <= 40; ++i)
    lines.append("TOOLS_MBT_TAG" + QByteArray::number(i) + "=T;3;" + QByteArray::number(10 * i) + ";2");
  settings_.SetLines(lines);
  auto f = Form();
  f->show();
  QApplication::setActiveWindow(f.get());
  QCoreApplication::processEvents();
  const QList<ztModbusTag> before = f->Tags();
  const QList<QByteArray> stored = settings_.Lines();
  QScrollBar* bar = f->TagList->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  auto turn = [](QWidget* w, int notches) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    for (int i = 0; i < notches; ++i) {
      QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
      QApplication::sendEvent(w, &e);
    }
  };
  // Each time at the row in the middle of the list, as the pointer stays put.
  auto middle = [&] { return f->TagList->rowAt(f->TagList->viewport()->height() / 2); };
  turn(Combo(*f, middle(), TModbusForm::TagDataTypeCol), 4);
  turn(Combo(*f, middle(), TModbusForm::TagRegTypeCol), 1);
  turn(Spin(*f, middle()), 1);
  EXPECT_EQ(f->Tags(), before);
  EXPECT_EQ(settings_.Lines(), stored);
  EXPECT_GT(bar->value(), 0);

  const int row = middle();
  QSpinBox* address = Spin(*f, row);
  address->setFocus(Qt::MouseFocusReason);
  QCoreApplication::processEvents();
  ASSERT_TRUE(address->hasFocus());
  turn(address, 1);
  EXPECT_EQ(f->Tags()[row].address, 10 * (row + 1) - 1);
}

TEST_F(ModbusFormTest, ADeadSlaveCanBeCancelledAndTheWindowStaysLive) {
  settings_.SetLines({"TOOLS_MBT_TAGS=2", "TOOLS_MBT_TAG1=A;3;1;0", "TOOLS_MBT_TAG2=B;3;2;0"});
  auto f = Form();
  // Far longer than the test waits: only the cancel ends the exchange.
  f->ResponseTimeout = 30.0;
  QString seen;
  bool wasBusy = false;
  QTimer canceller;
  QObject::connect(&canceller, &QTimer::timeout, [&] {
    if (!f->Busy()) return;
    canceller.stop();
    seen = f->ProgressLab->text();
    wasBusy = !f->CancelBtn->isHidden() && !f->ReadBtn->isEnabled();
    f->reject();  // Escape cancels the exchange instead of closing
  });
  canceller.start(10);
  f->ReadBtn->click();
  EXPECT_FALSE(canceller.isActive()) << "the read ended before it could be cancelled";
  EXPECT_EQ(seen, "Reading A (1 of 2)...");
  EXPECT_TRUE(wasBusy);
  EXPECT_EQ(f->ErrorLab->text(), "Cancelled.");
  EXPECT_EQ(drv_.requests.size(), 1);
  EXPECT_FALSE(f->Busy());
  EXPECT_TRUE(f->CancelBtn->isHidden());
  EXPECT_EQ(pauses_, QList<bool>({true, false}));
}

TEST_F(ModbusFormTest, ReadsAndWritesARealSlave) {
  ztTest::ModbusPeer peer;
  QString why;
  ASSERT_TRUE(peer.Start(ztTest::ModbusPeer::TcpRtu, &why)) << why.toStdString();
  QList<QByteArray> lines = {"TOOLS_MBT_TAGS=" + QByteArray::number(peer.Tags().size())};
  int i = 0;
  for (const auto& t : peer.Tags()) {
    lines.append("TOOLS_MBT_TAG" + QByteArray::number(++i) + "=" + t.name + ";" + (t.holding ? "3" : "4") + ";" +
                 QByteArray::number(t.address) + ";" + QByteArray::number(t.type));
  }
  settings_.SetLines(lines);
  session_.driver = [&] { return &peer.Driver(); };
  auto f = Form();
  f->ResponseTimeout = ztTest::kWaitMs / 1000.0;  // the slave answers whenever a loaded machine gets to it
  f->ReadBtn->click();
  EXPECT_TRUE(f->ErrorLab->text().isEmpty()) << f->ErrorLab->text().toStdString();
  for (int r = 0; r < peer.Tags().size(); ++r) {
    ASSERT_TRUE(f->Tags()[r].hasValue);
    EXPECT_EQ(f->Tags()[r].value, peer.Tags()[r].value) << peer.Tags()[r].name.constData();
  }
  // The first tag is the holding WORD at 0.
  Edit(*f, 0, "512");
  EXPECT_TRUE(f->ErrorLab->text().isEmpty()) << f->ErrorLab->text().toStdString();
  EXPECT_EQ(peer.HoldingRegisters(0, 1), QList<int>({512}));
}

}  // namespace
