// The main menu, configuration setup, settings, general settings and interval
// screens of the emulated logger, driven through the driver by typed keys;
// the transcripts compare the exact screen bytes.
#include "MenuSession.h"

using namespace ztCfg;
using namespace ztMenuTest;

namespace {

// A new record's main menu. Rows marked [-] have no key, and the text after "Configuration setup
// >> " is the system name, which is empty here.
const QByteArray kMain =
    "\fConfiguration Menu QX-423ADS Logger\r\n\n"
    "[-] Run\r\n"
    "[-] Date & Time\r\n"
    "[-] System information\r\n"
    "[3] Configuration setup >> \r\n"
    "[4] Channel overview    >> 3\r\n"
    "[-] Maintenance\r\n"
    "[6] Users & rights\r\n>";

// Counts per category in a new record are all zero, and the data log interval is one hour.
const QByteArray kSetup =
    "\fConfiguration setup\r\n\n"
    "[0] Exit\r\n"
    "[1] Settings     >> Data log interval 01:00:00\r\n"
    "[2] Parameters   >> 0\r\n"
    "[3] Inputs       >> 0\r\n"
    "[4] Computations >> 0\r\n"
    "[5] Outputs      >> 0\r\n"
    "[6] Alarm actors >> 0\r\n>";

const QByteArray kSettings =
    "\fSettings\r\n\n"
    "[0] Exit\r\n"
    "[1] General settings >> Data log interval 01:00:00\r\n"
    "[-] Modem settings\r\n"
    "[-] Time update\r\n"
    "[4] Alarm settings   >> Not used\r\n"
    "[5] Hosts            >> Not used\r\n>";

// Only the system name and the interval text vary in these tests; the interval gains ", Alarm:
// hh:mm:ss" once an alarm interval is in use.
QByteArray General(const QByteArray& name, const QByteArray& interval) {
  return "\fGeneral settings\r\n\n"
         "[0] Exit\r\n"
         "[1] System name                            >> " + name + "\r\n"
         "[2] Data log interval                      >> " + interval + "\r\n"
         "[3] Timestamp round down                   >> Not used\r\n"
         "[4] Avoid equal timestamps                 >> Off\r\n"
         "[5] Instant data log and output on startup >> Off\r\n"
         "[6] Power supply board                     >> Other or unknown\r\n"
         "[7] Battery (protection & lifespan)        >> Lithium\r\n"
         "[8] Permanent SD storage                   >> Data & Diagnostics\r\n"
         "[9] Deployment start date and time         >> Deployment has started\r\n"
         "[A] Deployment end date and time           >> n/a\r\n"
         "[B] Daily operating time slot              >> 24 hour\r\n"
         "[C] Daily schedule time shift              >> Not used\r\n"
         "[D] Time zone                              >> 0\r\n"
         "[E] Summer time (daylight saving)          >> Manual\r\n"
         "[F] Summer time start                      >> 1999/11/30 00:00:00\r\n"
         "[G] Summer time end                        >> 2023/10/29 03:00:00\r\n>";
}

// A key of '-' means the row cannot be chosen. The data log screen passes it for the disable row,
// and a disabled sample schedule shows it with "Disabled" for normal and alarm.
QByteArray Interval(const char* title, char disableKey, const char* disabled, char normalKey, const QByteArray& normal,
                    char alarmKey, const QByteArray& alarm) {
  return QByteArray("\f") + title + " interval\r\n\n[0] Exit\r\n[" + disableKey + "] Scheduling disabled >> " + disabled +
         "\r\n[" + normalKey + "] Normal mode         >> " + normal + "\r\n[" + alarmKey +
         "] Alarm mode          >> " + alarm + "\r\n>";
}

const QByteArray kDataLogInterval = Interval("Data log", '-', "No", '2', "01:00:00", '3', "Not used");
const QByteArray kSaveQuestion = "\r\nSave changes?\r\nChoose yes/no >";
// Clears the eight characters of an initial "hh:mm:ss" in a line input,
// and what the line editor echoes for it.
const QByteArray kClear8(8, '\b');
// Each backspace echoes as back, space, back, so clearing eight characters echoes 24 bytes.
const QByteArray kClear8Echo = QByteArray("\b \b").repeated(8);

uint32_t DataLogNormal(const LoggerConfig& r) { return r.U32(kDataLogSchedule + kSchedNormal); }
uint32_t DataLogAlarm(const LoggerConfig& r) { return r.U32(kDataLogSchedule + kSchedAlarm); }

// A record with one input whose sampling schedule the interval screen edits.
LoggerConfig WithInput() {
  LoggerConfig r = NewRecord();
  // Slot 0, so kSampleSched points at this entry's schedule.
  AddEntry(r, 0, 261, "Serial 1");
  return r;
}
// The kSched* offsets are relative to a schedule's start, both here and at kDataLogSchedule.
constexpr int kSampleSched = EntrySlot(0) + kEntSchedule;

}  // namespace

