#pragma once
// A fixture for dialog tests: settings in a fresh folder of their own, and
// the scripted modal host answering every question.
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/Peer.h"
#include "support/ScriptedUi.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ztTest {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir_.path() + "/cfg"));
    QFile::remove(ztPaths::SettingsFile());
    ztSetUi(&ui_);
  }
  void TearDown() override { ztSetUi(nullptr); }

  void WriteSettings(const QByteArray& text) { ASSERT_TRUE(ztTest::WriteFile(ztPaths::SettingsFile(), text)); }
  QByteArray Setting(const QByteArray& section, const QByteArray& key) {
    return ztIniFile(ztPaths::SettingsFile()).ReadString(section, key, "<none>");
  }

  QTemporaryDir dir_;
  ScriptedUi ui_;
};

}  // namespace ztTest
