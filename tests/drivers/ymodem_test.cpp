#include "drivers/YModem.h"
#include "support/FakeDriver.h"
#include "support/Peer.h"
#include "support/ProcessDriver.h"
#include "support/TestClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace ztYModem;

namespace {

const QByteArray kCanCan("\x18\x18");
const QByteArray kAckC("\x06" "C");

// Steps a transfer as the data pump does: one step per 1 ms tick.
int Pump(ztDriver& d, int limitMs = ztTest::kWaitMs, const std::function<void()>& each = nullptr) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < until) {
    int r = d.TransferStep();
    if (r != 0) return r;
    if (each) each();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

QByteArray RandomData(int size, quint32 seed) {
  QRandomGenerator g(seed);
  QByteArray b(size, 0);
  for (char& c : b) c = char(g.bounded(256));
  return b;
}

bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

QStringList Entries(const QString& dir) { return QDir(dir).entryList(QDir::Files | QDir::System, QDir::Name); }

// A block as a sender puts it on the wire.
QByteArray Block(int number, const QByteArray& data, int size = 1024, char pad = char(SUB)) {
  QByteArray body = data.left(size);
  body.append(size - body.size(), pad);
  QByteArray b;
  b += char(size == 128 ? SOH : STX);
  b += char(number & 0xFF);
  b += char(255 - (number & 0xFF));
  b += body;
  uint16_t crc = Crc16XModem(reinterpret_cast<const uint8_t*>(body.constData()), size);
  b += char(crc >> 8);
  b += char(crc & 0xFF);
  return b;
}

QByteArray Header(const QByteArray& name, const QByteArray& size, int blockSize = 128) {
  return Block(0, name + '\0' + size, blockSize, '\0');
}

// A block our sender wrote, taken apart.
struct Sent {
  int number = -1;
  QByteArray data;
  bool crc = false;
  bool valid = false;
};

Sent ParseSent(const QByteArray& w) {
  Sent s;
  if ((w.size() != 1029 && w.size() != 1028) || uint8_t(w[0]) != STX) return s;
  s.number = uint8_t(w[1]);
  s.data = w.mid(3, 1024);
  const auto* data = reinterpret_cast<const uint8_t*>(s.data.constData());
  if (w.size() == 1029) {
    uint16_t crc = Crc16XModem(data, 1024);
    s.crc = true;
    s.valid = uint8_t(w[1027]) == (crc >> 8) && uint8_t(w[1028]) == (crc & 0xFF);
  } else {
    s.valid = uint8_t(w[1027]) == ByteChecksum(data, 1024);
  }
  s.valid = s.valid && uint8_t(w[2]) == 255 - s.number;
  return s;
}

const int kSizes[] = {0, 1, 1024, 1025, 2049, 100000};

using ztTest::TestClock;

}  // namespace

TEST(YModem, ChecksumsMatchTheirDefinitions) {
  const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(Crc16XModem(digits, 9), 0x31C3);
  EXPECT_EQ(Crc16XModem(digits, 0), 0);
  const uint8_t bytes[] = {0xFF, 0x02, 0x10};
  EXPECT_EQ(ByteChecksum(bytes, 3), 0x11);
}

TEST(YModem, SafeFileNames) {
  struct Case {
    QByteArray in, out;
  } cases[] = {
      {"log.txt", "log.txt"}, {"../../x", "x"}, {"/etc/x", "x"},   {"a\\b", "b"},   {"C:boot.ini", "boot.ini"},
      {"C:\\dir\\f.cfg", "f.cfg"}, {"..", ""}, {".", ""},         {"dir/", ""},    {"", ""},
      {"a/..", ""},              {"x/.", ""}, {"..\\..", ""},      {"...", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in.constData();
}

TEST(YModem, FreePathNeverNamesAnExistingFile) {
  QTemporaryDir dir;
  QString d = dir.path();
  EXPECT_EQ(FreePath(d, "log.txt"), d + "/log.txt");
  ASSERT_TRUE(WriteFile(d + "/log.txt", "a"));
  EXPECT_EQ(FreePath(d, "log.txt"), d + "/log (1).txt");
  ASSERT_TRUE(WriteFile(d + "/log (1).txt", "b"));
  EXPECT_EQ(FreePath(d + "/", "log.txt"), d + "/log (2).txt");
  ASSERT_TRUE(WriteFile(d + "/README", "c"));
  EXPECT_EQ(FreePath(d, "README"), d + "/README (1)");
  // A dangling link counts as taken: writing through it would land elsewhere.
  ASSERT_TRUE(QFile::link(d + "/nowhere/target", d + "/link.bin"));
  EXPECT_EQ(FreePath(d, "link.bin"), d + "/link (1).bin");
}

// ------------------------------------------------------------ receiving

class Receiver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(d.Open());
    d.SetTransferClock(clock);
    Start(dir.path());
  }
  void Start(const QString& folder) {
    ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, folder, 0));
    ASSERT_EQ(d.TakeWritten(), QByteArray("C"));
  }
  // Delivers bytes and steps until they are used up or the transfer ends,
  // then lets the line be quiet long enough for a refusal to go out.
  int Send(const QByteArray& bytes) {
    d.Feed(bytes);
    int r;
    do {
      r = d.TransferStep();
    } while (r == 0 && !d.incoming.isEmpty());
    if (r != 0) return r;
    clock.now += kQuietMs;
    return d.TransferStep();
  }
  // Sends a whole file in blocks of blockSize and its EOT; true when every
  // step went on and every answer was the expected one.
  void SendFile(const QByteArray& name, const QByteArray& data, int blockSize = 1024) {
    ASSERT_EQ(Send(Header(name, QByteArray::number(data.size()))), 0) << d.LastError.constData();
    ASSERT_EQ(d.TakeWritten(), kAckC);
    for (int i = 0; i * blockSize < data.size(); ++i) {
      ASSERT_EQ(Send(Block(i + 1, data.mid(i * blockSize, blockSize), blockSize)), 0);
      ASSERT_EQ(d.TakeWritten(), QByteArray("\x06"));
    }
    ASSERT_EQ(Send("\x04"), 0) << d.LastError.constData();
    ASSERT_EQ(d.TakeWritten(), kAckC);
  }
  int EndBatch() { return Send(Header("", "")); }
  QString Path(const QString& name) const { return dir.path() + "/" + name; }

  QTemporaryDir dir;
  TestClock clock;
  ztFakeDriver d;
};