TEST(SetupMenus, GoldenScreens) {
  struct Case {
    const char* name;
    QByteArray before;  // keys whose output is not compared
    QByteArray keys;
    QByteArray screen;  // exact bytes the keys produce
  };
  // The system name keeps 31 characters; a longer input is cut to this.
  const QByteArray x31(31, 'x');
  // Key paths: 3 setup, 1 settings, 1 general settings, 2 data log interval. Each case starts from
  // kMain in a new session.
  const Case cases[] = {
      {"main 3 opens the setup", "", "3", kSetup},
      {"main 4 and 6 do nothing", "", "46", ""},
      {"setup 1 opens the settings", "3", "1", kSettings},
      {"settings 1 opens the general settings", "31", "1", General("", "01:00:00")},
      {"general 2 opens the data log interval", "311", "2", kDataLogInterval},
      {"data log interval: 1 does nothing", "3112", "1", ""},
      {"unchanged levels leave without a question", "3112", "0000",
       General("", "01:00:00") + kSettings + kSetup + kMain},
      {"system name", "311", "1Site A\r", "System name: Site A" + General("Site A", "01:00:00")},
      {"system name keeps 31 characters", "311", "1" + QByteArray(40, 'x') + "\r",
       "System name: " + x31 + General(x31, "01:00:00")},
      {"normal interval prompt shows the interval", "3112", "2", "Normal interval (hh:mm:ss): 01:00:00"},
      {"alarm interval prompt shows 00:00:00 for none", "3112", "3", "Alarm interval (hh:mm:ss): 00:00:00"},
      {"time input ignores letters", "3112", "2" + kClear8 + "1a:b2\r",
       "Normal interval (hh:mm:ss): 01:00:00" + kClear8Echo + "1:2" +
           Interval("Data log", '-', "No", '2', "01:02:00", '3', "Not used")},
      {"alarm interval", "3112", "3" + kClear8 + "0:10\r",
       "Alarm interval (hh:mm:ss): 00:00:00" + kClear8Echo + "0:10" +
           Interval("Data log", '-', "No", '2', "01:00:00", '3', "00:10:00")},
      {"alarm interval on the general settings", "3112", "3" + kClear8 + "0:10\r0",
       "Alarm interval (hh:mm:ss): 00:00:00" + kClear8Echo + "0:10" +
           Interval("Data log", '-', "No", '2', "01:00:00", '3', "00:10:00") +
           General("", "01:00:00, Alarm: 00:10:00")},
      {"alarm equal to normal is not used", "3112", "3" + kClear8 + "1:00:00\r",
       "Alarm interval (hh:mm:ss): 00:00:00" + kClear8Echo + "1:00:00" + kDataLogInterval},
      {"alarm longer than normal is cut to normal, then not used", "3112", "3" + kClear8 + "2:00:00\r",
       "Alarm interval (hh:mm:ss): 00:00:00" + kClear8Echo + "2:00:00" + kDataLogInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s;
    // Output from the "before" keys is discarded, so only the screens of the case keys are
    // compared.
    s.Type(c.before);
    EXPECT_EQ(s.Type(c.keys), c.screen);
  }
}

TEST(SetupMenus, SetupCountsEntriesByCategory) {
  LoggerConfig r = NewRecord();
  r.SetText(kSystemName, kSystemNameSize, "Dam");
  AddParams(r, 3);
  AddEntry(r, 0, 257, "a");
  AddEntry(r, 5, 513, "b");
  AddEntry(r, 2, 514, "c");
  AddEntry(r, 3, 1025, "d");
  AddEntry(r, 4, 2049, "e");
  AddEntry(r, 6, 266, "f");
  // Kind 1026 is written only into slot 7, which no AddEntry put in the order list.
  r.SetU16(EntrySlot(7) + kEntKind, 1026);  // a slot outside the order list is not counted
  MenuSession s(r);
  // Closing and reopening draws the main menu again, now from a record whose system name is Dam.
  s.driver->Close();
  ASSERT_TRUE(s.driver->Open());
  EXPECT_EQ(s.Drain(), QByteArray(kMain).replace("Configuration setup >> ", "Configuration setup >> Dam"));
  // The six entries of different kinds are expected to split two, two, one and one across the four
  // categories.
  EXPECT_EQ(s.Type("3"),
            "\fConfiguration setup\r\n\n"
            "[0] Exit\r\n"
            "[1] Settings     >> Data log interval 01:00:00\r\n"
            "[2] Parameters   >> 3\r\n"
            "[3] Inputs       >> 2\r\n"
            "[4] Computations >> 2\r\n"
            "[5] Outputs      >> 1\r\n"
            "[6] Alarm actors >> 1\r\n>");
}

TEST(SetupMenus, DataLogIntervalStores) {
  struct Case {
    const char* name;
    QByteArray typed;  // after clearing the initial text
    uint32_t normal;
    QByteArray shown;
  };
  // Values are stored in milliseconds: 25:00:00 is cut to 86400000 (24 h), "90" without a colon is
  // read as seconds (90000 ms, shown 00:01:30), and 1:75:80 is read as 1 h 59 m 59 s = 7199000 ms.
  const Case cases[] = {
      {"half an hour", "0:30:00", 1800000, "00:30:00"},
      {"25 hours is cut to 24", "25:00:00", 86400000, "24:00:00"},
      {"seconds without colon", "90", 90000, "00:01:30"},
      {"minutes and seconds above 59 read as 59", "1:75:80", 7199000, "01:59:59"},
      {"zero is allowed for the data log", "0", 0, "00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s;
    QByteArray out = s.Type("3112" "2" + kClear8 + c.typed + "\r");
    EXPECT_EQ(DataLogNormal(s.Working()), c.normal);
    EXPECT_TRUE(out.endsWith(Interval("Data log", '-', "No", '2', c.shown, '3', "Not used"))) << out.constData();
  }
}

TEST(SetupMenus, EmptyNormalIntervalTakesTheCommittedDataLogInterval) {
  MenuSession s;
  s.Type("3112" "2" + kClear8 + "0:30\r");
  ASSERT_EQ(DataLogNormal(s.Working()), 1800000u);
  // The committed record still has one hour: an empty line stores that.
  EXPECT_EQ(s.Type("2" + kClear8 + "\r"),
            "Normal interval (hh:mm:ss): 00:30:00" + kClear8Echo + kDataLogInterval);
  // The working record had half an hour; the empty line brings back the committed 3600000 ms.
  EXPECT_EQ(DataLogNormal(s.Working()), 3600000u);
}

TEST(SetupMenus, CommitAndRevertOfTheGeneralSettings) {
  MenuSession s;
  s.Type("311" "1Dam\r" "2" "2" + kClear8 + "0:15\r");
  EXPECT_EQ(s.Type("0"), General("Dam", "00:15:00"));
  EXPECT_EQ(s.Type("0"), kSaveQuestion);
  EXPECT_EQ(s.Type("x"), QByteArray());  // only Y and N answer
  // N reverts the working record and goes back to the settings screen.
  EXPECT_EQ(s.Type("N"), kSettings);  // reverted
  EXPECT_EQ(s.Working().SystemName(), QByteArray());
  EXPECT_EQ(DataLogNormal(s.Working()), 3600000u);
  // A reverted edit leaves the configuration unchanged.
  EXPECT_FALSE(s.driver->ConfigChanged());

  // The same edits again, starting from the settings screen, which the revert left open.
  s.Type("1" "1Dam\r" "2" "2" + kClear8 + "0:15\r" "0" "0");
  // Y goes back to settings, which now shows the fifteen-minute interval.
  EXPECT_EQ(s.Type("Y"), QByteArray(kSettings).replace("01:00:00", "00:15:00"));
  EXPECT_EQ(s.Committed().SystemName(), QByteArray("Dam"));
  EXPECT_EQ(DataLogNormal(s.Committed()), 900000u);
  EXPECT_TRUE(s.driver->ConfigChanged());
  // The levels above see no difference any more and close without asking.
  EXPECT_EQ(s.Type("00"), QByteArray(kSetup).replace("01:00:00", "00:15:00") +
                              QByteArray(kMain).replace("setup >> ", "setup >> Dam"));
}

TEST(SetupMenus, IntervalEditRaisesTheVersionOnCommit) {
  LoggerConfig r = NewRecord();
  // Version 0 makes the raise on commit visible.
  r.SetU8(kVersion, 0);
  MenuSession s(r);
  s.Type("311" "1X\r" "0Y");
  EXPECT_EQ(s.Committed().Version(), 0);  // a name alone needs no newer version
  // 1 reopens the general settings, 2 the data log interval, and 2 its normal input; two 0 keys
  // lead to the save question.
  s.Type("1" "2" "2" + kClear8 + "2:00:00\r" "0" "0Y");
  // The interval change raises the version to 1 in both the committed and the working record.
  EXPECT_EQ(s.Committed().Version(), 1);
  EXPECT_EQ(s.Working().Version(), 1);
}

TEST(SetupMenus, SampleInterval) {
  struct Case {
    const char* name;
    QByteArray keys;  // on the sample interval screen
    uint32_t normal, alarm;
    uint8_t disabled;
  };
  const QByteArray c8 = kClear8;
  // A new record's data log interval is one hour. A shorter sample interval is raised to it, so
  // ten minutes stores 3600000 ms, and so does an alarm of one minute. An alarm longer than normal
  // stores 0. Key 1 then 1 disables scheduling, and a following 0 enables it again.
  const Case cases[] = {
      {"ten minutes stores the data log interval", "2" + c8 + "0:10\r", 3600000, 0, 0},
      {"empty stores the data log interval", "2" + c8 + "\r", 3600000, 0, 0},
      {"two hours", "2" + c8 + "2:00:00\r", 7200000, 0, 0},
      {"alarm no shorter than the data log interval", "2" + c8 + "2:00:00\r3" + c8 + "0:01\r", 7200000, 3600000, 0},
      {"alarm equal to normal is not used", "2" + c8 + "2:00:00\r3" + c8 + "3:00:00\r", 7200000, 0, 0},
      {"disable", "11", 0, 0, 1},
      {"enable again", "1110", 0, 0, 0},
      {"other answers leave it", "11" "1x", 0, 0, 1},
      {"intervals cannot be typed while disabled", "11" "2" + c8 + "2:00:00\r", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s(WithInput());
    // Main 3 setup, 3 inputs, 1 the first input, 3 its sample interval.
    s.Type("3313");
    // Depth 4: main 0, setup 1, input list 2, entry 3, interval screen 4.
    ASSERT_EQ(s.Menu().depth, 4);
    s.Type(c.keys);
    EXPECT_EQ(s.Working().U32(kSampleSched + kSchedNormal), c.normal);
    EXPECT_EQ(s.Working().U32(kSampleSched + kSchedAlarm), c.alarm);
    EXPECT_EQ(s.Working().U8(kSampleSched + kSchedDisabled), c.disabled);
  }
}

TEST(SetupMenus, SampleIntervalTranscript) {
  MenuSession s(WithInput());
  s.Type("331");
  // A normal interval of 0 is shown as "Data log interval".
  const QByteArray fresh = Interval("Sample", '1', "No", '2', "Data log interval", '3', "Not used");
  EXPECT_EQ(s.Type("3"), fresh);
  EXPECT_EQ(s.Type("1"), "Disable scheduling (0 = No, 1 = Yes): ");
  EXPECT_EQ(s.Type("x"), fresh);  // any other key: unchanged, redrawn
  EXPECT_EQ(s.Type("11"), "Disable scheduling (0 = No, 1 = Yes): " +
                              Interval("Sample", '1', "Yes", '-', "Disabled", '-', "Disabled"));
  // While disabled, 2 and 3 produce no output and open no input.
  EXPECT_EQ(s.Type("23"), QByteArray());  // no interval input while disabled
  EXPECT_EQ(s.Type("10"), "Disable scheduling (0 = No, 1 = Yes): " + fresh);
  // The stored 0 appears as 00:00:00 in the prompt.
  EXPECT_EQ(s.Type("2"), "Normal interval (hh:mm:ss): 00:00:00");
  EXPECT_EQ(s.Type(kClear8 + "1:30:00\r"),
            kClear8Echo + "1:30:00" + Interval("Sample", '1', "No", '2', "01:30:00", '3', "Not used"));
  // The entry screen shows it, and leaving the input list asks to save it.
  QByteArray entry = s.Type("0");
  EXPECT_TRUE(entry.contains("[3] Interval               >> 01:30:00\r\n")) << entry.constData();
  // 0 on the entry screen goes back to the input list.
  EXPECT_TRUE(s.Type("0").endsWith("[N] Add new Input\r\n>"));
  EXPECT_TRUE(s.Type("0").endsWith(kSaveQuestion));
  s.Type("Y");
  EXPECT_EQ(s.Committed().U32(kSampleSched + kSchedNormal), 5400000u);
  // Committing the interval edit raises the version to 1.
  EXPECT_EQ(s.Committed().Version(), 1);
}

TEST(SetupMenus, DataLogAlarmInterval) {
  MenuSession s;
  s.Type("3112" "3" + kClear8 + "0:10\r");
  // Ten minutes is shorter than the one-hour normal interval, so it is kept as 600000 ms.
  EXPECT_EQ(DataLogAlarm(s.Working()), 600000u);
  s.Type("3" + kClear8 + "5:00:00\r");  // no longer than the normal interval, which makes it unused
  EXPECT_EQ(DataLogAlarm(s.Working()), 0u);
  s.Type("3" + kClear8 + "0:20\r" "2" + kClear8 + "0:20\r");  // a normal interval equal to the alarm one
  EXPECT_EQ(DataLogNormal(s.Working()), 1200000u);
  // Lowering normal to equal the alarm makes the alarm unused, and it is stored as 0.
  EXPECT_EQ(DataLogAlarm(s.Working()), 0u);
}
