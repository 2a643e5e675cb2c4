// The redirect port, function key and certificate dialogs.
#include "app/EditFunctionsDlg.h"
#include "ui/FieldCheck.h"
#include "ui/PEMDlg.h"
#include "app/RedirectDlg.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The three blocks share one caller variable. The first shows that OK with an unchanged spin keeps
// 23. The second shows that Cancel discards an edited value. The third shows that port 0 is
// refused and turns the spin red, while 65535, the top of the TCP port range, is accepted, written
// back and clears the red mark.
TEST(RedirectDlg, ShowsCallersPortAndChangesItOnlyOnOk) {
  int port = 23;
  {
    TRedirectDlg dlg(nullptr, port);
    EXPECT_EQ(dlg.windowTitle(), "Redirect data to TCP ");
    EXPECT_EQ(dlg.OKBtn->text(), " Start TCP-server");
    EXPECT_EQ(dlg.TCPSpin->value(), 23);
    // The handler is called directly rather than through the button, so it runs without a modal
    // loop, and the outcome is read from QDialog::result afterwards.
    dlg.OKBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(port, 23);
  }
  {
    TRedirectDlg dlg(nullptr, port);
    dlg.TCPSpin->setValue(2323);
    dlg.CancelBtn->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(port, 23);
  }
  {
    TRedirectDlg dlg(nullptr, port);
    dlg.TCPSpin->setValue(0);  // would listen on a port the system picks
    dlg.OKBtnClick();
    // A refused OK leaves the same dialog usable, so it is retried below with a valid value.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(ztField::IsRed(dlg.TCPSpin));
    EXPECT_EQ(port, 23);
    dlg.TCPSpin->setValue(65535);
    dlg.OKBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(ztField::IsRed(dlg.TCPSpin));
    EXPECT_EQ(port, 65535);
  }
}

// Collects one column's texts in row order. It relies on the dialog giving every row of that
// column an item, since QTableWidget::item yields null for an empty cell.
QStringList Column(const TEditFunctionsDlg& dlg, int col) {
  QStringList out;
  for (int r = 0; r < dlg.FunctionList->rowCount(); ++r) out.append(dlg.FunctionList->item(r, col)->text());
  return out;
}

// With no function keys set, the table still shows one row for each of F1 to F8 with empty names.
// The key column cannot be retyped, and OK adds nothing to the settings.
TEST(EditFunctionsDlg, EmptySettingsGiveEightEmptyKeys) {
  ztSessionSettings s;
  TEditFunctionsDlg dlg(nullptr, s);
  EXPECT_EQ(dlg.windowTitle(), "Edit command");
  EXPECT_EQ(Column(dlg, TEditFunctionsDlg::FunctionKeyCol),
            (QStringList{"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"}));
  EXPECT_EQ(Column(dlg, TEditFunctionsDlg::KeyNameCol), QStringList(8, QString()));
  EXPECT_FALSE(dlg.FunctionList->item(0, TEditFunctionsDlg::FunctionKeyCol)->flags() & Qt::ItemIsEditable);
  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(s.IsEmpty());
}

// Rows count from zero, so row 0 is F1, row 2 is F3 and row 4 is F5.
TEST(EditFunctionsDlg, ApplySetsAndRemovesKeysCloseChangesNothing) {
  const QList<QByteArray> start = {"TYPE=COM", "F3NAME=Menu", "F3DATA=<1B>M", "F8DATA=x"};
  {
    ztSessionSettings s(start);
    TEditFunctionsDlg dlg(nullptr, s);
    EXPECT_EQ(dlg.FunctionList->item(2, TEditFunctionsDlg::KeyNameCol)->text(), "Menu");
    EXPECT_EQ(dlg.FunctionList->item(2, TEditFunctionsDlg::FunctionDataCol)->text(), "<1B>M");
    // Clearing both cells of F3 must drop its NAME and DATA lines on OK, while F8's data-only
    // line, left alone, keeps its place.
    dlg.FunctionList->item(2, TEditFunctionsDlg::KeyNameCol)->setText("");
    dlg.FunctionList->item(2, TEditFunctionsDlg::FunctionDataCol)->setText("");
    dlg.FunctionList->item(0, TEditFunctionsDlg::KeyNameCol)->setText("Status");
    dlg.FunctionList->item(0, TEditFunctionsDlg::FunctionDataCol)->setText("S<0D>");
    dlg.CancelBtn->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Cancel leaves the lines as they were; the same dialog is then accepted to show the edits
    // were still held in the table.
    EXPECT_EQ(s.Lines(), start);
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Removed keys leave no empty entries, untouched lines keep their order, and a newly filled
    // key is appended at the end, name before data.
    EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=COM", "F8DATA=x", "F1NAME=Status", "F1DATA=S<0D>"}));
  }
  {
    // A line break would become a line of its own in the connection file.
    ztSessionSettings s(start);
    TEditFunctionsDlg dlg(nullptr, s);
    // The text "a\r\nPSW=x" would add a PSW line. The whole OK is refused and the cell turns red,
    // so the valid F1 edit is not applied either.
    dlg.FunctionList->item(4, TEditFunctionsDlg::FunctionDataCol)->setText("a\r\nPSW=x");
    dlg.FunctionList->item(0, TEditFunctionsDlg::KeyNameCol)->setText("ok");
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(dlg.FunctionList->item(4, TEditFunctionsDlg::FunctionDataCol)->background().color(), Qt::red);
    EXPECT_EQ(s.Lines(), start);
  }
}

