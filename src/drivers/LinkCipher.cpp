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
  if (text.size() < 32) return false;
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = uint8_t(hi * 16 + lo);
  }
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
  int blocks = (count + kPayload - 1) / kPayload;
  qsizetype start = out.size();
  out.resize(start + qsizetype(blocks) * kBlock);
  auto* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  std::memset(p, 0, size_t(blocks) * kBlock);
  for (int k = 0; k < blocks; ++k) {
    int n = std::min(kPayload, count - k * kPayload);
    std::memcpy(p + k * kBlock, data + k * kPayload, size_t(n));
    p[k * kBlock + 15] = uint8_t(n * 16 + (k % 16));
  }
  if (!aes.Encrypt(p, blocks * kBlock)) {
    out.truncate(start);
    return false;
  }
  return true;
}

QByteArray BlockDecoder::TakeRaw(int count) {
  QByteArray r = raw_.left(count);
  raw_.remove(0, r.size());
  return r;
}

BlockDecoder::Result BlockDecoder::Next(Aes128& aes, QByteArray& payload, QByteArray& error) {
  if (raw_.size() < kBlock) return kNeedMore;
  uint8_t b[kBlock];
  std::memcpy(b, raw_.constData(), kBlock);
  if (!aes.Decrypt(b, kBlock)) {
    error = "AES block could not be decrypted";
    return kSeqError;
  }
  int n = b[15] >> 4;
  int seq = b[15] & 0x0F;
  int expected = lastSeq_ + 1;  // a counter of 0 is fine anywhere: every flush restarts
  if (seq != 0 && seq != expected) {
    char text[80];
    std::snprintf(text, sizeof text, "SeqNr mismatch in AES block, got: %02X, but expected: %02X", seq, expected);
    error = text;
    return kSeqError;
  }
  payload = QByteArray(reinterpret_cast<const char*>(b), n);
  lastSeq_ = seq;
  raw_.remove(0, kBlock);
  return kBlockOk;
}

}  // namespace ztLinkCipher
