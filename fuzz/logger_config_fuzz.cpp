// Logger configuration files from arbitrary bytes: loading, the checks at
// open and a few menu steps on whatever opens.
#include "emulator/DriverEMU.h"
#include "emulator/LoggerConfig.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  // The input read as a file.
  ztCfgFile::Loaded raw = ztCfgFile::FromBytes(in);
  raw.record.ModelText();
  raw.record.EditionText();

  // The input as a record inside a file with a good digest, so that the
  // checks behind the digest are reached; usually with a usable header.
  LoggerConfig r;
  r.SetBytes(in);
  if (size > 0 && (data[0] & 1) == 0) {
    r.SetU8(ztCfg::kIdentity, 1);
    r.SetU8(ztCfg::kVersion, 1);
    r.SetU8(ztCfg::kFamily, ztCfg::kFamilySupported);
  }
  QByteArray file = ztCfgFile::ToBytes(r);
  ztCfgFile::Loaded back = ztCfgFile::FromBytes(file);
  if (!(back.record == r) || back.storedDigest != back.computedDigest) std::abort();

  static const QString path = QDir::tempPath() + QStringLiteral("/zt_cfg_fuzz_%1.cfg").arg(::getpid());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
  f.write(file);
  f.close();
  ztDriverEMU d(path);
  if (!(d.Committed() == r)) std::abort();  // file and byte readers agree
  bool opens = d.Open();
  if (opens != (!r.IdentityIsEmpty() && r.Version() <= 1 && r.Family() == 23 && r.StructureError().isEmpty())) std::abort();
  if (opens) {
    // Whatever opens has counts and order lists usable as indices.
    if (r.ParamCount() > ztCfg::kMaxParams || r.EntryCount() > ztCfg::kMaxEntries) std::abort();
    for (int i = 0; i < r.ParamCount(); ++i) {
      if (r.ParamOrder(i) >= ztCfg::kMaxParams) std::abort();
    }
    for (int i = 0; i < r.EntryCount(); ++i) {
      if (r.EntryOrder(i) >= ztCfg::kMaxEntries) std::abort();
    }
    d.Write(QByteArray("3\x1b[D0YN\r"));
    uint8_t b;
    for (int i = 0; i < 2000 && d.ReadByte(b) >= 0; ++i) {
    }
    if (d.ConfigChanged()) std::abort();  // nothing was confirmed
  }
  return 0;
}
