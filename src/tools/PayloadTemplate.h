#pragma once
#include <QByteArrayView>

#include <ctime>

// The payload templates: short 8-bit texts in which tags such as "<sysname>"
// or "<parval>" stand for values of the logger, a parameter or a record time.
// A compiled template holds each known tag as one control byte (1-31) and
// every other character as itself (32-127); its length is what the payload
// format's byte budget counts.

enum PayloadTemplateCode : unsigned char {
  kTagModel = 1,
  kTagSysName = 2,
  kTagSn = 3,
  kTagDrvName = 4,
  kTagParName = 5,
  kTagParCode = 6,
  kTagParVal = 7,
  kTagParUnit = 8,
  kTagTab = 9,
  kTagLf = 10,
  kTagParStat = 11,
  kTagCr = 13,
  kTagFw = 14,
  kTagMsg = 15,
  kTagYear = 16,
  kTagYear2 = 17,
  kTagMonth = 18,
  kTagMonth2 = 19,
  kTagDay = 20,
  kTagDay2 = 21,
  kTagHour = 22,
  kTagHour2 = 23,
  kTagMinute = 24,
  kTagMinute2 = 25,
  kTagSecond = 26,
  kTagSecond2 = 27,
  kTagMillis = 28,
  kTagTimestamp = 29,
};

// Compiles text (up to its end, or to the first character of 128 or more)
// into out, which is first cleared over its capacity. Tags are recognised
// ignoring the case of A-Z; unknown tags stay as they are. Returns the
// compiled length; when that would exceed the capacity, the count so far plus
// the characters not yet taken (an upper bound, larger than the capacity).
int CompileTemplate(QByteArrayView text, char* out, int capacity);

// The values a compiled template is expanded with. time is a broken-down
// local time (year since 1900, month 0-11); "<ts>" converts it with the time
// zone's rules, daylight saving included.
struct ztPayloadValues {
  QByteArrayView stationName, model, firmware;
  int serialNumber = 0;
  QByteArrayView driverName, parName, parCode, parValue, parUnit, parState, message;
  std::tm time{};
};

// Expands count compiled bytes (stopping at a 0 byte) into out: always
// terminated, cut to capacity - 1 characters. Returns true.
bool ExpandTemplate(const char* compiled, int count, const ztPayloadValues& values, char* out, int capacity);
