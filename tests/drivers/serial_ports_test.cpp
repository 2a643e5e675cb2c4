/*
 * Tests the two-way rule between COM numbers and serial device paths, the parsing of COM names,
 * and pins in the "SERIALPORTS" section of a settings file that override the rule. It also tests
 * the port listing, which combines a sysfs-style class folder, a device folder and a settings
 * file. The terminal kind of a device is decided from a kernel-style table of tty drivers, keyed
 * by major number and a range of minor numbers. Tests that use the real settings file clear the
 * section first, so a pin left by an earlier test cannot change the outcome.
 */
#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/SerialPorts.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// Writes the key "COM<n>" with the device encoded as a file name. A failing ASSERT_TRUE here
// returns only from this helper, not from the calling test.
void Pin(int com, const QString& device) {
  ztIniFile ini(ztPaths::SettingsFile());
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM" + QByteArray::number(com), QFile::encodeName(device)));
}

// Erases the whole section, so every number falls back to the rule.
void ClearPins() {
  ztIniFile ini(ztPaths::SettingsFile());
  ini.EraseSection("SERIALPORTS");
}

}  // namespace

TEST(SerialPorts, RuleMapsComNumbersToDevices) {
  // A pin left in the real settings file would win over the rule and break the expected paths.
  ClearPins();
  struct Case {
    int com;
    const char* device;
  } cases[] = {
      {1, "/dev/ttyS0"},      {2, "/dev/ttyS1"},      {99, "/dev/ttyS98"},    {100, "/dev/ttyUSB0"},
      {199, "/dev/ttyUSB99"}, {200, "/dev/ttyACM0"},  {212, "/dev/ttyACM12"}, {299, "/dev/ttyACM99"},
      {300, "/dev/ttyAMA0"},  {399, "/dev/ttyAMA99"}, {400, "/dev/rfcomm0"},  {499, "/dev/rfcomm99"},
      {0, ""},                {-1, ""},               {500, ""},              {10000, ""},
  };
  // The bands are 1-99 for ttyS(n-1), then ttyUSB, ttyACM, ttyAMA and rfcomm from each hundred.
  // For example, 212 is 212-200 = 12, giving /dev/ttyACM12. Numbers of 0 or less, and 500 and up,
  // give an empty path.
  for (const Case& c : cases) {
    EXPECT_EQ(ztSerialDevicePath(c.com), QString::fromLatin1(c.device)) << c.com;
    // An empty path has no number to map back to, so the reverse check is skipped.
    if (*c.device) {
      EXPECT_EQ(ztSerialPortNumber(QString::fromLatin1(c.device)), c.com) << c.device;
    }
  }
  // Every number of the rule maps back to itself.
  for (int n = 1; n < 500; ++n) ASSERT_EQ(ztSerialPortNumber(ztSerialDevicePath(n)), n) << n;
}

TEST(SerialPorts, DeviceNamesOutsideTheRuleHaveNoNumber) {
  // ttyS99 would be COM100, which belongs to ttyUSB0, so it gets 0. Leading zeros, signs,
  // suffixes, lower-case names, extra slashes, relative paths and a trailing space are rejected as
  // well.
  for (const char* d : {"/dev/ttyS99", "/dev/ttyS01", "/dev/ttyS", "/dev/ttyS-1", "/dev/ttyS+1", "/dev/ttySAC0",
                        "/dev/ttyUSB100", "/dev/ttyusb0", "/dev/tty0", "/dev/console", "/dev/rfcomm", "ttyS0",
                        "/dev/serial/by-id/usb-FTDI-if00", "/dev//ttyS0", "/devttyS0", "", "/dev/ttyS0 "}) {
    EXPECT_EQ(ztSerialPortNumber(QString::fromLatin1(d)), 0) << d;
  }
}

