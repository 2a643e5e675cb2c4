#pragma once
#include <QByteArray>
#include <QString>
#include <QUuid>

#include <array>
#include <cstdint>

// Byte layout of the logger configuration record. Every field is read and
// written at its offset, little-endian; bytes this program does not
// interpret are carried through untouched.
namespace ztCfg {

inline constexpr int kSize = 22180;

// Header.
inline constexpr int kIdentity = 0;       // 16-byte GUID, all zero = no configuration
inline constexpr int kIdentitySize = 16;
inline constexpr int kVersion = 16;
inline constexpr int kFamily = 17;
inline constexpr int kEdition = 18;       // bits: 1 A, 2 D, 4 S
inline constexpr int kModelModem = 19;    // high nibble model digit; non-zero = modem fitted

inline constexpr int kFamilySupported = 23;
inline constexpr int kVersionSupported = 1;
inline constexpr int kEditionA = 1, kEditionD = 2, kEditionS = 4;

// General settings.
inline constexpr int kGeneral = 20;
inline constexpr int kGeneralSize = 264;
inline constexpr int kSystemName = 24;
inline constexpr int kSystemNameSize = 32;
inline constexpr int kDataLogSchedule = 56;

// A schedule (12 bytes), in the general settings and in every entry.
inline constexpr int kScheduleSize = 12;
inline constexpr int kSchedDisabled = 0;
inline constexpr int kSchedNormal = 4;   // ms, u32
inline constexpr int kSchedAlarm = 8;    // ms, u32; 0 = not used

// Parameters.
inline constexpr int kParameters = 284;
inline constexpr int kParametersSize = 12388;
inline constexpr int kParamCount = 284;  // u16
inline constexpr int kParamOrder = 286;  // 96 slot numbers
inline constexpr int kParamSlots = 384;
inline constexpr int kParamSlotSize = 128;
inline constexpr int kMaxParams = 96;
// Fields of one parameter slot.
inline constexpr int kParCode = 0, kParCodeSize = 16;
inline constexpr int kParName = 16, kParNameSize = 32;
inline constexpr int kParUnit = 48, kParUnitSize = 16;
inline constexpr int kParInitial = 64;
inline constexpr int kParMinimum = 68;
inline constexpr int kParLowLow = 72;
inline constexpr int kParLow = 76;
inline constexpr int kParHigh = 80;
inline constexpr int kParHighHigh = 84;
inline constexpr int kParMaximum = 88;
inline constexpr int kParDecimals = 92;
inline constexpr int kParRecord = 93;

// Entries (inputs, computations, outputs, alarm actors).
inline constexpr int kEntries = 12672;
inline constexpr int kEntriesSize = 4900;
inline constexpr int kEntryCount = 12672;  // u16
inline constexpr int kEntryOrder = 12674;  // 32 slot numbers
inline constexpr int kEntrySlots = 12708;
inline constexpr int kEntrySlotSize = 152;
inline constexpr int kMaxEntries = 32;
// Fields of one entry slot.
inline constexpr int kEntKind = 0;  // u16, high byte = category
inline constexpr int kEntName = 2, kEntNameSize = 16;
inline constexpr int kEntSchedule = 20;
inline constexpr int kEntPower = 33;
inline constexpr int kEntWarmUp = 36;  // ms, u32
inline constexpr int kEntCid = 40;

// Channels.
inline constexpr int kChannels = 17572;
inline constexpr int kChannelsSize = 4608;
inline constexpr int kChannelSize = 24;
inline constexpr int kMaxChannels = 192;
inline constexpr int kChState = 0;   // 0 free, else 0x80 + channel number
inline constexpr int kChOwner = 1;   // entry slot
inline constexpr int kChParam = 2;   // parameter slot

// The file: record then the digest.
inline constexpr int kDigestSize = 16;
inline constexpr int kFileSize = kSize + kDigestSize;

static_assert(kGeneral + kGeneralSize == kParameters);
static_assert(kSystemName + kSystemNameSize == kDataLogSchedule);
static_assert(kDataLogSchedule + kScheduleSize <= kGeneral + kGeneralSize);
static_assert(kParamOrder + kMaxParams + 2 == kParamSlots);
static_assert(kParamSlots + kMaxParams * kParamSlotSize == kParameters + kParametersSize);
static_assert(kParameters + kParametersSize == kEntries);
static_assert(kEntryOrder + kMaxEntries + 2 == kEntrySlots);
static_assert(kEntrySlots + kMaxEntries * kEntrySlotSize == kEntries + kEntriesSize);
static_assert(kEntries + kEntriesSize == kChannels);
static_assert(kMaxChannels * kChannelSize == kChannelsSize);
static_assert(kChannels + kChannelsSize == kSize);
static_assert(kParRecord < kParamSlotSize && kEntCid < kEntrySlotSize);
static_assert(kEntSchedule + kScheduleSize <= kEntPower);

constexpr int ParamSlot(int slot) { return kParamSlots + slot * kParamSlotSize; }
constexpr int EntrySlot(int slot) { return kEntrySlots + slot * kEntrySlotSize; }
constexpr int Channel(int index) { return kChannels + index * kChannelSize; }

}  // namespace ztCfg

