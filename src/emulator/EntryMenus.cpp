/*
 * Runs the entry screens of the emulated logger's menu on the working record: the list of one
 * category's entries, the type screen that gives a new entry its kind, the entry screens, and a
 * QX-OI-AX entry's channel list with its parameter selection. Each handler calls
 * MenuContext::Dispatch with its draw function, then acts on the returned state: a key under
 * kMenuKey, or a state of its own set by an earlier question or line input. Entries sit in fixed
 * slots named by an order list and a count. A new entry is placed in the order list first and is
 * counted only once the type screen stores its kind. Any channel change sets channelsChanged on
 * the context.
 */
#include "emulator/EntryMenus.h"

#include "emulator/ParameterMenus.h"
#include "emulator/SetupMenus.h"
#include "emulator/SlotTable.h"

#include <cstring>
#include <initializer_list>
#include <vector>

using namespace ztMenu;
using namespace ztCfg;

namespace ztEmuScreens {

namespace {

// Own states of the entry screens.
constexpr int kStoreMove = 264;
// States of the entry screens' own questions and line inputs; EntryKeys switches on them next to
// the engine's states, so each value must differ from those.
constexpr int kAnswerCid = 1025;
constexpr int kStoreName = 2049;
constexpr int kAnswerPower = 2050;
constexpr int kStoreWarmUp = 2051;

// Rows per page, one key each; row masks are 16 bits wide, one bit per row.
constexpr int kPageRows = 16;
constexpr int kMaxPerCategory = 16;
constexpr int kMaxOwnChannels = 32;
// The high bit of a channel's state byte marks it as used; the low seven bits hold the channel's
// number among its owner's channels.
constexpr int kUsedChannel = 0x80;
// The two CID values a QX-OI-AX entry may take, offered as answers 0 and 1.
constexpr uint8_t kCid46 = 0x46, kCid47 = 0x47;
// Upper limit of a sensor warm-up in seconds; the record stores milliseconds.
constexpr uint32_t kMaxWarmUpSecs = 3600;

const char kMaxEntriesText[] =
    "\r\nYou have reached the maximum number of entries!\r\n"
    "You could consider to remove a less relevant entry.\r\n";

// Count and SlotAt go through the entry order list, so a position is an index into that list and a
// slot is an index into the fixed entry area.
int Count(const LoggerConfig& r) { return ztSlotTable::Entries().Count(r); }
int SlotAt(const LoggerConfig& r, int position) { return ztSlotTable::Entries().SlotAt(r, position); }
int Kind(const LoggerConfig& r, int slot) { return r.U16(EntrySlot(slot) + kEntKind); }
QByteArray Name(const LoggerConfig& r, int slot) { return r.Text(EntrySlot(slot) + kEntName, kEntNameSize); }
// The high byte of a kind carries its category bit. For example, kind 1027 gives 4 and the output
// category 1024 gives 4, so they match. A kind can therefore be passed where a category is
// expected.
bool Belongs(int kind, int category) { return ((kind >> 8) & (category >> 8)) != 0; }

// Positions of the listed entries of a category, in list order.
std::vector<int> CategoryPositions(const LoggerConfig& r, int category) {
  std::vector<int> out;
  // The result keeps list order, so row r of a category's list is element r.
  for (int i = 0; i < Count(r); ++i) {
    if (Belongs(Kind(r, SlotAt(r, i)), category)) out.push_back(i);
  }
  return out;
}

// Slots of all 32 of any of the kinds, listed or not.
int CountKinds(const LoggerConfig& r, std::initializer_list<int> kinds) {
  // Looks at every slot, not only the listed ones; a slot still waiting on the type screen has
  // kind 0 and is not counted.
  int n = 0;
  for (int s = 0; s < kMaxEntries; ++s) {
    for (int k : kinds) {
      if (Kind(r, s) == k) ++n;
    }
  }
  return n;
}

// First slot of kind 0 that the order list does not name.
int FreeSlot(const LoggerConfig& r) {
  // A slot that already has a kind counts as taken even if the order list does not name it.
  return ztSlotTable::Entries().FreeSlot(r, [&](int s) { return Kind(r, s) != 0; });
}

// The type screen's lines of one category.
struct TypeLine {
  int category;
  const char* text;
  int kind;
};

// A category's lines, in table order, are its type-screen rows: line i takes bit i of OfferedKinds
// and the key of row i.
const TypeLine kTypeLines[] = {
    {kCategoryInput, "[%c] Internal sensors\r\n", 257},
    {kCategoryInput, "[%c] Netwerk signal\r\n", 258},
    {kCategoryInput, "[%c] Analog inputs\r\n", 259},
    {kCategoryInput, "[%c] Digital inputs\r\n", 260},
    {kCategoryInput, "[%c] Serial sensors\r\n", 261},
    {kCategoryInput, "[%c] GPS receiver\r\n", 262},
    {kCategoryInput, "[%c] Camera\r\n", 263},
    {kCategoryInput, "[%c] QX-OI-BARO\r\n", 264},
    {kCategoryInput, "[%c] QX-OI-AD\r\n", 265},
    {kCategoryInput, "[%c] QX-OI-AX\r\n", kKindQxOiAx},
    {kCategoryComputation, "[%c] Aggregation\r\n", 513},
    {kCategoryComputation, "[%c] Calculation\r\n", 514},
    {kCategoryOutput, "[%c] Host\r\n", 1025},
    {kCategoryOutput, "[%c] SMS\r\n", 1026},
    {kCategoryOutput, "[%c] Serial device\r\n", 1027},
    {kCategoryOutput, "[%c] TFT display\r\n", 1028},
    {kCategoryOutput, "[%c] QX-OO\r\n", 1029},
    {kCategoryAlarm, "[%c] Host\r\n", 2049},
    {kCategoryAlarm, "[%c] SMS\r\n", 2050},
};

std::vector<TypeLine> LinesOf(int category) {
  std::vector<TypeLine> out;
  for (const TypeLine& t : kTypeLines) {
    if (t.category == category) out.push_back(t);
  }
  return out;
}

bool Offered(const LoggerConfig& r, int kind) {
  // Sets the limits on each kind: some depend on the model's modem or on the edition bits, others
  // on how many entries of that kind already exist.
  bool modem = r.ModelModem() != 0;
  int edition = r.Edition();
  // GPS receivers, cameras, serial devices and TFT displays share two ports.
  auto port = [&] { return CountKinds(r, {262, 263, 1027, 1028}) < 2; };
  switch (kind) {
    case 257: return CountKinds(r, {257}) == 0;
    case 258: return modem && CountKinds(r, {258}) == 0;
    case 259: return (edition & kEditionA) != 0;
    case 260: return (edition & kEditionD) != 0 && CountKinds(r, {260}) < 3;
    case 261: return true;
    case 262:
    case 263:
    case 1027:
    case 1028: return port();
    case 264: return CountKinds(r, {264}) == 0;
    case 265:
    case kKindQxOiAx: return true;
    case 513: return CountKinds(r, {513}) < 16;
    case 514: return CountKinds(r, {514}) < 16;
    // Host outputs and host alarm actors share one count: a host output is offered while fewer
    // than 5 of both exist, a host alarm actor only while fewer than 4 exist.
    case 1025: return modem && CountKinds(r, {1025, 2049}) < 5;
    case 1026: return modem && CountKinds(r, {1026}) == 0;
    case 2049: return modem && CountKinds(r, {1025, 2049}) < 4;
    case 2050: return modem && CountKinds(r, {2050}) == 0;
    default: return false;
  }
}

// The channels of an owner in table order, at most 32.
std::vector<int> OwnChannels(const LoggerConfig& r, int owner, int usedBit) {
  std::vector<int> out;
  // Stops at 32 channels, which is what the two 16-row pages of the channel list can show.
  for (int i = 0; i < kMaxChannels && int(out.size()) < kMaxOwnChannels; ++i) {
    int ch = Channel(i);
    if ((r.U8(ch + kChState) & usedBit) && r.U8(ch + kChOwner) == owner) out.push_back(i);
  }
  return out;
}

int CountOwnChannels(const LoggerConfig& r, int owner) {
  int n = 0;
  for (int i = 0; i < kMaxChannels; ++i) {
    int ch = Channel(i);
    if ((r.U8(ch + kChState) & kUsedChannel) && r.U8(ch + kChOwner) == owner) ++n;
  }
  return n;
}

// The lowest channel number the owner does not use yet; numbers stay unique
// when channels have been removed.
int FreeChannelNumber(const LoggerConfig& r, int owner) {
  // Indexed by channel number 1..32, with index 0 unused. A stored number above 32 is ignored. For
  // example, numbers 1, 2 and 4 in use give 3. When all 32 numbers are taken the result is -1.
  bool used[kMaxOwnChannels + 1] = {};
  for (int i = 0; i < kMaxChannels; ++i) {
    int ch = Channel(i);
    int state = r.U8(ch + kChState);
    if ((state & kUsedChannel) && r.U8(ch + kChOwner) == owner && (state & 0x7F) <= kMaxOwnChannels) used[state & 0x7F] = true;
  }
  for (int n = 1; n <= kMaxOwnChannels; ++n) {
    if (!used[n]) return n;
  }
  return -1;
}

// ---- Entry list ----

void DrawEntryList(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  const char* name = CategoryName(l.category);
  c.Emit(Format("\f%ss\r\n\n", name));
  c.Emit("[0] Exit\r\n");
  // Only the first 16 rows get a bit and a key; later rows are listed but cannot be chosen.
  l.rowMask = 0;
  std::vector<int> positions = CategoryPositions(w, l.category);
  for (int r = 0; r < int(positions.size()); ++r) {
    if (r < kPageRows) l.rowMask = uint16_t(l.rowMask | (1u << r));
    c.Emit(Format("[%c] %s %2d >> %s\r\n", KeyOfRow(r), name, r + 1, Name(w, SlotAt(w, positions[size_t(r)])).constData()));
  }
  c.Emit(Format("[N] Add new %s\r\n>", name));
  c.state = kMenuKey;
}

void AddEntry(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int category = c.Top().category;
  int count = Count(w);
  int inCategory = int(CategoryPositions(w, category).size());
  // Refuses when the order list is full, no slot is free, or the category already has 16 entries.
  int slot = count < kMaxEntries ? FreeSlot(w) : -1;
  if (slot < 0 || inCategory >= kMaxPerCategory) {
    c.Emit(kMaxEntriesText);
    c.PressAnyKey(kRedraw);
    return;
  }
  if (!c.Push(TypeScreen, kEntries, kEntriesSize, false)) return;
  // The new entry goes at the end of the order list; the type screen reads this position to find
  // the slot.
  c.Top().position = int16_t(count);
  c.Top().category = int16_t(category);
  // The count grows only once a kind is chosen; until then the slot stays free.
  w.SetU8(kEntryOrder + count, uint8_t(slot));
  // Default name from the category and the next row. For example, with two inputs listed the name
  // is "Input 3".
  w.SetText(EntrySlot(slot) + kEntName, kEntNameSize, Format("%s %d", CategoryName(category), inCategory + 1));
}

// ---- Type screen ----

void DrawTypeScreen(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  c.Emit("\fSelect actor type\r\n\n");
  c.Emit("[0] Exit\r\n");
  // The row mask is the set of offered kinds; a key is accepted only for a set bit.
  l.rowMask = OfferedKinds(w, l.category);
  std::vector<TypeLine> lines = LinesOf(l.category);
  for (int r = 0; r < int(lines.size()); ++r) {
    // A row whose kind is not offered shows '-' instead of its key.
    c.Emit(Format(lines[size_t(r)].text, (l.rowMask & (1u << r)) ? KeyOfRow(r) : '-'));
  }
  c.Emit(">\r\n");
  c.state = kMenuKey;
}

// ---- Entry and QX-OI-AX screens ----

constexpr int kEntryWidth = 22;
constexpr int kQxWidth = 12;

// Row of the entry at a position among the entries of its own category.
int RowOf(const LoggerConfig& w, int position) {
  // The entry's kind works as the category filter because Belongs compares only the category bits.
  int kind = Kind(w, SlotAt(w, position));
  std::vector<int> positions = CategoryPositions(w, kind);
  for (int r = 0; r < int(positions.size()); ++r) {
    if (positions[size_t(r)] == position) return r;
  }
  // Falls back to the first row when the position is not among its category's entries.
  return 0;
}

QByteArray PowerLine(const LoggerConfig& w, int base, int width) {
  bool on = w.U8(base + kEntPower) != 0;
  uint32_t warm = w.U32(base + kEntWarmUp);
  QByteArray s = Format("[%c] %-*s >> %sabled", '2', width, "Sensor power", on ? "En" : "Dis");
  if (on && warm != 0) {
    // Minutes, seconds and milliseconds: all the minutes, so the longest
    // warm-up of an hour reads 60:00.000 rather than 00:00, and three digits
    // of milliseconds, so 1.05 s does not read as 1.50 s.
    uint32_t secs = warm / 1000;
    // For example, 65250 ms gives secs 65 and reads as 01:05.250.
    s += Format(", Warm up: %02u:%02u.%03u", unsigned(secs / 60), unsigned(secs % 60), unsigned(warm % 1000));
  }
  return s + "\r\n";
}

QByteArray IntervalLine(const LoggerConfig& w, int base, int width) {
  int sched = base + kEntSchedule;
  QByteArray s = Format("[%c] %-*s >> ", '3', width, "Interval") + ScheduleText(w, sched, false, kSampleKind);
  // The alarm schedule is shown only when its field is non-zero.
  if (w.U32(sched + kSchedAlarm) != 0) s += ", Alarm: " + ScheduleText(w, sched, true, kSampleKind);
  return s + "\r\n";
}

void DrawEntry(MenuContext& c, int level, bool qx) {
  LoggerConfig& w = c.Working();
  int position = c.Level(level).position;
  int slot = SlotAt(w, position);
  int base = EntrySlot(slot);
  int width = qx ? kQxWidth : kEntryWidth;
  // Drawing also repairs the CID: a value that does not include all of 0x46's bits is set to 0x46,
  // while 0x47 passes the test and is kept.
  if (qx && (w.U8(base + kEntCid) & kCid46) != kCid46) w.SetU8(base + kEntCid, kCid46);
  int row = RowOf(w, position);
  c.Emit(Format("\f%s %d\n\n", CategoryName(Kind(w, slot)), row + 1));
  c.Emit("[0] Exit\r\n");
  c.Emit(Format("[1] %-*s >> %s\r\n", width, "Name", Name(w, slot).constData()));
  c.Emit(PowerLine(w, base, width));
  c.Emit(IntervalLine(w, base, width));
  if (qx) {
    c.Emit(Format("[4] %-*s >> 0x%02X\r\n", width, "CID", unsigned(w.U8(base + kEntCid))));
    c.Emit(Format("[5] %-*s >> %d\r\n", width, "Channels", CountOwnChannels(w, slot)));
  }
  c.Emit(Format("[P] %-*s >> %d\r\n", width, "Position", row + 1));
  c.Emit("[R] Remove\r\n");
  c.Emit(qx ? "[-] Test measurement\r\n[-] Auxilary terminal\r\n>" : ">");
  c.state = kMenuKey;
}

void DrawEntryScreen(MenuContext& c, int level) { DrawEntry(c, level, false); }
void DrawQxOiAx(MenuContext& c, int level) { DrawEntry(c, level, true); }

void MoveEntry(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int position = c.Top().position;
  std::vector<int> positions = CategoryPositions(w, Kind(w, SlotAt(w, position)));
  if (int(positions.size()) > kMaxPerCategory) positions.resize(kMaxPerCategory);
  int own = 0;
  for (int r = 0; r < int(positions.size()); ++r) {
    if (positions[size_t(r)] == position) own = r;
  }
  // Target row, 1-based in the answer and 0-based in `to`; the current row is the default, and the
  // range is the category's entries up to 16.
  int to = int(ParseNumber(c.Line(), own + 1, 1, double(positions.size()))) - 1;
  // Moves within the order list from this entry's position to the position of the entry now at the
  // target row.
  if (to >= 0 && to < int(positions.size())) ztSlotTable::Entries().Move(w, position, positions[size_t(to)]);
  c.Pop();
}

void RemoveEntry(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int position = c.Top().position;
  int slot = SlotAt(w, position);
  for (int i = 0; i < kMaxChannels; ++i) {
    int ch = Channel(i);
    // Every channel owned by the removed slot is cleared first, so no channel is left pointing at
    // a freed slot.
    if (w.U8(ch + kChState) != 0 && w.U8(ch + kChOwner) == slot) std::memset(w.Data() + ch, 0, kChannelSize);
  }
  c.channelsChanged = true;
  // Removal from the order list shifts later positions, so the screen is popped rather than
  // redrawn.
  ztSlotTable::Entries().RemoveAt(w, position);
  c.Pop();
}

void EntryKeys(MenuContext& c, int level, bool qx) {
  LoggerConfig& w = c.Working();
  // A zero state means there is nothing to handle on this call.
  int s = c.Dispatch(level, qx ? DrawQxOiAx : DrawEntryScreen);
  if (s == 0) return;
  int position = c.Top().position;
  int slot = SlotAt(w, position);
  int base = EntrySlot(slot);
  switch (s) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        case '1':
          c.Emit("Name: ");
          c.StartLineInput(Name(w, slot), kEntNameSize, kLineText, kStoreName);
          break;
        case '2':
          c.Emit("Sensor power (0 = Disabled, 1 = Enabled): ");
          c.state = kAnswerPower;
          break;
        case '3': PushIntervalScreen(c, base + kEntSchedule, kSampleKind); break;
        case '4':
          if (!qx) break;
          c.Emit(Format("CID (0 = 0x%02X, 1 = 0x%02X): ", unsigned(kCid46), unsigned(kCid47)));
          c.state = kAnswerCid;
          break;
        case '5':
          // The channel list works over the channel area, not the entry area; it is opened only on
          // a QX-OI-AX screen.
          if (!qx || !c.Push(ChannelList, kChannels, kChannelsSize, false)) break;
          c.Top().owner = int16_t(slot);
          // In the channel list, category holds the used bit that OwnChannels filters on.
          c.Top().category = kUsedChannel;
          break;
        case 'P': {
          // The position question offers at most 16 rows, matching MoveEntry's limit.
          int n = std::min<int>(int(CategoryPositions(w, Kind(w, slot)).size()), kMaxPerCategory);
          c.Emit(Format("Move to position (1..%d): ", n));
          c.StartLineInput(QByteArray(), 0, kLineDecimal, kStoreMove);
          break;
        }
        case 'R': c.AskRemove(); break;
        default: break;
      }
      break;
    case kStoreName:
      w.SetText(base + kEntName, kEntNameSize, c.Line());
      c.state = kRedraw;
      break;
    case kAnswerPower:
      c.state = kRedraw;
      // Any answer other than 0 or 1 only redraws and leaves power as it was.
      if (c.key != '0' && c.key != '1') break;
      w.SetU8(base + kEntPower, uint8_t(c.key - '0'));
      if (c.key == '0') {
        // Switching power off also clears the warm-up, so PowerLine shows no warm-up.
        w.SetU32(base + kEntWarmUp, 0);
      } else {
        c.Emit("\r\n\nSensor warm up time (resolution 0.25 sec): ");
        // The prompt shows the stored milliseconds as seconds with two decimals.
        c.StartLineInput(Fixed(w.U32(base + kEntWarmUp) / 1000.0, 2), 0, kLineDecimal, kStoreWarmUp);
      }
      break;
    case kStoreWarmUp: {
      // Parses seconds with the stored value as the default and 0..3600 as the range, then stores
      // the value in milliseconds, truncated.
      double secs = ParseNumber(c.Line(), w.U32(base + kEntWarmUp) / 1000.0, 0, kMaxWarmUpSecs);
      w.SetU32(base + kEntWarmUp, uint32_t(secs * 1000));
      c.state = kRedraw;
      break;
    }
    case kAnswerCid:
      // Answer 0 stores 0x46 and answer 1 stores 0x47; any other key changes nothing.
      if (qx && (c.key == '0' || c.key == '1')) w.SetU8(base + kEntCid, c.key == '0' ? kCid46 : kCid47);
      c.state = kRedraw;
      break;
    case kStoreMove: MoveEntry(c); break;
    case kRemoveQuestion:
      // Keys other than Y and N leave the question open.
      if (c.key == 'N') c.state = kRedraw;
      if (c.key == 'Y') RemoveEntry(c);
      break;
    default: break;
  }
}

