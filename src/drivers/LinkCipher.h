#pragma once
#include <QByteArray>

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
  void Feed(const uint8_t* data, int count) { raw_.append(reinterpret_cast<const char*>(data), count); }
  void Feed(const QByteArray& data) { raw_.append(data); }
  int Pending() const { return int(raw_.size()); }
  bool HasBlock() const { return raw_.size() >= kBlock; }
  // The raw (still enciphered) next complete block, for the "ERROR" check.
  QByteArray PeekRaw(int count) const { return raw_.left(count); }
  // Removes count raw bytes unseen (an "ERROR" block and its tail).
  QByteArray TakeRaw(int count);

  // Decodes the next complete block into payload (up to 15 bytes). On a
  // counter that is neither 0 nor last+1 returns kSeqError with the text in
  // error and leaves the block in place.
  Result Next(Aes128& aes, QByteArray& payload, QByteArray& error);

  int LastSequence() const { return lastSeq_; }
  void Reset() {
    raw_.clear();
    lastSeq_ = 0;
  }

 private:
  QByteArray raw_;
  int lastSeq_ = 0;
};

}  // namespace ztLinkCipher