TEST(SerialPorts, ComPortNames) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {
      {"COM1", 1}, {"com12", 12}, {"Com250", 250}, {"COM", 0},   {"COM0", 0},  {"COM01", 0},
      {"COM-3", 0}, {"COM 3", 0}, {"COM3x", 0},    {"LPT1", 0},  {"", 0},      {"COM99999", 0},
  };
  // The "COM" prefix is matched in any case. A zero, a leading zero, a sign, a space, trailing
  // text or an overlong number gives 0.
  for (const Case& c : cases) EXPECT_EQ(ztComPortNumber(QString::fromLatin1(c.name)), c.number) << c.name;
}

TEST(SerialPorts, PinsWinOverTheRule) {
  ClearPins();
  ztIniFile ini(ztPaths::SettingsFile());
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM5", "/dev/serial/by-id/usb-Logger-if00"));
  // The case table below expects 7 to come back trimmed, without the surrounding spaces.
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "com7", " /tmp/pty link "));  // key in any case, value trimmed
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM8", "ttyUSB0"));           // not absolute: opens nothing
  // Pin 8 yields an empty path rather than the rule, while the empty pin 9 falls back to
  // /dev/ttyS8.
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM9", ""));                  // empty: the rule
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM600", "/dev/ttyUSB3"));    // beyond the rule
  ASSERT_TRUE(ini.WriteString("OTHER", "COM10", "/dev/null"));              // another section
  struct Case {
    int com;
    const char* device;
  } cases[] = {
      {5, "/dev/serial/by-id/usb-Logger-if00"},
      {7, "/tmp/pty link"},
      {8, ""},
      {9, "/dev/ttyS8"},
      {600, "/dev/ttyUSB3"},
      {10, "/dev/ttyS9"},
      {6, "/dev/ttyS5"},
  };
  // Unpinned 6 and 10 follow the rule; 10 shows that the "OTHER" section is ignored.
  for (const Case& c : cases) EXPECT_EQ(ztSerialDevicePath(c.com), QString::fromLatin1(c.device)) << c.com;
  ClearPins();
  // Once the pins are gone, 5 reverts to the rule: 5-1 = 4, giving /dev/ttyS4.
  EXPECT_EQ(ztSerialDevicePath(5), QStringLiteral("/dev/ttyS4"));
}

