/*
 * Binds the Bluetooth LE driver library at run time and forwards each call through one driver
 * handle. The BlueZ probe decides whether loading is tried at all; Load resolves every entry
 * point, or unloads the library and leaves the client unbound. Initialize creates the handle that
 * all the wrappers need. The destructor disconnects, waits a bounded time and shuts the handle
 * down.
 */
#include "drivers/BleClient.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <dlfcn.h>

BLE_CLIENT::BLE_CLIENT() : BLE_CLIENT(DefaultLibraryPath(), &BLE_CLIENT::BluezAnswers) {}

// A null probe counts as no BlueZ, so Bound stays false.
BLE_CLIENT::BLE_CLIENT(const QString& libraryPath, Probe probe) {
  // Without BlueZ there is no Bluetooth LE: the library is not even loaded.
  if (!probe || !probe()) return;
  Load(libraryPath);
}

QString BLE_CLIENT::DefaultLibraryPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("libzavoTerminalBLE.so");
}

bool BLE_CLIENT::BluezAnswers() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner");
  call << QString("org.bluez");
  // Blocks for at most 500 ms; a timeout or error reply is not a ReplyMessage and gives false.
  QDBusMessage reply = bus.call(call, QDBus::Block, 500);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().first().toBool();
}

void BLE_CLIENT::Load(const QString& path) {
  // An absolute path only: never a library found through the search path.
  if (!QDir::isAbsolutePath(path)) return;
  // RTLD_NOW resolves the library's own undefined symbols now, so a broken dependency fails here
  // rather than on a later call.
  library_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) return;
  Bound = true;
  // Casts to the exact pointer type of the member it is given, so one lambda serves every
  // function; any null symbol clears Bound.
  auto bind = [this](auto& fn, int index) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library_, ztBleApi::kFunctionNames[index]));
    if (!fn) Bound = false;
  };
  bind(initializeDriver_, 0);
  bind(shutdownDriver_, 1);
  bind(startScanning_, 2);
  bind(getNextDevice_, 3);
  bind(stopScanning_, 4);
  bind(connect_, 5);
  bind(isConnected_, 6);
  bind(disconnect_, 7);
  bind(getDeviceName_, 8);
  bind(discover_, 9);
  bind(isDiscovered_, 10);
  bind(read_, 11);
  bind(write_, 12);
  if (!Bound) {
    dlclose(library_);
    library_ = nullptr;
  }
}

BLE_CLIENT::~BLE_CLIENT() {
  if (Handle) {
    // Waits only while IsConnected returns 0, pumping non-input events only on the application's
    // thread, up to 10 ms plus a 5 ms sleep per round.
    if (IsConnected() != -1) Disconnect();
    // Bounded wait for the link to drop; the window keeps painting.
    QElapsedTimer waited;
    waited.start();
    while (IsConnected() == 0 && waited.elapsed() < kCloseWaitMs) {
      if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
      QThread::msleep(5);
    }
    shutdownDriver_(Handle);
    Handle = nullptr;
  }
  // A bound library stays loaded: it brought in Qt Bluetooth and D-Bus,
  // whose threads and registrations must not vanish under the program.
}

bool BLE_CLIENT::Initialize() {
  if (!Bound) return false;
  // The handle is made once; repeated calls reuse it.
  if (!Handle) Handle = initializeDriver_();
  return Handle != nullptr;
}

bool BLE_CLIENT::StartScanning() { return Handle && startScanning_(Handle); }

void BLE_CLIENT::StopScanning() {
  if (Handle) stopScanning_(Handle);
}

bool BLE_CLIENT::GetNextDevice(QByteArray& id, QByteArray& name, int32_t& rssi) {
  return NextDevice(id, name, rssi) == Next::New;
}

BLE_CLIENT::Next BLE_CLIENT::NextDevice(QByteArray& id, QByteArray& name, int32_t& rssi) {
  if (!Handle) return Next::None;
  // One byte beyond each size and zero-filled, so text that fills the whole size is still
  // terminated.
  char idBuffer[ztBleApi::kIdBufferSize + 1] = {};
  char nameBuffer[ztBleApi::kNameBufferSize + 1] = {};
  int32_t value = 0;
  if (!getNextDevice_(Handle, idBuffer, nameBuffer, &value)) return Next::None;
  id = QByteArray(idBuffer);
  name = QByteArray(nameBuffer);
  rssi = value;
  const QString key = QString::fromLatin1(id);
  // id, name and rssi are filled even for a repeat; only the first sighting of an id, compared as
  // Latin-1 text, returns New.
  if (ReportedIds.contains(key)) return Next::Repeat;
  ReportedIds.append(key);
  return Next::New;
}

void BLE_CLIENT::Connect(const QByteArray& deviceId) {
  if (Handle) connect_(Handle, deviceId.constData());
}

int BLE_CLIENT::IsConnected() { return Handle ? isConnected_(Handle) : -1; }

void BLE_CLIENT::Disconnect() {
  if (Handle) disconnect_(Handle);
}

bool BLE_CLIENT::GetDeviceName(QByteArray& name) {
  if (!Handle) return false;
  char buffer[ztBleApi::kNameBufferSize + 1] = {};
  // name is left untouched when there is no handle or the driver gives no name.
  if (!getDeviceName_(Handle, buffer)) return false;
  name = QByteArray(buffer);
  return true;
}

void BLE_CLIENT::Discover() {
  if (Handle) discover_(Handle);
}

int BLE_CLIENT::IsDiscovered() { return Handle ? isDiscovered_(Handle) : -1; }

int BLE_CLIENT::Read(uint8_t* buffer) { return Handle ? read_(Handle, buffer) : -1; }

bool BLE_CLIENT::Write(const uint8_t* data, int count) { return Handle && write_(Handle, data, count); }
