// The Bluetooth LE device dialog against a test build of the driver library
// whose kit plays three loggers: one floods advertisements, one gives its
// name only when asked and one never answers a connect. The kits' time is the
// test's: each tick moves it by the timer's interval and waits for the kits.
#include "app/BLEPropDlg.h"

#include "bledriver/EchoKitTime.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/Peer.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>

ztEchoKitTime gKitTime;

extern "C" __attribute__((visibility("default"))) ztEchoKitTime* ztEchoKitTimeHook() { return &gKitTime; }

namespace {

TBLEPropDlg::ClientFactory Library(const QString& path) {
  return [path] { return std::make_unique<BLE_CLIENT>(path, [] { return true; }); };
}

QTreeWidgetItem* Row(TBLEPropDlg& dlg, const QString& id) {
  for (int i = 0; i < dlg.deviceList->topLevelItemCount(); ++i)
    if (dlg.deviceList->topLevelItem(i)->text(0) == id) return dlg.deviceList->topLevelItem(i);
  return nullptr;
}

// One timer tick by hand, once the kits have run all that the timer's
// interval brings; then the timer is kept from ticking by itself.
void Tick(TBLEPropDlg& dlg) {
  gKitTime.skipMs += dlg.scanningTimer->interval();
  const long long now = gKitTime.NowMs();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return gKitTime.AllDone(now); }, ztTest::kWaitMs));
  dlg.scanningTimerTimer();
  dlg.scanningTimer->stop();
}

// Ticks by hand (the kit's thread running meanwhile) until done() holds.
bool TickUntil(TBLEPropDlg& dlg, const std::function<bool()>& done) {
  return ztTest::WaitUntil(
      [&] {
        Tick(dlg);
        return done();
      },
      60000);
}

class BLEPropDlgTest : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(ztPaths::SettingsFile()); }
};

TEST_F(BLEPropDlgTest, WithoutTheLibraryOnlyTheMessageShows) {
  ztSessionSettings s;
  TBLEPropDlg dlg(nullptr, s, Library(ZT_BLE_STUB_DIR "/libzt_ble_stub_12.so"));
  EXPECT_EQ(dlg.windowTitle(), "Select Bluetooth LE device to connect to");
  EXPECT_FALSE(dlg.NoBLELab->isHidden());
  EXPECT_EQ(dlg.NoBLELab->text(), "Bluetooth LE not enabled!");
  EXPECT_TRUE(dlg.deviceList->isHidden());
  EXPECT_TRUE(dlg.scanningBar->isHidden());
  EXPECT_EQ(dlg.height(), 115);
  EXPECT_FALSE(dlg.OKBtn->isEnabled());
}

TEST_F(BLEPropDlgTest, EveryQueuedAdvertisementIsTakenUpToTheNextNewDevice) {
  ztSessionSettings s;
  TBLEPropDlg dlg(nullptr, s, Library(ZT_BLE_ECHO_LIBRARY));
  dlg.scanningTimer->stop();
  ASSERT_TRUE(dlg.NoBLELab->isHidden());
  ASSERT_EQ(dlg.height(), 325);
  // The flooding logger's repeats never take a tick of their own, and a tick
  // lists one new device at most.
  int listed = 0;
  ASSERT_TRUE(TickUntil(dlg, [&] {
    const int now = dlg.deviceList->topLevelItemCount();
    EXPECT_LE(now - listed, 1);
    listed = now;
    return now >= 3;
  }));
  EXPECT_EQ(dlg.deviceList->topLevelItemCount(), 3);
  QTreeWidgetItem* a = Row(dlg, "A0B1C2D3E4F5");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(1), "-61");
  EXPECT_EQ(a->text(2), "Logger QX-15");
  ASSERT_NE(Row(dlg, "0C0C0C0C0C0C"), nullptr);
  ASSERT_NE(Row(dlg, "0A1B2C3D4E5F"), nullptr);
  EXPECT_EQ(dlg.NameQueue.size(), 2);
}