// The whole configuration of one logger as a byte record. Reads outside the
// record give 0 and writes outside it are ignored, so a bad offset never
// touches memory it does not own.
class LoggerConfig {
 public:
  LoggerConfig() { bytes_.fill(0); }

  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  QByteArray Bytes() const { return QByteArray(reinterpret_cast<const char*>(bytes_.data()), ztCfg::kSize); }
  // Copies up to kSize bytes from the start; the rest stays as it is.
  void SetBytes(const QByteArray& data);
  void Clear() { bytes_.fill(0); }
  bool operator==(const LoggerConfig& o) const { return bytes_ == o.bytes_; }

  uint8_t U8(int off) const;
  void SetU8(int off, uint8_t v);
  uint16_t U16(int off) const;
  void SetU16(int off, uint16_t v);
  uint32_t U32(int off) const;
  void SetU32(int off, uint32_t v);
  float F32(int off) const;
  void SetF32(int off, float v);
  // Zero-terminated text inside a field of the given width; never reads past it.
  QByteArray Text(int off, int width) const;
  // Stores at most width-1 bytes, then zeroes the rest of the field.
  void SetText(int off, int width, const QByteArray& text);

  // Header.
  QByteArray Identity() const { return Bytes().mid(ztCfg::kIdentity, ztCfg::kIdentitySize); }
  bool IdentityIsEmpty() const;
  // Stores a UUID in the Windows GUID layout (first three fields little-endian).
  void SetIdentity(const QUuid& id);
  uint8_t Version() const { return U8(ztCfg::kVersion); }
  uint8_t Family() const { return U8(ztCfg::kFamily); }
  uint8_t Edition() const { return U8(ztCfg::kEdition); }
  uint8_t ModelModem() const { return U8(ztCfg::kModelModem); }

  QByteArray SystemName() const { return Text(ztCfg::kSystemName, ztCfg::kSystemNameSize); }
  int ParamCount() const { return U16(ztCfg::kParamCount); }
  int ParamOrder(int pos) const { return U8(ztCfg::kParamOrder + pos); }
  int EntryCount() const { return U16(ztCfg::kEntryCount); }
  int EntryOrder(int pos) const { return U8(ztCfg::kEntryOrder + pos); }

  // "QX-%d23" for the supported family, else "Unknown model".
  QByteArray ModelText() const;
  // "D", "AD", "DS", "ADS" for the supported family, else empty.
  QByteArray EditionText() const;

  // Empty when the counts, order lists and channel references are usable as
  // indices; otherwise why not.
  QByteArray StructureError() const;

 private:
  bool In(int off, int width) const { return off >= 0 && width >= 0 && off <= ztCfg::kSize - width; }
  std::array<uint8_t, ztCfg::kSize> bytes_;
};

// The ".cfg" file: the record followed by the MD5 of a 4-byte check prefix
// and the record.
namespace ztCfgFile {

// The check prefix, an installation default, always 4 bytes.
QByteArray CheckPrefix();
// MD5 of the prefix followed by data.
QByteArray Digest(const QByteArray& recordBytes);

struct Loaded {
  LoggerConfig record;
  QByteArray storedDigest = QByteArray(ztCfg::kDigestSize, '\0');
  QByteArray computedDigest = QByteArray(ztCfg::kDigestSize, '\0');
};

// What a file of these bytes loads as: up to kSize bytes from the start into
// the record, the last 16 bytes as the stored digest. 16 bytes or fewer load
// nothing.
Loaded FromBytes(const QByteArray& file);
// Reads the file; one that cannot be opened loads as nothing. Reads no more
// than it needs however large the file is.
Loaded Read(const QString& path);

// Record plus digest, kFileSize bytes.
QByteArray ToBytes(const LoggerConfig& record);
// Writes through a temporary file and rename; false with the reason in *error.
bool Write(const QString& path, const LoggerConfig& record, QString* error);

// The header of a new configuration: identity (kept when id is null),
// version 1, family 23, one-hour data log interval, model-and-modem byte and
// edition from the edition text ("D", "AD", "DS", "ADS").
void NewHeader(LoggerConfig& record, bool modem, const QByteArray& editionText, const QUuid& id);

}  // namespace ztCfgFile
