/*
 * Tests the COM-port properties dialog, which is built from a session's settings and a list of
 * ports. It preselects the stored values, or defaults when there are none. On OK it checks the
 * port field and then writes the values into the session and into the [TYPE_COM] section of the
 * settings file. When the port text is refused, or the dialog is cancelled, both are left
 * untouched. Each test starts with no settings file, so every file check sees only what that
 * test's dialog wrote.
 */
#include "app/COMPropDlg.h"

#include "ui/FieldCheck.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/Peer.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Returns an empty array when the file cannot be opened, such as when it is missing, so a test can
// compare text without first checking that the file exists.
QByteArray SettingsText() {
  QFile f(ztPaths::SettingsFile());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class COMPropDlgTest : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(ztPaths::SettingsFile()); }
  // Numbers 2, 10 and 101 sort as text in a different order than as numbers. The paths do not
  // follow the numbers (COM10 is /dev/ttyS9), so a matching label shows the path was taken from
  // this list.
  const QList<ztSerialPortInfo> ports_ = {{2, "COM2", "/dev/ttyS1"}, {10, "COM10", "/dev/ttyS9"},
                                          {101, "COM101", "/dev/ttyUSB1"}};
};

TEST_F(COMPropDlgTest, EmptySettingsGiveDefaultsAndOkWritesThem) {
  ztSessionSettings s;
  TCOMPropDlg dlg(nullptr, s, ports_);
  EXPECT_EQ(dlg.windowTitle(), "COM-port - Properties");
  // Sorted as text, ignoring case: COM10 first.
  QAbstractItemModel* m = dlg.deviceComboBox->model();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_EQ(m->index(0, 0).data().toString(), "COM10");
  EXPECT_EQ(m->index(0, 1).data().toString(), "/dev/ttyS9");
  EXPECT_EQ(m->index(1, 0).data().toString(), "COM101");
  EXPECT_EQ(m->index(2, 0).data().toString(), "COM2");
  EXPECT_EQ(m->index(2, 1).data().toString(), "/dev/ttyS1");
  // With no stored COMPORT, the first row of the sorted list is selected, which here is COM10 and
  // not COM2.
  EXPECT_EQ(dlg.deviceComboBox->currentText(), "COM10");
  EXPECT_EQ(dlg.deviceLab->text(), "/dev/ttyS9");
  EXPECT_EQ(dlg.speedComboBox->currentText(), "19200");
  EXPECT_EQ(dlg.dataComboBox->currentText(), "8");
  EXPECT_EQ(dlg.stopComboBox->currentText(), "1");
  EXPECT_EQ(dlg.parityComboBox->currentText(), "None");
  EXPECT_EQ(dlg.flowComboBox->currentText(), "None");

  dlg.OKBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // TYPE comes first, then one key for each field in dialog order; parity and flow control are
  // stored as the index of their entry.
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=COM", "COMPORT=10", "BAUDRATE=19200", "DATABITS=8", "STOPBITS=1",
                                          "PARITY=0", "FLOWCONTROL=0"}));
  // The file gets the same keys as the session, under [TYPE_COM], with CRLF line ends.
  EXPECT_EQ(SettingsText(),
            "[TYPE_COM]\r\nTYPE=COM\r\nCOMPORT=10\r\nBAUDRATE=19200\r\nDATABITS=8\r\nSTOPBITS=1\r\n"
            "PARITY=0\r\nFLOWCONTROL=0\r\n");
}

