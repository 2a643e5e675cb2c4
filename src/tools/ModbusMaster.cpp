#include "tools/ModbusMaster.h"

#include "common/TextSplit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Most bytes one ASCII line may decode to; extra byte pairs are not decoded.
constexpr int kMaxAsciiBytes = 94;
// Hex digits of the longest line a frame may have: the bytes and the LRC.
constexpr int kMaxAsciiLine = 2 * kMaxAsciiBytes + 2;
// Function 16 carries at most 123 registers.
constexpr int kMaxWriteRegisters = 123;

bool IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends the CRC after n bytes, so frame needs room for n + 2 bytes.
void PutCrc(uint8_t* frame, int n) {
  const uint16_t crc = ModbusCrc16(frame, n);
  frame[n] = uint8_t(crc >> 8);
  frame[n + 1] = uint8_t(crc & 0xFF);
}

}  // namespace

// Standard Modbus CRC-16, computed with the reflected shift; the result is byte-swapped, so its
// high byte is the one sent first.
uint16_t ModbusCrc16(const uint8_t* bytes, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  // The low byte goes on the wire first.
  return uint16_t((crc << 8) | (crc >> 8));
}

// Two's complement of the byte sum, as two uppercase hex digits. Example: bytes 01 03 sum to 4,
// and -4 gives FC; a sum of 0 gives "0", padded to "00".
QByteArray ModbusLrc(const uint8_t* bytes, int n) {
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = uint8_t(sum + bytes[i]);
  return QByteArray::number(uint8_t(-sum), 16).toUpper().rightJustified(2, '0');
}

// Drops the frame's two trailing CRC bytes and encodes the rest as ':' hex LRC CR LF. Example: an
// 8-byte read request gives 1 + 12 + 2 + 2 = 17 characters.
QByteArray ModbusAsciiFrame(const uint8_t* frame, int n) {
  const int body = std::max(0, n - 2);
  QByteArray text = ":";
  text += QByteArray(reinterpret_cast<const char*>(frame), body).toHex().toUpper();
  text += ModbusLrc(frame, body);
  text += "\r\n";
  return text;
}

ModBusClass::ModBusClass(ztDriver& driver, bool rtu, ztClock& clock)
    : Driver(driver), Rtu(rtu ? 1 : 0), clock_(clock) {}