TEST_F(Receiver, KeepsTheAnnouncedSizeAndEndsAtTheEmptyHeader) {
  QByteArray data = RandomData(1000, 7);
  ASSERT_EQ(Send(Header("data.bin", "1000 14254234 100644")), 0);
  EXPECT_EQ(d.TakeWritten(), kAckC);
  EXPECT_TRUE(d.TransferActive);
  EXPECT_EQ(d.Engine()->Total(), 1000);
  ASSERT_EQ(Send(Block(1, data)), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  EXPECT_EQ(d.Engine()->Done(), 1024);  // whole blocks, so it may pass the size
  EXPECT_EQ(Send("\x04"), 0);
  EXPECT_EQ(d.TakeWritten(), kAckC);
  EXPECT_EQ(ReadFile(Path("data.bin")), data);  // the 24 padding bytes are dropped
  EXPECT_EQ(EndBatch(), 1);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  EXPECT_FALSE(d.TransferActive);
  EXPECT_EQ(d.TransferPath, Path("data.bin"));
}

TEST_F(Receiver, BatchOfTwoWithShortBlocks) {
  QByteArray a = RandomData(300, 1), b = RandomData(129, 2);
  SendFile("a.dat", a, 128);
  SendFile("b.dat", b, 128);
  EXPECT_EQ(EndBatch(), 1);
  EXPECT_EQ(ReadFile(Path("a.dat")), a);
  EXPECT_EQ(ReadFile(Path("b.dat")), b);
  EXPECT_EQ(d.TransferPath, Path("b.dat"));
}

TEST_F(Receiver, EmptyFileAndHeaderWithoutSize) {
  SendFile("empty.txt", "");
  EXPECT_EQ(ReadFile(Path("empty.txt")), QByteArray());
  // No size given: every data byte is kept, less the padding of the last block.
  for (QByteArray size : {QByteArray(""), QByteArray("-5"), QByteArray(" 12")}) {
    ASSERT_EQ(Send(Header("nosize.txt", size)), 0);
    ASSERT_EQ(Send(Block(1, "hello\x1a", 128)), 0);
    ASSERT_EQ(Send("\x04"), 0);
    EXPECT_EQ(ReadFile(d.TransferPath), QByteArray("hello")) << size.constData();
  }
}

TEST_F(Receiver, NamesAreReducedToTheDownloadFolder) {
  QTemporaryDir outer;
  QString folder = outer.path() + "/in/dl";
  ASSERT_TRUE(QDir().mkpath(folder));
  Start(folder);
  const QByteArray names[] = {"../../x", "/etc/y", "a\\b", "C:z.cfg"};
  for (const QByteArray& n : names) SendFile(n, "content of " + n);
  EXPECT_EQ(Entries(folder), (QStringList{"b", "x", "y", "z.cfg"}));
  EXPECT_EQ(ReadFile(folder + "/x"), QByteArray("content of ../../x"));
  EXPECT_EQ(Entries(outer.path() + "/in"), QStringList());
  EXPECT_EQ(Entries(outer.path()), QStringList());
}

TEST_F(Receiver, UnusableNamesCancel) {
  for (QByteArray name : {QByteArray(".."), QByteArray("."), QByteArray("up/"), QByteArray("a\\..")}) {
    ztFakeDriver r;
    ASSERT_TRUE(r.Open());
    ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
    r.TakeWritten();
    r.Feed(Header(name, "5"));
    EXPECT_EQ(r.TransferStep(), -1) << name.constData();
    EXPECT_EQ(r.LastError, QByteArray("Invalid file name"));
    EXPECT_EQ(r.flushedUpTo, kCanCan);
  }
  EXPECT_EQ(Entries(dir.path()), QStringList());
}

TEST_F(Receiver, ExistingFilesAreKept) {
  ASSERT_TRUE(WriteFile(Path("log.txt"), "old"));
  SendFile("log.txt", "new");
  SendFile("log.txt", "newer");
  // The user is told the name it was saved under.
  EXPECT_EQ(d.Engine()->Notice(), "log.txt exists already: the received file is saved as log (2).txt");
  EXPECT_EQ(d.TransferPath, Path("log (2).txt"));
  SendFile("fresh.txt", "x");
  EXPECT_EQ(d.Engine()->Notice(), "");
  EXPECT_EQ(EndBatch(), 1);
  EXPECT_EQ(ReadFile(Path("log.txt")), QByteArray("old"));
  EXPECT_EQ(ReadFile(Path("log (1).txt")), QByteArray("new"));
  EXPECT_EQ(ReadFile(Path("log (2).txt")), QByteArray("newer"));
}

TEST_F(Receiver, RepeatedBlocksAfterLostAcksAreAcknowledgedAndDropped) {
  QByteArray data = RandomData(3000, 3);
  QByteArray header = Header("r.bin", "3000");
  ASSERT_EQ(Send(header), 0);
  ASSERT_EQ(d.TakeWritten(), kAckC);
  ASSERT_EQ(Send(header), 0);  // our ACK of the header was lost
  EXPECT_EQ(d.TakeWritten(), kAckC);
  ASSERT_EQ(Send(Block(1, data.mid(0, 1024))), 0);
  ASSERT_EQ(Send(Block(2, data.mid(1024, 1024))), 0);
  d.TakeWritten();
  ASSERT_EQ(Send(Block(2, data.mid(1024, 1024))), 0);  // repeated
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  ASSERT_EQ(Send(Block(3, data.mid(2048))), 0);
  ASSERT_EQ(Send("\x04"), 0);
  EXPECT_EQ(ReadFile(Path("r.bin")), data);
  EXPECT_EQ(d.Engine()->ErrorCount(), 0);
}

TEST_F(Receiver, OutOfOrderBlockIsRefusedWithoutCounting) {
  ASSERT_EQ(Send(Header("o.bin", "2048")), 0);
  d.TakeWritten();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Send(Block(5, "x")), 0);
    EXPECT_EQ(d.TakeWritten(), QByteArray("\x15"));
  }
  EXPECT_EQ(d.Engine()->ErrorCount(), 0);
  ASSERT_EQ(Send(Block(1, "y")), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
}

TEST_F(Receiver, RepeatedEotDoesNotOverwriteTheFile) {
  SendFile("e.bin", "payload");
  ASSERT_EQ(Send("\x04"), 0);  // the sender missed our ACK
  EXPECT_EQ(d.TakeWritten(), kAckC);
  EXPECT_EQ(ReadFile(Path("e.bin")), QByteArray("payload"));
  EXPECT_EQ(Entries(dir.path()), QStringList{"e.bin"});
  EXPECT_EQ(EndBatch(), 1);
  EXPECT_EQ(d.TransferPath, Path("e.bin"));
}

