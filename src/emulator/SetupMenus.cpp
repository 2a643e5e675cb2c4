/*
 * Draws and runs the upper screens of the emulated logger's menu. Each screen passes its draw
 * function to Dispatch and switches on the returned state. kMenuKey handles a key of the drawn
 * menu, and kSaveQuestion goes back to the engine. The file's own states finish an edit on a later
 * call, after a key started a prompt or line input. All edits go to the working record; the
 * interval screen edits one schedule in place, with the schedule's offset in its level's
 * blockOffset and its kind in the level's position.
 */
#include "emulator/SetupMenus.h"

#include "emulator/EntryMenus.h"
#include "emulator/ParameterMenus.h"

using namespace ztMenu;
using namespace ztCfg;

namespace ztEmuScreens {

namespace {

// Own states of these screens.
constexpr int kStoreSystemName = 1025;
constexpr int kAnswerDisable = 1025;
constexpr int kStoreNormal = 1026;
constexpr int kStoreAlarm = 1027;

// One day in milliseconds (24 × 60 × 60 × 1000), the upper bound for a normal interval.
constexpr uint32_t kDayMs = 86400000;

QByteArray DataLogText(const LoggerConfig& r) { return ScheduleText(r, kDataLogSchedule, false, kDataLogKind); }

// ---- Configuration setup ----

void DrawSetup(MenuContext& c, int) {
  const LoggerConfig& w = c.Working();
  int inputs = 0, computations = 0, outputs = 0, alarms = 0;
  int count = std::min(w.EntryCount(), kMaxEntries);
  for (int i = 0; i < count; ++i) {
    // The high byte of each listed entry's kind word picks its category, and any value other than
    // the three matched here counts as an input. Only the first kMaxEntries positions are read, so
    // a stored count beyond the table is ignored.
    switch (w.U16(EntrySlot(w.EntryOrder(i)) + kEntKind) >> 8) {
      case 0x02: ++computations; break;
      case 0x04: ++outputs; break;
      case 0x08: ++alarms; break;
      default: ++inputs; break;
    }
  }
  c.Emit("\fConfiguration setup\r\n\n");
  c.Emit("[0] Exit\r\n");
  c.Emit("[1] Settings     >> Data log interval " + DataLogText(w));
  c.Emit(Format("\r\n[2] Parameters   >> %d\r\n", w.ParamCount()));
  c.Emit(Format("[3] %ss       >> %d\r\n", "Input", inputs));
  c.Emit(Format("[4] %ss >> %d\r\n", "Computation", computations));
  c.Emit(Format("[5] %ss      >> %d\r\n", "Output", outputs));
  c.Emit(Format("[6] %ss >> %d\r\n>", "Alarm actor", alarms));
  c.state = kMenuKey;
}

// ---- Settings ----

void DrawSettings(MenuContext& c, int) {
  c.Emit("\fSettings\r\n\n");
  c.Emit("[0] Exit\r\n");
  c.Emit("[1] General settings >> Data log interval " + DataLogText(c.Working()));
  c.Emit("\r\n[-] Modem settings\r\n");
  c.Emit("[-] Time update\r\n");
  c.Emit("[4] Alarm settings   >> Not used\r\n");
  c.Emit("[5] Hosts            >> Not used\r\n>");
  c.state = kMenuKey;
}

// ---- General settings ----

void DrawGeneral(MenuContext& c, int) {
  const LoggerConfig& w = c.Working();
  c.Emit("\fGeneral settings\r\n\n");
  c.Emit("[0] Exit\r\n");
  c.Emit(Format("[1] System name                            >> %s\r\n", w.SystemName().constData()));
  QByteArray interval = "[2] Data log interval                      >> " + DataLogText(w);
  // The alarm part is shown only when the data log schedule's alarm interval is non-zero; kind 1
  // is the data log kind plus one, the same alarm kind DrawInterval passes.
  if (w.U32(kDataLogSchedule + kSchedAlarm) != 0) interval += ", Alarm: " + ScheduleText(w, kDataLogSchedule, true, 1);
  c.Emit(interval);
  c.Emit("\r\n[3] Timestamp round down                   >> Not used\r\n");
  c.Emit("[4] Avoid equal timestamps                 >> Off\r\n");
  c.Emit("[5] Instant data log and output on startup >> Off\r\n");
  c.Emit("[6] Power supply board                     >> Other or unknown\r\n");
  c.Emit("[7] Battery (protection & lifespan)        >> Lithium\r\n");
  c.Emit("[8] Permanent SD storage                   >> Data & Diagnostics\r\n");
  c.Emit("[9] Deployment start date and time         >> Deployment has started\r\n");
  c.Emit("[A] Deployment end date and time           >> n/a\r\n");
  c.Emit("[B] Daily operating time slot              >> 24 hour\r\n");
  c.Emit("[C] Daily schedule time shift              >> Not used\r\n");
  c.Emit("[D] Time zone                              >> 0\r\n");
  c.Emit("[E] Summer time (daylight saving)          >> Manual\r\n");
  c.Emit("[F] Summer time start                      >> 1999/11/30 00:00:00\r\n");
  c.Emit("[G] Summer time end                        >> 2023/10/29 03:00:00\r\n>");
  c.state = kMenuKey;
}

// ---- Interval screen ----

bool Disabled(const LoggerConfig& r, int sched) { return r.U8(sched + kSchedDisabled) != 0; }

void DrawInterval(MenuContext& c, int level) {
  const LoggerConfig& w = c.Working();
  MenuLevel& l = c.Level(level);
  int kind = l.position;
  int sched = l.blockOffset;
  bool disabled = Disabled(w, sched);
  c.Emit(QByteArray("\f") + (kind == kSampleKind ? "Sample" : "Data log") + " interval\r\n\n");
  c.Emit("[0] Exit\r\n");
  // Only sample schedules can be disabled here: for the data log schedule, row 1 shows '-' and
  // rowMask keeps bit 0 clear, which IntervalScreen checks before asking. While scheduling is
  // disabled, rows 2 and 3 show '-' and their keys are ignored.
  c.Emit(Format("[%c] Scheduling disabled >> %s\r\n", kind == kSampleKind ? '1' : '-', disabled ? "Yes" : "No"));
  c.Emit(Format("[%c] Normal mode         >> ", disabled ? '-' : '2') + ScheduleText(w, sched, false, kind));
  c.Emit(Format("\r\n[%c] Alarm mode          >> ", disabled ? '-' : '3') + ScheduleText(w, sched, true, kind + 1));
  c.Emit("\r\n>");
  l.rowMask = kind == kSampleKind ? 1 : 0;
  c.state = kMenuKey;
}

void StoreInterval(MenuContext& c, bool alarm) {
  MenuLevel& l = c.Top();
  LoggerConfig& w = c.Working();
  int sched = l.blockOffset;
  // The lower bound comes from the committed data log interval, not the working one, so an unsaved
  // data log change does not move it. For a sample schedule with a committed data log interval of
  // 60000 ms, a normal interval is parsed between 60000 and 86400000 ms. An alarm interval is
  // parsed between 60000 and the current normal interval. The data log schedule's own bounds start
  // at 0.
  uint32_t dataLog = c.Committed().U32(kDataLogSchedule + kSchedNormal);
  uint32_t low = l.position == kSampleKind ? dataLog : 0;
  uint32_t high = alarm ? w.U32(sched + kSchedNormal) : kDayMs;
  uint32_t v = ParseTime(c.Line(), dataLog, low, high);
  w.SetU32(sched + (alarm ? kSchedAlarm : kSchedNormal), v);
  // An alarm interval equal to the normal one is no alarm interval.
  if (w.U32(sched + kSchedAlarm) == w.U32(sched + kSchedNormal)) w.SetU32(sched + kSchedAlarm, 0);
  // requiredVersion only rises: a level already at 2 stays at 2, and one at 0 becomes 1.
  l.requiredVersion = std::max<uint8_t>(l.requiredVersion, 1);
  c.state = kRedraw;
}

}  // namespace

// Reads the normal or alarm field of the schedule and hands the disabled flag to IntervalText
// along with it.
QByteArray ScheduleText(const LoggerConfig& r, int sched, bool alarm, int kind) {
  return IntervalText(r.U32(sched + (alarm ? kSchedAlarm : kSchedNormal)), kind, Disabled(r, sched));
}

bool PushIntervalScreen(MenuContext& c, int scheduleOffset, int kind) {
  // Edits land in the working record, because hasCommitted is false. The kind is stored only when
  // the push succeeds; on failure false is returned and nothing is set.
  if (!c.Push(IntervalScreen, scheduleOffset, kScheduleSize, false)) return false;
  c.Top().position = int16_t(kind);
  return true;
}

void ConfigurationSetup(MenuContext& c, int level) {
  switch (c.Dispatch(level, DrawSetup)) {
    case kMenuKey: {
      const MenuLevel& l = c.Top();
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        // Settings shares this level's block and committed flag, while the parameter list gets the
        // parameter block with a committed copy.
        case '1': c.Push(Settings, l.blockOffset, l.blockSize, l.hasCommitted); break;
        case '2': c.Push(ParameterList, kParameters, kParametersSize, true); break;
        case '3': PushEntryList(c, kCategoryInput); break;
        case '4': PushEntryList(c, kCategoryComputation); break;
        case '5': PushEntryList(c, kCategoryOutput); break;
        case '6': PushEntryList(c, kCategoryAlarm); break;
        default: break;
      }
      break;
    }
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    default: break;
  }
}

