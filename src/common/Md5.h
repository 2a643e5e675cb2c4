#pragma once
#include <cstdint>
#include <QByteArray>

// RFC 1321 message digest, incremental.
struct MD5Context {
  uint32_t bits[2];    // message bits fed so far, low word first
  uint32_t state[4];   // chaining values A, B, C, D
  uint8_t in[64];      // current block
  uint8_t digest[16];  // filled by MD5Final
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* data, size_t count);
void MD5Final(MD5Context* ctx);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

// One-shot helpers.
QByteArray Md5(const QByteArray& data);       // 16 raw bytes
QByteArray Md5Hex(const QByteArray& text);    // 32 upper-case hexadecimal digits