TEST_F(Receiver, EotBeforeTheAnnouncedSizeIsAnError) {
  ASSERT_EQ(Send(Header("short.bin", "3000")), 0);
  ASSERT_EQ(Send(Block(1, "abc")), 0);
  d.TakeWritten();
  ASSERT_EQ(Send("\x04"), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x15"));  // after the first data block: NAK
  EXPECT_EQ(d.Engine()->ErrorCount(), 1);
  EXPECT_EQ(Entries(dir.path()), QStringList());
}

TEST_F(Receiver, BadBlocksAreCountedOnlyAfterTheHeader) {
  QByteArray bad = Header("f.bin", "10");
  bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x55);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Send(bad), 0);
    EXPECT_EQ(d.TakeWritten(), QByteArray("C"));
  }
  ASSERT_EQ(Send(Header("f.bin", "10")), 0);
  EXPECT_EQ(d.TakeWritten(), kAckC);
  QByteArray badData = Block(1, "0123456789");
  badData[10] = 'X';
  for (int i = 0; i < kMaxErrors; ++i) {
    ASSERT_EQ(Send(badData), 0);
    EXPECT_EQ(d.TakeWritten(), QByteArray("C"));
  }
  QByteArray badNumber = Block(1, "0123456789");
  badNumber[2] = 0;  // complement does not match
  EXPECT_EQ(Send(badNumber), -1);
  EXPECT_EQ(d.LastError, QByteArray("To many protocol errors"));
  EXPECT_EQ(d.TakeWritten(), kCanCan);
  EXPECT_FALSE(d.TransferActive);
  EXPECT_EQ(Entries(dir.path()), QStringList());
}

TEST_F(Receiver, OneGoodBlockResetsTheErrorCount) {
  ASSERT_EQ(Send(Header("f.bin", "2048")), 0);
  QByteArray bad = Block(1, "a");
  bad[5] = '!';
  for (int i = 0; i < kMaxErrors; ++i) ASSERT_EQ(Send(bad), 0);
  ASSERT_EQ(Send(Block(1, "a")), 0);
  EXPECT_EQ(d.Engine()->ErrorCount(), 0);
  for (int i = 0; i < kMaxErrors; ++i) ASSERT_EQ(Send(bad), 0);
  EXPECT_TRUE(d.TransferActive);
}

TEST_F(Receiver, CancelFromTheSender) {
  ASSERT_EQ(Send(Header("c.bin", "2000")), 0);
  ASSERT_EQ(Send("\x18"), 0);  // a lone CAN is noise
  ASSERT_EQ(Send(Block(1, "a")), 0);
  d.TakeWritten();
  EXPECT_EQ(Send("\x18\x18"), -1);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  EXPECT_EQ(d.LastError, QByteArray("Aborted by sender"));
  EXPECT_FALSE(d.TransferActive);
  EXPECT_EQ(Entries(dir.path()), QStringList());
}

TEST_F(Receiver, EscapeEndsTheBatch) {
  SendFile("done.txt", "ok");
  EXPECT_EQ(Send("\x1b"), 1);  // between files: what arrived is kept
  EXPECT_EQ(d.TakeWritten(), kCanCan);
  EXPECT_EQ(d.TransferPath, Path("done.txt"));

  ztFakeDriver r;
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
  r.Feed(Header("half.txt", "2000") + Block(1, "a") + "\x1b");
  int res = 0;
  for (int i = 0; i < 5 && res == 0; ++i) res = r.TransferStep();
  EXPECT_EQ(res, -1);  // halfway through a file it is no success
  EXPECT_EQ(r.LastError, QByteArray("Aborted by sender"));
}

// Our "C" lost on the way: asked again after a few seconds of silence, a
// bounded number of times; a quiet sender is given up on with a reason.
TEST_F(Receiver, SilenceIsAnsweredWithTheRequestAgain) {
  clock.now += kFirstSilenceMs - 1;  // a sender may be slow to start
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray());
  clock.now += 1;
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("C"));
  SendFile("late.bin", RandomData(3000, 12));
  EXPECT_EQ(ReadFile(Path("late.bin")), RandomData(3000, 12));
  // Once the sender was heard, a few seconds: our "ACK C" after the EOT was lost.
  clock.now += kSilenceMs;
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("C"));
  // In a file, after its first block, the request is NAK.
  ASSERT_EQ(Send(Header("next.bin", "3000")), 0);
  ASSERT_EQ(Send(Block(1, "x")), 0);
  d.TakeWritten();
  int r = 0;
  for (int i = 0; i < kMaxSilences && r == 0; ++i) {
    clock.now += kSilenceMs;
    r = d.TransferStep();
    EXPECT_EQ(d.TakeWritten(), QByteArray("\x15"));
  }
  ASSERT_EQ(r, 0);
  clock.now += kSilenceMs;
  EXPECT_EQ(d.TransferStep(), -1);
  EXPECT_EQ(d.LastError, QByteArray("No answer from the sender"));
  EXPECT_EQ(d.TakeWritten(), kCanCan);
  EXPECT_EQ(Entries(dir.path()), QStringList{"late.bin"});
}

// A block that lost its start byte: its data is not read as control bytes
// (two CAN or an ESC in it were a false "Aborted by sender"); the request goes
// out once the line is quiet, and the block sent again is taken.
TEST_F(Receiver, DataOfADamagedBlockIsNotReadAsControlBytes) {
  QByteArray data = RandomData(2048, 13);
  data.replace(100, 2, "\x18\x18");
  data[700] = char(ESC);
  data[900] = char(EOT);
  ASSERT_EQ(Send(Header("d.bin", "2048")), 0);
  ASSERT_EQ(Send(Block(1, data.left(1024))), 0);
  d.TakeWritten();
  QByteArray block = Block(2, data.mid(1024));
  for (QByteArray damaged : {block.mid(1), block.mid(0, 1) + block.mid(4), QByteArray("\x99") + block.mid(1)}) {
    damaged.replace(200, 3, "\x18\x18\x1b");
    d.Feed(damaged.left(500));
    ASSERT_EQ(d.TransferStep(), 0);
    clock.now += kQuietMs - 1;
    d.Feed(damaged.mid(500));  // the rest comes while the line is not yet quiet
    ASSERT_EQ(d.TransferStep(), 0);
    clock.now += kQuietMs - 1;
    ASSERT_EQ(d.TransferStep(), 0);
    EXPECT_EQ(d.TakeWritten(), QByteArray());
    clock.now += 1;
    ASSERT_EQ(d.TransferStep(), 0);
    EXPECT_EQ(d.TakeWritten(), QByteArray("\x15"));
  }
  EXPECT_EQ(d.Engine()->ErrorCount(), 3);
  ASSERT_EQ(Send(block), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  ASSERT_EQ(Send("\x04"), 0);
  EXPECT_EQ(ReadFile(Path("d.bin")), data);
}

// A block whose bytes stop (one was lost) is refused once they have stopped
// for a while; a pause shorter than that is only a pause.
TEST_F(Receiver, BlockThatStopsIsRefused) {
  QByteArray data = RandomData(1024, 14);
  ASSERT_EQ(Send(Header("s.bin", "1024")), 0);
  d.TakeWritten();
  QByteArray block = Block(1, data);
  d.Feed(block.left(600));
  ASSERT_EQ(d.TransferStep(), 0);
  clock.now += kBlockStallMs - 1;
  ASSERT_EQ(d.TransferStep(), 0);
  d.Feed(block.mid(600));
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
  ASSERT_EQ(Send("\x04"), 0);
  EXPECT_EQ(ReadFile(Path("s.bin")), data);

  ASSERT_EQ(Send(Header("t.bin", "1024")), 0);
  d.TakeWritten();
  d.Feed(block.left(300) + block.mid(301));
  ASSERT_EQ(d.TransferStep(), 0);
  clock.now += kBlockStallMs;
  ASSERT_EQ(d.TransferStep(), 0);
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("C"));  // no data block of this file yet
  ASSERT_EQ(Send(block), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));
}

