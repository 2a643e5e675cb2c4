#include "session/History.h"

#include "common/TextUtil.h"
#include "support/FileSizeLimit.h"
#include "support/Peer.h"
#include "support/SessionFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using ztTest::OpenDescriptors;
using ztTest::ReadAll;

QDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

TEST(History, EntriesWithAndWithoutTimestamps) {
  ztHistory h;
  h.Add("plain", false, At(2026, 3, 1, 9, 0, 0, 0));
  h.Add("first", true, At(2026, 3, 1, 9, 5, 7, 42));
  h.Add("second", true, At(2026, 3, 1, 23, 59, 59, 999));
  h.Add("next day", true, At(2026, 3, 2, 0, 0, 0, 1));
  h.ResetDay();
  h.Add("after reset", true, At(2026, 3, 2, 0, 0, 1, 0));
  QList<QByteArray> expect = {"plain",
                              "\r\n2026-03-01",
                              "09:05:07.042\tfirst",
                              "23:59:59.999\tsecond",
                              "\r\n2026-03-02",
                              "00:00:00.001\tnext day",
                              "\r\n2026-03-02",
                              "00:00:01.000\tafter reset"};
  EXPECT_EQ(h.Queue(), expect);
}

TEST(History, CaptureFileByteForByte) {
  QTemporaryDir dir;
  QString cap = dir.filePath("s.cap");
  ztHistory h;
  h.SetCaptureFile(cap);
  h.Add("AB", false, QDateTime());
  h.Add("CD\r\n", false, QDateTime());          // a form-feed line
  h.Add("x\ny", false, QDateTime());            // stray LF inside
  auto r = h.Flush(false);
  EXPECT_TRUE(r.flushed);
  EXPECT_EQ(ReadAll(cap), QByteArray("AB\rCD\r\n\rx\r\ny\r"));
  QList<QByteArray> page = {"AB", "CD", "", "x", "y"};
  EXPECT_EQ(h.PageLines(), page);
  EXPECT_EQ(r.appended, page);
  h.Add("\r\n2026-01-02", false, QDateTime());
  h.Flush(false);
  EXPECT_EQ(ReadAll(cap), QByteArray("AB\rCD\r\n\rx\r\ny\r\r\n2026-01-02\r"));

  // Reading the file back gives the page it mirrors.
  ztHistory back;
  back.SetCaptureFile(cap);
  ASSERT_TRUE(back.LoadCapture());
  EXPECT_EQ(back.PageLines(), h.PageLines());
}

