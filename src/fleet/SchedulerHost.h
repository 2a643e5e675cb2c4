#pragma once
#include <QByteArray>

class ztScheduleList;
class ztSessionSettings;

// What the scheduler asks of the main window: the secure-tunnel session
// windows it opens and finds by logger serial number, and the program
// brought to the front. Session windows belong to the program, not to fleet.
class ztSchedulerHost {
 public:
  virtual ~ztSchedulerHost() = default;
  // Raises and activates the main window and asks for the user's attention.
  virtual void BringToFront() = 0;
  // Raises an open secure-tunnel session window of that serial number
  // (ignoring case); false when none is open.
  virtual bool FindSecureTunnel(const QByteArray& serialNumber) = 0;
  // Opens a secure-tunnel session window on settings (taken over), handing
  // it list so that it deletes its row once linked; updates the controls.
  virtual void OpenSecureTunnel(ztScheduleList* list, const ztSessionSettings& settings) = 0;
};
