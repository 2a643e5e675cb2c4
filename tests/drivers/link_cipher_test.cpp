/*
 * Tests the link cipher's AES-128 against OpenSSL's library and its command line. It checks how
 * Seal frames a byte run into 16-byte blocks of up to 15 payload bytes plus a byte 15 holding
 * length << 4 | counter. It also checks the sequence rule of BlockDecoder, its test for text-like
 * blocks, blocks split across reads, and the two key derivations.
 */
#include "common/Md5.h"
#include "drivers/LinkCipher.h"

#include "support/Spawn.h"
#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace ztLinkCipher;

namespace {

QByteArray Hex(const char* h) { return QByteArray::fromHex(h); }
const uint8_t* U(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

// Reference ECB decryption straight from OpenSSL, to read what Seal produced.
QByteArray RefEcb(const QByteArray& key, const QByteArray& data, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, U(key), nullptr, encrypt ? 1 : 0);
  // Padding off: data must be whole 16-byte blocks, and the output has the same size as the input.
  EVP_CIPHER_CTX_set_padding(c, 0);
  QByteArray out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n, U(data), int(data.size()));
  EVP_CipherFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.truncate(n + m);
  return out;
}

// Builds one enciphered block with the given payload and byte 15.
QByteArray Block(const QByteArray& key, const QByteArray& payload, int seq) {
  // The payload is cut or zero-filled to 15 bytes. Lengths and counters up to 15 keep the two
  // nibbles of byte 15 apart, e.g. "ACK\r" with counter 0 gives 0x40.
  QByteArray b = payload.leftJustified(15, '\0', true);
  b.append(char((payload.size() << 4) | seq));
  return RefEcb(key, b, true);
}

const QByteArray kKey = Hex("000102030405060708090a0b0c0d0e0f");

}  // namespace

