#include "drivers/Driver.h"

// Filled in with the redirect server.
std::unique_ptr<ztTransferEngine> ztMakeRedirect(ztDriver& driver) {
  driver.LastError = "Redirect is not available";
  return nullptr;
}