// A sysfs tty class folder and a device folder as the kernel would show them,
// with phantom legacy ports, virtual terminals, odd names, pins and dangling pins.
TEST(SerialPorts, ListingOnAFixture) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QDir r(root.path());
  const QString sys = root.path() + "/sys", dev = root.path() + "/dev";
  ASSERT_TRUE(r.mkpath("sys") && r.mkpath("dev"));
  // Makes a class folder, an optional "device" subfolder and an optional "type" file. In the
  // expected list, ttyS1 with type "0" and ttyS2 without a device folder are both left out.
  auto sysEntry = [&](const QString& name, bool device, const char* type) {
    ASSERT_TRUE(QDir(sys).mkpath(name));
    if (device) {
      ASSERT_TRUE(QDir(sys + '/' + name).mkpath("device"));
    }
    if (type) {
      QFile f(sys + '/' + name + "/type");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(type);
    }
  };
  // Each node a distinct terminal: the slave end of a pty of its own.
  std::vector<int> masters;
  // Links each node to the slave end of a new pty. The master must stay open until the end of the
  // test, or the slave would stop being a usable terminal.
  auto devNode = [&](const QString& name) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(m, 0);
    masters.push_back(m);
    ASSERT_EQ(::grantpt(m), 0);
    ASSERT_EQ(::unlockpt(m), 0);
    ASSERT_TRUE(QFile::link(QString::fromLatin1(::ptsname(m)), dev + '/' + name));
  };
  // Declared after masters, so it is destroyed first and closes every master even when an ASSERT
  // returns early.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{masters};

  sysEntry("ttyS0", true, "4\n");   // a 16550A
  sysEntry("ttyS1", true, "0\n");   // legacy slot without a UART
  sysEntry("ttyS2", false, "4\n");  // no device behind it
  sysEntry("ttyUSB0", true, nullptr);
  sysEntry("ttyUSB01", true, nullptr);  // odd name between good ones: skipped, the listing goes on
  sysEntry("ttyACM3", true, nullptr);
  sysEntry("ttyAMA0", true, "0\n");  // phantom too, but its number is pinned below
  sysEntry("ttyS200", true, "4\n");  // beyond the rule
  sysEntry("rfcomm0", false, nullptr);  // released: no device node
  sysEntry("rfcomm1", false, nullptr);  // bound: a virtual device with its node
  sysEntry("tty0", false, nullptr);
  sysEntry("console", false, nullptr);
  sysEntry("ttyXR0", true, nullptr);
  // Names with no node here, such as tty0, console, ttyXR0 and rfcomm0, do not appear in the
  // expected list.
  for (const char* n : {"ttyS0", "ttyS1", "ttyS2", "ttyUSB0", "ttyUSB01", "ttyACM3", "ttyAMA0", "ttyS200", "rfcomm1"}) devNode(n);
  QFile plain(dev + "/ttyACM4");  // a node that is no device at all
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  sysEntry("ttyACM4", true, nullptr);
  // Neither ttyACM4 nor ttyACM5 is expected in the listing: one is a plain file, and the other is
  // not a terminal.
  ASSERT_TRUE(QFile::link("/dev/null", dev + "/ttyACM5"));  // a device, but no terminal
  sysEntry("ttyACM5", true, nullptr);

  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  // The link target is never created, so COM51 points at nothing.
  ASSERT_TRUE(QFile::link(root.path() + "/unplugged", root.path() + "/dangling"));
  const QString ini = root.path() + "/settings.ini";
  {
    // The settings object goes out of scope before the listing reads the same file.
    ztIniFile s(ini);
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM50", QFile::encodeName(pty.A())));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM51", QFile::encodeName(root.path() + "/dangling")));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM52", QFile::encodeName(root.path() + "/missing")));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM53", "relative/pty"));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM300", QFile::encodeName(pty.B())));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM101", QFile::encodeName(root.path() + "/missing")));
    // Not a COM key; the expected list has no entry for it.
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "LPT1", "/dev/null"));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM54", "/dev/null"));  // no terminal: not offered
    // The device the rule lists as COM100, pinned under another number by
    // another name: offered once, under the pin.
    ASSERT_TRUE(QFile::link(dev + "/ttyUSB0", root.path() + "/by-id-logger"));
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM55", QFile::encodeName(root.path() + "/by-id-logger")));
    // A second pin to an already pinned device.
    ASSERT_TRUE(s.WriteString("SERIALPORTS", "COM56", QFile::encodeName(pty.A())));
  }

  // Passing the folders and file explicitly keeps the listing away from this machine's real ports
  // and settings.
  const QList<ztSerialPortInfo> list = ztListSerialPorts(sys, dev, ini);
  QStringList got;
  for (const ztSerialPortInfo& p : list) {
    EXPECT_EQ(p.name, "COM" + QString::number(p.number));
    got << p.name + "=" + p.device;
  }
  // Sorted by number. COM55 replaces the rule's COM100 for ttyUSB0, and COM300 is taken by the pin
  // to pty.B() instead of the phantom ttyAMA0. pty.A() appears once, as COM50, not as COM56.
  // Dangling, missing, relative and non-terminal pins are absent.
  const QStringList want = {
      "COM1=" + dev + "/ttyS0",   "COM50=" + pty.A(),
      "COM55=" + root.path() + "/by-id-logger", "COM203=" + dev + "/ttyACM3",
      "COM300=" + pty.B(),        "COM401=" + dev + "/rfcomm1",
  };
  EXPECT_EQ(got, want);
}