TEST_F(COMPropDlgTest, StoredValuesAreSelectedAndSecretsNeverReachTheSection) {
  {
    ztIniFile ini(ztPaths::SettingsFile());
    // OLDKEY is not one of the dialog's keys, so it keeps its value and its place; KEY is dropped
    // from the section when OK writes it.
    ini.WriteString("TYPE_COM", "OLDKEY", "stays");
    ini.WriteString("TYPE_COM", "KEY", "leaked");
  }
  ztSessionSettings s({"COMPORT=2", "BAUDRATE=115200", "DATABITS=7", "STOPBITS=2", "PARITY=9", "FLOWCONTROL=3",
                       "PSW=secret", "TOKEN=t"});
  TCOMPropDlg dlg(nullptr, s, ports_);
  EXPECT_EQ(dlg.deviceComboBox->currentText(), "COM2");
  EXPECT_EQ(dlg.deviceLab->text(), "/dev/ttyS1");
  EXPECT_EQ(dlg.speedComboBox->currentText(), "115200");
  EXPECT_EQ(dlg.dataComboBox->currentText(), "7");
  EXPECT_EQ(dlg.stopComboBox->currentText(), "2");
  // 9 is outside the parity list, so nothing is selected; on OK the unselected parity is written
  // as 0.
  EXPECT_EQ(dlg.parityComboBox->currentIndex(), -1);  // 9 is no parity
  // FLOWCONTROL=3 selects the entry at index 3 of the flow list.
  EXPECT_EQ(dlg.flowComboBox->currentText(), "RS485-RTS");

  dlg.OKBtnClick();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(s.Value("PARITY"), "0");
  EXPECT_EQ(s.Value("FLOWCONTROL"), "3");
  EXPECT_EQ(s.Value("PSW"), "secret");  // the session keeps it
  ztIniFile ini(ztPaths::SettingsFile());
  EXPECT_EQ(ini.ReadSectionValues("TYPE_COM"),
            (QList<QByteArray>{"OLDKEY=stays", "COMPORT=2", "BAUDRATE=115200", "DATABITS=7", "STOPBITS=2",
                               "PARITY=0", "FLOWCONTROL=3", "TYPE=COM"}));
  // Searches the whole file, not only [TYPE_COM], for the session's password.
  EXPECT_FALSE(SettingsText().contains("secret"));
}

// Any "COMn" is taken, present or not (the session reports an absent device
// when it opens it); other text turns red and the dialog says why.
TEST_F(COMPropDlgTest, OnlyTextThatIsNoPortNameIsRefused) {
  ztSessionSettings s({"COMPORT=7"});
  TCOMPropDlg dlg(nullptr, s, ports_);
  EXPECT_EQ(dlg.deviceComboBox->currentIndex(), -1);
  EXPECT_EQ(dlg.deviceComboBox->currentText(), "COM7");  // kept though not present
  // The path shown for an absent port follows the pattern these tests expect: COM7 gives
  // /dev/ttyS6 (number minus one), and COM150 gives /dev/ttyUSB50 (number minus 100).
  EXPECT_EQ(dlg.deviceLab->text(), "/dev/ttyS6 (not present)");

  // Each of these is refused: an empty text, a bare prefix, letters for a number, a device path,
  // zero, a sign, and an inner space. The same dialog is reused, so each refusal must leave the
  // session and the file as they were.
  for (const char* typed : {"", "C", "COMx", "/dev/ttyS1", "COM0", "COM-2", "COM 5"}) {
    SCOPED_TRACE(typed);
    dlg.deviceComboBox->setEditText(QString::fromLatin1(typed));
    dlg.OKBtnClick();
    EXPECT_TRUE(ztField::IsRed(dlg.deviceComboBox));
    EXPECT_EQ(dlg.deviceLab->text(), "Not a port name: type COM and the port's number");
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(s.Lines(), QList<QByteArray>{"COMPORT=7"});
    EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
  }

  struct {
    const char* typed;
    const char* shown;
    const char* stored;
  } taken[] = {{"com101", "/dev/ttyUSB1", "101"}, {"COM150", "/dev/ttyUSB50 (not present)", "150"},
               {" COM2 ", "/dev/ttyS1", "2"}};
  for (const auto& t : taken) {
    SCOPED_TRACE(t.typed);
    dlg.deviceComboBox->setEditText(QString::fromLatin1(t.typed));
    EXPECT_EQ(dlg.deviceLab->text(), t.shown);
    dlg.OKBtnClick();
    EXPECT_FALSE(ztField::IsRed(dlg.deviceComboBox));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(s.Value("COMPORT"), t.stored);
  }
}