TEST_F(BLEPropDlgTest, ADeviceThatNeverGivesItsNameDoesNotHoldUpTheOthers) {
  ztSessionSettings s;
  TBLEPropDlg dlg(nullptr, s, Library(ZT_BLE_ECHO_LIBRARY));
  dlg.scanningTimer->stop();
  QTreeWidgetItem* named = nullptr;
  int tick = 0;
  ASSERT_TRUE(TickUntil(dlg, [&] {
    ++tick;
    named = Row(dlg, "0A1B2C3D4E5F");
    return named && !named->text(2).isEmpty();
  }));
  EXPECT_EQ(named->text(2), "Logger 2");
  // The silent device was asked first and given up after its time.
  EXPECT_GT(tick, TBLEPropDlg::kNameQueryTicks);
  ASSERT_NE(Row(dlg, "0C0C0C0C0C0C"), nullptr);
  EXPECT_EQ(Row(dlg, "0C0C0C0C0C0C")->text(2), "");
  EXPECT_TRUE(dlg.NameQueue.isEmpty());
  EXPECT_EQ(dlg.deviceList->topLevelItemCount(), 3) << "a device listed twice";
}

TEST_F(BLEPropDlgTest, ScanEndsAtTheFirstLowPointAfterThirtySeconds) {
  ztSessionSettings s;
  TBLEPropDlg dlg(nullptr, s, Library(ZT_BLE_ECHO_LIBRARY));
  dlg.scanningTimer->stop();
  for (int i = 0; i < 319; ++i) Tick(dlg);
  EXPECT_TRUE(dlg.Scanning());
  EXPECT_EQ(dlg.scanningBar->value(), 1);
  EXPECT_FALSE(dlg.scanningBar->isHidden());
  dlg.scanningTimerTimer();  // tick 320: the bar is back at 0
  EXPECT_FALSE(dlg.Scanning());
  EXPECT_FALSE(dlg.scanningTimer->isActive());
  EXPECT_TRUE(dlg.scanningBar->isHidden());
  EXPECT_TRUE(dlg.scanningLab->isHidden());
  EXPECT_FALSE(dlg.deviceList->isHidden());
}

TEST_F(BLEPropDlgTest, OkWritesTheChosenDeviceAndNoSecrets) {
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ini.WriteString("TYPE_BLE", "PSW", "leaked");
  }
  ztSessionSettings s({"PSW=secret", "TOKEN=t"});
  TBLEPropDlg dlg(nullptr, s, Library(ZT_BLE_ECHO_LIBRARY));
  dlg.scanningTimer->stop();
  dlg.deviceListDblClick();  // nothing chosen: nothing happens
  EXPECT_EQ(dlg.result(), 0);
  QTreeWidgetItem* a = nullptr;
  ASSERT_TRUE(TickUntil(dlg, [&] { return (a = Row(dlg, "A0B1C2D3E4F5")) != nullptr; }));
  // A name with line breaks must not add lines to a file.
  a->setData(2, Qt::UserRole, QByteArray("Logger\r\nTYPE=COM"));
  dlg.deviceList->setCurrentItem(a);
  EXPECT_TRUE(dlg.OKBtn->isEnabled());
  dlg.OKBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(s.Value("TYPE"), "BLE");
  EXPECT_EQ(s.Value("ID"), "A0B1C2D3E4F5");
  EXPECT_EQ(s.Value("NAME"), "Logger  TYPE=COM");
  ztIniFile ini(ztPaths::SettingsFile());
  EXPECT_EQ(ini.ReadString("TYPE_BLE", "TYPE", ""), "BLE");
  EXPECT_EQ(ini.ReadString("TYPE_BLE", "ID", ""), "A0B1C2D3E4F5");
  EXPECT_EQ(ini.ReadString("TYPE_BLE", "NAME", ""), "Logger  TYPE=COM");
  for (const char* secret : {"PSW", "TOKEN", "KEY"}) EXPECT_EQ(ini.ReadString("TYPE_BLE", secret, "none"), "none");
}

}  // namespace
