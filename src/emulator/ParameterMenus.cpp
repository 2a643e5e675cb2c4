/*
 * Edits the parameter table of the working record through two screens. The list shows the order
 * list sixteen positions per page and pushes the parameter screen over the parameter block with
 * the chosen position; adding a parameter first appends a free slot to the order list. The
 * parameter screen finds its slot from that position on each step. It starts line input for a
 * field and stores the line when Dispatch returns that field's resume state, clamping each value
 * between its neighbouring limits. Moving and removing change the order list and pop back to the
 * list.
 */
#include "emulator/ParameterMenus.h"
#include "emulator/SlotTable.h"

#include <cstring>

using namespace ztMenu;
using namespace ztCfg;

namespace ztEmuScreens {

namespace {

// Own states of the parameter screen.
constexpr int kStoreCode = 262;
// None of these states has the line bit 0x200, so they are reached only as resume states
// (kAnswerRecord is set directly), and the key that arrives in them is upper-cased.
constexpr int kStoreName = 263;
constexpr int kStoreMove = 264;
constexpr int kStoreUnit = 1027;
constexpr int kStoreInitial = 1028;
constexpr int kStoreMinimum = 1029;
constexpr int kStoreLowLow = 1030;
constexpr int kStoreLow = 1031;
constexpr int kStoreHigh = 1032;
constexpr int kStoreHighHigh = 1033;
constexpr int kStoreMaximum = 1034;
constexpr int kStoreDecimals = 1035;
constexpr int kAnswerRecord = 1036;

constexpr int kPageRows = 16;
// The last page that can start a further one: 96 parameters on six pages.
constexpr int kLastPageStart = kMaxParams - kPageRows;

int Count(const LoggerConfig& r) { return ztSlotTable::Parameters().Count(r); }

bool SameCode(const QByteArray& a, const QByteArray& b) {
  // ASCII case-insensitive and length-exact: "par001" equals "PAR001", but "PAR01" does not.
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Gives a free slot (empty code, not listed) a generated code and name.
void NameNewParameter(LoggerConfig& w, int slot, int number) {
  int used = number;
  // Example: slot 4 with number 5 gets PAR005 and "Parameter 5", or PAR006 and "Parameter 6" when
  // another slot already has PAR005; the slot's own old code never counts as taken.
  QByteArray code = UnusedParamCode(w, number, slot, &used);
  w.SetText(ParamSlot(slot) + kParCode, kParCodeSize, code);
  w.SetText(ParamSlot(slot) + kParName, kParNameSize, Format("Parameter %d", used));
}

// First slot with an empty code that the order list does not name.
int FreeSlot(const LoggerConfig& w) {
  // The predicate marks a slot as occupied when its code is not empty.
  return ztSlotTable::Parameters().FreeSlot(w, [&](int s) { return !ParamCode(w, s).isEmpty(); });
}

// ---- Parameter list ----

void DrawList(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  int count = Count(w);
  QByteArray title = "\fParameter";
  // Example: 20 parameters at position 16 give "page 2 of 2"; with 16 or fewer no page number is
  // shown.
  if (count > kPageRows) title += Format(", page %d of %d", l.position / kPageRows + 1, (count - 1) / kPageRows + 1);
  c.Emit(title + "\r\n\n[0] Exit\r\n");
  l.rowMask = 0;
  for (int r = 0; r < kPageRows && l.position + r < count; ++r) {
    int slot = ParamSlotAt(w, l.position + r);
    l.rowMask = uint16_t(l.rowMask | (1u << r));
    c.Emit(Format("[%c] Parameter %2d >> %-15s %s\r\n", KeyOfRow(r), l.position + r + 1, ParamCode(w, slot).constData(),
                  ParamName(w, slot).constData()));
  }
  // Next page appears only on a full page that starts below 80. So with exactly 16 parameters, N
  // on page 1 opens an empty page 2, where N adds the 17th; at 96 the last page offers Add, which
  // AddParameter refuses.
  if (l.position < kLastPageStart && l.rowMask == 0xFFFF) {
    c.Emit("[N] Next page\r\n");
  } else {
    c.Emit("[N] Add new parameter\r\n");
  }
  if (l.position >= kPageRows) c.Emit("[P] Previous page\r\n");
  c.state = kMenuKey;
}

void AddParameter(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int count = Count(w);
  int slot = count < kMaxParams ? FreeSlot(w) : -1;
  if (slot < 0) {
    c.Emit(
        "\r\nYou have reached the maximum number of parameters!\r\n"
        "You could consider to remove a less relevant parameter to free an entry.\r\n");
    c.PressAnyKey(kRedraw);
    return;
  }
  // The push comes first, so a refused push leaves the order list and the count unchanged; the new
  // level's position is count, the new last place.
  if (!c.Push(ParameterScreen, kParameters, kParametersSize, false)) return;
  c.Top().position = int16_t(count);
  // Without a committed copy on the pushed level, these working-record changes are saved or
  // reverted with an enclosing level.
  w.SetU8(kParamOrder + count, uint8_t(slot));
  w.SetU16(kParamCount, uint16_t(count + 1));
  NameNewParameter(w, slot, slot + 1);
}

// ---- Parameter screen ----

struct ValueField {
  uint8_t key;
  const char* prompt;
  int offset;
  int state;
};

// Keys 5..9, A and B, each with the field it edits and the resume state that stores it;
// ParameterScreen's switch handles its other keys before this table.
const ValueField kValues[] = {
    {'5', "Minimum value: ", kParMinimum, kStoreMinimum},
    {'6', "Low-low limit: ", kParLowLow, kStoreLowLow},
    {'7', "Low limit: ", kParLow, kStoreLow},
    {'8', "High limit: ", kParHigh, kStoreHigh},
    {'9', "High-high limit: ", kParHighHigh, kStoreHighHigh},
    {'A', "Maximum value: ", kParMaximum, kStoreMaximum},
    {'B', "Initial value: ", kParInitial, kStoreInitial},
};

int Decimals(const LoggerConfig& w, int base) { return w.U8(base + kParDecimals); }

QByteArray Value(const LoggerConfig& w, int base, int field) {
  return Fixed(double(w.F32(base + field)), Decimals(w, base));
}

void DrawParameter(MenuContext& c, int level) {
  LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  int slot = ParamSlotAt(w, l.position);
  int base = ParamSlot(slot);
  // A listed slot with an empty code gets named when drawn, with its position plus one as the
  // first number tried.
  if (ParamCode(w, slot).isEmpty()) NameNewParameter(w, slot, l.position + 1);
  // Equal minimum and maximum, as in a slot of zero bytes, reset the slot to defaults: 0 up to
  // low, 100 from high, 2 decimals, recorded. So drawing can change the working record.
  if (w.F32(base + kParMinimum) == w.F32(base + kParMaximum)) {
    for (int f : {kParInitial, kParMinimum, kParLowLow, kParLow}) w.SetF32(base + f, 0.0f);
    for (int f : {kParHigh, kParHighHigh, kParMaximum}) w.SetF32(base + f, 100.0f);
    w.SetU8(base + kParDecimals, 2);
    w.SetU8(base + kParRecord, 1);
  }
  c.Emit(Format("\fParameter %d\n\n", l.position + 1));
  c.Emit("[0] Exit\r\n");
  c.Emit(Format("[1] Code            >> %s\r\n", ParamCode(w, slot).constData()));
  c.Emit(Format("[2] Name            >> %s\r\n", ParamName(w, slot).constData()));
  c.Emit(Format("[3] Unit            >> %s\r\n", w.Text(base + kParUnit, kParUnitSize).constData()));
  c.Emit(Format("[4] Decimals        >> %d", Decimals(w, base)));
  c.Emit("\r\n[5] Minimum value   >> " + Value(w, base, kParMinimum));
  c.Emit("\r\n[6] Low-low limit   >> " + Value(w, base, kParLowLow));
  c.Emit("\r\n[7] Low limit       >> " + Value(w, base, kParLow));
  c.Emit("\r\n[8] High limit      >> " + Value(w, base, kParHigh));
  c.Emit("\r\n[9] High-high limit >> " + Value(w, base, kParHighHigh));
  c.Emit("\r\n[A] Maximum value   >> " + Value(w, base, kParMaximum));
  c.Emit("\r\n[B] Initial value   >> " + Value(w, base, kParInitial));
  c.Emit(Format("\r\n[C] Record          >> %s\r\n", w.U8(base + kParRecord) ? "Yes" : "No"));
  c.Emit(Format("[P] Position        >> %d\r\n", l.position + 1));
  c.Emit("[R] Remove\r\n>");
  c.state = kMenuKey;
}

// The limits of each value follow from its neighbours.
void StoreValue(LoggerConfig& w, int base, int state, const QByteArray& line) {
  auto f = [&](int field) { return double(w.F32(base + field)); };
  int field = kParInitial;
  double low = 0, high = 0;
  // Each value is clamped between its neighbours; an empty line keeps the current value and
  // unreadable text gives low. Example: with low-low 10 and high 90, typing 5 for low stores 10.
  switch (state) {
    case kStoreInitial: field = kParInitial, low = f(kParLow), high = f(kParHigh); break;
    case kStoreMinimum: field = kParMinimum, low = -1e9, high = f(kParHigh); break;
    case kStoreLowLow: field = kParLowLow, low = f(kParMinimum), high = f(kParHigh); break;
    case kStoreLow: field = kParLow, low = f(kParLowLow), high = f(kParHigh); break;
    case kStoreHigh: field = kParHigh, low = f(kParLow), high = f(kParHighHigh); break;
    case kStoreHighHigh: field = kParHighHigh, low = f(kParLow), high = f(kParMaximum); break;
    case kStoreMaximum: field = kParMaximum, low = f(kParLow), high = 1e9; break;
    default: return;
  }
  w.SetF32(base + field, float(ParseNumber(line, f(field), low, high)));
}

// Low-low, low and initial up to the values below them; high-high, high and
// initial down to the values above them.
void OrderLimits(LoggerConfig& w, int base) {
  // Example: minimum 0, low-low 20, low 10 and initial 5 become low 20 and initial 20. The upward
  // chain runs first, so the downward one leaves initial no higher than high.
  auto raise = [&](int field, int floor) {
    if (w.F32(base + field) < w.F32(base + floor)) w.SetF32(base + field, w.F32(base + floor));
  };
  auto lower = [&](int field, int ceiling) {
    if (w.F32(base + field) > w.F32(base + ceiling)) w.SetF32(base + field, w.F32(base + ceiling));
  };
  raise(kParLowLow, kParMinimum);
  raise(kParLow, kParLowLow);
  raise(kParInitial, kParLow);
  lower(kParHighHigh, kParMaximum);
  lower(kParHigh, kParHighHigh);
  lower(kParInitial, kParHigh);
}

void StoreCode(MenuContext& c, int slot) {
  LoggerConfig& w = c.Working();
  QByteArray code = c.Line();
  // An empty code marks a free slot, so it is never a parameter's code.
  if (code.isEmpty() || ParamCodeTaken(w, code, slot)) {
    c.Emit("\r\nThe code you entered is not unique and not accepted.");
    c.PressAnyKey(kRedraw);
    return;
  }
  w.SetText(ParamSlot(slot) + kParCode, kParCodeSize, code);
  c.state = kRedraw;
}

void MoveParameter(MenuContext& c) {
  LoggerConfig& w = c.Working();
  int count = Count(w);
  int from = c.Top().position;
  // The line comes from decimal input: with at least three parameters, "2.7" becomes index 1, and
  // an empty line keeps the current position.
  int to = int(ParseNumber(c.Line(), from + 1, 1, count)) - 1;
  ztSlotTable::Parameters().Move(w, from, to);
  c.Pop();
  // After Pop the top level is the list, which now shows the page holding the new place; for
  // example, index 20 gives page start 16.
  c.Top().position = int16_t(to / kPageRows * kPageRows);
}

void RemoveParameter(MenuContext& c, int slot) {
  LoggerConfig& w = c.Working();
  // Any used channel (state not 0) that refers to this slot blocks removal; the message names the
  // owning entry of the first such channel.
  for (int i = 0; i < kMaxChannels; ++i) {
    int ch = Channel(i);
    if (w.U8(ch + kChState) != 0 && w.U8(ch + kChParam) == slot) {
      QByteArray owner = w.Text(EntrySlot(w.U8(ch + kChOwner)) + kEntName, kEntNameSize);
      c.Emit(Format("\r\nThis parameter is in use by actor %s!", owner.constData()));
      c.PressAnyKey(kRedraw);
      return;
    }
  }
  ztSlotTable::Parameters().RemoveAt(w, c.Top().position);
  c.Pop();
}

}  // namespace

int ParamSlotAt(const LoggerConfig& r, int position) { return r.ParamOrder(position); }

QByteArray ParamCode(const LoggerConfig& r, int slot) { return r.Text(ParamSlot(slot) + kParCode, kParCodeSize); }

QByteArray ParamName(const LoggerConfig& r, int slot) { return r.Text(ParamSlot(slot) + kParName, kParNameSize); }

bool ParamCodeTaken(const LoggerConfig& r, const QByteArray& code, int exceptSlot) {
  for (int s = 0; s < kMaxParams; ++s) {
    if (s != exceptSlot && SameCode(ParamCode(r, s), code)) return true;
  }
  return false;
}

QByteArray UnusedParamCode(const LoggerConfig& r, int number, int exceptSlot, int* used) {
  // 96 slots hold at most 96 codes, so a free number comes within 97 tries.
  QByteArray code;
  for (int n = number;; ++n) {
    code = Format("PAR%03d", n);
    if (!ParamCodeTaken(r, code, exceptSlot)) {
      if (used) *used = n;
      return code;
    }
  }
}

void ParameterList(MenuContext& c, int level) {
  switch (c.Dispatch(level, DrawList)) {
    case kMenuKey: {
      MenuLevel& l = c.Top();
      int row = RowOfKey(c.key);
      if (c.key == '0') {
        c.ExitLevel();
      } else if (c.key == 'N' && l.position < kLastPageStart && l.rowMask == 0xFFFF) {
        l.position = int16_t(l.position + kPageRows);
        c.state = kRedraw;
      } else if (c.key == 'N') {
        AddParameter(c);
      } else if (c.key == 'P' && l.position >= kPageRows) {
        l.position = int16_t(l.position - kPageRows);
        c.state = kRedraw;
      } else if (row >= 0 && (l.rowMask & (1u << row))) {
        int position = l.position + row;
        // Like adding, opening a row pushes without a committed copy, so the edits stay in the
        // working record.
        if (c.Push(ParameterScreen, kParameters, kParametersSize, false)) c.Top().position = int16_t(position);
      }
      break;
    }
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    default: break;
  }
}

void ParameterScreen(MenuContext& c, int level) {
  LoggerConfig& w = c.Working();
  int s = c.Dispatch(level, DrawParameter);
  // A non-zero result comes only while this level is the top one, so Top().position below belongs
  // to this screen.
  if (s == 0) return;
  int slot = ParamSlotAt(w, c.Top().position);
  int base = ParamSlot(slot);
  switch (s) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); return;
        case '1':
          c.Emit("Code: ");
          c.StartLineInput(ParamCode(w, slot), kParCodeSize, kLineText, kStoreCode);
          return;
        case '2':
          c.Emit("Name: ");
          c.StartLineInput(ParamName(w, slot), kParNameSize, kLineText, kStoreName);
          return;
        case '3':
          c.Emit("Unit: ");
          c.StartLineInput(w.Text(base + kParUnit, kParUnitSize), kParUnitSize, kLineText, kStoreUnit);
          return;
        case '4':
          c.Emit("Decimals (0..6): ");
          // maxSize 0 leaves the length unlimited; ParseNumber later limits the value to 0..6, so
          // "-2" gives 0.
          c.StartLineInput(Format("%d", Decimals(w, base)), 0, kLineInteger, kStoreDecimals);
          return;
        case 'C':
          c.Emit("Record historical values (0 = No, 1 = Yes): ");
          // No line input here: the next single key is the answer, and a key other than '0' or '1'
          // leaves the setting as it was.
          c.state = kAnswerRecord;
          return;
        case 'P':
          c.Emit(Format("Move to position (1..%d): ", Count(w)));
          c.StartLineInput(QByteArray(), 0, kLineDecimal, kStoreMove);
          return;
        case 'R': c.AskRemove(); return;
        default: break;
      }
      // A key found neither in the switch nor in kValues does nothing, and the menu keeps waiting.
      for (const ValueField& v : kValues) {
        if (c.key == v.key) {
          c.Emit(v.prompt);
          c.StartLineInput(Value(w, base, v.offset), 0, kLineDecimal, v.state);
        }
      }
      break;
    case kStoreCode: StoreCode(c, slot); break;
    case kStoreName:
      w.SetText(base + kParName, kParNameSize, c.Line());
      c.state = kRedraw;
      break;
    case kStoreUnit:
      w.SetText(base + kParUnit, kParUnitSize, c.Line());
      c.state = kRedraw;
      break;
    case kStoreDecimals:
      w.SetU8(base + kParDecimals, uint8_t(ParseNumber(c.Line(), Decimals(w, base), 0, 6)));
      OrderLimits(w, base);
      c.state = kRedraw;
      break;
    case kStoreInitial:
    case kStoreMinimum:
    case kStoreLowLow:
    case kStoreLow:
    case kStoreHigh:
    case kStoreHighHigh:
    case kStoreMaximum:
      StoreValue(w, base, s, c.Line());
      OrderLimits(w, base);
      c.state = kRedraw;
      break;
    case kAnswerRecord:
      if (c.key == '0' || c.key == '1') w.SetU8(base + kParRecord, uint8_t(c.key - '0'));
      c.state = kRedraw;
      break;
    case kStoreMove: MoveParameter(c); break;
    case kRemoveQuestion:
      // Any other key keeps kRemoveQuestion, so the question waits for Y or N.
      if (c.key == 'N') c.state = kRedraw;
      if (c.key == 'Y') RemoveParameter(c, slot);
      break;
    default: break;
  }
}

}  // namespace ztEmuScreens