TEST(LinkCipher, Fips197Vector) {
  Aes128 aes;
  ASSERT_TRUE(aes.SetKey(U(kKey)));
  QByteArray b = Hex("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(aes.Encrypt(reinterpret_cast<uint8_t*>(b.data()), 16));
  EXPECT_EQ(b.toHex(), QByteArray("69c4e0d86a7b0430d8cdb78070b4c55a"));
  ASSERT_TRUE(aes.Decrypt(reinterpret_cast<uint8_t*>(b.data()), 16));
  EXPECT_EQ(b.toHex(), QByteArray("00112233445566778899aabbccddeeff"));
  // 15 bytes is not a whole block, so it is refused.
  EXPECT_FALSE(aes.Encrypt(reinterpret_cast<uint8_t*>(b.data()), 15));  // not whole blocks
  Aes128 none;
  EXPECT_FALSE(none.Encrypt(reinterpret_cast<uint8_t*>(b.data()), 16));  // no key yet
}

TEST(LinkCipher, RandomBlocksMatchOpensslCommand) {
  auto* rng = QRandomGenerator::global();
  for (int round = 0; round < 3; ++round) {
    QByteArray key(16, '\0'), data(16 * 40, '\0');
    // Four 32-bit words fill the 16-byte key.
    rng->fillRange(reinterpret_cast<quint32*>(key.data()), 4);
    rng->fillRange(reinterpret_cast<quint32*>(data.data()), int(data.size() / 4));
    const ztTest::RunResult enc =
        ztTest::Run("openssl", {"enc", "-aes-128-ecb", "-nopad", "-K", QString::fromLatin1(key.toHex())}, data);
    ASSERT_TRUE(enc.finished);
    const QByteArray& expected = enc.out;
    // A missing or failing openssl command shows up here as a short output, with its error text
    // printed.
    ASSERT_EQ(expected.size(), data.size()) << enc.err.constData();

    Aes128 aes;
    ASSERT_TRUE(aes.SetKey(U(key)));
    QByteArray mine = data;
    ASSERT_TRUE(aes.Encrypt(reinterpret_cast<uint8_t*>(mine.data()), int(mine.size())));
    EXPECT_EQ(mine, expected);
    ASSERT_TRUE(aes.Decrypt(reinterpret_cast<uint8_t*>(mine.data()), int(mine.size())));
    EXPECT_EQ(mine, data);
  }
}

TEST(LinkCipher, SealFramesFlushes) {
  Aes128 aes;
  ASSERT_TRUE(aes.SetKey(U(kKey)));
  QByteArray data(1029, '\0');
  for (int i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);

  struct Case {
    int n;
    int blocks;
    int lastByte15;
  } cases[] = {{1, 1, 0x10}, {15, 1, 0xF0}, {16, 2, 0x11}, {30, 2, 0xF1}, {1029, 69, 0x94}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // The prefix shows that Seal appends to what the buffer already holds.
    QByteArray wire = "pre";  // appends after what is there
    ASSERT_TRUE(Seal(aes, U(data), c.n, wire));
    ASSERT_EQ(wire.size(), 3 + 16 * c.blocks);
    EXPECT_TRUE(wire.startsWith("pre"));
    QByteArray plain = RefEcb(kKey, wire.mid(3), false);
    QByteArray payload;
    for (int k = 0; k < c.blocks; ++k) {
      uint8_t b15 = uint8_t(plain[16 * k + 15]);
      // The low nibble counts blocks modulo 16 within one Seal call. The high nibble is 15 for
      // every block but the last.
      EXPECT_EQ(b15 & 0x0F, k % 16) << "block " << k;
      int n = b15 >> 4;
      EXPECT_EQ(n, k + 1 < c.blocks ? 15 : c.n - 15 * k);
      payload += plain.mid(16 * k, n);
      for (int z = n; z < 15; ++z) EXPECT_EQ(plain[16 * k + z], '\0');  // padded with zeros
    }
    EXPECT_EQ(uint8_t(plain[plain.size() - 1]), c.lastByte15);
    EXPECT_EQ(payload, data.left(c.n));
  }
  // Zero bytes succeed and add no block.
  QByteArray none;
  EXPECT_TRUE(Seal(aes, U(data), 0, none));
  EXPECT_TRUE(none.isEmpty());
}

TEST(LinkCipher, DecoderSequenceRule) {
  Aes128 aes;
  ASSERT_TRUE(aes.SetKey(U(kKey)));
  struct Case {
    std::vector<int> seqs;
    int failAt;  // index of the rejected block, -1 none
    const char* error;
  } cases[] = {
      {{0, 1, 2}, -1, ""},
      {{0, 1, 3}, 2, "SeqNr mismatch in AES block, got: 03, but expected: 02"},
      {{0, 1, 2, 3, 4, 5, 0}, -1, ""},  // a new flush starts at 0
      {{0, 1, 2, 3, 4, 0, 5}, 6, "SeqNr mismatch in AES block, got: 05, but expected: 01"},
      {{1}, -1, ""},                       // 0 + 1
      {{2}, 0, "SeqNr mismatch in AES block, got: 02, but expected: 01"},
      {{0, 1, 1}, 2, "SeqNr mismatch in AES block, got: 01, but expected: 02"},  // repeated block
  };
  for (const Case& c : cases) {
    BlockDecoder dec;
    // Each block carries a single letter, so the size of the collected payload equals the number
    // of blocks delivered.
    for (size_t i = 0; i < c.seqs.size(); ++i) dec.Feed(Block(kKey, QByteArray(1, char('A' + i)), c.seqs[i]));
    QByteArray got, payload, error;
    int failed = -1;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      auto r = dec.Next(aes, payload, error);
      if (r != BlockDecoder::kBlockOk) {
        failed = int(i);
        break;
      }
      got += payload;
    }
    EXPECT_EQ(failed, c.failAt);
    if (c.failAt >= 0) {
      EXPECT_EQ(error, QByteArray(c.error));
      EXPECT_EQ(got.size(), c.failAt);  // blocks before the bad one were delivered
      // The rejected block is not consumed: it and every block after it stay pending at 16 bytes
      // each.
      EXPECT_EQ(dec.Pending(), 16 * int(c.seqs.size() - c.failAt));
    }
  }
  // 15 -> 0 wraps inside a long flush; expected text after 15 is 10.
  BlockDecoder dec;
  QByteArray payload, error;
  for (int s = 0; s <= 15; ++s) dec.Feed(Block(kKey, "x", s));
  dec.Feed(Block(kKey, "x", 0));
  // Sixteen counters 0..15 followed by a 0 all pass, so 0 is accepted after 15.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(dec.Next(aes, payload, error), BlockDecoder::kBlockOk);
  dec.Reset();
  for (int s = 0; s <= 15; ++s) dec.Feed(Block(kKey, "x", s));
  dec.Feed(Block(kKey, "x", 3));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(dec.Next(aes, payload, error), BlockDecoder::kBlockOk);
  EXPECT_EQ(dec.Next(aes, payload, error), BlockDecoder::kSeqError);
  EXPECT_EQ(error, QByteArray("SeqNr mismatch in AES block, got: 03, but expected: 10"));
}

