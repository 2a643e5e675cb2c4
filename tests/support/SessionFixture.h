#pragma once
// What the session and session-window tests share: a clock they drive, a
// fake driver that reports configuration changes, and a fixture whose driver
// factory hands out that fake.
#include "common/Paths.h"
#include "session/Session.h"
#include "support/FakeDriver.h"
#include "support/SessionHosts.h"
#include "support/TestClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

namespace ztTest {

class ConfigFakeDriver : public ztFakeDriver {
 public:
  ~ConfigFakeDriver() override {
    if (sinkWritten) *sinkWritten = written;
    if (sinkCloses) *sinkCloses = closes;
  }
  QByteArray* sinkWritten = nullptr;
  int* sinkCloses = nullptr;
  bool configChanged = false;
  bool ConfigChanged() override { return configChanged; }
};

inline QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// How many of this process's descriptors are open on the file path names
// (by device and inode: a file written unnamed and linked later shows no
// path in /proc).
inline int OpenDescriptors(const QString& path) {
  struct stat named {};
  if (::stat(QFile::encodeName(path).constData(), &named) != 0) return 0;
  int n = 0;
  for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    struct stat open {};
    if (::stat(QFile::encodeName("/proc/self/fd/" + fd).constData(), &open) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino)
      ++n;
  }
  return n;
}

inline ztSessionSettings ComSettings() {
  return ztSessionSettings({"TYPE=COM", "COMPORT=3", "BAUDRATE=9600", "PSW=secret", "F1NAME=Status"});
}

struct SessionFixtureBase : ::testing::Test {
  RecordingHost host;
  TestClock clock;
  ConfigFakeDriver* fake = nullptr;  // owned by the session
  int made = 0;
  QByteArray lastError;              // error text the factory reports without a driver
  QByteArray serialNumber;
  bool serialPort = true;
  QTemporaryDir dir;

  void SetUp() override { QFile::remove(ztPaths::LastConnectionFile()); }

  ztSessionDriverFactory Factory() {
    return [this](const ztSessionSettings& s, bool emulated, const QString& file, const QByteArray& psw, bool secure) {
      ztSessionDriver d;
      if (emulated)
        d.description = "Emulator: ";
      else
        d = ztCreateSessionDriver(s, emulated, file, psw, secure);
      ++made;
      if (!lastError.isEmpty()) {
        d.error = lastError;
        return d;
      }
      auto f = std::make_unique<ConfigFakeDriver>();
      fake = f.get();
      d.driver = std::move(f);
      d.serialPort = serialPort;
      d.slowOpen = false;  // fakes open at once, on the test's thread
      if (!serialNumber.isEmpty()) d.serialNumber = serialNumber;
      return d;
    };
  }
};

}  // namespace ztTest