// Names a logger may send that must not be created as sent.
TEST_F(Receiver, ReceivedNamesAreCheckedAtTheHeader) {
  struct Case {
    QByteArray name;
    const char* error;  // nullptr: stored under stored
    QString stored;
  } cases[] = {
      {".bash_profile", "Invalid file name", {}},
      {"dl/.profile", "Invalid file name", {}},
      {"...", "Invalid file name", {}},
      {"a\x01" "b\tc\x7f.txt", nullptr, "a_b_c_.txt"},
      {"line\r\n.log", nullptr, "line__.log"},
      {QByteArray(255, 'n'), nullptr, QString(255, 'n')},
      {QByteArray(256, 'n'), "File name to long", {}},
      {"dir/" + QByteArray(256, 'n'), "File name to long", {}},
  };
  for (const Case& c : cases) {
    QTemporaryDir out;
    ztFakeDriver r;
    ASSERT_TRUE(r.Open());
    ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, out.path(), 0));
    r.TakeWritten();
    r.Feed(Header(c.name, "3", 1024) + Block(1, "abc") + "\x04");
    int res = 0;
    for (int i = 0; i < 4 && res == 0; ++i) res = r.TransferStep();
    if (c.error) {
      EXPECT_EQ(res, -1) << c.name.constData();
      EXPECT_EQ(r.LastError, QByteArray(c.error)) << c.name.constData();
      EXPECT_EQ(r.written, kCanCan) << c.name.constData();  // nothing of the file was taken
      EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    } else {
      EXPECT_EQ(res, 0) << r.LastError.constData();
      EXPECT_EQ(ReadFile(out.path() + "/" + c.stored), QByteArray("abc")) << c.name.constData();
    }
  }
}

// A name squeezed into the header without its NUL fills the whole field: it
// is taken up to the field's end (padding aside, control bytes cleaned), the
// file has no size, and the rest of the batch still arrives.
TEST_F(Receiver, NameThatFillsTheHeaderIsTakenWhole) {
  struct Case {
    QByteArray field;
    int blockSize;
    QString stored;
  } cases[] = {
      {QByteArray(128, 'x'), 128, QString(128, 'x')},
      {QByteArray(120, 'y') + QByteArray(8, char(SUB)), 128, QString(120, 'y')},
      {QByteArray(126, 'z') + "\x01" "z", 128, QString(126, 'z') + "_z"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Send(Block(0, c.field, c.blockSize, '\0')), 0) << d.LastError.constData();
    ASSERT_EQ(d.TakeWritten(), kAckC);
    ASSERT_EQ(Send(Block(1, "data\x1a\x1a", 128)), 0);
    ASSERT_EQ(Send("\x04"), 0);
    d.TakeWritten();
    EXPECT_EQ(ReadFile(Path(c.stored)), QByteArray("data"));
  }
  SendFile("after.txt", "next file");
  EXPECT_EQ(EndBatch(), 1);
  EXPECT_EQ(ReadFile(Path("after.txt")), QByteArray("next file"));
  // A name field longer than a file name can be is still refused.
  ztFakeDriver r;
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
  r.Feed(Block(0, QByteArray(1024, 'x'), 1024, '\0'));
  EXPECT_EQ(r.TransferStep(), -1);
  EXPECT_EQ(r.LastError, QByteArray("File name to long"));
}

TEST_F(Receiver, HugeSizesAreRefused) {
  struct Case {
    QByteArray size;
    int result;
  } cases[] = {{"2147483647", 0}, {"2147483648", -1}, {"9999999999999999", -1}, {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    ztFakeDriver r;
    ASSERT_TRUE(r.Open());
    ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
    r.TakeWritten();
    r.Feed(Header("big.bin", c.size));
    EXPECT_EQ(r.TransferStep(), c.result) << c.size.constData();
    if (c.result < 0) {
      EXPECT_EQ(r.LastError, QByteArray("File too large"));
      EXPECT_EQ(r.written, kCanCan);
    } else {
      EXPECT_EQ(r.Engine()->Total(), 2147483647);
    }
  }
}

TEST_F(Receiver, FailedWriteAbortsAndTellsTheSender) {
  ztFakeDriver r;
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.StartTransfer(ztTransferYModemReceive, dir.path() + "/missing", 0));
  r.Feed(Header("f.bin", "3") + Block(1, "abc") + "\x04");
  int res = 0;
  for (int i = 0; i < 5 && res == 0; ++i) res = r.TransferStep();
  EXPECT_EQ(res, -1);
  EXPECT_FALSE(r.LastError.isEmpty());
  EXPECT_TRUE(r.written.endsWith("\x18\x18\x15\x1a\r")) << r.written.toHex().constData();
  EXPECT_EQ(r.TransferMode, 0);
  EXPECT_EQ(r.TransferStep(), -1);
}

TEST_F(Receiver, AbortMidTransferSendsCanCanNak) {
  ASSERT_EQ(Send(Header("a.bin", "5000")), 0);
  ASSERT_EQ(Send(Block(1, "x")), 0);
  d.TakeWritten();
  d.AbortTransfer();
  EXPECT_EQ(d.flushedUpTo, QByteArray("\x18\x18\x15\x1a\r"));
  EXPECT_EQ(d.TransferMode, 0);
  EXPECT_FALSE(d.TransferActive);
  EXPECT_EQ(Entries(dir.path()), QStringList());
}

