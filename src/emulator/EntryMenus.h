#pragma once
#include "emulator/MenuEngine.h"

// The entry screens of the emulated logger: the list of one category's
// entries (inputs, computations, outputs, alarm actors), the offer of entry
// kinds for a new entry, the entry screens, and the channels of a QX-OI-AX
// entry with their parameter selection.
namespace ztEmuScreens {

inline constexpr int kCategoryInput = 256;
inline constexpr int kCategoryComputation = 512;
inline constexpr int kCategoryOutput = 1024;
inline constexpr int kCategoryAlarm = 2048;

inline constexpr int kKindQxOiAx = 266;

// Opens the entry list of a category over the entry area of both records.
bool PushEntryList(MenuContext& c, int category);

void EntryList(MenuContext& c, int level);
void TypeScreen(MenuContext& c, int level);
void EntryScreen(MenuContext& c, int level);
void QxOiAxScreen(MenuContext& c, int level);
void ChannelList(MenuContext& c, int level);
void ParameterSelection(MenuContext& c, int level);
void ChannelScreen(MenuContext& c, int level);

// "Computation", "Output", "Alarm actor" or "Input" for a kind or category.
const char* CategoryName(int kind);

// The kinds a new entry of the category may take on this record, as a mask
// of the type screen's rows (bit r for the row of key r+1).
uint16_t OfferedKinds(const LoggerConfig& r, int category);

}  // namespace ztEmuScreens
