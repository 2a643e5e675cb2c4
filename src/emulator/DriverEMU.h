#pragma once
#include "drivers/Driver.h"
#include "emulator/LoggerConfig.h"
#include "emulator/MenuEngine.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The driver of an emulated-logger session: its peer is the logger's text
// configuration menu, run inside the program on a configuration record
// loaded from a ".cfg" file. Typed keys go in through Write, screens come
// back through ReadByte; every Poll (and every ReadByte on an empty screen
// queue) runs one menu step, which handles at most one key.
//
// What a session window does with it:
//   - create:  ztDriverEMU drv(fileName, TEMUPropDlg::Asker());
//              an empty name, a missing file or an empty configuration asks
//              for a new configuration through the given function (Cancel
//              leaves it empty and Open then fails).
//   - connect: ztConnectDriver(drv, sn) as for any driver; on failure show
//              drv.LastError ("Empty configuration file", "Invalid
//              configuration file", the version text or the family text).
//   - describe: "Emulator: " + drv.ModelText() + drv.EditionText().
//   - each pump tick: drv.ConfigChanged() true means confirmed, unsaved
//              changes: mark the session modified and ask before closing.
//   - Save / Save As: drv.SaveConfiguration(name); on false show
//              drv.SaveError() and keep the session modified.
// Used on the user-interface thread only.
class ztDriverEMU : public ztDriver, private MenuIo {
 public:
  // Fills in a new configuration's header (normally by showing the new
  // configuration dialog); the record is untouched when the user cancels.
  using NewConfigFn = std::function<void(LoggerConfig& record)>;

  // Key queue size; a key block that does not fit is refused whole.
  static constexpr int kKeyQueueSize = 1024;
  // Screen queue size: room for the largest screen with its longest texts.
  static constexpr int kScreenQueueSize = 8192;

  explicit ztDriverEMU(const QString& fileName, const NewConfigFn& newConfig = NewConfigFn());
  ~ztDriverEMU() override;

  bool Open() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  int Poll() override;
  bool ConfigChanged() override;
  void Close() override;

  // Writes the committed record with a new identity and version 1 through a
  // temporary file and rename. On success clears ConfigChanged; on failure
  // nothing changes and SaveError() says why.
  bool SaveConfiguration(const QString& fileName);
  QString SaveError() const { return saveError_; }

  QByteArray ModelText() const { return committed_.ModelText(); }
  QByteArray EditionText() const { return committed_.EditionText(); }

  // Screen and key services of the menu engine.
  bool EmitText(const char* bytes, int length) override;
  int TakeKey(uint8_t& key) override;

  MenuContext& Menu() { return *menu_; }
  const LoggerConfig& Committed() const { return committed_; }
  const LoggerConfig& Working() const { return working_; }
  const QByteArray& StoredDigest() const { return storedDigest_; }
  const QByteArray& ComputedDigest() const { return computedDigest_; }

  // Where new identities come from (tests replace it to see a failed request).
  std::function<QUuid()> NewUuid = [] { return QUuid::createUuid(); };

 private:
  QByteArray screen_;   // bytes not yet read start at screenHead_
  qsizetype screenHead_ = 0;
  QByteArray keys_;
  qsizetype keysHead_ = 0;
  LoggerConfig committed_;
  LoggerConfig working_;
  QByteArray storedDigest_;
  QByteArray computedDigest_;
  std::unique_ptr<MenuContext> menu_;
  QString saveError_;
};
