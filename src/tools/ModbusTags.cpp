/*
 * Keeps a list of Modbus tags in session settings as numbered quoted text lines plus a count key,
 * and turns each tag into one typed read or write through a ModBusClass master. Load parses the
 * lines with ParseTagLine and stops at the first bad one. SaveTags writes them back through
 * TagLine and touches a key only when its text differs, so callers learn whether anything changed.
 * ValueToWrite narrows a typed number to what the register type holds, and WriteTag refuses any
 * value that this narrowing would alter, so callers run the check first.
 */
#include "tools/ModbusTags.h"

#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "tools/ModbusMaster.h"

#include <QLocale>

#include <charconv>
#include <cmath>

namespace ztModbusTags {

namespace {

// Indexed by tag.regType; TagLine stores 0 as function 3 and 1 as function 4.
const char* const kRegTypeNames[kRegTypes] = {"Holding", "Input"};
// In the order of ztModbusDataType.
const char* const kDataTypeNames[kDataTypes] = {
    "WORD",           "Short (2 bytes)",         "DWORD",          "DWORD reversed",
    "Integer (4 bytes)", "Integer reversed",     "Float (4 bytes IEEE754)", "Float reversed",
    "Double (8 bytes IEEE754)", "Double reversed"};

// Keys count from 1, so list index i is stored under TagKey(i + 1).
QByteArray TagKey(int i) { return "TOOLS_MBT_TAG" + QByteArray::number(i); }

// The largest magnitude that still rounds to a finite single: halfway
// between the largest single and 2^128 (a tie rounds up, to infinity).
constexpr double kSingleLimit = 0x1.ffffffp127;

// Entry refuses what a tag line cannot hold; this only keeps a line whole
// should such text come another way (a quoted field ends at a quote before
// ";", a line break would split the settings line).
QByteArray Quotable(QByteArray s) {
  s.replace('\r', ' ').replace('\n', ' ');
  // For example, a name typed as ab";c is stored as ab';c.
  s.replace("\";", "';");
  return s;
}

// The Value field as "%lf" in the C locale, keeping the sign of -0 (a NaN
// read from a slave is stored without its sign, which would not read back).
QByteArray FixedSix(double v) {
  if (std::isnan(v)) return "nan";
  // The fixed form of the largest finite double has about 309 integer digits plus "." and six
  // decimals, so 400 bytes hold any finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return QByteArray(buf, int(r.ptr - buf));
}

template <typename T>
QString Shortest(T v) {
  char buf[64];
  // Without a format, to_chars gives the shortest text that reads back to the same value, in
  // C-locale digits; for example 0.1f prints "0.1", not "0.100000001".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return QString::fromLatin1(buf, int(r.ptr - buf));
}

// Skips SetValue when the text is already stored, so saving unchanged tags reports no change.
bool Set(ztSessionSettings& s, const QByteArray& key, const QByteArray& value) {
  if (s.Value(key) == value) return false;
  s.SetValue(key, value);
  return true;
}

}  // namespace

QString RegTypeName(int regType) {
  return regType >= 0 && regType < kRegTypes ? QString::fromLatin1(kRegTypeNames[regType]) : QString();
}

QString DataTypeName(int dataType) {
  return dataType >= 0 && dataType < kDataTypes ? QString::fromLatin1(kDataTypeNames[dataType]) : QString();
}

int Registers(int dataType) {
  if (dataType < 0 || dataType >= kDataTypes) return 0;
  // Relies on the enum order: types 0 to 1 take one register, 2 to 7 take two, and 8 to 9 take
  // four.
  return dataType <= ztModbusShort ? 1 : dataType <= ztModbusFloatReversed ? 2 : 4;
}

bool ParseTagLine(const QByteArray& line, int index, ztModbusTag& tag) {
  QList<QByteArray> f;
  const int n = SplitFields(line, ";", "\"", f);
  tag = ztModbusTag();
  // A line with no fields gets a name from its index; index 7 gives "Tag 07".
  tag.name = n > 0 ? f[0] : QByteArray("Tag ") + QByteArray::number(index).rightJustified(2, '0');
  // The field holds the function number, so 3 gives 0 (Holding), 4 gives 1 (Input), and 5 gives 2,
  // which is refused below; with no field the tag is Holding.
  const int regType = n > 1 ? ztText::ToInt(f[1], 3) - 3 : 0;
  const int dataType = n > 3 ? ztText::ToInt(f[3], ztModbusWord) : ztModbusWord;
  // On refusal the tag keeps only its name, with regType -1 and no data type.
  if (regType < 0 || regType >= kRegTypes || dataType < 0 || dataType >= kDataTypes) {
    tag.regType = -1;
    tag.dataType = ztModbusNoType;
    return false;
  }
  tag.regType = regType;
  tag.dataType = dataType;
  // Out-of-range addresses are pulled in rather than refused: 70000 loads as 65535 and -5 as 0.
  tag.address = n > 2 ? std::clamp(ztText::ToInt(f[2], 0), 0, 65535) : 0;
  if (n > 4 && !f[4].isEmpty()) {
    bool ok = false;
    const double v = f[4].toDouble(&ok);
    if (ok) {
      tag.hasValue = true;
      tag.value = v;
    }
  }
  if (n > 5) tag.unit = f[5];
  return true;
}

Stored Load(const ztSessionSettings& settings) {
  Stored s;
  // A stored 0 loads as slave 1, and 255 loads as 254.
  s.slave = std::clamp(settings.IntValue("TOOLS_MBT_SLAVE", 1), 1, 254);
  s.rtu = settings.IntValue("TOOLS_MBT_RTU", 1) > 0;
  const int count = settings.IntValue("TOOLS_MBT_TAGS", 0);
  // The refused tag is still appended before the loop breaks, so the list ends with that name-only
  // row. A count of 0 or less reads no lines.
  for (int i = 1; i <= count; ++i) {
    ztModbusTag tag;
    const bool ok = ParseTagLine(settings.Value(TagKey(i)), i, tag);
    s.tags.append(tag);
    if (!ok) break;
  }
  // Load never returns an empty list; NewTag on an empty list gives "Tag 01" with default fields.
  if (s.tags.isEmpty()) s.tags.append(NewTag(s.tags));
  return s;
}

QByteArray TagLine(const ztModbusTag& tag) {
  QByteArray line = "\"" + Quotable(tag.name) + "\";";
  // Any regType other than 1, including -1, is written as 3, so a name-only row reloads as
  // Holding.
  line += QByteArray::number(tag.regType == 1 ? 4 : 3) + ";";
  line += QByteArray::number(tag.address) + ";";
  // A missing data type is written as WORD, so a name-only row reloads as a valid WORD tag.
  line += QByteArray::number(tag.dataType >= 0 && tag.dataType < kDataTypes ? tag.dataType : ztModbusWord) + ";";
  // Without a value the field stays empty, which ParseTagLine reads back as hasValue false.
  if (tag.hasValue) line += FixedSix(tag.value);
  line += ";\"" + Quotable(tag.unit) + "\"";
  return line;
}

bool SaveTags(ztSessionSettings& settings, const QList<ztModbusTag>& tags) {
  bool changed = Set(settings, "TOOLS_MBT_TAGS", QByteArray::number(tags.size()));
  // Uses |= rather than ||, so every tag is still written after the first change.
  for (int i = 0; i < tags.size(); ++i) changed |= Set(settings, TagKey(i + 1), TagLine(tags[i]));
  return changed;
}

bool SaveSlave(ztSessionSettings& settings, int slave) {
  return Set(settings, "TOOLS_MBT_SLAVE", QByteArray::number(slave));
}

bool SaveRtu(ztSessionSettings& settings, bool rtu) { return Set(settings, "TOOLS_MBT_RTU", rtu ? "1" : "0"); }

QString RefusedText(const QString& field, const QString& text) {
  if (text.contains(QStringLiteral("\";")))
    return QStringLiteral("%1 cannot contain a double quote followed by a semicolon (\";)!").arg(field);
  for (const char32_t c : text.toUcs4()) {
    // Refuses both the C0 controls (below 0x20) and DEL with the C1 range (0x7F to 0x9F).
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return QStringLiteral("%1 cannot contain control characters!").arg(field);
    const QString one = QString::fromUcs4(&c, 1);
    // A character with no Windows-1252 byte, such as "中", does not survive the round trip and is
    // refused by name.
    if (ztText::FromWin1252(ztText::ToWin1252(one)) != one)
      return QStringLiteral("%1 cannot contain \"%2\": the connection file holds Windows-1252 text only!")
          .arg(field, one);
  }
  return QString();
}

ztModbusTag NewTag(const QList<ztModbusTag>& tags) {
  ztModbusTag t;
  if (!tags.isEmpty()) {
    const ztModbusTag& last = tags.last();
    t.regType = last.regType;
    t.address = last.address;
    t.dataType = last.dataType;
    t.unit = last.unit;
  }
  // The address is copied, not advanced. With three tags the new name is "Tag 04".
  t.name = "Tag " + QByteArray::number(tags.size() + 1).rightJustified(2, '0');
  return t;
}

QString FormatValue(int dataType, double value) {
  // The 9e15 bound stays below 2^53, so the cast to qint64 is exact; for example, 65535.0 shows as
  // "65535".
  if (IsInteger(dataType) && std::isfinite(value) && std::fabs(value) < 9.0e15 && value == std::trunc(value))
    return QString::number(qint64(value));
  if (dataType == ztModbusFloat || dataType == ztModbusFloatReversed) {
    // Printing through float keeps the digits a single really has; a single read as 0.1 shows
    // "0.1", not "0.10000000149011612". Magnitudes at or above kSingleLimit would become infinity
    // as a float, so they print as doubles.
    if (std::isfinite(value) && std::fabs(value) < kSingleLimit) return Shortest(float(value));
  }
  return Shortest(value);
}

bool ParseValue(const QString& text, double& value) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return false;
  bool ok = false;
  // The user's locale is tried first so that local decimal marks work, and the C locale catches
  // text with a plain "." decimal point.
  double v = QLocale().toDouble(t, &ok);
  if (!ok) v = QLocale::c().toDouble(t, &ok);
  if (!ok) return false;
  value = v;
  return true;
}

