#include "emulator/DriverEMU.h"

#include "emulator/MainMenu.h"

namespace {

qsizetype Pending(const QByteArray& q, qsizetype head) { return q.size() - head; }

// Takes the first byte of a queue; the storage is reused once it runs empty.
bool TakeFirst(QByteArray& q, qsizetype& head, uint8_t& out) {
  if (head >= q.size()) return false;
  out = uint8_t(q[head++]);
  if (head >= q.size()) {
    q.clear();
    head = 0;
  } else if (head >= 4096) {
    q.remove(0, head);
    head = 0;
  }
  return true;
}

}  // namespace

ztDriverEMU::ztDriverEMU(const QString& fileName, const NewConfigFn& newConfig) : menu_(std::make_unique<MenuContext>()) {
  ztCfgFile::Loaded l = ztCfgFile::Read(fileName);
  committed_ = l.record;
  storedDigest_ = l.storedDigest;
  computedDigest_ = l.computedDigest;
  if (committed_.IdentityIsEmpty() && newConfig) newConfig(committed_);
}

ztDriverEMU::~ztDriverEMU() {
  if (open_) ztDriverEMU::Close();
}

bool ztDriverEMU::Open() {
  if (open_) return true;
  if (committed_.IdentityIsEmpty()) {
    LastError = "Empty configuration file";
    return false;
  }
  if (storedDigest_ != computedDigest_) {
    LastError = "Invalid configuration file";
    return false;
  }
  if (committed_.Version() > ztCfg::kVersionSupported) {
    LastError = ztMenu::Format("Configuration version %d is higher than version %d supported by zavoTerminal",
                               committed_.Version(), ztCfg::kVersionSupported);
    return false;
  }
  if (committed_.Family() != ztCfg::kFamilySupported) {
    LastError = "Hardware family not recognized by this version of zavoTerminal";
    return false;
  }
  // Counts and slot numbers are used as indices by the menus: a record whose
  // digest matches but whose structure does not is refused like a damaged one.
  if (!committed_.StructureError().isEmpty()) {
    LastError = "Invalid configuration file";
    return false;
  }
  open_ = true;
  menu_->Initialise(this, &working_, &committed_, ztEmuScreens::MainMenu);
  return true;
}

int ztDriverEMU::Poll() {
  if (!open_) return -1;
  menu_->Step();
  return Pending(screen_, screenHead_) > 0 ? 1 : 0;
}

int ztDriverEMU::ReadByte(uint8_t& byte) {
  if (!open_) return -1;
  if (Pending(screen_, screenHead_) == 0) Poll();
  return TakeFirst(screen_, screenHead_, byte) ? 1 : 0;
}

bool ztDriverEMU::Write(const uint8_t* data, int count) {
  if (!open_ || count < 0 || (count > 0 && !data)) return false;
  if (Pending(keys_, keysHead_) + count > kKeyQueueSize) return false;
  keys_.append(reinterpret_cast<const char*>(data), count);
  return true;
}

bool ztDriverEMU::ConfigChanged() { return menu_->modified; }

void ztDriverEMU::Close() {
  screen_.clear();
  screenHead_ = 0;
  keys_.clear();
  keysHead_ = 0;
  ztDriver::Close();
}

bool ztDriverEMU::EmitText(const char* bytes, int length) {
  if (!open_ || length < 0) return false;
  if (Pending(screen_, screenHead_) + length > kScreenQueueSize) return false;
  screen_.append(bytes, length);
  return true;
}

int ztDriverEMU::TakeKey(uint8_t& key) {
  if (!open_) return -1;
  return TakeFirst(keys_, keysHead_, key) ? 1 : 0;
}

bool ztDriverEMU::SaveConfiguration(const QString& fileName) {
  LoggerConfig out = committed_;
  QUuid id = NewUuid ? NewUuid() : QUuid();
  if (!id.isNull()) out.SetIdentity(id);
  out.SetU8(ztCfg::kVersion, ztCfg::kVersionSupported);
  QString error;
  if (fileName.isEmpty()) {
    saveError_ = QStringLiteral("No file name");
    return false;
  }
  if (!ztCfgFile::Write(fileName, out, &error)) {
    saveError_ = error;
    return false;
  }
  saveError_.clear();
  committed_ = out;
  // The menus never edit the header, so the working copy follows it; an open
  // level then does not see the new identity as an edit of its own.
  for (int i = 0; i <= ztCfg::kVersion; ++i) working_.SetU8(i, out.U8(i));
  menu_->modified = false;
  return true;
}
