// The entry lists, the offer of entry kinds, the entry and QX-OI-AX screens
// and the channel screens of the emulated logger, driven through the driver
// by typed keys; the transcripts compare exact bytes.
#include "MenuSession.h"

#include <algorithm>
#include <vector>

using namespace ztCfg;
using namespace ztMenuTest;

namespace {

// Prompt shown before any key returns, as after the limit message.
const QByteArray kAnyKey = "\r\nPress any key to continue! >";
const QByteArray kSaveQuestion = "\r\nSave changes?\r\nChoose yes/no >";
// Shown when "N" would pass a limit: 16 entries in a category, 32 in the record, or 32 channels.
const QByteArray kMaxEntriesText =
    "\r\nYou have reached the maximum number of entries!\r\n"
    "You could consider to remove a less relevant entry.\r\n";

// Keys from the main menu to each category's list.
const QByteArray kInputs = "33", kComputations = "34", kOutputs = "35", kAlarms = "36";

// Rows of the input type screen in drawing order; TypeScreen pairs row i with character i of its
// key string, so "A" is the key of the tenth row, QX-OI-AX.
const char* const kInputLines[] = {"Internal sensors", "Netwerk signal", "Analog inputs", "Digital inputs", "Serial sensors",
                                   "GPS receiver",     "Camera",         "QX-OI-BARO",    "QX-OI-AD",       "QX-OI-AX"};
const char* const kComputationLines[] = {"Aggregation", "Calculation"};
const char* const kOutputLines[] = {"Host", "SMS", "Serial device", "TFT display", "QX-OO"};
const char* const kAlarmLines[] = {"Host", "SMS"};

// The type screen with one key character per line ("-" for not offered).
template <size_t N>
QByteArray TypeScreen(const char* const (&lines)[N], const QByteArray& keys) {
  // The expected screen ends on ">\r\n", not on ">" as the list screens do. keys.mid(i, 1) is
  // empty past the end of keys, so each key string needs one character per row.
  QByteArray out = "\fSelect actor type\r\n\n[0] Exit\r\n";
  for (size_t i = 0; i < N; ++i) out += "[" + keys.mid(qsizetype(i), 1) + "] " + lines[i] + "\r\n";
  return out + ">\r\n";
}

QByteArray Label(const char* text, int width) { return QByteArray(text).leftJustified(width, ' '); }

// Labels are padded to 22 columns, so "Name" gets 18 spaces before " >> "; power and interval are
// the whole text after the arrow, e.g. "Enabled, Warm up: 00:01.250".
QByteArray EntryScreen(const QByteArray& title, const QByteArray& name, const QByteArray& power,
                       const QByteArray& interval, int position) {
  const int w = 22;
  return "\f" + title + "\n\n[0] Exit\r\n[1] " + Label("Name", w) + " >> " + name + "\r\n[2] " + Label("Sensor power", w) +
         " >> " + power + "\r\n[3] " + Label("Interval", w) + " >> " + interval + "\r\n[P] " + Label("Position", w) +
         " >> " + QByteArray::number(position) + "\r\n[R] Remove\r\n>";
}

// Spacing is literal: this screen pads its labels less than EntryScreen, adds CID and
// channel-count rows, and ends with two rows that have no key.
QByteArray QxScreen(const QByteArray& title, const QByteArray& name, const QByteArray& cid, int channels, int position) {
  return "\f" + title + "\n\n[0] Exit\r\n[1] Name         >> " + name +
         "\r\n[2] Sensor power >> Disabled\r\n[3] Interval     >> Data log interval\r\n[4] CID          >> " + cid +
         "\r\n[5] Channels     >> " + QByteArray::number(channels) + "\r\n[P] Position     >> " +
         QByteArray::number(position) + "\r\n[R] Remove\r\n[-] Test measurement\r\n[-] Auxilary terminal\r\n>";
}

int Kind(const LoggerConfig& r, int slot) { return r.U16(EntrySlot(slot) + kEntKind); }
QByteArray Name(const LoggerConfig& r, int slot) { return r.Text(EntrySlot(slot) + kEntName, kEntNameSize); }
int ChState(const LoggerConfig& r, int i) { return r.U8(Channel(i) + kChState); }

// A record with n parameters and one QX-OI-AX entry in slot 3 at position 0.
LoggerConfig WithQx(int params) {
  LoggerConfig r = NewRecord();
  AddParams(r, params);
  // The order list names slot 3 first, so the entry is "Input 1" at position 1; the channel tests
  // use owner 3 for this entry.
  AddEntry(r, 3, 266, "QX-OI-AX 1");
  r.SetU8(EntrySlot(3) + kEntCid, 0x46);
  return r;
}

QByteArray ChannelRow(int row, int n, const QByteArray& name) {
  // Rows 0..15 take keys "1".."9" then "A".."G", and the number is padded to two places: row 0 of
  // page 2 is "[1] Channel 17", row 8 of page 1 is "[9] Channel  9".
  return "[" + QByteArray(1, "123456789ABCDEFG"[row]) + "] Channel " + QByteArray::number(n).rightJustified(2, ' ') +
         " >> " + name + "\r\n";
}

}  // namespace