bool ValueToWrite(int dataType, double typed, double& sent, QString& why) {
  // The integer types, ztModbusWord to ztModbusIntegerReversed.
  static const double kMin[ztModbusIntegerReversed + 1] = {0, -32768.0, 0, 0, -2147483648.0, -2147483648.0};
  static const double kMax[ztModbusIntegerReversed + 1] = {65535.0, 32767.0, 4294967295.0,
                                                           4294967295.0, 2147483647.0, 2147483647.0};
  auto outOfRange = [&] {
    why = QStringLiteral("The value %1 is out of range for %2!").arg(Shortest(typed), DataTypeName(dataType));
    return false;
  };
  // With no type the value passes unchanged; WriteTag then takes its default case and sends
  // nothing.
  if (dataType < 0 || dataType >= kDataTypes) {
    sent = typed;
    return true;
  }
  if (IsInteger(dataType)) {
    if (!std::isfinite(typed)) return outOfRange();
    // The range is checked after cutting toward zero, so 65535.7 is accepted for WORD as 65535 and
    // -3.9 becomes -3.
    const double t = std::trunc(typed);
    if (t < kMin[dataType] || t > kMax[dataType]) return outOfRange();
    // A cut such as trunc(-0.5) gives -0.0, which compares equal to 0 and is stored as +0.0.
    sent = t == 0 ? 0.0 : t;  // no "-0"
    return true;
  }
  if (dataType <= ztModbusFloatReversed) {
    // Infinities and NaN pass for singles; only finite values that would round to infinity are
    // refused. Rounding turns 0.1 into 0.100000001490116….
    if (std::isfinite(typed) && std::fabs(typed) >= kSingleLimit) return outOfRange();
    sent = double(float(typed));
    return true;
  }
  sent = typed;
  return true;
}

