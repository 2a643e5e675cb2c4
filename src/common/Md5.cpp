/*
 * Computes MD5 digests, either at once through Md5 and Md5Hex or in steps: MD5Init, then any
 * number of MD5Update calls, then MD5Final. MD5Update counts the bits, buffers partial blocks in
 * ctx->in and passes each full 64-byte block to MD5Transform. MD5Final pads the data, appends the
 * bit length and stores the state words as the digest.
 */
#include "common/Md5.h"

#include <cstring>

namespace {

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// kS holds the left-rotation amount for each of the 64 steps.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Words are read little-endian, so bytes 01 02 03 04 become 0x04030201.
    x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    switch (i / 16) {
      case 0: f = F(b, c, d); k = i; break;
      // This is the message word order of round 2. For example, i = 16 gives 81 % 16 = 1, and i =
      // 17 gives 6.
      case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
      case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
      default: f = I(b, c, d); k = (7 * i) % 16; break;
    }
    // The four registers rotate each step, and only b receives a newly mixed value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + kT[i] + x[k], kS[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Init(MD5Context* ctx) {
  ctx->bits[0] = ctx->bits[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->in, 0, sizeof ctx->in);
  std::memset(ctx->digest, 0, sizeof ctx->digest);
}

void MD5Update(MD5Context* ctx, const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The number of bytes already buffered is the byte count mod 64. For example, 80 bytes fed so
  // far make 640 bits, which gives 16.
  uint32_t used = (ctx->bits[0] >> 3) & 0x3f;
  // The count is updated before copying, so MD5Final can read the total even while the buffer is
  // partial.
  uint64_t bits = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]) + (uint64_t(count) << 3);
  ctx->bits[0] = uint32_t(bits);
  ctx->bits[1] = uint32_t(bits >> 32);
  if (used) {
    size_t room = 64 - used;
    if (count < room) {
      std::memcpy(ctx->in + used, p, count);
      return;
    }
    // This fills the buffer. For example, with used = 10 and 70 new bytes, 54 bytes complete the
    // block and 16 are left for the code below.
    std::memcpy(ctx->in + used, p, room);
    MD5Transform(ctx->state, ctx->in);
    p += room;
    count -= room;
  }
  while (count >= 64) {
    MD5Transform(ctx->state, p);
    p += 64;
    count -= 64;
  }
  std::memcpy(ctx->in, p, count);
}

void MD5Final(MD5Context* ctx) {
  // The length is taken before padding, because the MD5Update calls below add to bits.
  uint32_t lo = ctx->bits[0], hi = ctx->bits[1];
  uint32_t used = (lo >> 3) & 0x3f;
  uint8_t pad[72] = {0x80};
  // The padding leaves used at 56 mod 64, ready for the 8 length bytes. For example, used = 60
  // takes 60 pad bytes, giving 120 bytes, which is 56 mod 64. The largest amount is 64 bytes, when
  // used = 56, and pad has room for it.
  size_t padLen = (used < 56) ? 56 - used : 120 - used;
  uint8_t len[8];
  for (int i = 0; i < 4; ++i) {
    len[i] = uint8_t(lo >> (8 * i));
    len[4 + i] = uint8_t(hi >> (8 * i));
  }
  MD5Update(ctx, pad, padLen);
  MD5Update(ctx, len, 8);
  for (int i = 0; i < 4; ++i) {
    // Each state word is stored low byte first.
    for (int j = 0; j < 4; ++j) ctx->digest[i * 4 + j] = uint8_t(ctx->state[i] >> (8 * j));
  }
}

QByteArray Md5(const QByteArray& data) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, data.constData(), size_t(data.size()));
  MD5Final(&ctx);
  return QByteArray(reinterpret_cast<const char*>(ctx.digest), 16);
}

QByteArray Md5Hex(const QByteArray& text) { return Md5(text).toHex().toUpper(); }