// ---- Channels ----

void DrawChannelList(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  std::vector<int> own = OwnChannels(w, l.owner, l.category);
  // Position 0 is page 1; page 2 starts at row 16.
  c.Emit(QByteArray("\fChannels") + (l.position > 0 ? ", page 2 of 2" : ", page 1 of 2") + "\r\n\n[0] Exit\r\n");
  // Always shows 16 rows per page across the 32 possible channel numbers, whether or not they are
  // used.
  for (int r = 0; r < kPageRows && l.position + r < kMaxOwnChannels; ++r) {
    int n = l.position + r;
    // Rows past the owner's channels read "Not used".
    QByteArray name = n < int(own.size()) ? ParamName(w, w.U8(Channel(own[size_t(n)]) + kChParam)) : "Not used";
    c.Emit(Format("[%c] Channel %2d >> %s\r\n", KeyOfRow(r), n + 1, name.constData()));
  }
  c.Emit(l.position == 0 ? "[N] Next page\r\n>" : "[P] Previous page\r\n>");
  // Here rowMask holds the number of the owner's channels, not a bit mask; ChannelList reads it as
  // a count.
  l.rowMask = uint16_t(own.size());
  c.state = kMenuKey;
}

void AddChannel(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int owner = c.Top().owner;
  int index = -1;
  for (int i = 0; i < kMaxChannels && index < 0; ++i) {
    // The channel is taken from the shared table: the first entry whose state byte is zero.
    if (w.U8(Channel(i) + kChState) == 0) index = i;
  }
  int number = FreeChannelNumber(w, owner);
  // Refuses when the table has no free entry, no number is free, or the owner already has 32
  // channels.
  if (index < 0 || number < 0 || CountOwnChannels(w, owner) >= kMaxOwnChannels) {
    c.Emit(kMaxEntriesText);
    c.PressAnyKey(kRedraw);
    return;
  }
  // The owner is written with the parameter, so leaving the selection
  // without a choice leaves the channel table exactly as it was.
  if (!c.Push(ParameterSelection, Channel(index), kChannelSize, false)) return;
  c.Top().owner = int16_t(owner);
  // Category carries the state byte the selection will store: the used bit plus the new number,
  // for example 0x80 + 3 for channel number 3.
  c.Top().category = int16_t(kUsedChannel + number);
}

