#include "session/History.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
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

TEST(History, UnwritableCaptureIsReportedAndThePageGoesOn) {
  ztHistory h;
  h.SetCaptureFile("/nonexistent-dir/x.cap");
  h.Add("AB", false, QDateTime());
  ztHistory::FlushResult r = h.Flush(false);
  EXPECT_TRUE(r.flushed);
  EXPECT_FALSE(r.captureError.isEmpty());
  EXPECT_EQ(h.PageLines(), QList<QByteArray>{"AB"});
}

}  // namespace
