#include "drivers/Driver.h"

// Filled in with the YMODEM protocol.
std::unique_ptr<ztTransferEngine> ztMakeYModemReceiver(ztDriver& driver) {
  driver.LastError = "YMODEM is not available";
  return nullptr;
}
std::unique_ptr<ztTransferEngine> ztMakeYModemSender(ztDriver& driver) {
  driver.LastError = "YMODEM is not available";
  return nullptr;
}