void DrawSelection(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  // Lists at most kMaxParams parameters, in parameter order.
  int count = std::min(w.ParamCount(), kMaxParams);
  QByteArray title = "\fSelect parameter";
  // The page title appears only when there are more than 16 parameters. For example, 20 parameters
  // at position 16 give "page 2 of 2".
  if (count > kPageRows) title += Format(", page %d of %d", l.position / kPageRows + 1, (count - 1) / kPageRows + 1);
  c.Emit(title + "\r\n\n[0] Exit\r\n");
  l.rowMask = 0;
  for (int r = 0; r < kPageRows && l.position + r < count; ++r) {
    int slot = ParamSlotAt(w, l.position + r);
    l.rowMask = uint16_t(l.rowMask | (1u << r));
    c.Emit(Format("[%c] %-15s %s\r\n", KeyOfRow(r), ParamCode(w, slot).constData(), ParamName(w, slot).constData()));
  }
  // A next page is offered only when this page is full and another page can follow.
  if (l.position < kMaxParams - kPageRows && l.rowMask == 0xFFFF) c.Emit("[N] Next page\r\n");
  if (l.position >= kPageRows) c.Emit("[P] Previous page\r\n");
  c.state = kMenuKey;
}

void DrawChannel(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  int ch = c.Level(level).blockOffset;
  c.Emit("\fChannel\r\n\n");
  // The parameter line has no key; this screen only shows the parameter or removes the channel.
  c.Emit("[0] Exit\r\n[-] Parameter >> " + ParamName(w, w.U8(ch + kChParam)) + "\r\n[R] Remove\r\n>");
  c.state = kMenuKey;
}

}  // namespace