// While the line holds our request back, silence is no reason to ask again;
// when the line's limit drops it, one request waits in its place at once,
// never more. A cancel drops what is still held, so only the cancel follows.
TEST_F(Receiver, HeldRequestIsNotRepeatedAndCancelDropsIt) {
  d.stopped = true;
  clock.now += kFirstSilenceMs;
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.held, QByteArray("C"));
  for (int i = 0; i < 3 * kMaxSilences; ++i) {
    clock.now += kFirstSilenceMs;
    ASSERT_EQ(d.TransferStep(), 0) << d.LastError.constData();
  }
  EXPECT_EQ(d.held, QByteArray("C"));
  for (int i = 0; i < 3; ++i) {
    d.Expire();
    ASSERT_EQ(d.TransferStep(), 0);
    EXPECT_EQ(d.held, QByteArray("C"));
    ASSERT_EQ(d.TransferStep(), 0);
    EXPECT_EQ(d.held, QByteArray("C"));
  }
  d.Resume();
  EXPECT_EQ(d.TakeWritten(), QByteArray("C"));
  ASSERT_EQ(Send(Header("h.bin", "3000")), 0);
  ASSERT_EQ(d.TakeWritten(), kAckC);
  d.stopped = true;
  ASSERT_EQ(Send(Block(1, "x")), 0);
  EXPECT_EQ(d.held, QByteArray("\x06"));
  EXPECT_EQ(Send("\x18\x18"), -1);  // the sender cancels
  EXPECT_EQ(d.LastError, QByteArray("Aborted by sender"));
  EXPECT_EQ(d.drops, 1);
  d.Resume();
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x06"));  // the answer to the cancel alone
}

// ------------------------------------------------------------ sending

class Sender : public testing::Test {
 protected:
  void Start(const QByteArray& content, const QString& name = "data.bin") {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(WriteFile(dir.path() + "/" + name, content));
    ASSERT_TRUE(d.Open());
    d.SetTransferClock(clock);
    ASSERT_TRUE(d.StartTransfer(ztTransferYModemSend, dir.path() + "/" + name, 0)) << d.LastError.constData();
    EXPECT_EQ(d.written, QByteArray());  // the sender waits for the receiver
    EXPECT_EQ(d.Engine()->Total(), content.size());
  }
  // The receiver answers one byte; returns the step's result.
  int Answer(char c) {
    d.Feed(QByteArray(1, c));
    return d.TransferStep();
  }
  QTemporaryDir dir;
  TestClock clock;
  ztFakeDriver d;
};

TEST_F(Sender, FileOf2049Bytes) {
  QByteArray data = RandomData(2049, 9);
  Start(data, "Data.BIN");
  ASSERT_EQ(Answer('C'), 0);
  Sent h = ParseSent(d.TakeWritten());
  ASSERT_TRUE(h.valid && h.crc);
  EXPECT_EQ(h.number, 0);
  EXPECT_EQ(h.data, QByteArray("data.bin\0" "2049", 13) + QByteArray(1024 - 13, char(SUB)));
  EXPECT_TRUE(d.TransferActive);
  ASSERT_EQ(Answer(ACK), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray());  // waits for the receiver's start character
  ASSERT_EQ(Answer('C'), 0);
  QByteArray got;
  for (int n = 1; n <= 3; ++n) {
    Sent b = ParseSent(d.TakeWritten());
    ASSERT_TRUE(b.valid) << n;
    EXPECT_EQ(b.number, n);
    got += b.data;
    ASSERT_EQ(Answer(ACK), 0);
  }
  EXPECT_EQ(got, data + QByteArray(1023, char(SUB)));
  EXPECT_EQ(d.Engine()->Done(), 2049);
  EXPECT_EQ(d.TransferProgress(), 1000);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x04"));
  ASSERT_EQ(Answer(ACK), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray());  // the receiver may purge before its "C"
  ASSERT_EQ(Answer('C'), 0);
  Sent end = ParseSent(d.TakeWritten());
  ASSERT_TRUE(end.valid);
  EXPECT_EQ(end.number, 0);
  EXPECT_EQ(end.data, QByteArray(128, '\0') + QByteArray(896, char(SUB)));
  EXPECT_EQ(Answer(ACK), 1);
}

TEST_F(Sender, EmptyFile) {
  Start("");
  ASSERT_EQ(Answer('C'), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).data.left(7), QByteArray("data.bin\0" "0", 10).left(7));
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x04"));
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 0);
  EXPECT_EQ(Answer(ACK), 1);
}

TEST_F(Sender, ChecksumWhenTheReceiverOpensWithNak) {
  Start("abc");
  ASSERT_EQ(Answer(NAK), 0);
  QByteArray w = d.TakeWritten();
  EXPECT_EQ(w.size(), 1028);
  EXPECT_TRUE(ParseSent(w).valid);
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer(NAK), 0);  // the start character is NAK in this mode
  Sent b = ParseSent(d.TakeWritten());
  EXPECT_TRUE(b.valid && !b.crc);
  EXPECT_EQ(b.number, 1);
  ASSERT_EQ(Answer('C'), 0);  // switches to CRC and repeats the block
  b = ParseSent(d.TakeWritten());
  EXPECT_TRUE(b.valid && b.crc);
  EXPECT_EQ(b.number, 1);
  EXPECT_EQ(d.Engine()->ErrorCount(), 0);
}

// The receiver's "C" while a block waits for its ACK asks for it again: the
// header, the first data block and the end of the batch as well.
TEST_F(Sender, RepeatedStartCharacterResendsTheWaitingBlock) {
  Start(RandomData(3000, 4));
  ASSERT_EQ(Answer('C'), 0);
  Sent h = ParseSent(d.TakeWritten());
  ASSERT_EQ(h.number, 0);
  ASSERT_EQ(Answer('C'), 0);  // the header arrived damaged
  EXPECT_EQ(ParseSent(d.TakeWritten()).data, h.data);
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  ASSERT_EQ(Answer('C'), 0);  // so did block 1
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  EXPECT_EQ(d.Engine()->ErrorCount(), 1);
  for (int n = 2; n <= 3; ++n) {
    ASSERT_EQ(Answer(ACK), 0);
    EXPECT_EQ(ParseSent(d.TakeWritten()).number, n);
  }
  ASSERT_EQ(Answer('C'), 0);  // later every "C" asks for the block again
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 3);
  ASSERT_EQ(Answer(ACK), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x04"));
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  Sent end = ParseSent(d.TakeWritten());
  ASSERT_TRUE(end.valid);
  ASSERT_EQ(end.data.left(128), QByteArray(128, '\0'));
  ASSERT_EQ(Answer('C'), 0);  // the end of the batch arrived damaged
  EXPECT_EQ(ParseSent(d.TakeWritten()).data, end.data);
  EXPECT_EQ(Answer(ACK), 1);
}

