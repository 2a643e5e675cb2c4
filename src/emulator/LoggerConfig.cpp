/*
 * Holds a logger configuration as a fixed-size byte record and reads and writes its fields,
 * little-endian, at byte offsets. Each access is range-checked through In: out-of-range reads give
 * 0 or an empty text, and out-of-range writes are dropped. It also checks the record's order lists
 * and channel references, and turns a record into file bytes and back. A file is the record
 * followed by an MD5 digest of a four-byte check prefix plus the record. Loading keeps the stored
 * and computed digests side by side for the caller to compare.
 */
#include "emulator/LoggerConfig.h"

#include "common/Md5.h"
#include "common/Paths.h"
#include "common/TextUtil.h"

#include <QFile>

#include <cstdio>
#include <cstring>

using namespace ztCfg;

void LoggerConfig::SetBytes(const QByteArray& data) {
  // Copies at most kSize bytes; a shorter input leaves the rest of the record as it was.
  std::memcpy(bytes_.data(), data.constData(), size_t(std::min<qsizetype>(data.size(), kSize)));
}

uint8_t LoggerConfig::U8(int off) const { return In(off, 1) ? bytes_[size_t(off)] : 0; }

void LoggerConfig::SetU8(int off, uint8_t v) {
  if (In(off, 1)) bytes_[size_t(off)] = v;
}

uint16_t LoggerConfig::U16(int off) const {
  if (!In(off, 2)) return 0;
  // Little-endian: the low byte is at the lower offset.
  return uint16_t(bytes_[size_t(off)] | (bytes_[size_t(off) + 1] << 8));
}

void LoggerConfig::SetU16(int off, uint16_t v) {
  if (!In(off, 2)) return;
  bytes_[size_t(off)] = uint8_t(v);
  bytes_[size_t(off) + 1] = uint8_t(v >> 8);
}

uint32_t LoggerConfig::U32(int off) const {
  if (!In(off, 4)) return 0;
  uint32_t v = 0;
  // Builds the value from the highest byte down, so byte off+0 ends up lowest.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[size_t(off + i)];
  return v;
}

void LoggerConfig::SetU32(int off, uint32_t v) {
  if (!In(off, 4)) return;
  for (int i = 0; i < 4; ++i) bytes_[size_t(off + i)] = uint8_t(v >> (8 * i));
}

float LoggerConfig::F32(int off) const {
  uint32_t u = U32(off);
  float f;
  // Reinterprets the 32 bits as a float without conversion.
  std::memcpy(&f, &u, 4);
  return f;
}

void LoggerConfig::SetF32(int off, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  SetU32(off, u);
}

QByteArray LoggerConfig::Text(int off, int width) const {
  if (!In(off, width)) return QByteArray();
  const char* p = reinterpret_cast<const char*>(bytes_.data() + off);
  // Reads up to the first zero byte or the full width, whichever comes first.
  return QByteArray(p, qsizetype(strnlen(p, size_t(width))));
}

void LoggerConfig::SetText(int off, int width, const QByteArray& text) {
  if (!In(off, width) || width <= 0) return;
  // A text ends at its first zero byte, as it would when read back.
  qsizetype n = std::min<qsizetype>(qsizetype(strnlen(text.constData(), size_t(text.size()))), width - 1);
  // The field is cleared first and the text cut to width-1 bytes, so a stored text always ends
  // with a zero inside its field.
  std::memset(bytes_.data() + off, 0, size_t(width));
  std::memcpy(bytes_.data() + off, text.constData(), size_t(n));
}

bool LoggerConfig::IdentityIsEmpty() const {
  for (int i = 0; i < kIdentitySize; ++i) {
    if (bytes_[size_t(kIdentity + i)] != 0) return false;
  }
  return true;
}

void LoggerConfig::SetIdentity(const QUuid& id) {
  // Stores the QUuid fields in little-endian order, followed by its eight data4 bytes.
  SetU32(kIdentity, id.data1);
  SetU16(kIdentity + 4, id.data2);
  SetU16(kIdentity + 6, id.data3);
  for (int i = 0; i < 8; ++i) SetU8(kIdentity + 8 + i, id.data4[i]);
}

QByteArray LoggerConfig::ModelText() const {
  if (Family() != kFamilySupported) return "Unknown model";
  char buf[32];
  // The model digit is the high nibble of the model byte. For example, 0x41 gives "QX-423".
  std::snprintf(buf, sizeof buf, "QX-%d23", ModelModem() >> 4);
  return buf;
}

QByteArray LoggerConfig::EditionText() const {
  if (Family() != kFamilySupported) return QByteArray();
  switch (Edition()) {
    case 2: return "D";
    case 3: return "AD";
    case 6: return "DS";
    case 7: return "ADS";
    default: return QByteArray();
  }
}