// A capture file that ends in part of a line (its writer was killed, or the
// disk was full) keeps it as a line of its own: the next entry never joins it.
TEST(History, TornLastLineStaysALineOfItsOwn) {
  QTemporaryDir dir;
  const QString cap = dir.filePath("s.cap");
  const struct {
    const char* name;
    const char* before;  // nullptr: no file
    QByteArray after;
  } cases[] = {
      {"no file", nullptr, "next\r"},
      {"empty file", "", "next\r"},
      {"ends with CR", "L1\r", "L1\rnext\r"},
      {"ends with CR LF", "L1\r\n", "L1\r\nnext\r"},
      {"ends with LF", "L1\n", "L1\nnext\r"},
      {"ends in part of a line", "L1\rL001227544 xxx", "L1\rL001227544 xxx\rnext\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(cap);
    if (c.before) {
      ASSERT_TRUE(ztTest::WriteFile(cap, c.before));
    }
    ztHistory h;
    h.SetCaptureFile(cap);
    h.Add("next", false, QDateTime());
    h.Flush(false);
    EXPECT_EQ(ReadAll(cap), c.after);
  }
  ztHistory back;
  back.SetCaptureFile(cap);
  ASSERT_TRUE(back.LoadCapture());
  EXPECT_EQ(back.PageLines(), (QList<QByteArray>{"L1", "L001227544 xxx", "next"}));

  // A write the disk stops part-way: the next entry starts on a new line.
  QFile::remove(cap);
  ztHistory h;
  h.SetCaptureFile(cap);
  h.Add("0123456789", false, QDateTime());
  h.Flush(false);
  {
    ztTest::FileSizeLimit limit(16);
    h.Add("ABCDEFGHIJ", false, QDateTime());
    EXPECT_FALSE(h.Flush(false).captureError.isEmpty());
  }
  h.Add("next", false, QDateTime());
  EXPECT_TRUE(h.Flush(false).captureError.isEmpty());
  EXPECT_EQ(ReadAll(cap), "0123456789\rABCDE\rnext\r");
}

TEST(History, WaitsWhileHistoryPageShownButStaysBounded) {
  QTemporaryDir dir;
  QString cap = dir.filePath("s.cap");
  ztHistory h;
  h.SetCaptureFile(cap);
  h.Add("one", false, QDateTime());
  EXPECT_FALSE(h.Flush(true).flushed);
  EXPECT_FALSE(QFile::exists(cap));
  for (int i = 0; i < ztHistory::kMaxQueued; ++i) h.Add("more", false, QDateTime());
  EXPECT_TRUE(h.Flush(true).flushed);
  EXPECT_TRUE(h.Queue().isEmpty());
  EXPECT_EQ(h.PageLines().size(), ztHistory::kMaxQueued + 1);
}

TEST(History, TrimRewritesCaptureOnceAndDropsOldest) {
  QTemporaryDir dir;
  QString cap = dir.filePath("s.cap");
  ztHistory h;
  h.SetCaptureFile(cap);
  for (int i = 0; i < 1025; ++i) {
    h.Add(QByteArray::number(i), false, QDateTime());
    EXPECT_EQ(h.Flush(false).removedFront, 0);
  }
  h.Add("new", false, QDateTime());
  auto r = h.Flush(false);
  EXPECT_EQ(r.removedFront, 256);
  ASSERT_EQ(h.PageLines().size(), 1025 - 256 + 1);
  EXPECT_EQ(h.PageLines().front(), "256");
  EXPECT_EQ(h.PageLines().back(), "new");
  // The file mirrors the page before the trim, plus the new entry.
  QByteArray expect;
  for (int i = 0; i < 1025; ++i) expect += QByteArray::number(i) + "\r\n";
  expect += "new\r";
  EXPECT_EQ(ReadAll(cap), expect);
}

// A page rewrite that stops part-way, because a write fails or because the
// program is killed, leaves the old file as it was, never the new text's
// start on the old text's tail, and no other file.
TEST(History, StoppedRewriteLeavesTheOldFileWhole) {
  for (const bool killed : {false, true}) {
    for (const double where : {0.5, 1.0}) {
      SCOPED_TRACE(testing::Message() << (killed ? "killed" : "failed") << " at " << where);
      QTemporaryDir dir;
      const QString cap = dir.filePath("s.cap");
      ztHistory h;
      h.SetCaptureFile(cap);
      for (int i = 0; i < 1025; ++i) {
        h.Add(QByteArray(i % 37 + 1, char('a' + i % 26)), false, QDateTime());
        h.Flush(false);
      }
      const QByteArray old = ReadAll(cap);
      // Half-way through the old text, or just past it (the new text is longer).
      const rlim_t limit = rlim_t(old.size() * where) + 10;
      h.Add("new", false, QDateTime());
      rlimit saved;
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      small.rlim_cur = limit;
      if (killed) {
        EXPECT_EXIT(
            {
              std::signal(SIGXFSZ, SIG_DFL);
              ::setrlimit(RLIMIT_FSIZE, &small);
              h.Flush(false);
              std::_Exit(0);
            },
            testing::KilledBySignal(SIGXFSZ), "");
        EXPECT_EQ(ReadAll(cap), old);
      } else {
        std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
        const ztHistory::FlushResult r = h.Flush(false);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(r.captureError.isEmpty());
        // The new entry still goes to the old file when there is room.
        EXPECT_EQ(ReadAll(cap), limit >= rlim_t(old.size()) + 4 ? old + "new\r" : old);
        EXPECT_EQ(h.PageLines().back(), "new");
      }
      EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s.cap"});
    }
  }
}

// A capture file reached through a link is replaced where the link leads;
// the link stays, and the entries after the rewrite follow it.
TEST(History, RewriteThroughALinkKeepsTheLink) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
  const QString real = dir.filePath("real/s.cap"), cap = dir.filePath("s.cap");
  ASSERT_TRUE(QFile::link(real, cap));
  ztHistory h;
  h.SetCaptureFile(cap);
  QByteArray expect;
  for (int i = 0; i < 1025; ++i) {
    h.Add(QByteArray::number(i), false, QDateTime());
    h.Flush(false);
    expect += QByteArray::number(i) + "\r\n";
  }
  h.Add("rewrite", false, QDateTime());
  EXPECT_EQ(h.Flush(false).removedFront, 256);
  h.Add("after", false, QDateTime());
  EXPECT_TRUE(h.Flush(false).captureError.isEmpty());
  EXPECT_TRUE(QFileInfo(cap).isSymLink());
  EXPECT_EQ(ReadAll(real), expect + "rewrite\rafter\r");
  EXPECT_EQ(QDir(dir.filePath("real")).entryList(QDir::Files | QDir::Hidden), QStringList{"s.cap"});
}

