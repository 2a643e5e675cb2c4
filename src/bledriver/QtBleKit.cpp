/*
 * Drives Bluetooth LE through Qt Bluetooth, and asks BlueZ directly over the system D-Bus for what
 * Qt does not show. The public ztQtBleKit methods run on the caller's thread. Each turns UUID
 * texts into QBluetoothUuid values and posts a lambda to a ztQtBleWorker that lives on the kit's
 * own QThread. Scan agents, the controller and the service object are touched only there, and
 * results go back through ztBleKitEvents from that thread. The one state both threads read is the
 * server name, guarded by nameMutex. Start has to run before the other calls; after Shutdown,
 * posted calls are dropped.
 */
#include "bledriver/QtBleKit.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QHash>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cctype>

namespace {
// The generic access service and its device name characteristic are handled apart below: BlueZ
// answers them over D-Bus, not over GATT.
const QBluetoothUuid kGenericAccess(QBluetoothUuid::ServiceClassUuid::GenericAccess);
const QBluetoothUuid kDeviceName(QBluetoothUuid::CharacteristicType::DeviceName);
// A device BlueZ has not seen since it started is looked for this long, so
// the connect still fits into the program's 4 s handshake.
constexpr int kLookupMs = 2000;

QBluetoothUuid Uuid(const std::string& text) { return QBluetoothUuid(QString::fromStdString(text)); }
// Services, characteristics and descriptors all reach the events in this one brace-free text form.
std::string Text(const QBluetoothUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toStdString(); }
std::vector<uint8_t> Bytes(const QByteArray& a) { return std::vector<uint8_t>(a.begin(), a.end()); }

// The D-Bus object of a device BlueZ knows, and its properties; BlueZ keeps
// the device name (read from the generic access service, which it hides
// from D-Bus clients) in Device1.Name.
struct BluezDevice {
  QString path;
  QVariantMap properties;
};

// Walks BlueZ's object tree, where GetManagedObjects answers a map from object path to a map from
// interface to properties, and keeps the Device1 entry whose Address matches without regard to
// case. The call blocks the kit's thread for at most 1000 ms. On a failed call or no match the
// path stays empty, which callers take as BlueZ not knowing the device. If two entries match, the
// later one in the reply is kept.
BluezDevice FindBluezDevice(const QBluetoothAddress& address) {
  BluezDevice found;
  QDBusMessage call = QDBusMessage::createMethodCall("org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                     "GetManagedObjects");
  QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
  const QDBusArgument objects = reply.arguments().first().value<QDBusArgument>();
  const QString wanted = address.toString();
  objects.beginMap();
  while (!objects.atEnd()) {
    QDBusObjectPath path;
    objects.beginMapEntry();
    objects >> path;
    // The inner map is read to its end even after a match, so the reader stays on the boundary of
    // the next object.
    objects.beginMap();
    while (!objects.atEnd()) {
      QString interface;
      QVariantMap properties;
      objects.beginMapEntry();
      objects >> interface >> properties;
      objects.endMapEntry();
      if (interface == "org.bluez.Device1" &&
          properties.value("Address").toString().compare(wanted, Qt::CaseInsensitive) == 0) {
        found.path = path.path();
        found.properties = properties;
      }
    }
    objects.endMap();
    objects.endMapEntry();
  }
  objects.endMap();
  return found;
}

// Empty when BlueZ has no object for the address or no name for it. The answer of the fresh
// Properties.Get wins; the Name from the object list is used only when that call fails.
QString BluezDeviceName(const QBluetoothAddress& address) {
  BluezDevice device = FindBluezDevice(address);
  if (device.path.isEmpty()) return {};
  // Ask again: the name may have come after the object list was read.
  QDBusMessage call = QDBusMessage::createMethodCall("org.bluez", device.path, "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.bluez.Device1") << QString("Name");
  QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 1000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
  return device.properties.value("Name").toString();
}
}  // namespace

// Everything here runs on the kit's thread.
class ztQtBleWorker : public QObject {
 public:
  // Every event is raised from the kit's thread, inside this worker's slots.
  explicit ztQtBleWorker(ztBleKitEvents* events) : events_(events) {}

  std::mutex nameMutex;
  std::string serverName;  // guarded by nameMutex; read on the caller's thread