const char* CategoryName(int kind) {
  // Kind ranges by high byte; the category constants fall in the same ranges, and anything outside
  // them reads as "Input".
  if (kind >= 512 && kind <= 767) return "Computation";
  if (kind >= 1024 && kind <= 1279) return "Output";
  if (kind >= 2048 && kind <= 2303) return "Alarm actor";
  return "Input";
}

uint16_t OfferedKinds(const LoggerConfig& r, int category) {
  uint16_t mask = 0;
  std::vector<TypeLine> lines = LinesOf(category);
  for (int i = 0; i < int(lines.size()); ++i) {
    // Bit i stands for the category's i-th type line, the row of key i+1.
    if (Offered(r, lines[size_t(i)].kind)) mask = uint16_t(mask | (1u << i));
  }
  return mask;
}

bool PushEntryList(MenuContext& c, int category) {
  // The list starts at its first row.
  if (!c.Push(EntryList, kEntries, kEntriesSize, true)) return false;
  c.Top().position = 0;
  c.Top().category = int16_t(category);
  return true;
}

void EntryList(MenuContext& c, int level) {
  switch (c.Dispatch(level, DrawEntryList)) {
    case kMenuKey: {
      const LoggerConfig& w = c.Working();
      MenuLevel& l = c.Top();
      int row = RowOfKey(c.key);
      if (c.key == '0') {
        c.ExitLevel();
      } else if (c.key == 'N') {
        AddEntry(c);
      } else if (row >= 0 && (l.rowMask & (1u << row))) {
        std::vector<int> positions = CategoryPositions(w, l.category);
        // The row must still exist; the mask may be older than the current list.
        if (row >= int(positions.size())) break;
        int position = positions[size_t(row)];
        // QX-OI-AX entries get the screen with CID and channels.
        MenuHandler screen = Kind(w, SlotAt(w, position)) == kKindQxOiAx ? QxOiAxScreen : EntryScreen;
        if (c.Push(screen, kEntries, kEntriesSize, false)) c.Top().position = int16_t(position);
      }
      break;
    }
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    default: break;
  }
}