// Before the link a server may answer in the clear where a block was due;
// such bytes must not pass for a block of status text.
TEST(LinkCipher, NextLooksLikeTextTellsBlocksFromClearLines) {
  // padded declares 4 payload bytes but has a non-zero byte after them, which marks it as not a
  // clean block.
  Aes128 aes;
  ASSERT_TRUE(aes.SetKey(U(kKey)));
  QByteArray padded = QByteArray("ACK\r\x01").leftJustified(15, '\0');
  padded.append(char(4 << 4));
  const struct {
    const char* name;
    QByteArray wire;
    bool text;
  } cases[] = {
      {"a status line", Block(kKey, "ACK\r", 0), true},
      {"a whole block of text", Block(kKey, "0123456789ABCD\r", 1), true},
      {"a counter out of turn", Block(kKey, "ACK\r", 2), false},
      {"bytes after the payload", RefEcb(kKey, padded, true), false},
      {"control bytes", Block(kKey, QByteArray("\x01\x02", 2), 0), false},
      {"a line in the clear", "BUSY: try later\r", false},
      {"less than a block", Block(kKey, "ACK\r", 0).left(15), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockDecoder dec;
    dec.Feed(c.wire);
    EXPECT_EQ(dec.NextLooksLikeText(aes), c.text);
    // NextLooksLikeText only looks at the block: the decoder keeps every byte.
    EXPECT_EQ(dec.Pending(), c.wire.size());  // nothing taken
  }
}

TEST(LinkCipher, BlockSplitAcrossReads) {
  Aes128 aes;
  ASSERT_TRUE(aes.SetKey(U(kKey)));
  QByteArray wire = Block(kKey, "hello world", 0);
  BlockDecoder dec;
  QByteArray payload, error;
  dec.Feed(wire.left(8));
  // Half a block gives kNeedMore; after the rest is fed, the same Next call succeeds.
  EXPECT_EQ(dec.Next(aes, payload, error), BlockDecoder::kNeedMore);
  dec.Feed(wire.mid(8));
  ASSERT_EQ(dec.Next(aes, payload, error), BlockDecoder::kBlockOk);
  EXPECT_EQ(payload, QByteArray("hello world"));
  EXPECT_EQ(dec.Pending(), 0);
}

TEST(LinkCipher, KeyDerivations) {
  // MD5("abc"), split between challenge and password.
  EXPECT_EQ(KeyFromChallenge("a", "bc").toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
  // The key comes from the challenge and password joined together, so only the joined text counts.
  EXPECT_EQ(KeyFromChallenge("ab", "c"), KeyFromChallenge("a", "bc"));
  EXPECT_NE(KeyFromChallenge("c", "ab"), KeyFromChallenge("a", "bc"));  // order matters

  uint8_t key[16];
  // Upper-case hex is accepted.
  ASSERT_TRUE(KeyFromHex("00112233445566778899AABBCCDDEEFF", key));
  EXPECT_EQ(QByteArray(reinterpret_cast<char*>(key), 16).toHex(), QByteArray("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(KeyFromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0ABCDEFGH", key));  // only the first 32 count
  EXPECT_EQ(QByteArray(reinterpret_cast<char*>(key), 16).toHex(), QByteArray("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));

  // Short or malformed texts give no key and leave the old one alone.
  for (const char* bad : {"", "00112233445566778899aabbccddeef", "zz112233445566778899aabbccddeeff",
                          "00112233445566778899aabbccddee f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(KeyFromHex(bad, key));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(key), 16).toHex(), QByteArray("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
  }
}