  // The agent is made once and then reused. A later call only swaps the filter, and restarts the
  // agent if it is not running. Scan errors reach OnError with the agent's error code.
  void StartScanning(const QBluetoothUuid& filter) {
    scanFilter_ = filter;
    if (!scanAgent_) {
      scanAgent_ = new QBluetoothDeviceDiscoveryAgent(this);
      scanAgent_->setLowEnergyDiscoveryTimeout(0);  // until stopped
      connect(scanAgent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
              [this](const QBluetoothDeviceInfo& info) { Advertised(info); });
      connect(scanAgent_, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
              [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { Advertised(info); });
      connect(scanAgent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
              [this](QBluetoothDeviceDiscoveryAgent::Error e) { events_->OnError(int(e), "scan failed"); });
    }
    scanning_ = true;
    if (!scanAgent_->isActive()) scanAgent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  }

  void StopScanning() {
    // Cleared first, so devices that arrive before the agent has stopped still go into seen_ but
    // are no longer reported.
    scanning_ = false;
    if (scanAgent_ && scanAgent_->isActive()) scanAgent_->stop();
  }

  // Drop(false) first ends any earlier link or lookup without reporting it. An id that gives no
  // address ends the attempt at once with OnDisconnected.
  void Connect(const std::string& id) {
    Drop(false);
    QBluetoothAddress address(QString::fromStdString(ztQtBleKit::AddressFromId(id)));
    if (address.isNull()) {
      events_->OnDisconnected();
      return;
    }
    // From here on, any end of the attempt (failed lookup, failed connect, lost link) is reported
    // once through Drop(true).
    linked_ = true;
    target_ = address;
    // A device seen in any scan connects with its advertised info. One BlueZ already holds gets a
    // bare LE info built from the address. Any other device is searched for first.
    if (seen_.contains(address.toString())) {
      StartController(seen_.value(address.toString()));
    } else if (!FindBluezDevice(address).path.isEmpty()) {
      QBluetoothDeviceInfo info(address, QString(), 0);
      info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
      StartController(info);
    } else {
      Lookup();
    }
  }

  void Disconnect() { Drop(true); }

  // Without a controller that is at least connecting, the request is ignored and no event follows.
  void Discover(const QBluetoothUuid& service, const QBluetoothUuid& characteristic, bool withDescriptors) {
    if (!controller_ || controller_->state() == QLowEnergyController::UnconnectedState) return;
    if (service == kGenericAccess) {
      // BlueZ does not show this service; the name is read from Device1.
      events_->OnDiscovered(ztBleGattType::Service, Text(service), {}, {});
      events_->OnDiscovered(ztBleGattType::Characteristic, Text(service), Text(characteristic), {});
      return;
    }
    wantService_ = service;
    wantCharacteristic_ = characteristic;
    wantDescriptors_ = withDescriptors;
    // Services are discovered once per link, so a second Discover only opens another service.
    // While a discovery runs, discoveryFinished opens the wanted service, so no second discovery
    // is started.
    if (servicesKnown_)
      OpenService();
    else if (controller_->state() != QLowEnergyController::DiscoveringState)
      controller_->discoverServices();
  }

  void ReadValue(const QBluetoothUuid& service, const QBluetoothUuid& characteristic) {
    const std::string id = Text(characteristic);
    if (service == kGenericAccess && characteristic == kDeviceName) {
      // BlueZ holds the device name. An empty name counts as a failed read, so the caller can fall
      // back.
      QString name = BluezDeviceName(target_);
      if (name.isEmpty())
        events_->OnReadFailed(id);
      else
        events_->OnValue(id, Bytes(name.toUtf8()));
      return;
    }
    // With no open service, or a service without this characteristic, the read fails at once.
    // Otherwise the value arrives later through characteristicRead, or a failure through the
    // service's error signal.
    QLowEnergyCharacteristic c = service_ ? service_->characteristic(characteristic) : QLowEnergyCharacteristic();
    if (!c.isValid()) {
      events_->OnReadFailed(id);
      return;
    }
    service_->readCharacteristic(c);
  }

  void Subscribe(const QBluetoothUuid& characteristic) {
    QLowEnergyCharacteristic c = service_ ? service_->characteristic(characteristic) : QLowEnergyCharacteristic();
    QLowEnergyDescriptor cccd =
        c.isValid() ? c.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration)
                    : QLowEnergyDescriptor();
    if (!cccd.isValid()) {
      events_->OnError(0, "no notification descriptor");
      return;
    }
    // Notification is chosen when the characteristic offers it, and indication otherwise. Success
    // comes later as descriptorWritten and is turned into OnSubscribed.
    const bool notify = c.properties().testFlag(QLowEnergyCharacteristic::Notify);
    service_->writeDescriptor(cccd, notify ? QLowEnergyCharacteristic::CCCDEnableNotification
                                           : QLowEnergyCharacteristic::CCCDEnableIndication);
  }