// Returns false once cancelled, and from then on always; with no Idle callback it simply sleeps.
bool ModBusClass::Pause(int ms) {
  if (cancelled_) return false;
  bool go = true;
  if (Idle) {
    go = Idle(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (!go) cancelled_ = true;
  return go;
}

// Keeps at least FrameGapMs between the end of the last frame and the next send. Example: gap 5,
// last tick 100, now 102 waits 3 ms. When the clock reads below LastFrameTick it does not wait.
bool ModBusClass::Transmit(const uint8_t* bytes, int n) {
  const uint32_t tick = uint32_t(Now());
  if (tick >= LastFrameTick && tick - LastFrameTick < uint32_t(std::max(0, FrameGapMs))) {
    if (!Pause(int(uint32_t(FrameGapMs) - (tick - LastFrameTick)))) return false;
  }
  LastFrameTick = uint32_t(Now());
  return Driver.WriteAndFlush(bytes, n) == 1;
}

bool ModBusClass::SendFrame(const uint8_t* frame, int n) {
  if (Rtu) return Transmit(frame, n);
  const QByteArray text = ModbusAsciiFrame(frame, n);
  return Transmit(reinterpret_cast<const uint8_t*>(text.constData()), int(text.size()));
}

// Returns 1 with a byte, 0 on timeout and -1 on driver error or cancel. In ASCII mode it decodes a
// whole line into AsciiFrame on the first call and serves the following bytes from there.
int ModBusClass::ReceiveByte(uint8_t& out) {
  if (cancelled_) return -1;
  if (Rtu) return Driver.ReadByte(out);
  if (AsciiReadPos < AsciiFrameLen) {
    out = AsciiFrame[AsciiReadPos++];
    return 1;
  }
  AsciiReadPos = 0;
  AsciiFrameLen = 0;
  QByteArray line;
  bool inFrame = false;
  // The ASCII search gets its own timeout window, started here.
  const qint64 start = Now();
  while (!TimedOut(start)) {
    uint8_t c = 0;
    const int r = Driver.ReadByte(c);
    if (r < 0) {
      AsciiFrameLen = 0;
      return -1;
    }
    if (r == 0) {
      // Waits between polls instead of spinning on the driver.
      if (!Pause(1)) return -1;
      continue;
    }
    // A colon starts a new frame, even in the middle of one.
    if (c == ':') {
      line.clear();
      inFrame = true;
      continue;
    }
    if (!inFrame) continue;  // also the LF after a frame's CR
    if (c == '\r') {
      inFrame = false;
      // Lines too short to hold more than an LRC are passed over.
      if (line.size() <= 2) continue;
      int n = 0;
      // i + 3 < size stops before the last two digits, which are the LRC. Example: 14 digits
      // decode to 6 bytes.
      for (qsizetype i = 0; i + 3 < line.size() && n < kMaxAsciiBytes; i += 2)
        AsciiFrame[n++] = uint8_t(HexToInt(line.mid(i, 2)));
      // A line with a wrong LRC is dropped and the search goes on for the next one.
      if (ModbusLrc(AsciiFrame, n).compare(line.right(2), Qt::CaseInsensitive) != 0) continue;
      // Adds an RTU CRC, so Exchange checks ASCII answers like RTU ones.
      PutCrc(AsciiFrame, n);
      AsciiFrameLen = n + 2;
      AsciiReadPos = 1;
      out = AsciiFrame[0];
      return 1;
    }
    // A non-hex character, or a line past kMaxAsciiLine digits, abandons the frame until the next
    // colon.
    if (IsHex(c) && line.size() < kMaxAsciiLine) {
      line.append(char(c));
    } else {
      inFrame = false;
    }
  }
  return 0;
}

// All or nothing: returns n when every byte came in time, else fewer on timeout, and 0 on driver
// error, cancel or an exception thrown by the driver.
int ModBusClass::Receive(uint8_t* buffer, int n) {
  int got = 0;
  const qint64 start = Now();
  try {
    while (got < n && !TimedOut(start)) {
      uint8_t b = 0;
      const int r = ReceiveByte(b);
      if (r == 1) {
        buffer[got++] = b;
      } else if (r < 0 || !Pause(1)) {
        got = 0;
        break;
      }
    }
  } catch (...) {
    got = 0;
  }
  // Marks the end of reception, so Transmit's gap counts from here.
  LastFrameTick = uint32_t(Now());
  return got;
}

// Five bytes are read first because an exception answer is exactly that long: address, function
// with its top bit set, code and CRC. Answers from other slaves and those echo refuses are passed
// over until the request's own timeout. ExceptionCode stays 0 on failures without an exception
// answer, which ErrorText reports as a timeout.
bool ModBusClass::Exchange(const uint8_t* request, int n, uint8_t* response, int total,
                           const std::function<bool(const uint8_t*)>& echo) {
  ExceptionCode = 0;
  if (cancelled_) return false;
  // Decoded bytes left from an earlier answer are not this one's.
  AsciiReadPos = AsciiFrameLen = 0;
  const qint64 start = Now();
  if (!SendFrame(request, n)) return false;
  while (!TimedOut(start)) {
    if (Receive(response, 5) < 5) return false;
    if (response[0] != request[0]) {
      // Another slave's answer: pass over the rest of it.
      if (!Rtu) {
        AsciiReadPos = AsciiFrameLen;
        continue;
      }
      // An RTU read answer is byte count + 5 long, so after the header the byte count remains;
      // function 6 and 16 answers are 8 long, leaving 3. Other functions skip nothing.
      int rest = 0;
      if (response[1] == 3 || response[1] == 4) rest = response[2];
      else if (response[1] == 6 || response[1] == 16) rest = 3;
      if (rest > 0) {
        uint8_t skip[256];
        if (Receive(skip, rest) < rest) return false;
      }
      continue;
    }
    if (response[1] == (request[1] | 0x80)) {
      ExceptionCode = response[2];
      return false;
    }
    // total is the whole expected answer length, CRC included.
    if (Receive(response + 5, total - 5) < total - 5) return false;
    const uint16_t crc = ModbusCrc16(response, total - 2);
    if (response[total - 2] != uint8_t(crc >> 8) || response[total - 1] != uint8_t(crc & 0xFF)) return false;
    if (echo(response)) return true;
  }
  return false;
}

// Reads ceil(bytes / 2) registers and copies out only the first bytes of the data.
bool ModBusClass::ReadRegisters(uint8_t slave, uint16_t address, uint8_t* out, int bytes, bool holding) {
  ExceptionCode = 0;
  if (bytes <= 0) return true;
  int count = (bytes + 1) / 2;
  if (count > kMaxReadRegisters) return false;
  // Same-size reads alternate between n and n + 1 registers; the extra one
  // must still exist in the address space.
  if (count == LastReadCount && count < RegistersPerRequest && count < kMaxReadRegisters &&
      int(address) + count <= 0xFFFF)
    ++count;
  LastReadCount = count;
  std::memset(out, 0, size_t(bytes));

  uint8_t req[8] = {slave, uint8_t(holding ? 3 : 4), uint8_t(address >> 8), uint8_t(address & 0xFF), 0,
                    uint8_t(count)};
  PutCrc(req, 6);
  const int total = 2 * count + 5;
  uint8_t resp[2 * kMaxReadRegisters + 5];
  // The answer must come from this slave and function, with a byte count matching the registers
  // asked for.
  const bool ok = Exchange(req, 8, resp, total, [&](const uint8_t* r) {
    return r[0] == req[0] && r[1] == req[1] && r[2] == uint8_t(2 * count);
  });
  if (ok) std::memcpy(out, resp + 3, size_t(bytes));
  return ok;
}

// Function 6 answers with an echo of the request, so its first six bytes must match.
bool ModBusClass::WriteSingleRegister(uint8_t slave, uint16_t address, const uint8_t value[2]) {
  uint8_t req[8] = {slave, 6, uint8_t(address >> 8), uint8_t(address & 0xFF), value[0], value[1]};
  PutCrc(req, 6);
  uint8_t resp[8];
  return Exchange(req, 8, resp, 8, [&](const uint8_t* r) { return std::memcmp(r, req, 6) == 0; });
}

// The request is a 7-byte header, the data and a CRC; with an odd byte count the last data byte
// stays zero.
bool ModBusClass::WriteMultipleRegisters(uint8_t slave, uint16_t address, const uint8_t* data, int bytes) {
  ExceptionCode = 0;
  const int count = (bytes + 1) / 2;
  if (count <= 0 || count > kMaxWriteRegisters) return false;
  std::vector<uint8_t> req(size_t(9 + 2 * count), 0);
  req[0] = slave;
  req[1] = 16;
  req[2] = uint8_t(address >> 8);
  req[3] = uint8_t(address & 0xFF);
  req[4] = 0;
  req[5] = uint8_t(count);
  req[6] = uint8_t(2 * count);
  std::memcpy(req.data() + 7, data, size_t(bytes));
  PutCrc(req.data(), 7 + 2 * count);
  uint8_t resp[8];
  // The answer repeats slave, function, address and register count, the first six request bytes.
  return Exchange(req.data(), int(req.size()), resp, 8,
                  [&](const uint8_t* r) { return std::memcmp(r, req.data(), 6) == 0; });
}

// Rounds up to whole registers and reads in chunks of RegistersPerRequest, each retried up to
// Tries times. Example: 300 bytes at 100 registers per request read 200 bytes at address and then
// 100 at address + 100. out stays zero on failure.
bool ModBusClass::ReadBlock(uint8_t slave, uint16_t address, uint8_t* out, int bytes, bool holding) {
  ExceptionCode = 0;
  if (bytes <= 0) return true;
  std::memset(out, 0, size_t(bytes));
  const int m = bytes + (bytes & 1);
  // A block must not run past the last register (the address would wrap).
  if (int(address) + m / 2 > 0x10000) {
    // Reported as exception 2, so ErrorText names a register access error.
    ExceptionCode = 2;
    return false;
  }
  const int perRegs = std::clamp(RegistersPerRequest, 1, kMaxReadRegisters);
  const int per = 2 * perRegs;
  std::vector<uint8_t> buf(size_t(m), 0);
  for (int i = 0; i * per < m; ++i) {
    const int len = std::min(per, m - i * per);
    bool ok = false;
    for (int t = 0; t < std::max(1, Tries) && !ok && !cancelled_; ++t)
      ok = ReadRegisters(slave, uint16_t(address + i * perRegs), buf.data() + i * per, len, holding);
    if (!ok) return false;
  }
  std::memcpy(out, buf.data(), size_t(bytes));
  return true;
}

bool ModBusClass::WriteBlock(uint8_t slave, uint16_t address, const uint8_t* data, int bytes) {
  ExceptionCode = 0;
  if (bytes <= 0) return true;
  const int m = bytes + (bytes & 1);
  if (int(address) + m / 2 > 0x10000) {
    ExceptionCode = 2;
    return false;
  }
  std::vector<uint8_t> buf(size_t(m), 0);
  std::memcpy(buf.data(), data, size_t(bytes));
  const int tries = std::max(1, Tries);
  // One register goes out as function 6; anything longer goes out as function 16 chunks, even when
  // the last chunk is a single register.
  if (m <= 2) {
    bool ok = false;
    for (int t = 0; t < tries && !ok && !cancelled_; ++t) ok = WriteSingleRegister(slave, address, buf.data());
    return ok;
  }
  const int perRegs = std::clamp(RegistersPerRequest, 1, kMaxWriteRegisters);
  const int per = 2 * perRegs;
  for (int i = 0; i * per < m; ++i) {
    const int len = std::min(per, m - i * per);
    bool ok = false;
    for (int t = 0; t < tries && !ok && !cancelled_; ++t)
      ok = WriteMultipleRegisters(slave, uint16_t(address + i * perRegs), buf.data() + i * per, len);
    if (!ok) return false;
  }
  return true;
}

// Words of multi-register values are handed around lowest first; reversed
// puts the highest word in the first register.
bool ModBusClass::ReadValues(uint8_t slave, uint16_t address, uint16_t* words, int wordsPerValue, int count,
                             bool reversed, bool holding) {
  const int n = count * wordsPerValue;
  if (n > 0) std::fill(words, words + n, uint16_t(0));
  if (count <= 0) return true;
  // Keeps count * wordsPerValue within the 65536-register space.
  if (count > 0x10000 / wordsPerValue) return false;
  if (!ReadWords(slave, address, words, n, holding)) return false;
  for (int v = 0; v < count; ++v) {
    uint16_t* w = words + v * wordsPerValue;
    if (reversed) std::reverse(w, w + wordsPerValue);
  }
  return true;
}

bool ModBusClass::WriteValues(uint8_t slave, uint16_t address, const uint16_t* words, int wordsPerValue, int count,
                              bool reversed) {
  if (count <= 0) return true;
  if (count > 0x10000 / wordsPerValue) return false;
  std::vector<uint16_t> out(words, words + count * wordsPerValue);
  for (int v = 0; v < count && reversed; ++v)
    std::reverse(out.begin() + v * wordsPerValue, out.begin() + (v + 1) * wordsPerValue);
  return WriteWords(slave, address, out.data(), int(out.size()));
}

bool ModBusClass::ReadWords(uint8_t slave, uint16_t address, uint16_t* values, int count, bool holding) {
  if (count <= 0) return true;
  std::fill(values, values + count, uint16_t(0));
  if (count > 0x10000) return false;
  std::vector<uint8_t> raw(size_t(2 * count), 0);
  if (!ReadBlock(slave, address, raw.data(), 2 * count, holding)) return false;
  // Each register arrives high byte first.
  for (int i = 0; i < count; ++i) values[i] = uint16_t((raw[size_t(2 * i)] << 8) | raw[size_t(2 * i + 1)]);
  return true;
}

bool ModBusClass::ReadShorts(uint8_t slave, uint16_t address, int16_t* values, int count, bool holding) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(size_t(count), 0);
  const bool ok = ReadWords(slave, address, w.data(), count, holding);
  // On failure the values are zero, since ReadWords zero-fills before reading.
  for (int i = 0; i < count; ++i) values[i] = int16_t(w[size_t(i)]);
  return ok;
}

bool ModBusClass::ReadDWords(uint8_t slave, uint16_t address, uint32_t* values, int count, bool reversed,
                             bool holding) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(size_t(2 * count), 0);
  const bool ok = ReadValues(slave, address, w.data(), 2, count, reversed, holding);
  // Without reversal the first register is the low word.
  for (int i = 0; i < count; ++i) values[i] = uint32_t(w[size_t(2 * i)]) | (uint32_t(w[size_t(2 * i + 1)]) << 16);
  return ok;
}

