#include "emulator/SlotTable.h"

#include <gtest/gtest.h>

using namespace ztCfg;

namespace {

// Lists the given slots in order and marks each listed slot's first byte.
LoggerConfig Listed(const ztSlotTable& t, std::initializer_list<int> list) {
  LoggerConfig r;
  int i = 0;
  for (int s : list) {
    r.SetU8(t.orderOffset + i++, uint8_t(s));
    if (s < t.maxSlots) r.SetU8(t.Slot(s), 0xAA);
  }
  r.SetU16(t.countOffset, uint16_t(i));
  return r;
}

std::vector<int> Order(const ztSlotTable& t, const LoggerConfig& r) {
  std::vector<int> out;
  for (int i = 0; i < t.Count(r); ++i) out.push_back(t.SlotAt(r, i));
  return out;
}

TEST(SlotTable, BothTablesListFindMoveAndRemoveAlike) {
  for (const ztSlotTable* t : {&ztSlotTable::Parameters(), &ztSlotTable::Entries()}) {
    SCOPED_TRACE(t->orderOffset);
    LoggerConfig r = Listed(*t, {2, 0, 5});
    auto used = [&](int s) { return r.U8(t->Slot(s)) != 0; };
    EXPECT_EQ(t->FreeSlot(r, used), 1);
    r.SetU8(t->Slot(1), 1);  // in use though not listed
    EXPECT_EQ(t->FreeSlot(r, used), 3);

    t->Move(r, 0, 2);
    EXPECT_EQ(Order(*t, r), (std::vector<int>{0, 5, 2}));
    t->RemoveAt(r, 1);
    EXPECT_EQ(Order(*t, r), (std::vector<int>{0, 2}));
    EXPECT_EQ(r.U8(t->Slot(5)), 0);  // the removed slot is cleared
    EXPECT_EQ(r.U8(t->Slot(2)), 0xAA);
  }
}

TEST(SlotTable, FullTableAndBadRecordsStayInBounds) {
  const ztSlotTable& t = ztSlotTable::Parameters();
  LoggerConfig full;
  for (int s = 0; s < t.maxSlots; ++s) full.SetU8(t.orderOffset + s, uint8_t(s));
  full.SetU16(t.countOffset, uint16_t(t.maxSlots));
  EXPECT_EQ(t.FreeSlot(full, [](int) { return false; }), -1);

  // A count past the table and a slot number past it, as a damaged file has.
  LoggerConfig bad;
  bad.SetU16(t.countOffset, 0xFFFF);
  EXPECT_EQ(t.Count(bad), t.maxSlots);
  bad.SetU16(t.countOffset, 1);
  bad.SetU8(t.orderOffset, 255);
  LoggerConfig before = bad;
  t.RemoveAt(bad, 0);
  EXPECT_EQ(t.Count(bad), 0);
  // Nothing but the count changed: slot 255 lies outside the table.
  bad.SetU16(t.countOffset, 1);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(bad.Data() + t.slotsOffset), t.maxSlots * t.slotSize),
            QByteArray(reinterpret_cast<const char*>(before.Data() + t.slotsOffset), t.maxSlots * t.slotSize));
}

}  // namespace