  void WriteValue(const QBluetoothUuid& characteristic, const QByteArray& value) {
    QLowEnergyCharacteristic c = service_ ? service_->characteristic(characteristic) : QLowEnergyCharacteristic();
    if (!c.isValid()) {
      events_->OnWriteResponse(false);
      return;
    }
    // A write with response is preferred when both kinds are offered; its result arrives through
    // characteristicWritten or CharacteristicWriteError.
    if (c.properties().testFlag(QLowEnergyCharacteristic::Write)) {
      service_->writeCharacteristic(c, value, QLowEnergyService::WriteWithResponse);
    } else if (c.properties().testFlag(QLowEnergyCharacteristic::WriteNoResponse)) {
      // No answer will come: the write ends once it is handed to the stack.
      service_->writeCharacteristic(c, value, QLowEnergyService::WriteWithoutResponse);
      // The answer is queued rather than called here, so it reaches the events after WriteValue
      // has returned, as a real answer would.
      QTimer::singleShot(0, this, [this] { events_->OnWriteResponse(true); });
    } else {
      events_->OnWriteResponse(false);
    }
  }

  // Runs on the kit's thread before the thread ends. The link is dropped silently, and the scan
  // agent is deleted at once because no signal of it can be handled any more.
  void Teardown() {
    StopScanning();
    Drop(false);
    delete scanAgent_;
    scanAgent_ = nullptr;
  }