bool ModBusClass::ReadInts(uint8_t slave, uint16_t address, int32_t* values, int count, bool reversed,
                           bool holding) {
  if (count <= 0) return true;
  std::vector<uint32_t> u(size_t(count), 0);
  const bool ok = ReadDWords(slave, address, u.data(), count, reversed, holding);
  for (int i = 0; i < count; ++i) values[i] = int32_t(u[size_t(i)]);
  return ok;
}

bool ModBusClass::ReadFloats(uint8_t slave, uint16_t address, float* values, int count, bool reversed,
                             bool holding) {
  if (count <= 0) return true;
  std::vector<uint32_t> u(size_t(count), 0);
  const bool ok = ReadDWords(slave, address, u.data(), count, reversed, holding);
  for (int i = 0; i < count; ++i) std::memcpy(&values[i], &u[size_t(i)], 4);
  return ok;
}

bool ModBusClass::ReadDoubles(uint8_t slave, uint16_t address, double* values, int count, bool reversed,
                              bool holding) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(size_t(4 * count), 0);
  const bool ok = ReadValues(slave, address, w.data(), 4, count, reversed, holding);
  for (int i = 0; i < count; ++i) {
    uint64_t bits = 0;
    // Builds the bits from the highest word, w[4i+3], down to the lowest.
    for (int k = 3; k >= 0; --k) bits = (bits << 16) | w[size_t(4 * i + k)];
    std::memcpy(&values[i], &bits, 8);
  }
  return ok;
}

