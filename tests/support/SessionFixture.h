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

// How many of this process's descriptors are open on path.
inline int OpenDescriptors(const QString& path) {
  const QByteArray target = QFile::encodeName(QFileInfo(path).canonicalFilePath());
  int n = 0;
  for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    char link[4096];
    ssize_t len = ::readlink(QFile::encodeName("/proc/self/fd/" + fd).constData(), link, sizeof link);
    if (len > 0 && !target.isEmpty() && QByteArray(link, len) == target) ++n;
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