 private:
  void Advertised(const QBluetoothDeviceInfo& info) {
    // Only LE devices are kept, since Connect only makes LE controllers from this cache.
    if (!info.coreConfigurations().testFlag(QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
    // Every LE device is cached by address, even when not scanning or not matching the filter, so
    // a later Connect can start its controller at once.
    seen_.insert(info.address().toString(), info);
    // Qt offers no service filter for a scan: check the advertised services.
    if (!scanning_ || !info.serviceUuids().contains(scanFilter_)) return;
    const std::string address = info.address().toString().toStdString();
    events_->OnAdvertisement(ztQtBleKit::IdFromAddress(address),
                             ztQtBleKit::AdvertisedName(info.name().toStdString(), address), int(info.rssi()));
  }

  // A scan limited to kLookupMs that looks for the target alone. A hit stops the scan and
  // connects. If the scan finishes, is canceled or fails before a controller exists, Drop(true)
  // reports the end, so the caller hears OnDisconnected instead of waiting on.
  void Lookup() {
    lookupAgent_ = new QBluetoothDeviceDiscoveryAgent(this);
    lookupAgent_->setLowEnergyDiscoveryTimeout(kLookupMs);
    connect(lookupAgent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
            [this](const QBluetoothDeviceInfo& info) {
              if (info.address() != target_) return;
              seen_.insert(info.address().toString(), info);
              StopLookup();
              StartController(info);
            });
    auto notFound = [this] {
      if (!controller_) Drop(true);
    };
    connect(lookupAgent_, &QBluetoothDeviceDiscoveryAgent::finished, this, notFound);
    connect(lookupAgent_, &QBluetoothDeviceDiscoveryAgent::canceled, this, notFound);
    connect(lookupAgent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this, notFound);
    lookupAgent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  }

  void StopLookup() {
    if (!lookupAgent_) return;
    // Signals are cut before stop(), so the canceled signal that stopping raises cannot run
    // notFound and drop the link being made. deleteLater is used because this runs inside the
    // agent's own deviceDiscovered handler.
    lookupAgent_->disconnect(this);
    lookupAgent_->stop();
    lookupAgent_->deleteLater();
    lookupAgent_ = nullptr;
  }

  void StartController(const QBluetoothDeviceInfo& info) {
    // One controller per Connect, parented to the worker. The handlers below are its only link to
    // the events.
    controller_ = QLowEnergyController::createCentral(info, this);
    connect(controller_, &QLowEnergyController::connected, this, [this] {
      // The name is stored before OnConnected, so ServerName has a value as soon as the caller
      // learns of the link.
      QString name = BluezDeviceName(target_);
      {
        std::lock_guard<std::mutex> lock(nameMutex);
        // No name yet: a placeholder, so the name is read from the device.
        serverName = name.isEmpty() ? std::string("Bluetooth LE device") : name.toStdString();
      }
      events_->OnConnected();
    });
    connect(controller_, &QLowEnergyController::disconnected, this, [this] { Drop(true); });
    connect(controller_, &QLowEnergyController::errorOccurred, this, [this](QLowEnergyController::Error e) {
      events_->OnError(int(e), "link error");
      // An error during a live link is only reported; the link is dropped only when the controller
      // has been left unconnected.
      if (controller_ && controller_->state() == QLowEnergyController::UnconnectedState) Drop(true);
    });
    connect(controller_, &QLowEnergyController::discoveryFinished, this, [this] {
      // Later Discover calls open services directly. A service asked for while discovery ran is
      // opened now.
      servicesKnown_ = true;
      if (!wantService_.isNull()) OpenService();
    });
    controller_->connectToDevice();
  }

  void OpenService() {
    // Only one service object is kept: opening another releases the previous one and its signals.
    if (service_) {
      service_->disconnect(this);
      service_->deleteLater();
      service_ = nullptr;
    }
    // With the service missing, service_ stays null, so later reads, writes and subscriptions fail
    // at once through their own events.
    if (!controller_->services().contains(wantService_)) {
      events_->OnError(0, "serial service not offered");
      return;
    }
    service_ = controller_->createServiceObject(wantService_, this);
    if (!service_) return;
    connect(service_, &QLowEnergyService::stateChanged, this, [this](QLowEnergyService::ServiceState s) {
      if (s == QLowEnergyService::RemoteServiceDiscovered) Discovered();
    });
    connect(service_, &QLowEnergyService::characteristicChanged, this,
            [this](const QLowEnergyCharacteristic& c, const QByteArray& v) { events_->OnValue(Text(c.uuid()), Bytes(v)); });
    connect(service_, &QLowEnergyService::characteristicRead, this,
            [this](const QLowEnergyCharacteristic& c, const QByteArray& v) { events_->OnValue(Text(c.uuid()), Bytes(v)); });
    connect(service_, &QLowEnergyService::characteristicWritten, this,
            [this](const QLowEnergyCharacteristic&, const QByteArray&) { events_->OnWriteResponse(true); });
    connect(service_, &QLowEnergyService::descriptorWritten, this,
            [this](const QLowEnergyDescriptor& d, const QByteArray& v) {
              // Only a CCCD write that enables notification or indication counts as a
              // subscription.
              if (d.uuid() == QBluetoothUuid(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration) &&
                  v != QLowEnergyCharacteristic::CCCDDisable)
                events_->OnSubscribed();
            });
    connect(service_, &QLowEnergyService::errorOccurred, this, [this](QLowEnergyService::ServiceError e) {
      // Read and write failures end the pending request through the same events a success would
      // use. A failed read is reported under the characteristic asked for in Discover.
      if (e == QLowEnergyService::CharacteristicWriteError)
        events_->OnWriteResponse(false);
      else if (e == QLowEnergyService::CharacteristicReadError)
        events_->OnReadFailed(Text(wantCharacteristic_));
      else
        events_->OnError(int(e), "service error");
    });
    // Details arrive as the RemoteServiceDiscovered state, which runs Discovered.
    service_->discoverDetails();
  }

  // Reports the service, then the wanted characteristic if the service has it, then its CCCD when
  // descriptors were asked for and it exists. With the characteristic missing, only the service is
  // reported.
  void Discovered() {
    const std::string service = Text(wantService_);
    events_->OnDiscovered(ztBleGattType::Service, service, {}, {});
    QLowEnergyCharacteristic c = service_->characteristic(wantCharacteristic_);
    if (!c.isValid()) return;
    const std::string characteristic = Text(c.uuid());
    events_->OnDiscovered(ztBleGattType::Characteristic, service, characteristic, {});
    if (!wantDescriptors_) return;
    QLowEnergyDescriptor cccd = c.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    if (cccd.isValid()) events_->OnDiscovered(ztBleGattType::Descriptor, service, characteristic, Text(cccd.uuid()));
  }

  // Ends the link or the attempt; reports the end once when asked to.
  void Drop(bool report) {
    // Each object's signals are cut before it is torn down, so disconnectFromDevice cannot raise
    // disconnected and run Drop again. deleteLater is used because Drop itself runs from the
    // controller's signals. wantService_ is cleared so the next link starts with no service
    // pending.
    StopLookup();
    if (service_) {
      service_->disconnect(this);
      service_->deleteLater();
      service_ = nullptr;
    }
    if (controller_) {
      controller_->disconnect(this);
      controller_->disconnectFromDevice();
      controller_->deleteLater();
      controller_ = nullptr;
    }
    servicesKnown_ = false;
    wantService_ = QBluetoothUuid();
    {
      std::lock_guard<std::mutex> lock(nameMutex);
      serverName.clear();
    }
    // Each Connect gives at most one OnDisconnected: Connect sets linked_ and this clears it
    // whether or not the end was reported.
    if (linked_ && report) events_->OnDisconnected();
    linked_ = false;
  }

  ztBleKitEvents* events_;
  // Made by the first StartScanning and kept until Teardown.
  QBluetoothDeviceDiscoveryAgent* scanAgent_ = nullptr;
  // Non-null only while a lookup for target_ runs.
  QBluetoothDeviceDiscoveryAgent* lookupAgent_ = nullptr;
  // Null between links; replaced on each connect.
  QLowEnergyController* controller_ = nullptr;
  // The object for wantService_, opened after service discovery.
  QLowEnergyService* service_ = nullptr;
  QHash<QString, QBluetoothDeviceInfo> seen_;  // by address, from every scan
  QBluetoothUuid scanFilter_;
  // Address of the current or last Connect; the BlueZ name is read for it.
  QBluetoothAddress target_;
  // Null when no service is waiting to be opened.
  QBluetoothUuid wantService_;
  QBluetoothUuid wantCharacteristic_;
  bool wantDescriptors_ = false;
  bool scanning_ = false;
  bool servicesKnown_ = false;
  bool linked_ = false;  // between Connect and the reported end
};

ztQtBleKit::ztQtBleKit() = default;

ztQtBleKit::~ztQtBleKit() { Shutdown(); }

// Queued, so lambdas run on the kit's thread in the order they were posted. Once there is no
// worker or Shutdown has run, the call is dropped without an event.
template <typename F>
void ztQtBleKit::Post(F&& f) {
  if (!worker_ || stopped_) return;
  QMetaObject::invokeMethod(worker_, std::forward<F>(f), Qt::QueuedConnection);
}

// The worker has no parent and is moved to the thread before it starts, so its slots, timers and
// Qt children run in that thread's event loop; Shutdown deletes it.
void ztQtBleKit::Start(ztBleKitEvents* events) {
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName("zavoTerminalBLE kit");
  worker_ = new ztQtBleWorker(events);
  worker_->moveToThread(thread_.get());
  thread_->start();
}

void ztQtBleKit::Shutdown() {
  // A second Shutdown, for example from the destructor after an explicit call, returns here.
  if (!worker_ || stopped_) return;
  ztQtBleWorker* w = worker_;
  // Teardown runs on the kit's thread, where the Qt objects live, and the caller waits until it is
  // done.
  QMetaObject::invokeMethod(w, [w] { w->Teardown(); }, Qt::BlockingQueuedConnection);
  // Set before the thread ends, so calls that come in afterwards are dropped instead of being
  // queued to a worker that is going away.
  stopped_ = true;
  thread_->quit();
  thread_->wait();
  // The thread has ended: nothing of the worker runs any more.
  delete worker_;
  worker_ = nullptr;
}

// The adapters are listed on the kit's thread. present is captured by reference because the caller
// blocks until the lambda has run.
bool ztQtBleKit::HasRadio() {
  if (!worker_ || stopped_) return false;
  bool present = false;
  QMetaObject::invokeMethod(
      worker_, [&present] { present = !QBluetoothLocalDevice::allDevices().isEmpty(); },
      Qt::BlockingQueuedConnection);
  return present;
}

// The UUID text is parsed on the caller's thread and the value is captured by copy, because the
// lambda runs later elsewhere.
void ztQtBleKit::StartScanning(const std::string& serviceUuid) {
  QBluetoothUuid filter = Uuid(serviceUuid);
  ztQtBleWorker* w = worker_;
  Post([w, filter] { w->StartScanning(filter); });
}

void ztQtBleKit::StopScanning() {
  ztQtBleWorker* w = worker_;
  Post([w] { w->StopScanning(); });
}

void ztQtBleKit::Connect(const std::string& deviceId) {
  ztQtBleWorker* w = worker_;
  Post([w, deviceId] { w->Connect(deviceId); });
}

void ztQtBleKit::Disconnect() {
  ztQtBleWorker* w = worker_;
  Post([w] { w->Disconnect(); });
}

void ztQtBleKit::Discover(const std::string& serviceUuid, const std::string& characteristicUuid,
                          bool withDescriptors) {
  ztQtBleWorker* w = worker_;
  QBluetoothUuid s = Uuid(serviceUuid), c = Uuid(characteristicUuid);
  Post([w, s, c, withDescriptors] { w->Discover(s, c, withDescriptors); });
}

void ztQtBleKit::ReadValue(const std::string& serviceId, const std::string& characteristicId) {
  ztQtBleWorker* w = worker_;
  QBluetoothUuid s = Uuid(serviceId), c = Uuid(characteristicId);
  Post([w, s, c] { w->ReadValue(s, c); });
}

// The service id is not needed: the characteristic is looked up in the service that Discover
// opened.
void ztQtBleKit::Subscribe(const std::string&, const std::string& characteristicId) {
  ztQtBleWorker* w = worker_;
  QBluetoothUuid c = Uuid(characteristicId);
  Post([w, c] { w->Subscribe(c); });
}

void ztQtBleKit::WriteValue(const std::string&, const std::string& characteristicId,
                            const std::vector<uint8_t>& value) {
  ztQtBleWorker* w = worker_;
  QBluetoothUuid c = Uuid(characteristicId);
  // The bytes are put into a QByteArray that the lambda captures, so the caller's vector is not
  // needed once this returns.
  QByteArray bytes(reinterpret_cast<const char*>(value.data()), qsizetype(value.size()));
  Post([w, c, bytes] { w->WriteValue(c, bytes); });
}

// Read on the caller's thread under the worker's lock. It is empty before a link, after Drop, and
// after Shutdown.
std::string ztQtBleKit::ServerName() {
  if (!worker_) return {};
  std::lock_guard<std::mutex> lock(worker_->nameMutex);
  return worker_->serverName;
}

// Keeps only hex digits, upper-cased, whatever the separators: "a0:b1:c2:d3:e4:f5" gives
// "A0B1C2D3E4F5". Anything other than exactly 12 digits gives an empty text.
std::string ztQtBleKit::IdFromAddress(const std::string& address) {
  std::string id;
  for (char c : address)
    if (std::isxdigit(static_cast<unsigned char>(c))) id += char(std::toupper(static_cast<unsigned char>(c)));
  return id.size() == 12 ? id : std::string();
}

// Example: the name "A0-B1-C2-D3-E4-F5" for the address "A0:B1:C2:D3:E4:F5" has the digits
// "A0B1C2D3E4F5", which equal the id, so the result is empty. "Sensor 1" is returned as it is,
// because 'S' is neither a hex digit nor a separator.
std::string ztQtBleKit::AdvertisedName(const std::string& name, const std::string& address) {
  const std::string id = IdFromAddress(address);
  if (id.empty()) return name;
  // Only hexadecimal digits and the usual separators, spelling the address.
  std::string digits;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isxdigit(u))
      digits += char(std::toupper(u));
    else if (c != ':' && c != '-' && c != '_' && c != ' ')
      return name;
  }
  return digits == id ? std::string() : name;
}

// Accepts 12 bare hex digits, or the 17-character form with a colon at every third character
// (indexes 2, 5, 8, ...). "a0b1c2d3e4f5" and "A0:B1:C2:D3:E4:F5" both give "A0:B1:C2:D3:E4:F5";
// "A0-B1-..." gives an empty text.
std::string ztQtBleKit::AddressFromId(const std::string& id) {
  std::string hex;
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (std::isxdigit(c))
      hex += char(std::toupper(c));
    else if (c != ':' || (i + 1) % 3 != 0 || id.size() != 17)
      return {};
  }
  if (hex.size() != 12) return {};
  std::string address;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) address += ':';
    address += hex.substr(i, 2);
  }
  return address;
}