bool ReadTag(ModBusClass& master, uint8_t slave, const ztModbusTag& tag, double& value) {
  // The address is clamped again because the tag need not come from ParseTagLine.
  const uint16_t addr = uint16_t(std::clamp(tag.address, 0, 65535));
  // Any regType other than 0 reads input registers (function 4).
  const bool holding = tag.regType == 0;
  const bool rev = Reversed(tag.dataType);
  bool ok = true;
  // A tag with no type falls to the default case and reports success with 0.
  value = 0;
  switch (tag.dataType) {
    case ztModbusWord: {
      uint16_t v = 0;
      ok = master.ReadWords(slave, addr, &v, 1, holding);
      value = v;
      break;
    }
    case ztModbusShort: {
      int16_t v = 0;
      ok = master.ReadShorts(slave, addr, &v, 1, holding);
      value = v;
      break;
    }
    case ztModbusDWord:
    case ztModbusDWordReversed: {
      uint32_t v = 0;
      ok = master.ReadDWords(slave, addr, &v, 1, rev, holding);
      value = v;
      break;
    }
    case ztModbusInteger:
    case ztModbusIntegerReversed: {
      int32_t v = 0;
      ok = master.ReadInts(slave, addr, &v, 1, rev, holding);
      value = v;
      break;
    }
    case ztModbusFloat:
    case ztModbusFloatReversed: {
      float v = 0;
      ok = master.ReadFloats(slave, addr, &v, 1, rev, holding);
      value = v;
      break;
    }
    case ztModbusDouble:
    case ztModbusDoubleReversed: {
      double v = 0;
      ok = master.ReadDoubles(slave, addr, &v, 1, rev, holding);
      value = v;
      break;
    }
    default: break;
  }
  return ok;
}