namespace {

// The first count entries of an order list name distinct slots below max.
QByteArray CheckOrder(const LoggerConfig& r, int count, int max, int orderOff, const char* what) {
  // Checks the count limit before reading any of the list.
  if (count > max) return QByteArray(what) + " count " + QByteArray::number(count) + " out of range";
  // 256 flags cover every value a byte slot can hold.
  bool seen[256] = {};
  for (int i = 0; i < count; ++i) {
    int slot = r.U8(orderOff + i);
    if (slot >= max) return QByteArray(what) + " order list names slot " + QByteArray::number(slot);
    if (seen[slot]) return QByteArray(what) + " order list names slot " + QByteArray::number(slot) + " twice";
    seen[slot] = true;
  }
  return QByteArray();
}

}  // namespace

QByteArray LoggerConfig::StructureError() const {
  // Parameters are checked before entries; the first error found is returned.
  QByteArray e = CheckOrder(*this, ParamCount(), kMaxParams, kParamOrder, "parameter");
  if (e.isEmpty()) e = CheckOrder(*this, EntryCount(), kMaxEntries, kEntryOrder, "entry");
  if (!e.isEmpty()) return e;
  for (int i = 0; i < kMaxChannels; ++i) {
    int off = Channel(i);
    if (U8(off + kChState) == 0) continue;
    // Only used channels are checked, since a zero state marks a free table entry.
    if (U8(off + kChOwner) >= kMaxEntries || U8(off + kChParam) >= kMaxParams) {
      return "channel " + QByteArray::number(i + 1) + " refers to a missing slot";
    }
  }
  return QByteArray();
}

namespace ztCfgFile {

QByteArray CheckPrefix() {
  QByteArray p = ztPaths::InstallDefault("CFGCHECKPREFIX", ztPaths::kDefaultCfgCheckPrefix).toLatin1();
  // The prefix is always four bytes: truncated, or padded with zeros.
  p.resize(4, '\0');
  return p;
}

QByteArray Digest(const QByteArray& recordBytes) { return Md5(CheckPrefix() + recordBytes); }

Loaded FromBytes(const QByteArray& file) {
  Loaded l;
  qsizetype body = file.size() - kDigestSize;
  // With no bytes before the digest, the result is left as default-constructed.
  if (body <= 0) return l;
  QByteArray rec = file.left(std::min<qsizetype>(body, kSize));
  l.record.SetBytes(rec);
  l.storedDigest = file.right(kDigestSize);
  // The digest is computed over the bytes actually read, which may be fewer than kSize.
  l.computedDigest = Digest(rec);
  return l;
}

Loaded Read(const QString& path) {
  Loaded l;
  QFile f(path);
  if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return l;
  qint64 size = f.size();
  // Like FromBytes, but reads the record and digest directly from the file.
  if (size - kDigestSize <= 0) return l;
  qint64 n = std::min<qint64>(size - kDigestSize, kSize);
  QByteArray rec = f.read(n);
  // The digest is read from the end of the file even when the file is longer than kSize plus the
  // digest.
  if (!f.seek(size - kDigestSize)) return l;
  QByteArray digest = f.read(kDigestSize);
  if (rec.size() != n || digest.size() != kDigestSize) return l;  // changed under us
  l.record.SetBytes(rec);
  l.storedDigest = digest;
  l.computedDigest = Digest(rec);
  return l;
}

QByteArray ToBytes(const LoggerConfig& record) {
  // The whole record is written, followed by its digest.
  QByteArray rec = record.Bytes();
  return rec + Digest(rec);
}

bool Write(const QString& path, const LoggerConfig& record, QString* error) {
  return ztText::WriteFileAtomic(path, ToBytes(record), false, error);
}

void NewHeader(LoggerConfig& record, bool modem, const QByteArray& editionText, const QUuid& id) {
  // A null identity leaves the record's identity as it was.
  if (!id.isNull()) record.SetIdentity(id);
  record.SetU8(kVersion, kVersionSupported);
  record.SetU8(kFamily, kFamilySupported);
  record.SetU32(kDataLogSchedule + kSchedNormal, 3600000);
  // A modem model gets 0x41, which ModelText shows as "QX-423".
  record.SetU8(kModelModem, modem ? 0x41 : 0);
  static const struct { const char* text; uint8_t bits; } kEditions[] = {{"D", 2}, {"AD", 3}, {"DS", 6}, {"ADS", 7}};
  for (const auto& e : kEditions) {
    // An edition text outside the list leaves the edition byte unchanged.
    if (editionText == e.text) record.SetU8(kEdition, e.bits);
  }
}

}  // namespace ztCfgFile
