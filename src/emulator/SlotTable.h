#pragma once
#include "emulator/LoggerConfig.h"

#include <functional>

// A table of fixed-size slots in the configuration record, listed by a count
// and an order list of slot numbers: the parameter table and the entry table.
struct ztSlotTable {
  int countOffset;  // u16 number of listed slots
  int orderOffset;  // one byte slot number per position
  int maxSlots;
  int slotsOffset;  // first slot
  int slotSize;

  static const ztSlotTable& Parameters();
  static const ztSlotTable& Entries();

  int Slot(int slot) const { return slotsOffset + slot * slotSize; }
  // The count, never more than the table holds.
  int Count(const LoggerConfig& r) const;
  int SlotAt(const LoggerConfig& r, int position) const { return r.U8(orderOffset + position); }
  // First slot that the order list does not name and that inUse says is free; -1 when none.
  int FreeSlot(const LoggerConfig& r, const std::function<bool(int slot)>& inUse) const;
  // Takes the slot at position out of the list and clears it.
  void RemoveAt(LoggerConfig& w, int position) const;
  // Moves the list entry at from to position to.
  void Move(LoggerConfig& w, int from, int to) const;
};