TEST(History, UnwritableCaptureIsReportedAndThePageGoesOn) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("fifo.cap");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.cap"));
  // A FIFO is refused at once rather than waited on.
  for (const QString& cap : {QStringLiteral("/nonexistent-dir/x.cap"), fifo, dir.filePath("folder.cap")}) {
    SCOPED_TRACE(cap.toStdString());
    ztHistory h;
    h.SetCaptureFile(cap);
    EXPECT_FALSE(h.LoadCapture());
    h.Add("AB", false, QDateTime());
    ztHistory::FlushResult r = h.Flush(false);
    EXPECT_TRUE(r.flushed);
    EXPECT_FALSE(r.captureError.isEmpty());
    EXPECT_FALSE(h.CaptureOpen());
    EXPECT_EQ(h.PageLines(), QList<QByteArray>{"AB"});
  }
}

TEST(History, CaptureStaysOpenAcrossRewritesAndFollowsItsName) {
  QTemporaryDir dir;
  QString cap = dir.filePath("s.cap");
  QByteArray expect;
  auto h = std::make_unique<ztHistory>();
  h->SetCaptureFile(cap);
  auto add = [&](const QByteArray& line) {
    h->Add(line, false, QDateTime());
    expect += line + '\r';
  };
  for (int i = 0; i < 1025; ++i) {
    add(QByteArray::number(i));
    h->Flush(false);
  }
  EXPECT_TRUE(h->CaptureOpen());
  EXPECT_EQ(OpenDescriptors(cap), 1);
  // The page rewrite writes over the same file, which keeps its mode, and the
  // entries after it land in it.
  ASSERT_TRUE(QFile::setPermissions(cap, QFile::ReadOwner | QFile::WriteOwner));
  add("rewrite");
  EXPECT_EQ(h->Flush(false).removedFront, 256);
  expect.replace('\r', "\r\n");
  expect.chop(2);
  expect += '\r';
  for (int i = 0; i < 3; ++i) {
    add("after " + QByteArray::number(i));
    EXPECT_TRUE(h->Flush(false).captureError.isEmpty());
  }
  EXPECT_EQ(ReadAll(cap), expect);
  EXPECT_EQ(OpenDescriptors(cap), 1);
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(cap).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"s.cap"});  // no temporary file left

  // Removed or replaced by someone else: the next entries go to the name.
  ASSERT_TRUE(QFile::remove(cap));
  add("after removal");
  h->Flush(false);
  EXPECT_EQ(ReadAll(cap), "after removal\r");
  ASSERT_TRUE(QFile::rename(cap, cap + ".old"));
  ztText::WriteFileAtomic(cap, "other\r", false, nullptr);
  add("after replacement");
  h->Flush(false);
  EXPECT_EQ(ReadAll(cap), "other\rafter replacement\r");
  EXPECT_EQ(ReadAll(cap + ".old"), "after removal\r");

  // A new name closes the old file; the end of the session closes the last,
  // with every queued entry in it.
  const QString other = dir.filePath("t.cap");
  h->SetCaptureFile(other);
  EXPECT_FALSE(h->CaptureOpen());
  EXPECT_EQ(OpenDescriptors(cap), 0);
  add("queued");
  EXPECT_FALSE(h->Flush(true).flushed);
  h->Flush(true, true);
  EXPECT_EQ(OpenDescriptors(other), 1);
  h.reset();
  EXPECT_EQ(OpenDescriptors(other), 0);
  EXPECT_EQ(ReadAll(other), "queued\r");
}

TEST(History, OvergrownCaptureLoadsItsEndOnly) {
  QTemporaryDir dir;
  QString cap = dir.filePath("big.cap");
  QFile f(cap);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  const QByteArray line = QByteArray(99, 'x') + '\r';
  const qint64 lines = ztHistory::kMaxLoadBytes / line.size() + 1000;
  for (qint64 i = 0; i < lines - 1; ++i) f.write(line);
  f.write("last\r\n");
  f.close();
  ztHistory h;
  h.SetCaptureFile(cap);
  ASSERT_TRUE(h.LoadCapture());
  // Whole lines only, from the end of the file: the last line and the x
  // lines wholly inside the part read.
  EXPECT_EQ(h.PageLines().size(), (ztHistory::kMaxLoadBytes - 6) / line.size() + 1);
  EXPECT_EQ(h.PageLines().front(), line.chopped(1));
  EXPECT_EQ(h.PageLines().back(), "last");
}

}  // namespace
