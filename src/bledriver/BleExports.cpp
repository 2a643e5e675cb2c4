// The thirteen functions the program binds by name. Only these leave the
// library (hidden visibility and a version script); no exception crosses.
#include "bledriver/BleApi.h"
#include "bledriver/BleDriverHandle.h"
#include "bledriver/BleKitFactory.h"

#include <new>

// extern "C" keeps the names unmangled, and default visibility exports them.
#define ZT_BLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Valid only for a pointer that zt_InitializeDriver returned and that has not yet been passed to
// zt_ShutdownDriver.
BleDriverHandle* H(void* handle) { return static_cast<BleDriverHandle*>(handle); }
}  // namespace

// The asm label sets the exported symbol to the name in kFunctionNames, whatever the C++
// identifier is.
ZT_BLE_EXPORT void* zt_InitializeDriver() __asm__("_InitializeDriver");
ZT_BLE_EXPORT void zt_ShutdownDriver(void* handle) __asm__("_ShutdownDriver");
ZT_BLE_EXPORT bool zt_StartScanning(void* handle) __asm__("_StartScanning");
ZT_BLE_EXPORT bool zt_GetNextDevice(void* handle, char* id, char* name, int32_t* rssi) __asm__("_GetNextDevice");
ZT_BLE_EXPORT void zt_StopScanning(void* handle) __asm__("_StopScanning");
ZT_BLE_EXPORT void zt_Connect(void* handle, const char* id) __asm__("_Connect");
ZT_BLE_EXPORT int32_t zt_IsConnected(void* handle) __asm__("_IsConnected");
ZT_BLE_EXPORT void zt_Disconnect(void* handle) __asm__("_Disconnect");
ZT_BLE_EXPORT bool zt_GetDeviceName(void* handle, char* name) __asm__("_GetDeviceName");
ZT_BLE_EXPORT void zt_Discover(void* handle) __asm__("_Discover");
ZT_BLE_EXPORT int32_t zt_IsDiscovered(void* handle) __asm__("_IsDiscovered");
ZT_BLE_EXPORT int32_t zt_Read(void* handle, uint8_t* buffer) __asm__("_Read");
ZT_BLE_EXPORT bool zt_Write(void* handle, const uint8_t* data, int32_t length) __asm__("_Write");

void* zt_InitializeDriver() {
  try {
    auto kit = ztMakeBleKit();
    // Null when the factory gives no kit. The caller then has no handle to pass to the other
    // functions.
    if (!kit) return nullptr;
    return new BleDriverHandle(std::move(kit));
  } catch (...) {
    return nullptr;
  }
}

void zt_ShutdownDriver(void* handle) {
  if (!handle) return;
  try {
    // Shutdown runs before delete so the kit is ended while the lists it fills still exist. The
    // destructor's own Shutdown then finds the connection already shut down.
    H(handle)->Shutdown();
  } catch (...) {
  }
  delete H(handle);
}

// Each function checks the handle: a null one gives false, -1 or nothing.
bool zt_StartScanning(void* handle) { return handle && H(handle)->StartScanning(); }
void zt_StopScanning(void* handle) {
  if (handle) H(handle)->StopScanning();
}
bool zt_GetNextDevice(void* handle, char* id, char* name, int32_t* rssi) {
  return handle && H(handle)->GetNextDevice(id, name, rssi);
}
void zt_Connect(void* handle, const char* id) {
  if (handle) H(handle)->Connect(id);
}
// -1 for a null handle is the same value as an idle link.
int32_t zt_IsConnected(void* handle) { return handle ? H(handle)->IsConnected() : -1; }
void zt_Disconnect(void* handle) {
  if (handle) H(handle)->Disconnect();
}
bool zt_GetDeviceName(void* handle, char* name) { return handle && H(handle)->GetDeviceName(name); }
void zt_Discover(void* handle) {
  if (handle) H(handle)->Discover();
}
int32_t zt_IsDiscovered(void* handle) { return handle ? H(handle)->IsDiscovered() : -1; }
// -1 for a null handle reads like a link without discovery.
int32_t zt_Read(void* handle, uint8_t* buffer) { return handle ? H(handle)->Read(buffer) : -1; }
bool zt_Write(void* handle, const uint8_t* data, int32_t length) { return handle && H(handle)->Write(data, length); }