// Each test gets a fresh temporary folder holding three empty files, so existence checks pass for
// those names and fail for any other name in it.
class PEMDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    for (const char* n : {"root.pem", "client.crt", "client.key"}) {
      QFile f(dir_.filePath(n));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
  }
  // Gives the full path of a name in the temporary folder, whether or not that file exists.
  QString F(const char* n) const { return dir_.filePath(n); }
  QTemporaryDir dir_;
};

// A one-entry list leaves the client and key edits empty, and OK stores three entries in the order
// root, client certificate, key, padding with empty strings.
TEST_F(PEMDlgTest, ShortListStartsEmptyAndOkStoresThree) {
  ztCertificateList list = {F("root.pem")};
  TPEMDlg dlg(nullptr, list);
  EXPECT_EQ(dlg.windowTitle(), "TLS certificates");
  EXPECT_EQ(dlg.FileLab->text(), "Root certificate file, used by client to verify server ");
  EXPECT_EQ(dlg.RootEdit->text(), F("root.pem"));
  EXPECT_TRUE(dlg.ClientEdit->text().isEmpty());
  EXPECT_TRUE(dlg.KeyEdit->text().isEmpty());
  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(list, (QStringList{F("root.pem"), "", ""}));
}

TEST_F(PEMDlgTest, MissingFilesTurnRedAndLeaveTheListAlone) {
  struct Case {
    const char* name;
    QString root, client, key;
    int red;  // -1 none (accepted), 0 root, 1 client, 2 key
  };
  // The rules shown: a given root or client certificate must exist; a client certificate needs a
  // key that exists; a key without a client certificate is not checked; a line break in a path is
  // refused.
  const QList<Case> cases = {
      {"missing root", F("none.pem"), "", "", 0},
      {"missing client certificate", "", F("none.crt"), F("client.key"), 1},
      {"client certificate without key", "", F("client.crt"), "", 2},
      {"client certificate with missing key", F("root.pem"), F("client.crt"), F("none.key"), 2},
      {"root named with a line break", F("root.pem") + "\nX=1", "", "", 0},
      {"key alone is not checked", "", "", F("none.key"), -1},
      {"all three present", F("root.pem"), F("client.crt"), F("client.key"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a, b, c makes a refused OK visible, because that list then survives unchanged.
    ztCertificateList list = {"a", "b", "c"};
    TPEMDlg dlg(nullptr, list);
    dlg.RootEdit->setText(c.root);
    dlg.ClientEdit->setText(c.client);
    dlg.KeyEdit->setText(c.key);
    dlg.OkBtnClick();
    const QList<QLineEdit*> edits = {dlg.RootEdit, dlg.ClientEdit, dlg.KeyEdit};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ztField::IsRed(edits[i]), i == c.red) << i;
    if (c.red < 0) {
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
      EXPECT_EQ(list, (QStringList{c.root, c.client, c.key}));
    } else {
      EXPECT_EQ(dlg.result(), QDialog::Rejected);
      EXPECT_EQ(list, (QStringList{"a", "b", "c"}));
    }
  }
}

TEST_F(PEMDlgTest, BrowseButtonsFillTheirEditAndCancelKeepsTheList) {
  ztCertificateList list;
  TPEMDlg dlg(nullptr, list);
  QStringList presets;
  QString answer;
  // The file chooser is replaced by a lambda that records the preset each browse button passes and
  // returns answer. The preset is the edit's current text, and an empty answer leaves the edit
  // unchanged.
  dlg.SetFileChooser([&](QWidget*, const QString& preset) {
    presets.append(preset);
    return answer;
  });
  dlg.KeyEdit->setText("typed.key");
  answer = F("client.key");
  dlg.KeyBtnClick();
  EXPECT_EQ(dlg.KeyEdit->text(), F("client.key"));
  answer = F("client.crt");
  dlg.ClientBtnClick();
  EXPECT_EQ(dlg.ClientEdit->text(), F("client.crt"));
  answer.clear();  // given up: the edit keeps its text
  dlg.RootEdit->setText("r");
  dlg.RootBtnClick();
  EXPECT_EQ(dlg.RootEdit->text(), "r");
  // Presets in call order: the text typed in the key edit, the still empty client edit, and the
  // root edit's "r".
  EXPECT_EQ(presets, (QStringList{"typed.key", "", "r"}));

  dlg.CancelBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  // Cancel keeps the caller's list empty even though browsing filled the edits.
  EXPECT_TRUE(list.isEmpty());
}

}  // namespace