bool WriteTag(ModBusClass& master, uint8_t slave, const ztModbusTag& tag, double value) {
  double v = 0;
  QString why;
  // The value must already equal its narrowed form: 3.5 for WORD narrows to 3, which differs, so
  // nothing is sent. NaN never equals itself, so the next line lets it through when both sides are
  // NaN.
  if (!ValueToWrite(tag.dataType, value, v, why) || v != value) {
    if (!(std::isnan(v) && std::isnan(value))) return false;
  }
  const uint16_t addr = uint16_t(std::clamp(tag.address, 0, 65535));
  const bool rev = Reversed(tag.dataType);
  switch (tag.dataType) {
    case ztModbusWord: {
      // These casts are exact because ValueToWrite has kept v within the type's range.
      const uint16_t w = uint16_t(v);
      return master.WriteWords(slave, addr, &w, 1);
    }
    case ztModbusShort: {
      const int16_t w = int16_t(v);
      return master.WriteShorts(slave, addr, &w, 1);
    }
    case ztModbusDWord:
    case ztModbusDWordReversed: {
      const uint32_t w = uint32_t(v);
      return master.WriteDWords(slave, addr, &w, 1, rev);
    }
    case ztModbusInteger:
    case ztModbusIntegerReversed: {
      const int32_t w = int32_t(v);
      return master.WriteInts(slave, addr, &w, 1, rev);
    }
    case ztModbusFloat:
    case ztModbusFloatReversed: {
      const float w = float(v);
      return master.WriteFloats(slave, addr, &w, 1, rev);
    }
    case ztModbusDouble:
    case ztModbusDoubleReversed: return master.WriteDoubles(slave, addr, &v, 1, rev);
    default: return true;
  }
}

// Tags read before a failure keep their new values; the failing tag and those after it are left
// untouched.
int ReadAllTags(ModBusClass& master, uint8_t slave, QList<ztModbusTag>& tags, const std::function<void(int)>& before) {
  for (int i = 0; i < tags.size(); ++i) {
    if (before) before(i);
    double v = 0;
    if (!ReadTag(master, slave, tags[i], v)) return i;
    tags[i].hasValue = true;
    tags[i].value = v;
  }
  return -1;
}

}  // namespace ztModbusTags
