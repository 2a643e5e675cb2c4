#pragma once
#include "emulator/LoggerConfig.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdint>

// The engine under every screen of the emulated logger's text menu: a stack
// of menu levels, one key per step, a line editor for typed values, yes/no
// questions and commit or revert of the data a level edits.
//
// A screen handler has one shape:
//   void Screen(MenuContext& c, int level) {
//     switch (c.Dispatch(level, DrawScreen)) {
//       case ztMenu::kMenuKey: ...key actions on c.key...; break;
//       case ztMenu::kSaveQuestion: c.AnswerSaveQuestion(); break;
//       case <own resume state>: ...store c.Line()...; break;
//     }
//   }
// and its drawer ends with c.state = ztMenu::kMenuKey (and sets the row mask
// where it shows rows). Every screen text starts with a form feed.

class MenuContext;
using MenuHandler = void (*)(MenuContext& c, int level);

// Where the engine's text goes and its keys come from (the emulated logger driver).
class MenuIo {
 public:
  virtual ~MenuIo() = default;
  // One piece of text; false when it was dropped as a whole.
  virtual bool EmitText(const char* bytes, int length) = 0;
  // 1 a key was taken, 0 none waiting, -1 not open.
  virtual int TakeKey(uint8_t& key) = 0;
};

namespace ztMenu {

// Input states.
inline constexpr int kRedraw = 1;
inline constexpr int kMenuKey = 257;
inline constexpr int kSaveQuestion = 258;
inline constexpr int kRemoveQuestion = 259;
inline constexpr int kLineText = 513;
inline constexpr int kLineInteger = 515;
inline constexpr int kLineDecimal = 516;
inline constexpr int kLineTime = 518;
inline constexpr int kAnyKey = 520;
inline constexpr int kLineBit = 0x200;

inline constexpr int kMaxDepth = 7;
inline constexpr int kLineSize = 128;

// "1".."9" rows 0..8, "A".."G" (either case) rows 9..15; -1 otherwise.
int RowOfKey(uint8_t key);
// "1".."9", "A".."G", "-" for any other row.
char KeyOfRow(int row);

// Empty text: def. Otherwise "," reads as ".", the number is read in the C
// locale (leading number, rest ignored) and limited to low..high; no number
// at all gives low.
double ParseNumber(const QByteArray& text, double def, double low, double high);
// Milliseconds from "h:m[:s]" (minutes and seconds above 59 read as 59) or
// from decimal seconds; empty text gives def. Worked out in 64 bits and
// limited to low..high, so large inputs never wrap.
uint32_t ParseTime(const QByteArray& text, uint32_t def, uint32_t low, uint32_t high);
// "hh:mm:ss", "Disabled", or for 0: "00:00:00" (kind 0), "Data log interval"
// (kind 16), "Not used" (other kinds).
QByteArray IntervalText(uint32_t ms, int kind, bool disabled);
// Takes list[from] out and inserts it at to; no effect when either is outside size.
void MoveInList(uint8_t* list, int size, int from, int to);

// printf for 8-bit screen texts. Integers and texts only: numbers with
// decimals go through Fixed so that they never follow the user's locale.
QByteArray Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Fixed-point text with the given decimals (0..9), C locale.
QByteArray Fixed(double value, int decimals);

}  // namespace ztMenu

// One level of the menu stack. The block is a range of the records, the same
// offset in the working and (when hasCommitted) the committed record.
struct MenuLevel {
  bool hasCommitted = false;
  int blockOffset = 0;
  int16_t blockSize = 0;
  int16_t position = 0;       // first row shown, item position, or schedule kind
  int16_t owner = 0;          // entry slot owning the channels
  int16_t category = 0;       // entry category, used-channel bit or channel state
  uint16_t rowMask = 0;       // valid row keys (channel list: channel count)
  uint8_t requiredVersion = 0;
};

class MenuContext {
 public:
  // Zeroes everything, copies the committed record over the working one and
  // puts the root screen at level 0 with the whole record as its block.
  void Initialise(MenuIo* io, LoggerConfig* working, LoggerConfig* committed, MenuHandler root);
  // One step: the root handler with level 0.
  void Step();

  // The core of a screen handler: descends to the top level, redraws when
  // due, takes at most one key and runs the line editor. Returns the state
  // to act on, or 0 when there is nothing to do.
  int Dispatch(int level, MenuHandler drawer);

  // Opens a level over [offset, offset+size) of the working record, first
  // copying the committed range over it when withCommitted. False at depth 7
  // or for a range outside the record.
  bool Push(MenuHandler handler, int offset, int size, bool withCommitted);
  void Replace(MenuHandler handler);
  void Pop();
  // Key "0": asks "Save changes?" when the level's block changed, else pops.
  void ExitLevel();
  // State 258: "N" reverts, "Y" commits, other keys leave the question.
  void AnswerSaveQuestion();
  void PressAnyKey(int resume);
  void AskRemove();
  // Emits the initial text right after the prompt already on screen.
  // maximum is the field size with its terminator; 0 means no limit.
  void StartLineInput(const QByteArray& initial, int maximum, int inputState, int resume);

  // One piece of text to the screen.
  bool Emit(const QByteArray& text);

  MenuLevel& Level(int i) { return levels[size_t(std::clamp(i, 0, ztMenu::kMaxDepth))]; }
  MenuLevel& Top() { return levels[size_t(depth)]; }
  QByteArray Line() const { return QByteArray(line, length); }
  LoggerConfig& Working() { return *working; }
  LoggerConfig& Committed() { return *committed; }
  void ClearInputArea();

  // The input area.
  int16_t state = 0;
  uint8_t key = 0;
  uint8_t previousKey = 0;
  int16_t resumeState = 0;
  int16_t cursor = 0;
  int16_t length = 0;
  int16_t maximum = 0;
  char line[ztMenu::kLineSize] = {};

  MenuIo* io = nullptr;
  LoggerConfig* committed = nullptr;
  LoggerConfig* working = nullptr;
  bool channelsChanged = false;
  bool modified = false;
  int16_t depth = 0;
  std::array<MenuLevel, ztMenu::kMaxDepth + 1> levels{};
  std::array<MenuHandler, ztMenu::kMaxDepth> handlers{};  // level k in entry k-1
  MenuHandler root = nullptr;

 private:
  void LineEditor();
  bool BlockChanged(const MenuLevel& l) const;
  static void CopyChunked(uint8_t* dst, const uint8_t* src, int size);
};