TEST(SerialPorts, ListingOfThisMachineShowsAPinnedPty) {
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  ClearPins();
  Pin(42, pty.A());
  const QList<ztSerialPortInfo> list = ztListSerialPorts();
  int found = 0;
  int last = 0;
  for (const ztSerialPortInfo& p : list) {
    // Strictly increasing numbers prove both the sort order and that no number repeats.
    EXPECT_GT(p.number, last) << "sorted, each once";
    last = p.number;
    EXPECT_TRUE(QFile::exists(p.device)) << p.device.toStdString();
    if (p.number == 42) {
      ++found;
      EXPECT_EQ(p.name, QStringLiteral("COM42"));
      EXPECT_EQ(p.device, pty.A());
    }
  }
  EXPECT_EQ(found, 1);
  // After Stop the pinned path no longer leads to a terminal, so 42 must drop out.
  pty.Stop();
  for (const ztSerialPortInfo& p : ztListSerialPorts()) EXPECT_NE(p.number, 42) << "the pin dangles now";
  ClearPins();
}

// The kernel's table of tty drivers decides what counts as a terminal.
TEST(SerialPorts, TtyKindFromTheDriversTable) {
  // The columns are driver name, path, major, minor or minor range, and type. The name "odd name
  // here" contains spaces, yet 204:7 still parses as Serial, while the line without a major is
  // skipped.
  const QByteArray table =
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/console         /dev/console    5       1 system:console\n"
      "/dev/ptmx            /dev/ptmx       5       2 system\n"
      "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
      "usbserial            /dev/ttyUSB   188 0-511 serial\n"
      "acm                  /dev/ttyACM   166 0-255 serial\n"
      "serial               /dev/ttyS       4      64-111 serial\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
      "unknown              /dev/tty        4 1-63 console\n"
      "odd name here        /dev/ttyODD   204 5-9 serial\n"
      "broken line\n";
  struct Case {
    unsigned major, minor;
    ztTtyKind kind;
  } cases[] = {
      {188, 0, ztTtyKind::Serial},   {188, 511, ztTtyKind::Serial},   {188, 512, ztTtyKind::NotATty},
      {4, 64, ztTtyKind::Serial},    {4, 111, ztTtyKind::Serial},     {4, 1, ztTtyKind::System},
      {4, 0, ztTtyKind::System},     {4, 112, ztTtyKind::NotATty},    {136, 7, ztTtyKind::PseudoTerminal},
      {128, 7, ztTtyKind::System},   {5, 0, ztTtyKind::System},       {5, 2, ztTtyKind::System},
      {1, 3, ztTtyKind::NotATty},    {166, 3, ztTtyKind::Serial},     {204, 7, ztTtyKind::Serial},
      {204, 10, ztTtyKind::NotATty},
  };
  // 4:1 falls in the "console" range 1-63 and 4:0 hits the vtmaster line, so both are System.
  // 4:112 is past 64-111 and matches nothing, giving NotATty. 128 is the pty master, giving
  // System.
  for (const Case& c : cases)
    EXPECT_EQ(ztTtyKindOf(c.major, c.minor, table), c.kind) << c.major << ":" << c.minor;
  // With no table at all, the kind cannot be decided, so the result is Unknown rather than
  // NotATty.
  EXPECT_EQ(ztTtyKindOf(188, 0, QByteArray()), ztTtyKind::Unknown);

  // This machine: a pty slave, /dev/null, a plain file, a missing path.
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  // The path overload is checked on this machine: a pty slave is a PseudoTerminal, while
  // /dev/null, a plain file and a missing path all count as NotATty.
  EXPECT_EQ(ztTtyKindOf(pty.A()), ztTtyKind::PseudoTerminal);
  EXPECT_EQ(ztTtyKindOf(QStringLiteral("/dev/null")), ztTtyKind::NotATty);
  QTemporaryDir dir;
  QFile f(dir.filePath("plain"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  EXPECT_EQ(ztTtyKindOf(f.fileName()), ztTtyKind::NotATty);
  EXPECT_EQ(ztTtyKindOf(dir.filePath("missing")), ztTtyKind::NotATty);
}
