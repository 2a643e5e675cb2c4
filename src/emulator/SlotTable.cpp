/*
 * Locates and edits the parameter and entry tables of the configuration record. Each table is
 * built once, on first call, from the record's layout constants. Order bytes naming a slot at or
 * beyond maxSlots are ignored when marking or clearing slots.
 */
#include "emulator/SlotTable.h"

#include "emulator/MenuEngine.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace ztCfg;

const ztSlotTable& ztSlotTable::Parameters() {
  static const ztSlotTable t{kParamCount, kParamOrder, kMaxParams, kParamSlots, kParamSlotSize};
  return t;
}

const ztSlotTable& ztSlotTable::Entries() {
  static const ztSlotTable t{kEntryCount, kEntryOrder, kMaxEntries, kEntrySlots, kEntrySlotSize};
  return t;
}

int ztSlotTable::Count(const LoggerConfig& r) const { return std::min(int(r.U16(countOffset)), maxSlots); }

int ztSlotTable::FreeSlot(const LoggerConfig& r, const std::function<bool(int)>& inUse) const {
  std::vector<bool> listed(size_t(maxSlots), false);
  for (int i = 0; i < Count(r); ++i) {
    int s = SlotAt(r, i);
    if (s < maxSlots) listed[size_t(s)] = true;
  }
  for (int s = 0; s < maxSlots; ++s) {
    if (!listed[size_t(s)] && !inUse(s)) return s;
  }
  return -1;
}

void ztSlotTable::RemoveAt(LoggerConfig& w, int position) const {
  int count = Count(w);
  int slot = SlotAt(w, position);
  uint8_t* order = w.Data() + orderOffset;
  // Later order bytes shift down one place, the count drops by one but never below zero, and the
  // slot's bytes are zeroed. For example, order [3, 0, 5] minus position 1 becomes [3, 5] with
  // count 2, and slot 0 is cleared.
  if (position < count) std::memmove(order + position, order + position + 1, size_t(count - position - 1));
  w.SetU16(countOffset, uint16_t(std::max(count - 1, 0)));
  if (slot < maxSlots) std::memset(w.Data() + Slot(slot), 0, size_t(slotSize));
}

void ztSlotTable::Move(LoggerConfig& w, int from, int to) const {
  ztMenu::MoveInList(w.Data() + orderOffset, Count(w), from, to);
}