void TypeScreen(MenuContext& c, int level) {
  if (c.Dispatch(level, DrawTypeScreen) != kMenuKey) return;
  LoggerConfig& w = c.Working();
  MenuLevel& l = c.Top();
  if (c.key == '0') {
    c.ExitLevel();
    return;
  }
  int row = RowOfKey(c.key);
  std::vector<TypeLine> lines = LinesOf(l.category);
  if (row < 0 || row >= int(lines.size()) || !(l.rowMask & (1u << row))) return;
  int kind = lines[size_t(row)].kind;
  int slot = SlotAt(w, l.position);
  // Storing the kind marks the slot as taken for FreeSlot and CountKinds.
  w.SetU16(EntrySlot(slot) + kEntKind, uint16_t(kind));
  // The count now includes the entry placed at the end of the order list by AddEntry.
  int count = Count(w) + 1;
  w.SetU16(kEntryCount, uint16_t(count));
  // A QX-OI-AX entry is renamed after the new total entry count, not after its row in the
  // category.
  if (kind == kKindQxOiAx) w.SetText(EntrySlot(slot) + kEntName, kEntNameSize, Format("QX-OI-AX %d", count));
  // The type screen is replaced by the entry screen, so Exit there returns to the entry list.
  c.Replace(kind == kKindQxOiAx ? QxOiAxScreen : EntryScreen);
}

