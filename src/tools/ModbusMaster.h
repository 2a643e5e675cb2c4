#pragma once
#include "drivers/Driver.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

// Modbus RTU and ASCII framing helpers.

// CRC-16 of Modbus over n bytes, with the byte sent first (the low byte of
// the CRC register) in the high half of the result.
uint16_t ModbusCrc16(const uint8_t* bytes, int n);
// LRC of n bytes as two upper-case hexadecimal digits.
QByteArray ModbusLrc(const uint8_t* bytes, int n);
// ASCII text of an n-byte RTU frame (its last two bytes, the CRC, left out):
// ":" + hex of each byte + LRC + CR LF.
QByteArray ModbusAsciiFrame(const uint8_t* frame, int n);

// A small Modbus master on a session's driver, for functions 3, 4, 6 and 16.
// It reads its replies itself, straight from the driver, so the exchange
// needs no event loop; the owner keeps the session's data pump from reading
// the driver meanwhile. Every wait goes through Idle, which the owner may use
// to keep its window alive and to cancel.
class ModBusClass {
 public:
  ModBusClass(ztDriver& driver, bool rtu, ztClock& clock = ztSteadyClock());

  ztDriver& Driver;
  double ResponseTimeout = 1.0;  // seconds
  uint8_t Rtu = 1;
  uint8_t AsciiFrame[98] = {};
  int AsciiReadPos = 0;
  int AsciiFrameLen = 0;
  int RegistersPerRequest = 32;
  int FrameGapMs = 4;
  int Tries = 3;
  uint32_t LastFrameTick = 0;
  int LastReadCount = 0;
  int ExceptionCode = 0;

  // Called whenever the master waits, with the milliseconds it wants to
  // pause; it pauses (the default sleeps) and returns false to cancel the
  // exchange. A cancelled master fails at once and stays cancelled.
  std::function<bool(int ms)> Idle;
  bool Cancelled() const { return cancelled_; }

  bool Transmit(const uint8_t* bytes, int n);
  bool SendFrame(const uint8_t* frame, int n);
  // 1 delivered, 0 none within the time-out, -1 link lost or cancelled.
  int ReceiveByte(uint8_t& out);
  int Receive(uint8_t* buffer, int n);

  bool ReadRegisters(uint8_t slave, uint16_t address, uint8_t* out, int bytes, bool holding);
  bool WriteSingleRegister(uint8_t slave, uint16_t address, const uint8_t value[2]);
  bool WriteMultipleRegisters(uint8_t slave, uint16_t address, const uint8_t* data, int bytes);
  bool ReadBlock(uint8_t slave, uint16_t address, uint8_t* out, int bytes, bool holding);
  bool WriteBlock(uint8_t slave, uint16_t address, const uint8_t* data, int bytes);

  bool ReadWords(uint8_t slave, uint16_t address, uint16_t* values, int count, bool holding);
  bool ReadShorts(uint8_t slave, uint16_t address, int16_t* values, int count, bool holding);
  bool ReadDWords(uint8_t slave, uint16_t address, uint32_t* values, int count, bool reversed, bool holding);
  bool ReadInts(uint8_t slave, uint16_t address, int32_t* values, int count, bool reversed, bool holding);
  bool ReadFloats(uint8_t slave, uint16_t address, float* values, int count, bool reversed, bool holding);
  bool ReadDoubles(uint8_t slave, uint16_t address, double* values, int count, bool reversed, bool holding);
  bool WriteWords(uint8_t slave, uint16_t address, const uint16_t* values, int count);
  bool WriteShorts(uint8_t slave, uint16_t address, const int16_t* values, int count);
  bool WriteDWords(uint8_t slave, uint16_t address, const uint32_t* values, int count, bool reversed);
  bool WriteInts(uint8_t slave, uint16_t address, const int32_t* values, int count, bool reversed);
  bool WriteFloats(uint8_t slave, uint16_t address, const float* values, int count, bool reversed);
  bool WriteDoubles(uint8_t slave, uint16_t address, const double* values, int count, bool reversed);

  // Message for ExceptionCode.
  QString ErrorText() const;

  // Largest register count one function 3/4 answer can carry.
  static constexpr int kMaxReadRegisters = 125;

 private:
  qint64 Now() const { return clock_.NowMs(); }
  bool TimedOut(qint64 start) const { return Now() - start >= qint64(ResponseTimeout * 1000.0); }
  // Pauses through Idle; false once cancelled.
  bool Pause(int ms);
  // Sends request (n bytes) and checks the answer (total bytes expected);
  // echo decides whether a checked answer belongs to this request.
  bool Exchange(const uint8_t* request, int n, uint8_t* response, int total,
                const std::function<bool(const uint8_t*)>& echo);
  bool ReadValues(uint8_t slave, uint16_t address, uint16_t* words, int wordsPerValue, int count, bool reversed,
                  bool holding);
  bool WriteValues(uint8_t slave, uint16_t address, const uint16_t* words, int wordsPerValue, int count,
                   bool reversed);

  ztClock& clock_;
  bool cancelled_ = false;
};