// A damaged ACK before the start character after a header or an EOT was that
// ACK: the next block goes out at once, not the header again.
TEST_F(Sender, DamagedAckBeforeTheStartCharacter) {
  Start("abc");
  ASSERT_EQ(Answer('C'), 0);
  d.TakeWritten();
  d.Feed(QByteArray("\x07" "C"));  // ACK with a bit flipped, then "C"
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  ASSERT_EQ(Answer(ACK), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray("\x04"));
  d.Feed(QByteArray("\x86" "C"));
  ASSERT_EQ(d.TransferStep(), 0);
  Sent end = ParseSent(d.TakeWritten());
  EXPECT_EQ(end.number, 0);
  EXPECT_EQ(end.data.left(1), QByteArray(1, '\0'));
  EXPECT_EQ(Answer(ACK), 1);
}

// A damaged answer alone is a refusal once the line stays quiet; a lost
// answer is one once it stays silent; a lost start character does not hold
// the transfer up either.
TEST_F(Sender, DamagedOrLostAnswers) {
  Start(RandomData(3000, 8));
  ASSERT_EQ(Answer('C'), 0);
  ASSERT_EQ(Answer(ACK), 0);
  d.TakeWritten();
  clock.now += kSenderSilenceMs;  // the receiver's "C" was lost
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  ASSERT_EQ(Answer('\x16'), 0);  // a damaged NAK
  EXPECT_EQ(d.TakeWritten(), QByteArray());
  clock.now += kQuietMs;
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  EXPECT_EQ(d.Engine()->ErrorCount(), 1);
  clock.now += kSenderSilenceMs - 1;
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.TakeWritten(), QByteArray());
  clock.now += 1;  // its ACK was lost
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 1);
  ASSERT_EQ(Answer(ACK), 0);
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 2);
  // A receiver that never answers again is given up on, with a reason.
  int r = 0;
  for (int i = 0; i <= kMaxSilences && r == 0; ++i) {
    clock.now += kSenderSilenceMs;
    r = d.TransferStep();
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(d.LastError, QByteArray("No answer from the receiver"));
}

// The receiver acknowledged the EOT and then went away: its answer to the end
// of the batch is all that is missing, the file is complete.
TEST_F(Sender, ReceiverGoneAfterTheEndOfTheBatch) {
  for (bool linkLost : {false, true}) {
    ztFakeDriver s;
    TestClock c;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(WriteFile(dir.path() + "/g", "1"));
    ASSERT_TRUE(s.Open());
    s.SetTransferClock(c);
    ASSERT_TRUE(s.StartTransfer(ztTransferYModemSend, dir.path() + "/g", 0));
    for (char a : {'C', char(ACK), 'C', char(ACK), char(ACK), 'C'}) {
      s.Feed(QByteArray(1, a));
      ASSERT_EQ(s.TransferStep(), 0);
    }
    ASSERT_EQ(ParseSent(s.written.right(1029)).number, 0);
    int r = 0;
    if (linkLost) {
      s.linkLost = true;
      r = s.TransferStep();
    } else {
      for (int i = 0; i < 3 && r == 0; ++i) {
        c.now += kSenderSilenceMs;
        r = s.TransferStep();
      }
    }
    EXPECT_EQ(r, 1) << linkLost;
  }
}

TEST_F(Sender, NameTooLongForTheHeader) {
  QString name = QString(127, 'n');
  Start("", name);  // 127 + NUL + "0" = 129
  EXPECT_EQ(Answer('C'), -1);
  EXPECT_EQ(d.LastError, QByteArray("File name to long"));
  EXPECT_EQ(d.written, QByteArray());

  ztFakeDriver ok;
  ASSERT_TRUE(ok.Open());
  ASSERT_TRUE(WriteFile(dir.path() + "/" + QString(126, 'm'), ""));
  ASSERT_TRUE(ok.StartTransfer(ztTransferYModemSend, dir.path() + "/" + QString(126, 'm'), 0));
  ok.Feed("C");
  EXPECT_EQ(ok.TransferStep(), 0);
  EXPECT_TRUE(ParseSent(ok.written).valid);
}

TEST_F(Sender, FirstByteFailures) {
  struct Case {
    char c;
    const char* error;
  } cases[] = {{char(ESC), "Aborted by receiver"}, {'x', "None supported mode"}, {char(ACK), "None supported mode"}};
  for (const Case& c : cases) {
    ztFakeDriver s;
    ASSERT_TRUE(WriteFile(dir.path() + "/f", "1"));
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.StartTransfer(ztTransferYModemSend, dir.path() + "/f", 0));
    s.Feed(QByteArray(1, c.c));
    EXPECT_EQ(s.TransferStep(), -1);
    EXPECT_EQ(s.LastError, QByteArray(c.error));
    EXPECT_EQ(s.written, QByteArray());
  }
}

TEST_F(Sender, StartCharacterMustComeBack) {
  Start("abc");
  ASSERT_EQ(Answer('C'), 0);
  ASSERT_EQ(Answer(ACK), 0);
  d.TakeWritten();
  ASSERT_EQ(Answer('x'), 0);  // line noise is not a refusal
  ASSERT_EQ(Answer(char(CAN)), 0);
  EXPECT_EQ(Answer(char(CAN)), -1);
  EXPECT_EQ(d.LastError, QByteArray("File not accepted"));
  EXPECT_EQ(d.written, kCanCan);
}

TEST_F(Sender, RefusalsBeyondTheLimitEndTheTransfer) {
  Start(RandomData(5000, 5));
  ASSERT_EQ(Answer('C'), 0);
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  for (int i = 0; i < kMaxErrors; ++i) {
    d.TakeWritten();
    ASSERT_EQ(Answer(NAK), 0);
    EXPECT_EQ(ParseSent(d.written).number, 1);
  }
  d.TakeWritten();
  EXPECT_EQ(Answer(NAK), -1);
  EXPECT_EQ(d.LastError, QByteArray("To many protocol errors"));
  EXPECT_EQ(d.written, kCanCan);
}

TEST_F(Sender, AbortMidTransferSendsFiveCan) {
  Start(RandomData(5000, 6));
  ASSERT_EQ(Answer('C'), 0);
  ASSERT_EQ(Answer(ACK), 0);
  ASSERT_EQ(Answer('C'), 0);
  d.TakeWritten();
  d.AbortTransfer();
  EXPECT_EQ(d.flushedUpTo, QByteArray("\x18\x18\x18\x18\x18\x1a\r"));
  EXPECT_EQ(d.TransferMode, 0);
}

