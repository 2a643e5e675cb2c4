#pragma once
#include "bledriver/BleKit.h"

#include <memory>

// The kit a new handle drives. The library links the Qt Bluetooth one; a
// test build of the library links a fake.
std::unique_ptr<ztBleKit> ztMakeBleKit();
