// A whole configuration built through the emulated logger's menus on a new
// configuration, saved as a ".cfg" file, reopened and edited again.
#include "MenuSession.h"

#include <QFile>

using namespace ztCfg;
using namespace ztMenuTest;

namespace {

QByteArray Drain(ztDriverEMU& d) {
  QByteArray out;
  uint8_t b;
  while (d.ReadByte(b) == 1) out.append(char(b));
  return out;
}

// Types keys one step at a time as the session's pump would; returns the screen bytes.
QByteArray Type(ztDriverEMU& d, const QByteArray& keys) {
  QByteArray out;
  for (char k : keys) {
    EXPECT_TRUE(d.WriteByte(uint8_t(k)));
    out += Drain(d);
    out += Drain(d);
  }
  return out;
}

QByteArray SetupScreen(const QByteArray& interval, int params, int inputs, int computations, int outputs, int alarms) {
  return "\fConfiguration setup\r\n\n[0] Exit\r\n[1] Settings     >> Data log interval " + interval +
         "\r\n[2] Parameters   >> " + QByteArray::number(params) + "\r\n[3] Inputs       >> " +
         QByteArray::number(inputs) + "\r\n[4] Computations >> " + QByteArray::number(computations) +
         "\r\n[5] Outputs      >> " + QByteArray::number(outputs) + "\r\n[6] Alarm actors >> " +
         QByteArray::number(alarms) + "\r\n>";
}

const QByteArray kClear8(8, '\b');

}  // namespace

