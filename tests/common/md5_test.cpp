/*
 * Checks the MD5 functions against known digests of fixed texts and against the system md5sum for
 * random data. The data is fed whole and in pieces. HexOf runs MD5Init, MD5Update and MD5Final on
 * one context and reads the 16-byte digest from it.
 */
#include "common/Md5.h"

#include <gtest/gtest.h>

#include "support/Spawn.h"
#include <QRandomGenerator>
#include <QTemporaryFile>

namespace {

// Cuts are offsets in rising order. The bytes between cuts go to MD5Update in separate calls, so
// any split must give the same digest as one call. Repeated cuts, or cuts at 0 or at the end,
// cause zero-length updates.
QByteArray HexOf(const QByteArray& data, const QList<int>& cuts = {}) {
  MD5Context ctx;
  MD5Init(&ctx);
  int at = 0;
  for (int c : cuts) {
    MD5Update(&ctx, data.constData() + at, size_t(c - at));
    at = c;
  }
  MD5Update(&ctx, data.constData() + at, size_t(data.size() - at));
  MD5Final(&ctx);
  return QByteArray(reinterpret_cast<const char*>(ctx.digest), 16).toHex();
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(HexOf(in), want) << in;
}

TEST(Md5, PaddingBoundariesAndSplitsMatchMd5sum) {
  QRandomGenerator rng(1234);
  // Sizes near 56 and 64 and their multiples reach both padding cases: the length fits in the last
  // block or needs another one. Seed 1234 makes the data the same on every run.
  QList<int> sizes = {55, 56, 63, 64, 65, 127, 128, 129, 1000, 4099};
  for (int n : sizes) {
    QByteArray data(n, Qt::Uninitialized);
    for (char& c : data) c = char(rng.bounded(256));
    QTemporaryFile f;
    ASSERT_TRUE(f.open());
    f.write(data);
    f.flush();
    const ztTest::RunResult md5 = ztTest::Run("md5sum", {f.fileName()});
    ASSERT_TRUE(md5.finished);
    QByteArray want = md5.out.left(32);
    EXPECT_EQ(HexOf(data), want) << n;
    for (int round = 0; round < 5; ++round) {
      QList<int> cuts;
      int k = rng.bounded(4);
      for (int i = 0; i < k; ++i) cuts.append(rng.bounded(n + 1));
      std::sort(cuts.begin(), cuts.end());
      EXPECT_EQ(HexOf(data, cuts), want) << n;
    }
  }
  // Md5Hex returns upper-case hex, unlike the lower-case toHex that HexOf uses.
  EXPECT_EQ(Md5Hex("abc"), QByteArray("900150983CD24FB0D6963F7D28E17F72"));
}
