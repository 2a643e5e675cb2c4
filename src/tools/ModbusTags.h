#pragma once
#include "common/SessionSettings.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

class ModBusClass;

// The data type of a tag; the number is what the tag line stores and the index
// into DataTypeName.
enum ztModbusDataType : int {
  ztModbusNoType = -1,
  ztModbusWord = 0,         // "WORD"
  ztModbusShort,            // "Short (2 bytes)"
  ztModbusDWord,            // "DWORD"
  ztModbusDWordReversed,    // "DWORD reversed"
  ztModbusInteger,          // "Integer (4 bytes)"
  ztModbusIntegerReversed,  // "Integer reversed"
  ztModbusFloat,            // "Float (4 bytes IEEE754)"
  ztModbusFloatReversed,    // "Float reversed"
  ztModbusDouble,           // "Double (8 bytes IEEE754)"
  ztModbusDoubleReversed,   // "Double reversed"
};

// One named register of the Modbus terminal's slave.
struct ztModbusTag {
  QByteArray name;
  int regType = 0;   // 0 "Holding" (function 3), 1 "Input" (function 4); -1 none
  int address = 0;   // 0 to 65535
  int dataType = ztModbusWord;  // a ztModbusDataType; ztModbusNoType none
  bool hasValue = false;
  double value = 0;
  QByteArray unit;

  bool operator==(const ztModbusTag&) const = default;
};

// The tag list and its settings (TOOLS_MBT_*), the typed reads and writes of
// one tag, and the value checks; no widgets.
namespace ztModbusTags {

constexpr int kRegTypes = 2;
constexpr int kDataTypes = ztModbusDoubleReversed + 1;
QString RegTypeName(int regType);
QString DataTypeName(int dataType);
// Registers a value of the type takes (1, 2 or 4); 0 for no type.
int Registers(int dataType);
// The reversed types put the high word in the first register.
inline bool Reversed(int dataType) {
  return dataType == ztModbusDWordReversed || dataType == ztModbusIntegerReversed ||
         dataType == ztModbusFloatReversed || dataType == ztModbusDoubleReversed;
}
inline bool IsInteger(int dataType) { return dataType >= ztModbusWord && dataType <= ztModbusIntegerReversed; }

struct Stored {
  int slave = 1;
  bool rtu = true;
  QList<ztModbusTag> tags;
};

// Reads slave, framing and tags. A line whose register type or data type is
// outside the lists ends the list there; that row keeps only its name. An
// empty list gets one tag as Add makes it.
Stored Load(const ztSessionSettings& settings);
// One stored tag line and its reading; index is the tag number from 1.
QByteArray TagLine(const ztModbusTag& tag);
// False when the line's register type or data type is outside the lists
// (tag then holds only the name).
bool ParseTagLine(const QByteArray& line, int index, ztModbusTag& tag);
// Writes the count and every tag; higher-numbered keys stay. True when this
// changed the settings.
bool SaveTags(ztSessionSettings& settings, const QList<ztModbusTag>& tags);
bool SaveSlave(ztSessionSettings& settings, int slave);
bool SaveRtu(ztSessionSettings& settings, bool rtu);

// Why a typed name or unit (field names it) cannot be stored as it is, or
// empty: a tag line cannot hold a quote before ";" or control characters,
// and the file holds Windows-1252 text.
QString RefusedText(const QString& field, const QString& text);

// The tag Add appends: the last tag's register type, address, data type and
// unit, named "Tag %02d" of the new count.
ztModbusTag NewTag(const QList<ztModbusTag>& tags);

// Numbers of the Value cell: C-locale digits, shortest form for the type.
QString FormatValue(int dataType, double value);
// Accepts the user's locale and the C locale; false for anything else.
bool ParseValue(const QString& text, double& value);

// The number the register of this type will hold when typed is written:
// integers are cut toward zero, singles rounded. False (with why) when the
// type cannot hold it: out of range, or not finite for an integer type.
bool ValueToWrite(int dataType, double typed, double& sent, QString& why);

// One tag through the master. A tag without a data type is not read and
// gives 0; writing one sends nothing and succeeds.
bool ReadTag(ModBusClass& master, uint8_t slave, const ztModbusTag& tag, double& value);
// value must have passed ValueToWrite; anything else is refused unsent.
bool WriteTag(ModBusClass& master, uint8_t slave, const ztModbusTag& tag, double value);

// Reads the tags in order, storing each value, and stops at the first that
// fails; returns its index, or -1 when all were read. before(i) runs before
// tag i is read.
int ReadAllTags(ModBusClass& master, uint8_t slave, QList<ztModbusTag>& tags,
                const std::function<void(int)>& before = {});

}  // namespace ztModbusTags
