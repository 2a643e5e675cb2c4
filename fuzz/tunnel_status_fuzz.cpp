// Tunnel server status bytes, login fields and countdown times from arbitrary input.
#include "drivers/TunnelLink.h"

#include <QList>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ztTunnel;
  if (size < 4) return 0;
  static const int kCommands[] = {2, 7, 8, 16, 17};
  const int command = kCommands[data[0] % 5];
  const int chunk = 1 + data[1] % 32;
  const uint8_t* in = data + 2;
  const int n = int(size - 2);

  // Status lines: only printable bytes enter a line, nothing after a stop.
  StatusReader r(command);
  QByteArray status;
  int pos = 0;
  while (pos < n) {
    int count = std::min(chunk, n - pos);
    int used = -1;
    bool wasStopped = r.Stopped();
    auto ev = r.Take(in + pos, count, &used, status);
    if (used < 0 || used > count) std::abort();
    if (wasStopped && (used != 0 || ev != StatusReader::kNone)) std::abort();
    if (ev == StatusReader::kSub && (command != 17 || status != "LINK_ESTABLISHED")) std::abort();
    if (ev == StatusReader::kLine)
      for (char c : status)
        if (uint8_t(c) < 0x20) std::abort();
    if (used == 0) break;
    pos += used;
  }

  // Login fields cut from the input at NUL bytes: an accepted set gives one
  // line with the fixed fields only.
  QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(in), n).split('\0');
  LoginFields f;
  f.command = command;
  f.serialNumber = parts.value(0);
  f.name = parts.value(1);
  f.user = parts.value(2);
  f.password = parts.value(3);
  const QByteArray challenge = parts.value(4);
  if (CheckLoginFields(f, false).isEmpty()) {
    QByteArray line = ChallengedLoginLine(f, challenge, true);
    if (line.indexOf('\r') != line.size() - 2 || line.indexOf('\n') != line.size() - 1) std::abort();
    if (line.count('&') != (command == 17 ? 4 : 8)) std::abort();
  }
  if (CheckLoginFields(f, true).isEmpty()) {
    QByteArray line = PlainLoginLine(f);
    if (line.indexOf('\r') != line.size() - 2 || line.count('"') != 4) std::abort();
  }

  // Countdown texts for any pair of date-time values.
  if (n >= 16) {
    double a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + 8, 8);
    QByteArray t = CountdownText(a, b, "SN");
    if (!t.startsWith("LINK_") || !t.endsWith(", SN=SN\r\n")) std::abort();
  }
  IsLinkText(command, status);
  // A whole token is also a substring, and never the tail of a longer word.
  if (HasToken(status, "ACK") && !status.contains("ACK")) std::abort();
  if (HasToken(status, "ACK") && status == "NACK") std::abort();
  return 0;
}