bool ModBusClass::WriteWords(uint8_t slave, uint16_t address, const uint16_t* values, int count) {
  if (count <= 0) return true;
  if (count > 0x10000) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(2 * count));
  for (int i = 0; i < count; ++i) {
    raw[size_t(2 * i)] = uint8_t(values[i] >> 8);
    raw[size_t(2 * i + 1)] = uint8_t(values[i] & 0xFF);
  }
  return WriteBlock(slave, address, raw.data(), int(raw.size()));
}

bool ModBusClass::WriteShorts(uint8_t slave, uint16_t address, const int16_t* values, int count) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(values, values + count);
  return WriteWords(slave, address, w.data(), count);
}

bool ModBusClass::WriteDWords(uint8_t slave, uint16_t address, const uint32_t* values, int count, bool reversed) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(static_cast<size_t>(2 * count));
  for (int i = 0; i < count; ++i) {
    w[size_t(2 * i)] = uint16_t(values[i] & 0xFFFF);
    w[size_t(2 * i + 1)] = uint16_t(values[i] >> 16);
  }
  return WriteValues(slave, address, w.data(), 2, count, reversed);
}

bool ModBusClass::WriteInts(uint8_t slave, uint16_t address, const int32_t* values, int count, bool reversed) {
  if (count <= 0) return true;
  std::vector<uint32_t> u(values, values + count);
  return WriteDWords(slave, address, u.data(), count, reversed);
}