void EntryScreen(MenuContext& c, int level) { EntryKeys(c, level, false); }

void QxOiAxScreen(MenuContext& c, int level) { EntryKeys(c, level, true); }

void ChannelList(MenuContext& c, int level) {
  if (c.Dispatch(level, DrawChannelList) != kMenuKey) return;
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Top();
  // The count stored by DrawChannelList.
  int count = l.rowMask;
  int row = RowOfKey(c.key);
  if (c.key == '0') {
    c.ExitLevel();
  } else if (c.key == 'P' && l.position > 0) {
    l.position = 0;
    c.state = kRedraw;
  } else if (c.key == 'N' && l.position == 0 && count >= kPageRows) {
    l.position = kPageRows;
    c.state = kRedraw;
  } else if (c.key == 'N') {
    AddChannel(c);
  } else if (row >= 0 && l.position + row < count) {
    std::vector<int> own = OwnChannels(w, l.owner, l.category);
    int n = l.position + row;
    // Opens the chosen channel over its own block in the channel table.
    if (n < int(own.size())) c.Push(ChannelScreen, Channel(own[size_t(n)]), kChannelSize, false);
  }
}

void ParameterSelection(MenuContext& c, int level) {
  if (c.Dispatch(level, DrawSelection) != kMenuKey) return;
  LoggerConfig& w = c.Working();
  MenuLevel& l = c.Top();
  int row = RowOfKey(c.key);
  if (c.key == '0') {
    c.ExitLevel();
  } else if (c.key == 'N' && l.position < kMaxParams - kPageRows && l.rowMask == 0xFFFF) {
    l.position = int16_t(l.position + kPageRows);
    c.state = kRedraw;
  } else if (c.key == 'P' && l.position >= kPageRows) {
    l.position = int16_t(l.position - kPageRows);
    c.state = kRedraw;
  } else if (row >= 0 && (l.rowMask & (1u << row))) {
    int ch = l.blockOffset;
    // State, owner and parameter are all written together at the choice, so exiting without a
    // choice leaves the free entry zeroed.
    w.SetU8(ch + kChState, uint8_t(l.category));
    w.SetU8(ch + kChOwner, uint8_t(l.owner));
    w.SetU8(ch + kChParam, uint8_t(ParamSlotAt(w, l.position + row)));
    c.channelsChanged = true;
    c.Pop();
  }
}

void ChannelScreen(MenuContext& c, int level) {
  int s = c.Dispatch(level, DrawChannel);
  if (s == kMenuKey) {
    if (c.key == '0') c.ExitLevel();
    if (c.key == 'R') c.AskRemove();
  } else if (s == kRemoveQuestion) {
    // Only the answer to the remove question removes the channel.
    if (c.key == 'Y') {
      // Zeroing the whole block frees the table entry for AddChannel, which looks for a zero state
      // byte.
      std::memset(c.Working().Data() + c.Top().blockOffset, 0, kChannelSize);
      c.channelsChanged = true;
      c.Pop();
    } else if (c.key == 'N') {
      c.state = kRedraw;
    }
  }
}

}  // namespace ztEmuScreens