// While the line holds a block back, the receiver's "C" and NAK, a damaged
// answer and silence neither count as refusals nor queue another copy: the
// held copy is the answer. Once the line has taken it, a request is one again.
TEST_F(Sender, HeldBlockIsNotSentAgain) {
  Start(RandomData(3000, 10));
  d.stopped = true;
  ASSERT_EQ(Answer('C'), 0);
  ASSERT_EQ(d.held.size(), 1029);
  for (int second = 1; second <= 60; ++second) {
    clock.now += 1000;
    ASSERT_EQ(Answer(second % 7 ? 'C' : char(NAK)), 0) << second;
    if (second % 11 == 0) {
      ASSERT_EQ(Answer('\x16'), 0);  // damaged, then quiet
      clock.now += kQuietMs;
      ASSERT_EQ(d.TransferStep(), 0);
    }
  }
  for (int i = 0; i <= kMaxSilences; ++i) {
    clock.now += kSenderSilenceMs;
    ASSERT_EQ(d.TransferStep(), 0) << d.LastError.constData();
  }
  EXPECT_EQ(d.held.size(), 1029);
  EXPECT_EQ(d.Engine()->ErrorCount(), 0);
  d.Resume();
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 0);
  ASSERT_EQ(Answer('C'), 0);  // the line took it: a request for it again
  EXPECT_EQ(ParseSent(d.TakeWritten()).number, 0);
  EXPECT_EQ(d.Engine()->ErrorCount(), 1);
}

// A send that fails or is aborted drops the copies the line still holds, and
// its cancel is all that follows (when the line takes it).
TEST_F(Sender, FailureAndAbortDropHeldBlocks) {
  Start(RandomData(3000, 11));
  ASSERT_EQ(Answer('C'), 0);
  d.TakeWritten();
  d.stopped = true;
  ASSERT_EQ(Answer('C'), 0);  // the header again, held
  ASSERT_EQ(d.held.size(), 1029);
  ASSERT_EQ(Answer(char(CAN)), 0);
  EXPECT_EQ(Answer(char(CAN)), -1);
  EXPECT_EQ(d.LastError, QByteArray("Aborted by receiver"));
  EXPECT_EQ(d.held, kCanCan);
  d.Resume();
  EXPECT_EQ(d.TakeWritten(), kCanCan);

  ztFakeDriver a;
  ASSERT_TRUE(a.Open());
  a.SetTransferClock(clock);
  ASSERT_TRUE(a.StartTransfer(ztTransferYModemSend, dir.path() + "/data.bin", 0));
  a.stopped = true;
  a.Feed("C");
  ASSERT_EQ(a.TransferStep(), 0);
  ASSERT_EQ(a.held.size(), 1029);
  a.AbortTransfer();
  EXPECT_EQ(a.drops, 1);
  EXPECT_EQ(a.held, QByteArray("\x18\x18\x18\x18\x18\x1a\r"));
}

TEST_F(Sender, UnreadableFileDoesNotStart) {
  ASSERT_TRUE(d.Open());
  EXPECT_FALSE(d.StartTransfer(ztTransferYModemSend, dir.path() + "/none.bin", 0));
  EXPECT_FALSE(d.LastError.isEmpty());
  EXPECT_EQ(d.TransferMode, 0);
  EXPECT_FALSE(d.StartTransfer(ztTransferYModemSend, dir.path(), 0));
  EXPECT_EQ(d.TransferStep(), -1);
  EXPECT_EQ(d.written, QByteArray());
}

TEST_F(Sender, LostLinkIsPassedOn) {
  Start("abc");
  ASSERT_EQ(Answer('C'), 0);
  d.linkLost = true;
  EXPECT_EQ(d.TransferStep(), -1);
}

// ------------------------------------------------------------ real peers

namespace {

// Passes bytes between a transfer and a real peer, spoiling the ones a test picks.
class Spoiler : public ztDriver {
 public:
  explicit Spoiler(ztDriver& inner) : in_(inner) {}
  // Return true to drop the byte; it may also be changed in place.
  std::function<bool(qint64 index, uint8_t& b)> onRead, onWrite;

  bool Open() override { return open_ = in_.Open(); }
  int ReadByte(uint8_t& b) override {
    for (;;) {
      int r = in_.ReadByte(b);
      if (r != 1) return r;
      if (onRead && onRead(reads_++, b)) continue;
      return 1;
    }
  }
  bool Write(const uint8_t* data, int count) override {
    QByteArray out;
    for (int i = 0; i < count; ++i) {
      uint8_t b = data[i];
      if (onWrite && onWrite(writes_++, b)) continue;
      out += char(b);
    }
    return out.isEmpty() || in_.Write(out);
  }
  using ztDriver::Write;
  void Flush() override { in_.Flush(); }
  int Poll() override { return in_.Poll(); }
  void Close() override {
    in_.Close();
    ztDriver::Close();
  }

 private:
  ztDriver& in_;
  qint64 reads_ = 0, writes_ = 0;
};

// The files of kSizes, written into dir; returns their names.
QStringList MakeFiles(const QString& dir) {
  QStringList names;
  for (int size : kSizes) {
    QString n = QStringLiteral("f%1.bin").arg(size);
    WriteFile(dir + "/" + n, RandomData(size, quint32(size) + 11));
    names << n;
  }
  return names;
}

// The same bytes, as cmp sees them.
bool Same(const QString& a, const QString& b) {
  ztProcessDriver cmp("cmp", {"-s", a, b});
  return cmp.Open() && cmp.WaitForExit(ztTest::kWaitMs) == 0;
}

}  // namespace

class Lrzsz : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(src.isValid() && dst.isValid()); }
  QString Log() { return QString::fromLocal8Bit(ReadFile(log)); }
  QTemporaryDir src, dst;
  QString log = src.path() + "/peer.log";
};

TEST_F(Lrzsz, ReceivesBatchesFromSbInBothBlockSizes) {
  QStringList names = MakeFiles(src.path());
  for (bool oneK : {false, true}) {
    QTemporaryDir out;
    QStringList args{"--ymodem"};
    if (oneK) args << "-k";
    ztProcessDriver d("sb", args + names, src.path(), log);
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, out.path(), 0));
    EXPECT_EQ(Pump(d), 1) << d.LastError.constData() << qPrintable(Log());
    EXPECT_EQ(d.WaitForExit(ztTest::kWaitMs), 0) << qPrintable(Log());
    for (const QString& n : names) EXPECT_TRUE(Same(src.path() + "/" + n, out.path() + "/" + n)) << qPrintable(n);
    EXPECT_EQ(Entries(out.path()), Entries(src.path()).filter(".bin"));
    EXPECT_EQ(d.TransferPath, out.path() + "/" + names.last());
  }
}