bool ModBusClass::WriteFloats(uint8_t slave, uint16_t address, const float* values, int count, bool reversed) {
  if (count <= 0) return true;
  std::vector<uint32_t> u(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) std::memcpy(&u[size_t(i)], &values[i], 4);
  return WriteDWords(slave, address, u.data(), count, reversed);
}

bool ModBusClass::WriteDoubles(uint8_t slave, uint16_t address, const double* values, int count, bool reversed) {
  if (count <= 0) return true;
  std::vector<uint16_t> w(static_cast<size_t>(4 * count));
  for (int i = 0; i < count; ++i) {
    uint64_t bits = 0;
    std::memcpy(&bits, &values[i], 8);
    // Splits the bits into four words, lowest first, the order WriteValues expects.
    for (int k = 0; k < 4; ++k) w[size_t(4 * i + k)] = uint16_t(bits >> (16 * k));
  }
  return WriteValues(slave, address, w.data(), 4, count, reversed);
}

QString ModBusClass::ErrorText() const {
  switch (ExceptionCode) {
    // Code 0 means no exception answer came, so it is reported as a timeout.
    case 0: return QStringLiteral("The MODBUS slave did not respond in time!");
    case 1: return QStringLiteral("The MODBUS slave does not allow the specified function!");
    case 2: return QStringLiteral("The MODBUS slave does not allow access to the specified register(s)!");
    case 3:
      return QStringLiteral("The MODBUS slave does not allow the specified value(s) to be written to the specified "
                            "register(s)!");
    default: return QString::asprintf("The MODBUS slave responded with exception code: %04X", ExceptionCode);
  }
}
