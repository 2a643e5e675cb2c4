/*
 * Derives 16-byte keys from a challenge and password via MD5, or from hex text, and wraps OpenSSL
 * AES-128 in ECB mode without padding for in-place, whole-block work. Aes128 refuses to encrypt or
 * decrypt until SetKey has succeeded; Seal and BlockDecoder both go through it. Seal frames
 * outgoing bytes into blocks that carry a length and counter byte. BlockDecoder keeps raw wire
 * bytes past a consumed head, deciphers up to 512 complete blocks at a time into a cache, and Next
 * hands them out one by one; TakeRaw discards that cache.
 */
#include "drivers/LinkCipher.h"

#include "common/Md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace ztLinkCipher {

QByteArray KeyFromChallenge(const QByteArray& challenge, const QByteArray& password) {
  return Md5(challenge + password);
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeyFromHex(const QByteArray& text, uint8_t key[16]) {
  // Only the first 32 characters are read, so the tail of a longer text is ignored.
  if (text.size() < 32) return false;
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = uint8_t(hi * 16 + lo);
  }
  // The key is copied out only after all 32 digits have parsed, so a bad digit leaves the caller's
  // key untouched.
  std::memcpy(key, k, 16);
  return true;
}

struct Aes128::Impl {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

Aes128::Aes128() : d_(std::make_unique<Impl>()) {}
Aes128::~Aes128() = default;

bool Aes128::SetKey(const uint8_t key[16]) {
  // Cleared first, so a failed re-key leaves Encrypt and Decrypt refusing to run instead of
  // working with a half-set context.
  hasKey_ = false;
  if (!d_->enc || !d_->dec) return false;
  if (EVP_EncryptInit_ex(d_->enc, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(d_->dec, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(d_->enc, 0);
  EVP_CIPHER_CTX_set_padding(d_->dec, 0);
  hasKey_ = true;
  return true;
}

static bool Run(EVP_CIPHER_CTX* ctx, uint8_t* data, int count) {
  if (count % kBlock) return false;
  if (count == 0) return true;
  int outLen = 0;
  // ECB without padding: whole blocks in, the same number of bytes out at once.
  return EVP_CipherUpdate(ctx, data, &outLen, data, count) == 1 && outLen == count;
}

bool Aes128::Encrypt(uint8_t* data, int count) { return hasKey_ && Run(d_->enc, data, count); }
bool Aes128::Decrypt(uint8_t* data, int count) { return hasKey_ && Run(d_->dec, data, count); }

bool Seal(Aes128& aes, const uint8_t* data, int count, QByteArray& out) {
  if (count <= 0) return true;
  // For example, 31 bytes give (31+14)/15 = 3 blocks, carrying 15, 15 and 1 payload bytes.
  int blocks = (count + kPayload - 1) / kPayload;
  qsizetype start = out.size();
  out.resize(start + qsizetype(blocks) * kBlock);
  auto* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  // The zero fill leaves every payload byte past n at 0, which NextLooksLikeText expects.
  std::memset(p, 0, size_t(blocks) * kBlock);
  for (int k = 0; k < blocks; ++k) {
    int n = std::min(kPayload, count - k * kPayload);
    std::memcpy(p + k * kBlock, data + k * kPayload, size_t(n));
    // For example, the third block of a 31-byte seal has n=1 and k=2, so byte 15 is 0x12.
    p[k * kBlock + 15] = uint8_t(n * 16 + (k % 16));
  }
  if (!aes.Encrypt(p, blocks * kBlock)) {
    // On failure, out is cut back to the length it had before the call.
    out.truncate(start);
    return false;
  }
  return true;
}

void BlockDecoder::Feed(const uint8_t* data, int count) {
  if (count <= 0) return;
  if (head_ > 0) {  // drop what was used before growing
    raw_.remove(0, head_);
    head_ = 0;
  }
  raw_.append(reinterpret_cast<const char*>(data), count);
}

QByteArray BlockDecoder::TakeRaw(int count) {
  QByteArray r = PeekRaw(count);
  head_ += int(r.size());
  // Resetting the cache makes the next call to Next decipher again, starting from the new head.
  cached_ = used_ = 0;
  return r;
}

bool BlockDecoder::NextLooksLikeText(Aes128& aes) const {
  if (Pending() < kBlock) return false;
  uint8_t b[kBlock];
  std::memcpy(b, raw_.constData() + head_, kBlock);
  if (!aes.Decrypt(b, kBlock)) return false;
  const int seq = b[15] & 0x0F, n = b[15] >> 4;
  // This is the same counter rule that Next applies, checked on a copy, so nothing is consumed.
  if (seq != 0 && seq != lastSeq_ + 1) return false;
  for (int i = 0; i < kPayload; ++i) {
    if (i >= n ? b[i] != 0 : (b[i] < 0x20 && b[i] != '\r' && b[i] != '\n')) return false;
  }
  return true;
}

BlockDecoder::Result BlockDecoder::Next(Aes128& aes, uint8_t payload[kPayload], int* n, QByteArray& error) {
  if (Pending() < kBlock) return kNeedMore;
  // Once every cached block has been taken, up to 512 complete blocks (8192 bytes) are deciphered
  // in one call.
  if (used_ == cached_) {
    cached_ = used_ = 0;
    int blocks = std::min(Pending() / kBlock, 512);
    plain_.resize(qsizetype(blocks) * kBlock);
    std::memcpy(plain_.data(), raw_.constData() + head_, size_t(plain_.size()));
    if (!aes.Decrypt(reinterpret_cast<uint8_t*>(plain_.data()), int(plain_.size()))) {
      error = "AES block could not be decrypted";
      return kSeqError;
    }
    cached_ = blocks;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(plain_.constData()) + used_ * kBlock;
  int seq = b[15] & 0x0F;
  int expected = lastSeq_ + 1;  // a counter of 0 is fine anywhere: every flush restarts
  // After a counter of 15, expected is 16, so only 0 can pass. On a mismatch, head_ and used_ stay
  // put, so the bad block is still next; for example, lastSeq_ 3 with seq 5 reports "got: 05, but
  // expected: 04".
  if (seq != 0 && seq != expected) {
    char text[80];
    std::snprintf(text, sizeof text, "SeqNr mismatch in AES block, got: %02X, but expected: %02X", seq, expected);
    error = text;
    return kSeqError;
  }
  *n = b[15] >> 4;
  std::memcpy(payload, b, size_t(*n));
  lastSeq_ = seq;
  head_ += kBlock;
  ++used_;
  return kBlockOk;
}

BlockDecoder::Result BlockDecoder::Next(Aes128& aes, QByteArray& payload, QByteArray& error) {
  uint8_t p[kPayload];
  int n = 0;
  Result r = Next(aes, p, &n, error);
  // On any result other than kBlockOk, payload keeps its previous contents.
  if (r == kBlockOk) payload = QByteArray(reinterpret_cast<const char*>(p), n);
  return r;
}

}  // namespace ztLinkCipher