void Settings(MenuContext& c, int level) {
  switch (c.Dispatch(level, DrawSettings)) {
    case kMenuKey:
      if (c.key == '0') c.ExitLevel();
      if (c.key == '1') c.Push(GeneralSettings, kGeneral, kGeneralSize, true);
      break;
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    default: break;
  }
}

void GeneralSettings(MenuContext& c, int level) {
  LoggerConfig& w = c.Working();
  switch (c.Dispatch(level, DrawGeneral)) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        case '1':
          c.Emit("System name: ");
          // The current name is the initial text and input is capped at kSystemNameSize; the typed
          // line comes back as kStoreSystemName on a later call.
          c.StartLineInput(w.SystemName(), kSystemNameSize, kLineText, kStoreSystemName);
          break;
        case '2': PushIntervalScreen(c, kDataLogSchedule, kDataLogKind); break;
        default: break;
      }
      break;
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    case kStoreSystemName:
      w.SetText(kSystemName, kSystemNameSize, c.Line());
      c.state = kRedraw;
      break;
    default: break;
  }
}

void IntervalScreen(MenuContext& c, int level) {
  LoggerConfig& w = c.Working();
  int s = c.Dispatch(level, DrawInterval);
  if (s == 0) return;
  MenuLevel& l = c.Top();
  int sched = l.blockOffset;
  switch (s) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        case '1':
          if (l.rowMask & 1) {
            c.Emit("Disable scheduling (0 = No, 1 = Yes): ");
            c.state = kAnswerDisable;
          }
          break;
        case '2':
        case '3': {
          if (Disabled(w, sched)) break;
          bool alarm = c.key == '3';
          c.Emit(alarm ? "Alarm interval (hh:mm:ss): " : "Normal interval (hh:mm:ss): ");
          // The initial text is the current interval formed with the data log kind and the
          // disabled flag cleared, whichever kind the screen edits; input is limited to 10
          // characters of time input.
          c.StartLineInput(IntervalText(w.U32(sched + (alarm ? kSchedAlarm : kSchedNormal)), kDataLogKind, false), 10,
                           kLineTime, alarm ? kStoreAlarm : kStoreNormal);
          break;
        }
        default: break;
      }
      break;
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    case kAnswerDisable:
      // Only '0' and '1' change the flag; any other key just redraws the screen unchanged.
      if (c.key == '0' || c.key == '1') w.SetU8(sched + kSchedDisabled, uint8_t(c.key - '0'));
      c.state = kRedraw;
      break;
    case kStoreNormal: StoreInterval(c, false); break;
    case kStoreAlarm: StoreInterval(c, true); break;
    default: break;
  }
}

}  // namespace ztEmuScreens