TEST(SessionMenus, BuildSaveReopenAndEditAConfiguration) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("station.cfg"));
  ztDriverEMU d(path, [](LoggerConfig& r) { ztCfgFile::NewHeader(r, true, "ADS", QUuid::createUuid()); });
  ASSERT_TRUE(d.Open()) << d.LastError.constData();
  EXPECT_TRUE(Drain(d).startsWith("\fConfiguration Menu QX-423ADS Logger\r\n\n"));

  // General settings: name, a ten-minute data log interval with a one-minute alarm interval.
  EXPECT_EQ(Type(d, "3"), SetupScreen("01:00:00", 0, 0, 0, 0, 0));
  Type(d, "11" "1Lake Station\r" "2" "2" + kClear8 + "0:10:00\r" "3" + kClear8 + "0:01:00\r" "0");
  EXPECT_FALSE(d.ConfigChanged());
  EXPECT_TRUE(Type(d, "0").endsWith("\r\nSave changes?\r\nChoose yes/no >"));
  Type(d, "Y");
  EXPECT_TRUE(d.ConfigChanged());
  EXPECT_EQ(Type(d, "0"), SetupScreen("00:10:00", 0, 0, 0, 0, 0));

  // Two parameters.
  Type(d, "2" "N" "2" + QByteArray(11, '\b') + "Water level\r" "3m\r" "4\b3\r" "8" + QByteArray(7, '\b') + "80\r" "0");
  Type(d, "N" "1" + QByteArray(6, '\b') + "TEMP\r" "2" + QByteArray(11, '\b') + "Temperature\r" "C0" "0");
  Type(d, "0Y");
  EXPECT_EQ(d.Committed().ParamCount(), 2);

  // Inputs: a QX-OI-AX with two channels, powered with a warm-up and a
  // half-hour sampling interval, and a serial sensor.
  Type(d, "3" "N" "A" "21" "\b\b\b\b2.5\r" "3" "2" + kClear8 + "0:30:00\r" "0");
  Type(d, "5" "N1" "N2" "0" "0");
  Type(d, "N5" "1" + QByteArray(7, '\b') + "Sonde\r" "0");
  QByteArray inputs = Type(d, "0");
  EXPECT_TRUE(inputs.endsWith("\r\nSave changes?\r\nChoose yes/no >")) << inputs.constData();
  Type(d, "Y");
  // An output host.
  Type(d, "5" "N1" "0" "0Y");
  EXPECT_TRUE(Type(d, "0").startsWith("\fConfiguration Menu QX-423ADS Logger\r\n\n[-] Run\r\n"));
  EXPECT_EQ(d.Menu().depth, 0);

  ASSERT_TRUE(d.SaveConfiguration(path)) << d.SaveError().toStdString();
  EXPECT_FALSE(d.ConfigChanged());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.size(), kFileSize);
  f.close();

  // Reopened from the file: every value is there.
  ztDriverEMU again(path);
  ASSERT_TRUE(again.Open()) << again.LastError.constData();
  EXPECT_TRUE(Drain(again).contains("[3] Configuration setup >> Lake Station\r\n"));
  EXPECT_EQ(Type(again, "3"), SetupScreen("00:10:00", 2, 2, 0, 1, 0));
  const LoggerConfig& r = again.Committed();
  EXPECT_EQ(r, d.Committed());
  EXPECT_EQ(r.Version(), 1);
  EXPECT_EQ(r.SystemName(), QByteArray("Lake Station"));
  EXPECT_EQ(r.U32(kDataLogSchedule + kSchedNormal), 600000u);
  EXPECT_EQ(r.U32(kDataLogSchedule + kSchedAlarm), 60000u);
  int p0 = r.ParamOrder(0), p1 = r.ParamOrder(1);
  EXPECT_EQ(r.Text(ParamSlot(p0) + kParName, kParNameSize), QByteArray("Water level"));
  EXPECT_EQ(r.Text(ParamSlot(p0) + kParUnit, kParUnitSize), QByteArray("m"));
  EXPECT_EQ(r.U8(ParamSlot(p0) + kParDecimals), 3);
  EXPECT_FLOAT_EQ(r.F32(ParamSlot(p0) + kParHigh), 80.0f);
  EXPECT_EQ(r.Text(ParamSlot(p1) + kParCode, kParCodeSize), QByteArray("TEMP"));
  EXPECT_EQ(r.U8(ParamSlot(p1) + kParRecord), 0);
  ASSERT_EQ(r.EntryCount(), 3);
  int qx = r.EntryOrder(0), sonde = r.EntryOrder(1), host = r.EntryOrder(2);
  EXPECT_EQ(r.U16(EntrySlot(qx) + kEntKind), 266);
  EXPECT_EQ(r.Text(EntrySlot(qx) + kEntName, kEntNameSize), QByteArray("QX-OI-AX 1"));
  EXPECT_EQ(r.U8(EntrySlot(qx) + kEntPower), 1);
  EXPECT_EQ(r.U32(EntrySlot(qx) + kEntWarmUp), 2500u);
  EXPECT_EQ(r.U32(EntrySlot(qx) + kEntSchedule + kSchedNormal), 1800000u);
  EXPECT_EQ(r.U8(EntrySlot(qx) + kEntCid), 0x46);
  EXPECT_EQ(r.Text(EntrySlot(sonde) + kEntName, kEntNameSize), QByteArray("Sonde"));
  EXPECT_EQ(r.U16(EntrySlot(host) + kEntKind), 1025);
  EXPECT_EQ(r.U8(Channel(0) + kChState), 0x81);
  EXPECT_EQ(r.U8(Channel(0) + kChParam), p0);
  EXPECT_EQ(r.U8(Channel(1) + kChState), 0x82);
  EXPECT_EQ(r.U8(Channel(1) + kChParam), p1);
  EXPECT_EQ(r.U8(Channel(1) + kChOwner), qx);
  // The QX-OI-AX screen reads it all back.
  QByteArray qxScreen = Type(again, "3" "1");
  EXPECT_TRUE(qxScreen.contains("[2] Sensor power >> Enabled, Warm up: 00:02.500\r\n")) << qxScreen.constData();
  EXPECT_TRUE(qxScreen.contains("[3] Interval     >> 00:30:00\r\n")) << qxScreen.constData();
  EXPECT_TRUE(qxScreen.contains("[5] Channels     >> 2\r\n")) << qxScreen.constData();
  EXPECT_TRUE(Type(again, "5").contains("[1] Channel  1 >> Water level\r\n[2] Channel  2 >> Temperature\r\n"));

  // Edit the reopened configuration: remove the QX-OI-AX entry and its channels, save, reopen.
  Type(again, "0" "RY" "0Y" "0");
  ASSERT_TRUE(again.ConfigChanged());
  ASSERT_TRUE(again.SaveConfiguration(path));
  ztDriverEMU third(path);
  ASSERT_TRUE(third.Open());
  Drain(third);
  EXPECT_EQ(Type(third, "3"), SetupScreen("00:10:00", 2, 1, 0, 1, 0));
  EXPECT_EQ(third.Committed().U8(Channel(0) + kChState), 0);
  EXPECT_EQ(third.Committed().U8(Channel(1) + kChState), 0);
  // With no channel left on it, a parameter can now be removed.
  Type(third, "2" "1" "RY");
  EXPECT_EQ(third.Working().ParamCount(), 1);
}
