#pragma once
#include "emulator/MenuEngine.h"

// The upper screens of the emulated logger's menu: configuration setup,
// settings, general settings and the interval screen that edits one
// schedule (the data log schedule or an entry's sampling schedule).
namespace ztEmuScreens {

// Schedule kinds of the interval screen, kept in its level's position.
inline constexpr int kDataLogKind = 0;
inline constexpr int kSampleKind = 16;

void ConfigurationSetup(MenuContext& c, int level);
void Settings(MenuContext& c, int level);
void GeneralSettings(MenuContext& c, int level);
void IntervalScreen(MenuContext& c, int level);

// Opens the interval screen over the schedule at offset of the working
// record, edited in place (no block of its own).
bool PushIntervalScreen(MenuContext& c, int scheduleOffset, int kind);

// The interval text of a schedule's normal or alarm interval.
QByteArray ScheduleText(const LoggerConfig& r, int scheduleOffset, bool alarm, int kind);

}  // namespace ztEmuScreens