TEST(EntryMenus, OfferRules) {
  struct Case {
    const char* name;
    bool modem;
    QByteArray edition;
    std::vector<int> kinds;  // entries already there, one slot each
    QByteArray inputs, computations, outputs, alarms;
  };
  const std::vector<int> gpsCamera{262, 263};
  // One character per type row, "-" where the kind is not offered. With no modem, network signal,
  // both hosts and SMS go. Editions D and DS drop analog inputs. A third digital input, a second
  // internal sensors, network signal or QX-OI-BARO is refused. A GPS receiver with a camera or
  // serial device withholds every port user. Four hosts across outputs and alarms stop both host
  // rows. An SMS output stops only the output SMS row. QX-OO is never offered.
  const Case cases[] = {
      {"new with modem, ADS", true, "ADS", {}, "123456789A", "12", "1234-", "12"},
      {"internal sensors exist", true, "ADS", {257}, "-23456789A", "12", "1234-", "12"},
      {"GPS receiver and camera take both ports", true, "ADS", gpsCamera, "12345--89A", "12", "12---", "12"},
      {"GPS receiver and serial device take both ports", true, "ADS", {262, 1027}, "12345--89A", "12", "12---", "12"},
      {"one port user leaves the other", true, "ADS", {1028}, "123456789A", "12", "1234-", "12"},
      {"no modem", false, "ADS", {}, "1-3456789A", "12", "--34-", "--"},
      {"edition D", true, "D", {}, "12-456789A", "12", "1234-", "12"},
      {"edition DS", true, "DS", {}, "12-456789A", "12", "1234-", "12"},
      {"edition AD", true, "AD", {}, "123456789A", "12", "1234-", "12"},
      {"network signal exists", true, "ADS", {258}, "1-3456789A", "12", "1234-", "12"},
      {"two digital inputs", true, "ADS", {260, 260}, "123456789A", "12", "1234-", "12"},
      {"three digital inputs", true, "ADS", {260, 260, 260}, "123-56789A", "12", "1234-", "12"},
      {"QX-OI-BARO exists", true, "ADS", {264}, "1234567-9A", "12", "1234-", "12"},
      {"many QX-OI-AD and AX", true, "ADS", {265, 265, 266, 266}, "123456789A", "12", "1234-", "12"},
      {"three hosts", true, "ADS", {1025, 1025, 2049}, "123456789A", "12", "1234-", "12"},
      {"four hosts of any kind", true, "ADS", {1025, 2049, 2049, 2049}, "123456789A", "12", "1234-", "-2"},
      {"four output hosts and one alarm host", true, "ADS", {1025, 1025, 1025, 1025, 2049}, "123456789A", "12",
       "-234-", "-2"},
      {"SMS output and SMS alarm actor", true, "ADS", {1026, 2050}, "123456789A", "12", "1-34-", "1-"},
      {"SMS output only", true, "ADS", {1026}, "123456789A", "12", "1-34-", "12"},
      {"15 aggregations", true, "ADS", std::vector<int>(15, 513), "123456789A", "12", "1234-", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerConfig r = NewRecord(c.modem, c.edition);
    for (size_t i = 0; i < c.kinds.size(); ++i) AddEntry(r, int(i), c.kinds[i], "e");
    // Each list gets a new session, so every type screen sees the record unchanged; "N" on a list
    // opens its type screen.
    auto offer = [&](const QByteArray& list) { return MenuSession(r).Screen(list + "N"); };
    EXPECT_EQ(offer(kInputs), TypeScreen(kInputLines, c.inputs));
    EXPECT_EQ(offer(kComputations), TypeScreen(kComputationLines, c.computations));
    EXPECT_EQ(offer(kOutputs), TypeScreen(kOutputLines, c.outputs));
    EXPECT_EQ(offer(kAlarms), TypeScreen(kAlarmLines, c.alarms));
  }
}

TEST(EntryMenus, OfferLooksAtEverySlotListedOrNot) {
  // Kinds in slots the order list does not name still count.
  LoggerConfig r = NewRecord();
  // The order list is empty, yet a kind in slot 9 still withholds internal sensors.
  r.SetU16(EntrySlot(9) + kEntKind, 257);
  EXPECT_EQ(MenuSession(r).Screen(kInputs + "N"), TypeScreen(kInputLines, "-23456789A"));
  // So 16 aggregations or calculations can be seen although a category holds 16 entries at most.
  LoggerConfig a = NewRecord(), b = NewRecord();
  for (int i = 0; i < 16; ++i) a.SetU16(EntrySlot(i) + kEntKind, 513);
  for (int i = 0; i < 16; ++i) b.SetU16(EntrySlot(i) + kEntKind, 514);
  // Sixteen aggregations withhold the aggregation row and sixteen calculations the calculation
  // row, while fifteen still leave it offered.
  EXPECT_EQ(MenuSession(a).Screen(kComputations + "N"), TypeScreen(kComputationLines, "-2"));
  EXPECT_EQ(MenuSession(b).Screen(kComputations + "N"), TypeScreen(kComputationLines, "1-"));
  a.SetU16(EntrySlot(0) + kEntKind, 0);
  // Clearing one slot brings the aggregation row back.
  EXPECT_EQ(MenuSession(a).Screen(kComputations + "N"), TypeScreen(kComputationLines, "12"));
}

TEST(EntryMenus, OfferedKindsFollowEachAddition) {
  MenuSession s;
  // "N1" adds internal sensors and "0" returns to the list, whose new row already shows the
  // default name.
  s.Type(kInputs);
  EXPECT_EQ(s.Screen("N1" "0"), "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> Input 1\r\n[N] Add new Input\r\n>");
  EXPECT_EQ(s.Screen("N"), TypeScreen(kInputLines, "-23456789A"));
  // Afterwards internal sensors and both port users are withheld.
  s.Type("6" "0" "N7" "0");  // a GPS receiver and a camera
  EXPECT_EQ(s.Screen("N"), TypeScreen(kInputLines, "-2345--89A"));
  // "0" leaves the type screen and then the list, "Y" commits all three entries, and "5N" opens
  // the output type screen, where the port users withhold serial device and TFT display.
  EXPECT_EQ(s.Screen("0" "0Y" "5N"), TypeScreen(kOutputLines, "12---"));
  EXPECT_EQ(s.Committed().EntryCount(), 3);
}

TEST(EntryMenus, AddEntryTranscript) {
  MenuSession s;
  // A first list has only Exit and the add row.
  EXPECT_EQ(s.Screen(kInputs), "\fInputs\r\n\n[0] Exit\r\n[N] Add new Input\r\n>");
  EXPECT_EQ(s.Type("N"), TypeScreen(kInputLines, "123456789A"));
  // Keys the type screen does not know produce no bytes and change nothing.
  EXPECT_EQ(s.Type("x"), QByteArray());  // not a key of this screen
  EXPECT_EQ(s.Type("5"), EntryScreen("Input 1", "Input 1", "Disabled", "Data log interval", 1));
  EXPECT_EQ(Kind(s.Working(), 0), 261);
  EXPECT_EQ(s.Working().EntryCount(), 1);
  // The name prompt shows the current name as editable text; each backspace erases one character
  // with "\b \b", and the return redraws the entry screen with the new name.
  EXPECT_EQ(s.Type("1"), "Name: Input 1");
  EXPECT_EQ(s.Type(QByteArray(7, '\b') + "Buoy sensor\r"),
            QByteArray("\b \b").repeated(7) + "Buoy sensor" +
                EntryScreen("Input 1", "Buoy sensor", "Disabled", "Data log interval", 1));
  EXPECT_EQ(s.Type("0"), "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> Buoy sensor\r\n[N] Add new Input\r\n>");
  // Leaving the list with a changed working record asks before going up.
  EXPECT_EQ(s.Type("0"), kSaveQuestion);
  s.Type("Y");
  EXPECT_EQ(Name(s.Committed(), 0), QByteArray("Buoy sensor"));
  // The saved entry changes no row of the main menu.
  EXPECT_EQ(s.Screen("0"), QByteArray("\fConfiguration Menu QX-423ADS Logger\r\n\n") +
                               "[-] Run\r\n[-] Date & Time\r\n[-] System information\r\n"
                               "[3] Configuration setup >> \r\n[4] Channel overview    >> 3\r\n"
                               "[-] Maintenance\r\n[6] Users & rights\r\n>");
}

TEST(EntryMenus, LeavingTheTypeScreenAddsNothing) {
  MenuSession s;
  s.Type(kComputations + "N");
  EXPECT_EQ(s.Type("0"), "\fComputations\r\n\n[0] Exit\r\n[N] Add new Computation\r\n>");
  // Leaving the type screen leaves slot 0 empty and the working record unchanged.
  EXPECT_EQ(s.Working().EntryCount(), 0);
  EXPECT_EQ(Kind(s.Working(), 0), 0);
  // The next one gets a kind and the first number of its category.
  EXPECT_EQ(s.Screen("N2"), EntryScreen("Computation 1", "Computation 1", "Disabled", "Data log interval", 1));
}

TEST(EntryMenus, CategoryLimits) {
  struct Case {
    const char* name;
    std::vector<int> kinds;
    QByteArray list;
  };
  std::vector<int> sixteenInputs(16, 265);
  std::vector<int> full(16, 265);
  full.insert(full.end(), 16, 513);
  std::vector<int> fifteenInputs(15, 265);
  // A category holds 16 entries and the record 32; with 16 inputs and 16 computations even the
  // empty output list refuses "N".
  const Case cases[] = {
      {"the 17th input", sixteenInputs, kInputs},
      {"the 33rd entry", full, kOutputs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerConfig r = NewRecord();
    for (size_t i = 0; i < c.kinds.size(); ++i) AddEntry(r, int(i), c.kinds[i], "e" + QByteArray::number(int(i)));
    MenuSession s(r);
    s.Type(c.list);
    EXPECT_EQ(s.Type("N"), kMaxEntriesText + kAnyKey);
    // Any key after the message returns to the list where the limit was hit.
    EXPECT_TRUE(s.Type("z").endsWith("] Add new " + QByteArray(c.list == kInputs ? "Input" : "Output") + "\r\n>"));
    // The refusal added nothing.
    EXPECT_EQ(s.Working(), s.Committed());
  }
  // The 16th input is still taken, and the 16 rows run from "1" to "G".
  LoggerConfig r = NewRecord();
  // Fifteen inputs plus one added through "N9" make 16, and row 16 takes the key "G".
  for (int i = 0; i < 15; ++i) AddEntry(r, i, 265, "e");
  MenuSession s(r);
  QByteArray list = s.Screen(kInputs + "N9" "0");
  EXPECT_TRUE(list.contains("[G] Input 16 >> Input 16\r\n")) << list.constData();
}

TEST(EntryMenus, EntryRowsFollowTheOrderList) {
  LoggerConfig r = NewRecord();
  // The order list is 5, 2, 0, 7. The inputs list shows only input kinds in that order, numbered
  // by their place among inputs, so slot 7 is "Input 3", and the computation in slot 2 waits for
  // its own list.
  AddEntry(r, 5, 261, "S1");
  AddEntry(r, 2, 513, "Avg");
  AddEntry(r, 0, 262, "GPS");
  AddEntry(r, 7, 261, "S2");
  MenuSession s(r);
  EXPECT_EQ(s.Screen(kInputs),
            "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> S1\r\n[2] Input  2 >> GPS\r\n[3] Input  3 >> S2\r\n"
            "[N] Add new Input\r\n>");
  EXPECT_EQ(s.Screen("3"), EntryScreen("Input 3", "S2", "Disabled", "Data log interval", 3));
  s.Type("0");
  // Row keys stop at the rows shown, so "4" does nothing on a three-row list.
  EXPECT_EQ(s.Type("4"), QByteArray());  // no row 4
  // Nothing changed, so "0" leaves the list without a save question and "4" opens computations.
  EXPECT_EQ(s.Screen("0" "4" "1"), EntryScreen("Computation 1", "Avg", "Disabled", "Data log interval", 1));
}

TEST(EntryMenus, MoveTheFirstOfThreeInputsToTheEnd) {
  LoggerConfig r = NewRecord();
  AddEntry(r, 0, 261, "A");
  AddEntry(r, 1, 1027, "Out");
  AddEntry(r, 2, 261, "B");
  AddEntry(r, 3, 261, "C");
  MenuSession s(r);
  s.Type(kInputs + "1");
  // Positions run from 1 to the number of entries in the category.
  EXPECT_EQ(s.Type("P"), "Move to position (1..3): ");
  // The typed digit is echoed before the list is redrawn with A after C.
  EXPECT_EQ(s.Type("3\r"), "3\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> B\r\n[2] Input  2 >> C\r\n[3] Input  3 >> A\r\n"
                           "[N] Add new Input\r\n>");
  // Each row opens the entry shown on it, also after leaving and reopening.
  s.Type("0Y3");
  // After "0Y" saves and "3" reopens inputs, the rows come from the committed order. Inputs run B,
  // C, A and index 0 holds slot 1, so the list is 1, 2, 3, 0: A was taken out and put back after
  // C, and the output moved to the front, not into A's old place.
  const char* names[] = {"B", "C", "A"};
  for (int row = 0; row < 3; ++row) {
    QByteArray screen = s.Screen(QByteArray::number(row + 1));
    EXPECT_EQ(screen, EntryScreen("Input " + QByteArray::number(row + 1), names[row], "Disabled", "Data log interval",
                                  row + 1));
    s.Type("0");
  }
  // The output kept its place among the other categories.
  EXPECT_EQ(s.Committed().EntryOrder(0), 1);
}

TEST(EntryMenus, SensorPowerAndWarmUp) {
  struct Case {
    const char* name;
    QByteArray keys;  // on the entry screen
    uint8_t power;
    uint32_t warmUp;
    QByteArray shown;
  };
  // The warm-up field starts as "0.00", so four backspaces empty it.
  const QByteArray clear(4, '\b');  // the initial "0.00"
  // Warm-up is stored in milliseconds and shown as minutes:seconds.milliseconds: 1.25 s gives 1250
  // and "00:01.250", 90 s gives 90000 and "01:30.000". Values are held to 0..3600000, and a zero
  // warm-up shows only "Enabled". At the power prompt "0" disables and zeroes the warm-up, while
  // any other answer keeps both fields.
  const Case cases[] = {
      {"enable without warm-up", "21\r", 1, 0, "Enabled"},
      {"one and a quarter seconds", "21" + clear + "1.25\r", 1, 1250, "Enabled, Warm up: 00:01.250"},
      // Three digits of milliseconds: 1.05 s must not read as 1.50 s.
      {"hundredths", "21" + clear + "1.05\r", 1, 1050, "Enabled, Warm up: 00:01.050"},
      {"ninety seconds", "21" + clear + "90\r", 1, 90000, "Enabled, Warm up: 01:30.000"},
      // The longest warm-up, an hour, reads as 60 minutes.
      {"an hour", "21" + clear + "3600\r", 1, 3600000, "Enabled, Warm up: 60:00.000"},
      {"more than an hour is an hour", "21" + clear + "5000\r", 1, 3600000, "Enabled, Warm up: 60:00.000"},
      {"negative is zero", "21" + clear + "-3\r", 1, 0, "Enabled"},
      {"disable clears the warm-up", "21" + clear + "20\r" "20", 0, 0, "Disabled"},
      {"other answers change nothing", "21" + clear + "20\r" "2x", 1, 20000, "Enabled, Warm up: 00:20.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerConfig r = NewRecord();
    AddEntry(r, 0, 257, "Int");
    MenuSession s(r);
    s.Type(kInputs + "1");
    QByteArray screen = s.Screen(c.keys);
    EXPECT_EQ(s.Working().U8(EntrySlot(0) + kEntPower), c.power);
    EXPECT_EQ(s.Working().U32(EntrySlot(0) + kEntWarmUp), c.warmUp);
    EXPECT_EQ(screen, EntryScreen("Input 1", "Int", c.shown, "Data log interval", 1));
  }
}

TEST(EntryMenus, WarmUpPrompts) {
  LoggerConfig r = NewRecord();
  AddEntry(r, 0, 257, "Int");
  r.SetU8(EntrySlot(0) + kEntPower, 1);
  r.SetU32(EntrySlot(0) + kEntWarmUp, 2500);
  MenuSession s(r);
  s.Type(kInputs + "1");
  EXPECT_EQ(s.Type("2"), "Sensor power (0 = Disabled, 1 = Enabled): ");
  // The stored 2500 ms is offered as "2.50" seconds.
  EXPECT_EQ(s.Type("1"), "\r\n\nSensor warm up time (resolution 0.25 sec): 2.50");
  // The decimal field ignores letters.
  EXPECT_EQ(s.Type("x"), QByteArray());  // decimal input
  EXPECT_TRUE(s.Type("\r").contains(">> Enabled, Warm up: 00:02.500\r\n"));
}

TEST(EntryMenus, EntryIntervalLine) {
  LoggerConfig r = NewRecord();
  AddEntry(r, 0, 261, "S");
  // Both schedule times are milliseconds shown as hh:mm:ss: 7200000 is 02:00:00 and 3600000 is
  // 01:00:00. Entries with no schedule set show "Data log interval".
  int sched = EntrySlot(0) + kEntSchedule;
  r.SetU32(sched + kSchedNormal, 7200000);
  r.SetU32(sched + kSchedAlarm, 3600000);
  MenuSession s(r);
  EXPECT_EQ(s.Screen(kInputs + "1"), EntryScreen("Input 1", "S", "Disabled", "02:00:00, Alarm: 01:00:00", 1));
}

TEST(EntryMenus, RemoveEntry) {
  LoggerConfig r = NewRecord();
  AddEntry(r, 0, 261, "A");
  AddEntry(r, 1, 261, "B");
  MenuSession s(r);
  s.Type(kInputs + "1");
  EXPECT_EQ(s.Type("R"), "\r\nReally want to remove?\r\nChoose yes/no >");
  // Only yes or no answers; "N" keeps the entry and redraws its screen.
  EXPECT_EQ(s.Type("q"), QByteArray());
  EXPECT_EQ(s.Type("N"), EntryScreen("Input 1", "A", "Disabled", "Data log interval", 1));
  // After removal B is Input 1, the order list keeps only slot 1, and slot 0 is cleared to zeros.
  EXPECT_EQ(s.Type("RY"), "\r\nReally want to remove?\r\nChoose yes/no >"
                          "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> B\r\n[N] Add new Input\r\n>");
  EXPECT_EQ(s.Working().EntryCount(), 1);
  EXPECT_EQ(s.Working().EntryOrder(0), 1);
  EXPECT_EQ(s.Working().Bytes().mid(EntrySlot(0), kEntrySlotSize), QByteArray(kEntrySlotSize, '\0'));
  s.Type("0Y");
  EXPECT_EQ(s.Committed().EntryCount(), 1);
}

TEST(EntryMenus, NewQxOiAxEntryAndItsFirstChannel) {
  LoggerConfig r = NewRecord();
  AddParams(r, 5);
  AddEntry(r, 0, 261, "S");
  MenuSession s(r);
  s.Type(kInputs + "N");
  // Slot 0 holds S, so the new entry takes slot 1, position 2 and the name "QX-OI-AX 2". It starts
  // with CID 0x46 and no channels.
  EXPECT_EQ(s.Type("A"), QxScreen("Input 2", "QX-OI-AX 2", "0x46", 0, 2));
  EXPECT_EQ(s.Working().U8(EntrySlot(1) + kEntCid), 0x46);
  QByteArray emptyList = "\fChannels, page 1 of 2\r\n\n[0] Exit\r\n";
  for (int i = 0; i < 16; ++i) emptyList += ChannelRow(i, i + 1, "Not used");
  emptyList += "[N] Next page\r\n>";
  // The list has two pages of 16 rows, "Not used" where no channel sits; with no channel yet, "N"
  // on page 1 opens the parameter selection.
  EXPECT_EQ(s.Type("5"), emptyList);
  // Each row gives the code padded to 16 columns, then the name. Five parameters fit on one page,
  // and no prompt follows.
  EXPECT_EQ(s.Type("N"), "\fSelect parameter\r\n\n[0] Exit\r\n"
                         "[1] P1              Name 1\r\n"
                         "[2] P2              Name 2\r\n"
                         "[3] P3              Name 3\r\n"
                         "[4] P4              Name 4\r\n"
                         "[5] P5              Name 5\r\n");
  // Row 3 takes parameter slot 2. Table place 0 becomes channel number 1 (state 0x81, the number
  // in the low bits), owned by entry slot 1.
  QByteArray list = s.Type("3");
  EXPECT_TRUE(list.startsWith("\fChannels, page 1 of 2\r\n\n[0] Exit\r\n" + ChannelRow(0, 1, "Name 3") +
                              ChannelRow(1, 2, "Not used")))
      << list.constData();
  EXPECT_EQ(ChState(s.Working(), 0), 0x81);
  EXPECT_EQ(s.Working().U8(Channel(0) + kChOwner), 1);
  EXPECT_EQ(s.Working().U8(Channel(0) + kChParam), 2);
  // The QX-OI-AX screen now counts one channel.
  EXPECT_EQ(s.Type("0"), QxScreen("Input 2", "QX-OI-AX 2", "0x46", 1, 2));
  EXPECT_EQ(s.Type("0"), "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> S\r\n[2] Input  2 >> QX-OI-AX 2\r\n"
                         "[N] Add new Input\r\n>");
  // The save question covers the channel table too.
  EXPECT_EQ(s.Type("0"), kSaveQuestion);
  s.Type("Y");
  EXPECT_EQ(ChState(s.Committed(), 0), 0x81);
  EXPECT_EQ(s.Committed().U8(Channel(0) + kChParam), 2);
}

TEST(EntryMenus, Cid) {
  LoggerConfig r = WithQx(1);
  r.SetU8(EntrySlot(3) + kEntCid, 0x12);  // lacks the 0x46 bits: shown and stored as 0x46
  MenuSession s(r);
  EXPECT_EQ(s.Screen(kInputs + "1"), QxScreen("Input 1", "QX-OI-AX 1", "0x46", 0, 1));
  EXPECT_EQ(s.Type("4"), "CID (0 = 0x46, 1 = 0x47): ");
  EXPECT_EQ(s.Type("1"), QxScreen("Input 1", "QX-OI-AX 1", "0x47", 0, 1));
  // An answer other than 0 or 1 redraws the screen with the CID unchanged.
  EXPECT_EQ(s.Type("4x"), "CID (0 = 0x46, 1 = 0x47): " + QxScreen("Input 1", "QX-OI-AX 1", "0x47", 0, 1));
  s.Type("40");
  EXPECT_EQ(s.Working().U8(EntrySlot(3) + kEntCid), 0x46);
  // Other entries have no CID or channel keys.
  LoggerConfig plain = NewRecord();
  AddEntry(plain, 0, 265, "AD");
  MenuSession t(plain);
  t.Type(kInputs + "1");
  // On an entry of another kind "4" and "5" produce nothing.
  EXPECT_EQ(t.Type("45"), QByteArray());
}

TEST(EntryMenus, ChannelListPages) {
  // 20 channels of the QX-OI-AX entry mixed in the table with channels of
  // another owner.
  LoggerConfig r = WithQx(20);
  AddEntry(r, 8, 266, "Other");
  // Every fourth number first puts a channel of slot 8 into the table, so this entry's 20 channels
  // spread over 25 places. The list still shows only its own, with channel n on row n, named by
  // parameter n - 1.
  int index = 0;
  for (int n = 1; n <= 20; ++n) {
    if (n % 4 == 0) AddChannel(r, index++, 8, 0, n);
    AddChannel(r, index++, 3, n - 1, n);
  }
  MenuSession s(r);
  QByteArray first = "\fChannels, page 1 of 2\r\n\n[0] Exit\r\n";
  for (int i = 0; i < 16; ++i) first += ChannelRow(i, i + 1, "Name " + QByteArray::number(i + 1));
  first += "[N] Next page\r\n>";
  QByteArray second = "\fChannels, page 2 of 2\r\n\n[0] Exit\r\n";
  for (int i = 0; i < 16; ++i) second += ChannelRow(i, i + 17, i < 4 ? "Name " + QByteArray::number(i + 17) : "Not used");
  second += "[P] Previous page\r\n>";
  EXPECT_EQ(s.Screen(kInputs + "1" "5"), first);
  EXPECT_EQ(s.Type("N"), second);
  EXPECT_EQ(s.Type("P"), first);
  // Row 3 of page 2 is channel 19; its screen shows the parameter without a key and offers only
  // removal.
  EXPECT_EQ(s.Screen("N" "3"), "\fChannel\r\n\n[0] Exit\r\n[-] Parameter >> Name 19\r\n[R] Remove\r\n>");
  EXPECT_EQ(s.Type("0"), second);
  EXPECT_EQ(s.Type("5"), QByteArray());  // row 5 of the second page is not used
  // On the second page "N" adds a channel.
  EXPECT_TRUE(s.Type("N").startsWith("\fSelect parameter, page 1 of 2\r\n\n[0] Exit\r\n[1] P1 "));
}

TEST(EntryMenus, ThirtyTwoChannelsAtMost) {
  LoggerConfig r = WithQx(1);
  // 32 channels fill both pages; "N" on the full page 1 turns to page 2, where "N" hits the limit.
  for (int n = 1; n <= 32; ++n) AddChannel(r, n - 1, 3, 0, n);
  MenuSession s(r);
  s.Type(kInputs + "15N");
  EXPECT_EQ(s.Type("N"), kMaxEntriesText + kAnyKey);
  // Any key returns to page 2 with nothing added.
  EXPECT_TRUE(s.Type("k").startsWith("\fChannels, page 2 of 2\r\n"));
}

TEST(EntryMenus, SelectionPages) {
  LoggerConfig r = WithQx(20);
  MenuSession s(r);
  s.Type(kInputs + "15N");
  // With 20 parameters the selection has two pages of 16, and page 2 shows P17 to P20 on rows 1 to
  // 4.
  EXPECT_TRUE(s.Screen("N").endsWith("[4] P20             Name 20\r\n[P] Previous page\r\n"));
  s.Type("2");
  // Row 2 of page 2 is parameter slot 17 (P18), stored in table place 0.
  EXPECT_EQ(s.Working().U8(Channel(0) + kChParam), 17);
  EXPECT_EQ(ChState(s.Working(), 0), 0x81);
}

TEST(EntryMenus, LeavingTheSelectionLeavesTheChannelFree) {
  MenuSession s(WithQx(3));
  s.Type(kInputs + "15N");
  EXPECT_TRUE(s.Type("0").startsWith("\fChannels, page 1 of 2\r\n\n[0] Exit\r\n" + ChannelRow(0, 1, "Not used")));
  // Leaving the selection adds no channel and does not mark the channels changed.
  EXPECT_EQ(ChState(s.Working(), 0), 0);
  EXPECT_FALSE(s.Menu().channelsChanged);
  // Nothing changed, so no level up to the main menu asks to save.
  EXPECT_EQ(s.Working(), s.Committed());
  // Four exits climb from the channel list through the entry screen, inputs list and configuration
  // setup to the main menu, with no save question.
  EXPECT_TRUE(s.Screen("0000").startsWith("\fConfiguration Menu "));
  EXPECT_EQ(s.Menu().depth, 0);
}

TEST(EntryMenus, ChannelRemovedOnlyByTheAnswer) {
  LoggerConfig r = WithQx(3);
  AddChannel(r, 0, 3, 0, 1);
  AddChannel(r, 1, 3, 1, 2);
  MenuSession s(r);
  s.Type(kInputs + "15");
  EXPECT_EQ(s.Screen("1"), "\fChannel\r\n\n[0] Exit\r\n[-] Parameter >> Name 1\r\n[R] Remove\r\n>");
  // A stray "Y" or "N" on the channel screen does nothing.
  EXPECT_EQ(s.Type("YN"), QByteArray());
  EXPECT_EQ(ChState(s.Working(), 0), 0x81);
  EXPECT_FALSE(s.Menu().channelsChanged);
  // Removal waits for an answer; "x" is ignored and "N" keeps the channel.
  EXPECT_EQ(s.Type("R"), "\r\nReally want to remove?\r\nChoose yes/no >");
  EXPECT_EQ(s.Type("x"), QByteArray());
  EXPECT_EQ(s.Type("N"), "\fChannel\r\n\n[0] Exit\r\n[-] Parameter >> Name 1\r\n[R] Remove\r\n>");
  // "Y" clears the channel's table place and returns to the list. The remaining channel appears on
  // row 1, though its stored number stays 2, as the check after the save shows.
  EXPECT_TRUE(s.Type("RY").endsWith(ChannelRow(0, 1, "Name 2") + ChannelRow(1, 2, "Not used") + ChannelRow(2, 3, "Not used") +
                                    ChannelRow(3, 4, "Not used") + ChannelRow(4, 5, "Not used") +
                                    ChannelRow(5, 6, "Not used") + ChannelRow(6, 7, "Not used") +
                                    ChannelRow(7, 8, "Not used") + ChannelRow(8, 9, "Not used") +
                                    ChannelRow(9, 10, "Not used") + ChannelRow(10, 11, "Not used") +
                                    ChannelRow(11, 12, "Not used") + ChannelRow(12, 13, "Not used") +
                                    ChannelRow(13, 14, "Not used") + ChannelRow(14, 15, "Not used") +
                                    ChannelRow(15, 16, "Not used") + "[N] Next page\r\n>"));
  EXPECT_EQ(s.Working().Bytes().mid(Channel(0), kChannelSize), QByteArray(kChannelSize, '\0'));
  EXPECT_TRUE(s.Menu().channelsChanged);
  // Leaving the entry list asks although the entries did not change.
  EXPECT_EQ(s.Type("00"), QxScreen("Input 1", "QX-OI-AX 1", "0x46", 1, 1) +
                              "\fInputs\r\n\n[0] Exit\r\n[1] Input  1 >> QX-OI-AX 1\r\n[N] Add new Input\r\n>");
  EXPECT_EQ(s.Type("0"), kSaveQuestion);
  s.Type("Y");
  EXPECT_EQ(ChState(s.Committed(), 0), 0);
  EXPECT_EQ(ChState(s.Committed(), 1), 0x82);
}

TEST(EntryMenus, ChannelNumbersStayUniqueAfterARemoval) {
  LoggerConfig r = WithQx(3);
  AddChannel(r, 0, 3, 0, 1);
  AddChannel(r, 1, 3, 1, 2);
  AddChannel(r, 2, 3, 2, 3);
  MenuSession s(r);
  s.Type(kInputs + "15" "1RY");  // remove channel 1
  // Table place 0 is free again, so the new channel takes it.
  s.Type("N1");                  // add one: the lowest free number, 1
  EXPECT_EQ(ChState(s.Working(), 0), 0x81);
  // Remove channel 2: counting channels would number the next one 3, which
  // channel 3 already has.
  s.Type("2RY" "N2");
  EXPECT_EQ(ChState(s.Working(), 1), 0x82);
  std::vector<int> numbers;
  // The low seven bits of each state hold the number; after two removals and two additions the
  // numbers are still 1, 2 and 3 with no repeat.
  for (int i = 0; i < 3; ++i) numbers.push_back(ChState(s.Working(), i) & 0x7F);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

TEST(EntryMenus, RemovingAnEntryFreesItsChannelsAndNoRestoresBoth) {
  LoggerConfig r = WithQx(3);
  AddEntry(r, 6, 266, "Other");
  AddChannel(r, 0, 3, 0, 1);
  AddChannel(r, 1, 6, 1, 1);
  AddChannel(r, 2, 3, 2, 2);
  MenuSession s(r);
  s.Type(kInputs + "1" "RY");
  const LoggerConfig& w = s.Working();
  // Removing the entry frees every channel it owned (owner 3) and keeps the channel owned by slot
  // 6.
  EXPECT_EQ(ChState(w, 0), 0);
  EXPECT_EQ(ChState(w, 2), 0);
  EXPECT_EQ(ChState(w, 1), 0x81);  // another owner's channel stays
  EXPECT_EQ(w.EntryCount(), 1);
  EXPECT_EQ(Kind(w, 3), 0);
  EXPECT_EQ(s.Type("0"), kSaveQuestion);
  // Answering no discards the changes. The working record is restored from the committed one in
  // place, so w, taken before, shows the channels and slot 3 back.
  EXPECT_TRUE(s.Type("N").startsWith("\fConfiguration setup\r\n"));
  EXPECT_EQ(s.Working(), s.Committed());
  EXPECT_EQ(ChState(w, 0), 0x81);
  EXPECT_EQ(Kind(w, 3), 266);
  EXPECT_FALSE(s.driver->ConfigChanged());
}
