#pragma once
#include <cstdint>

// The flat interface of the Bluetooth LE driver library, as the program binds
// it by name at run time. Every function but _InitializeDriver takes the
// handle it returned. Texts are NUL-terminated UTF-8.
namespace ztBleApi {
constexpr int kIdBufferSize = 16;    // identifier: at most 15 bytes and the NUL
constexpr int kNameBufferSize = 64;  // name: at most 63 bytes and the NUL
constexpr int kMaxPacket = 244;      // bytes of one packet, both ways

using InitializeDriverFn = void* (*)();
using ShutdownDriverFn = void (*)(void* handle);
using StartScanningFn = bool (*)(void* handle);
using GetNextDeviceFn = bool (*)(void* handle, char* id, char* name, int32_t* rssi);
using StopScanningFn = void (*)(void* handle);
using ConnectFn = void (*)(void* handle, const char* id);
using IsConnectedFn = int32_t (*)(void* handle);
using DisconnectFn = void (*)(void* handle);
using GetDeviceNameFn = bool (*)(void* handle, char* name);
using DiscoverFn = void (*)(void* handle);
using IsDiscoveredFn = int32_t (*)(void* handle);
using ReadFn = int32_t (*)(void* handle, uint8_t* buffer);
using WriteFn = bool (*)(void* handle, const uint8_t* data, int32_t length);

// The exported names, in the order the program binds them.
inline constexpr const char* kFunctionNames[13] = {
    "_InitializeDriver", "_ShutdownDriver", "_StartScanning", "_GetNextDevice", "_StopScanning",
    "_Connect",          "_IsConnected",    "_Disconnect",    "_GetDeviceName", "_Discover",
    "_IsDiscovered",     "_Read",           "_Write"};
}  // namespace ztBleApi
