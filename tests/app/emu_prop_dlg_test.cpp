// The new configuration dialog, driven without showing it.
#include "app/EMUPropDlg.h"

#include <QComboBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace ztCfg;

TEST(EMUPropDlg, DefaultsGiveAModemADSLogger) {
  LoggerConfig r;
  TEMUPropDlg dlg(&r);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("New data logger configuration"));
  EXPECT_EQ(dlg.FamilyBox->currentText(), QStringLiteral("QX-x23"));
  EXPECT_EQ(dlg.ModemBox->currentText(), QStringLiteral("Telit ME310G1"));
  EXPECT_EQ(dlg.EditionBox->currentText(), QStringLiteral("ADS"));
  EXPECT_TRUE(dlg.OKBtn->isDefault());
  dlg.OKBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_FALSE(r.IdentityIsEmpty());
  EXPECT_EQ(r.Version(), 1);
  EXPECT_EQ(r.Family(), 23);
  EXPECT_EQ(r.Edition(), 7);
  // 0x41 is the value the cases below give for modem index 1, so the default modem is the second
  // entry.
  EXPECT_EQ(r.ModelModem(), 0x41);
  EXPECT_EQ(r.U32(kDataLogSchedule + kSchedNormal), 3600000u);
  EXPECT_EQ(r.ModelText(), QByteArray("QX-423"));
  EXPECT_EQ(r.EditionText(), QByteArray("ADS"));
}

TEST(EMUPropDlg, ChoicesReachTheRecord) {
  struct Case {
    int modem, edition;
    uint8_t modelModem, bits;
  };
  // Each case gives a modem index, an edition index, the expected modem byte and the expected
  // edition value. Editions 0 to 3 give 2, 3, 6 and 7, and the default ADS gives 7, which places
  // it at index 3.
  const Case cases[] = {{0, 0, 0, 2}, {0, 1, 0, 3}, {1, 2, 0x41, 6}, {0, 3, 0, 7}};
  for (const Case& c : cases) {
    LoggerConfig r;
    r.SetU8(kSize - 1, 0x5A);  // bytes outside the header stay
    TEMUPropDlg dlg(&r);
    dlg.ModemBox->setCurrentIndex(c.modem);
    dlg.EditionBox->setCurrentIndex(c.edition);
    dlg.OKBtn->click();
    EXPECT_EQ(r.ModelModem(), c.modelModem);
    EXPECT_EQ(r.Edition(), c.bits);
    EXPECT_EQ(r.U8(kSize - 1), 0x5A);
  }
}

TEST(EMUPropDlg, CancelLeavesTheRecord) {
  LoggerConfig r;
  TEMUPropDlg dlg(&r);
  dlg.CancelBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  // The record must equal a fresh default record, so Cancel writes nothing into it, not even the
  // identity.
  EXPECT_EQ(r, LoggerConfig());
}
