/*
 * Makes the Qt Bluetooth kit the one each handle drives.
 */
#include "bledriver/BleKitFactory.h"
#include "bledriver/QtBleKit.h"

std::unique_ptr<ztBleKit> ztMakeBleKit() { return std::make_unique<ztQtBleKit>(); }
