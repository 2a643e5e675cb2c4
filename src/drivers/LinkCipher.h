#pragma once
#include <QByteArray>

#include <algorithm>

#include <cstdint>
#include <memory>

// AES-128 record framing of the encrypted tunnel link. Every 16-byte block
// carries up to 15 payload bytes; byte 15 holds the payload length in its
// high nibble and a per-flush block counter in its low nibble. Blocks are
// enciphered one by one with the same key (no chaining).
namespace ztLinkCipher {

inline constexpr int kBlock = 16;
inline constexpr int kPayload = 15;

// Key of a challenged login: MD5 of the challenge followed by the password.
QByteArray KeyFromChallenge(const QByteArray& challenge, const QByteArray& password);

// Key of a secure tunnel: the first 32 characters of the text as 16 hex byte
// pairs. False (key untouched) when fewer than 32 hex digits lead the text.
bool KeyFromHex(const QByteArray& text, uint8_t key[16]);

// The block cipher with its key schedule prepared once.
class Aes128 {
 public:
  Aes128();
  ~Aes128();
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  bool SetKey(const uint8_t key[16]);
  bool HasKey() const { return hasKey_; }
  // In place, count a multiple of 16; each block on its own.
  bool Encrypt(uint8_t* data, int count);
  bool Decrypt(uint8_t* data, int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  bool hasKey_ = false;
};

// Frames count >= 1 bytes as ceil(count/15) blocks, counters 0,1,..15,0,..,
// enciphered, appended to out.
bool Seal(Aes128& aes, const uint8_t* data, int count, QByteArray& out);

// Reassembles incoming blocks. The caller feeds raw wire bytes and takes
// decoded blocks one at a time.
class BlockDecoder {
 public:
  enum Result { kNeedMore, kBlockOk, kSeqError };

  // Raw bytes waiting for decoding (also bytes of a partial block).
  void Feed(const uint8_t* data, int count);
  void Feed(const QByteArray& data) { Feed(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size())); }
  int Pending() const { return int(raw_.size()) - head_; }
  bool HasBlock() const { return Pending() >= kBlock; }
  // The raw (still enciphered) bytes ahead, for the "ERROR" check.
  QByteArray PeekRaw(int count) const { return raw_.mid(head_, std::min(count, Pending())); }
  // Removes count raw bytes unseen (an "ERROR" block and its tail).
  QByteArray TakeRaw(int count);

  // Whether the next complete block decodes as a block of text: a counter
  // the sequence rule takes, zero bytes after the payload and a payload of
  // bytes from 0x20, CR or LF. Nothing is taken.
  bool NextLooksLikeText(Aes128& aes) const;

  // Decodes the next complete block; its payload (up to 15 bytes) goes to
  // payload and its length to *n. On a counter that is neither 0 nor last+1
  // returns kSeqError with the text in error and leaves the block in place.
  Result Next(Aes128& aes, uint8_t payload[kPayload], int* n, QByteArray& error);
  Result Next(Aes128& aes, QByteArray& payload, QByteArray& error);

  int LastSequence() const { return lastSeq_; }
  void Reset() {
    raw_.clear();
    head_ = 0;
    lastSeq_ = 0;
    cached_ = used_ = 0;
  }

 private:
  QByteArray raw_;
  int head_ = 0;  // raw_ before head_ is used up
  int lastSeq_ = 0;
  // Complete blocks are deciphered in one call: plain_ holds the clear text
  // of the cached_ blocks from head_ on, used_ of them taken already.
  QByteArray plain_;
  int cached_ = 0;
  int used_ = 0;
};

}  // namespace ztLinkCipher