TEST_F(Lrzsz, FolderPartsFromSbAreDropped) {
  // sb -f sends the names as given: one absolute, one climbing out.
  QDir(src.path()).mkpath("deep/er");
  WriteFile(src.path() + "/deep/abs.txt", "absolute");
  WriteFile(src.path() + "/up.txt", "climbing");
  QTemporaryDir out;
  QDir(out.path()).mkpath("dl");
  ztProcessDriver peer("sb", {"--ymodem", "-f", src.path() + "/deep/abs.txt", "../../up.txt"}, src.path() + "/deep/er",
                       log);
  Spoiler d(peer);
  QByteArray line;
  d.onRead = [&](qint64, uint8_t& b) {
    line += char(b);
    return false;
  };
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, out.path() + "/dl", 0));
  EXPECT_EQ(Pump(d), 1) << d.LastError.constData() << qPrintable(Log());
  EXPECT_EQ(peer.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_TRUE(line.contains(QFile::encodeName(src.path() + "/deep/abs.txt") + '\0'));
  EXPECT_TRUE(line.contains(QByteArray("../../up.txt") + '\0'));
  EXPECT_EQ(Entries(out.path() + "/dl"), (QStringList{"abs.txt", "up.txt"}));
  EXPECT_EQ(ReadFile(out.path() + "/dl/up.txt"), QByteArray("climbing"));
  EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"dl"});
}

TEST_F(Lrzsz, SendsEverySizeToRb) {
  QStringList names = MakeFiles(src.path());
  WriteFile(src.path() + "/Mixed.Case.BIN", RandomData(5000, 99));
  names << "Mixed.Case.BIN";
  for (const QString& n : names) {
    QTemporaryDir out;
    ztProcessDriver d("rb", {"--ymodem"}, out.path(), log);
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.StartTransfer(ztTransferYModemSend, src.path() + "/" + n, 0)) << d.LastError.constData();
    EXPECT_EQ(Pump(d), 1) << qPrintable(n) << " " << d.LastError.constData() << qPrintable(Log());
    EXPECT_EQ(d.WaitForExit(ztTest::kWaitMs), 0) << qPrintable(Log());
    EXPECT_TRUE(Same(src.path() + "/" + n, out.path() + "/" + n.toLower())) << qPrintable(n);
  }
}

// Line faults between a real peer and us: the file arrives intact, after the
// peer's own time-out where a byte went missing.
TEST_F(Lrzsz, RecoversFromLineFaults) {
  QStringList names = MakeFiles(src.path());
  const QString name = "f100000.bin";
  struct Case {
    const char* what;
    bool receive;
    std::function<bool(qint64, uint8_t&)> onRead, onWrite;
  } cases[] = {
      {"corrupted byte from sb", true, [](qint64 i, uint8_t& b) { if (i == 3000 || i == 50000) b ^= 0x40; return false; }, nullptr},
      {"lost byte from sb", true, [](qint64 i, uint8_t&) { return i == 4000; }, nullptr},
      // Our writes: "C", ACK "C" for the header, then one ACK per block.
      {"lost ACK to sb", true, nullptr, [](qint64 i, uint8_t&) { return i == 5; }},
      // Our writes: the header, then blocks of 1029 bytes.
      {"corrupted byte to rb", false, nullptr, [](qint64 i, uint8_t& b) { if (i == 3000 || i == 30000) b ^= 1; return false; }},
      {"corrupted first block to rb", false, nullptr, [](qint64 i, uint8_t& b) { if (i == 2000) b ^= 1; return false; }},
      {"lost ACK from rb", false, [](qint64 i, uint8_t& b) { return i == 4 && b == ACK; }, nullptr},
  };
  for (const Case& c : cases) {
    QTemporaryDir out;
    ztProcessDriver peer(c.receive ? "sb" : "rb",
                         c.receive ? QStringList{"--ymodem", "-k", "-t", "20", name} : QStringList{"--ymodem", "-t", "20"},
                         c.receive ? src.path() : out.path(), log);
    Spoiler d(peer);
    d.onRead = c.onRead;
    d.onWrite = c.onWrite;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.StartTransfer(c.receive ? ztTransferYModemReceive : ztTransferYModemSend,
                                c.receive ? out.path() : src.path() + "/" + name, 0));
    EXPECT_EQ(Pump(d), 1) << c.what << ": " << d.LastError.constData() << qPrintable(Log());
    EXPECT_EQ(peer.WaitForExit(ztTest::kWaitMs), 0) << c.what << qPrintable(Log());
    EXPECT_TRUE(Same(src.path() + "/" + name, out.path() + "/" + name)) << c.what;
  }
}

TEST_F(Lrzsz, HopelessLineFailsWithCanCan) {
  MakeFiles(src.path());
  QTemporaryDir out;
  ztProcessDriver peer("sb", {"--ymodem", "-k", "f100000.bin"}, src.path(), log);
  Spoiler d(peer);
  QByteArray written;
  d.onRead = [](qint64 i, uint8_t& b) {
    if (i > 2000 && i % 500 == 0) b ^= 0xFF;
    return false;
  };
  d.onWrite = [&](qint64, uint8_t& b) {
    written += char(b);
    return false;
  };
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, out.path(), 0));
  EXPECT_EQ(Pump(d), -1);
  EXPECT_EQ(d.LastError, QByteArray("To many protocol errors"));
  EXPECT_TRUE(written.endsWith(kCanCan));
  EXPECT_NE(peer.WaitForExit(ztTest::kWaitMs), 0);  // sb saw the cancel and gave up
  EXPECT_EQ(Entries(out.path()), QStringList());
}

TEST_F(Lrzsz, AbortStopsThePeer) {
  MakeFiles(src.path());
  for (bool receive : {true, false}) {
    QTemporaryDir out;
    ztProcessDriver d(receive ? "sb" : "rb", receive ? QStringList{"--ymodem", "f100000.bin"} : QStringList{"--ymodem"},
                      receive ? src.path() : out.path(), log);
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.StartTransfer(receive ? ztTransferYModemReceive : ztTransferYModemSend,
                                receive ? out.path() : src.path() + "/f100000.bin", 0));
    int ticks = 0;
    EXPECT_EQ(Pump(d, ztTest::kWaitMs, [&] {
                if (d.Engine() && d.Engine()->Done() > 20000 && ++ticks == 1) d.AbortTransfer();
              }),
              -1);  // the aborted transfer is no longer stepped
    EXPECT_EQ(d.TransferMode, 0);
    EXPECT_GT(ticks, 0);
    EXPECT_NE(d.WaitForExit(ztTest::kWaitMs), 0) << receive << qPrintable(Log());
    if (receive) {
      EXPECT_EQ(Entries(out.path()), QStringList());
    }
  }
}
