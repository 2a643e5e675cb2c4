#pragma once
// A session on the emulated logger for screen tests: a configuration file in
// a temporary folder, the driver opened on it, keys typed one driver step at
// a time and the screen bytes they produce collected exactly.
#include "emulator/DriverEMU.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace ztMenuTest {

// A new configuration as the new-configuration dialog makes it.
inline LoggerConfig NewRecord(bool modem = true, const QByteArray& edition = "ADS") {
  LoggerConfig r;
  ztCfgFile::NewHeader(r, modem, edition, QUuid::createUuid());
  return r;
}

// Puts a parameter into a free slot at the end of the order list.
inline void AddParam(LoggerConfig& r, int slot, const QByteArray& code, const QByteArray& name) {
  using namespace ztCfg;
  int n = r.ParamCount();
  r.SetU8(kParamOrder + n, uint8_t(slot));
  r.SetU16(kParamCount, uint16_t(n + 1));
  r.SetText(ParamSlot(slot) + kParCode, kParCodeSize, code);
  r.SetText(ParamSlot(slot) + kParName, kParNameSize, name);
  r.SetF32(ParamSlot(slot) + kParMaximum, 100.0f);
  r.SetF32(ParamSlot(slot) + kParHigh, 100.0f);
  r.SetF32(ParamSlot(slot) + kParHighHigh, 100.0f);
  r.SetU8(ParamSlot(slot) + kParDecimals, 2);
}

// n parameters in slots 0..n-1, codes P1.. and names Name 1..
inline void AddParams(LoggerConfig& r, int n) {
  for (int i = 0; i < n; ++i) AddParam(r, i, "P" + QByteArray::number(i + 1), "Name " + QByteArray::number(i + 1));
}

inline void AddEntry(LoggerConfig& r, int slot, int kind, const QByteArray& name) {
  using namespace ztCfg;
  int n = r.EntryCount();
  r.SetU8(kEntryOrder + n, uint8_t(slot));
  r.SetU16(kEntryCount, uint16_t(n + 1));
  r.SetU16(EntrySlot(slot) + kEntKind, uint16_t(kind));
  r.SetText(EntrySlot(slot) + kEntName, kEntNameSize, name);
}

inline void AddChannel(LoggerConfig& r, int index, int owner, int paramSlot, int number) {
  using namespace ztCfg;
  r.SetU8(Channel(index) + kChState, uint8_t(0x80 + number));
  r.SetU8(Channel(index) + kChOwner, uint8_t(owner));
  r.SetU8(Channel(index) + kChParam, uint8_t(paramSlot));
}

class MenuSession {
 public:
  explicit MenuSession(const LoggerConfig& record = NewRecord()) {
    path = dir.filePath(QStringLiteral("logger.cfg"));
    QString err;
    EXPECT_TRUE(ztCfgFile::Write(path, record, &err)) << err.toStdString();
    driver = std::make_unique<ztDriverEMU>(path);
    EXPECT_TRUE(driver->Open()) << driver->LastError.constData();
    Drain();
  }

  // Everything the driver has to show right now (each read on an empty queue
  // runs one menu step).
  QByteArray Drain() {
    QByteArray out;
    uint8_t b;
    while (driver->ReadByte(b) == 1) out.append(char(b));
    return out;
  }

  // Types the keys one at a time and returns all screen bytes they produce.
  // A key's step may only ask for a redraw, which the next step draws, as a
  // session's pump polling on would.
  QByteArray Type(const QByteArray& keys) {
    QByteArray out;
    for (char k : keys) {
      EXPECT_TRUE(driver->WriteByte(uint8_t(k)));
      out += Drain();
      out += Drain();
    }
    return out;
  }

  // The last screen (from its form feed) after typing the keys.
  QByteArray Screen(const QByteArray& keys) {
    QByteArray out = Type(keys);
    qsizetype ff = out.lastIndexOf('\f');
    return ff < 0 ? QByteArray() : out.mid(ff);
  }

  const LoggerConfig& Working() const { return driver->Working(); }
  const LoggerConfig& Committed() const { return driver->Committed(); }
  MenuContext& Menu() { return driver->Menu(); }

  QTemporaryDir dir;
  QString path;
  std::unique_ptr<ztDriverEMU> driver;
};

}  // namespace ztMenuTest