TEST_F(COMPropDlgTest, CancelChangesNothing) {
  ztSessionSettings s({"COMPORT=2", "BAUDRATE=9600"});
  TCOMPropDlg dlg(nullptr, s, ports_);
  // A new speed and a new device are chosen first, so Cancel has real changes to discard.
  dlg.speedComboBox->setCurrentText("300");
  dlg.deviceComboBox->setCurrentIndex(0);
  dlg.CancelBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"COMPORT=2", "BAUDRATE=9600"}));
  EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
}

TEST_F(COMPropDlgTest, PinnedPseudoTerminalIsListedWithItsPath) {
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  ztSessionSettings s({"COMPORT=950"});
  // COM2 sorts before COM950 as text, which puts the pseudo-terminal's path in row 1.
  TCOMPropDlg dlg(nullptr, s, {{950, "COM950", pty.A()}, {2, "COM2", "/dev/ttyS1"}});
  EXPECT_EQ(dlg.deviceComboBox->currentText(), "COM950");
  EXPECT_EQ(dlg.deviceLab->text(), pty.A());
  EXPECT_EQ(dlg.deviceComboBox->model()->index(1, 1).data().toString(), pty.A());
  // The drop-down shows the whole path beside the name.
  QAbstractItemView* view = dlg.deviceComboBox->view();
  const QFontMetrics fm(view->font());
  // The drop-down must be at least as wide as the name and the path together, so that neither is
  // cut off.
  EXPECT_GE(view->minimumWidth(), fm.horizontalAdvance("COM950") + fm.horizontalAdvance(pty.A()));
  dlg.OKBtnClick();
  EXPECT_EQ(s.Value("COMPORT"), "950");
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadString("TYPE_COM", "COMPORT", ""), "950");
}

}  // namespace

// A two-digit port is shown whole in the port field, beside a long device
// path as well as beside none, in the smallest dialog.
TEST_F(COMPropDlgTest, PortFieldShowsATwoDigitPortWhole) {
  const QList<ztSerialPortInfo> pinned = {
      {42, "COM42", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"}};
  const QList<ztSerialPortInfo> shortNames = {{1, "COM1", "/dev/ttyS0"}, {4, "COM4", "/dev/ttyS3"}};
  // The three lists have sizes 1, 2 and 0, so the size alone tells the cases apart in the trace.
  for (const auto& ports : {pinned, shortNames, QList<ztSerialPortInfo>{}}) {
    SCOPED_TRACE(ports.size());
    ztSessionSettings s;
    TCOMPropDlg dlg(nullptr, s, ports);
    dlg.show();
    // The dialog does not shrink below its minimum size, so this leaves it at its smallest.
    dlg.resize(1, 1);  // as small as the dialog lets itself be made
    dlg.deviceComboBox->setEditText("COM42");
    // Lets the resize and the new text reach the layout before the caret is measured.
    QCoreApplication::processEvents();
    QLineEdit* edit = dlg.deviceComboBox->lineEdit();
    ASSERT_NE(edit, nullptr);
    // At the end, a text wider than the field is scrolled: its caret stands
    // less than the text's width right of where it stands at the start. The
    // field scrolls as it paints.
    auto caretX = [edit] {
      edit->repaint();
      return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
    };
    edit->home(false);
    const int start = caretX();
    edit->end(false);
    // If the field were narrower than "COM42", it would scroll at the end, and the caret would
    // move less than the text's width; the 1-pixel tolerance allows for rounding.
    EXPECT_NEAR(caretX() - start, edit->fontMetrics().horizontalAdvance(QStringLiteral("COM42")), 1);
  }
}
