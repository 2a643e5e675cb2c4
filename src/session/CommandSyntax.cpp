/*
 * Turns command texts into the bytes to send: ToBytes reads left to right and hands each
 * two-character "<hh>" group to PairValue, copying every other character as it stands.
 */
#include "session/CommandSyntax.h"

namespace ztCommandSyntax {

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t PairValue(char a, char b) {
  const char pair[2] = {a, b};
  int i = 0;
  while (i < 2 && (pair[i] == ' ' || pair[i] == '\t')) ++i;
  // A sign is only skipped, never applied: "<-1>" gives 01, the same as "<01>".
  if (i < 2 && (pair[i] == '+' || pair[i] == '-')) ++i;
  unsigned v = 0;
  for (; i < 2 && HexDigit(pair[i]) >= 0; ++i) v = v * 16 + unsigned(HexDigit(pair[i]));
  return uint8_t(v & 0xFF);
}

QByteArray ToBytes(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    if (text[i] == '<' && i + 3 < n && text[i + 3] == '>') {
      out.append(char(PairValue(text[i + 1], text[i + 2])));
      i += 4;
    } else {
      out.append(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace ztCommandSyntax
