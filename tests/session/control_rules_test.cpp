/*
 * Tests ztComputeControls, which derives command enabled, checked and caption states from a
 * snapshot of the active window, and the helpers for file kinds, previous-window index and
 * new-session defaults. ztComputeControls takes the window snapshot, a flag, and the previous
 * control state. When the flag is true, function-key tags and captions are read from the window's
 * settings. When it is false, they are carried over from the previous state and only their enabled
 * states are recomputed.
 */
#include "session/ControlRules.h"

#include <gtest/gtest.h>

namespace {

// Base for every session case: one session child window, other fields left at their defaults,
// which each case then changes.
ztActiveWindowState Session() {
  ztActiveWindowState w;
  w.kind = ztActiveWindowState::Session;
  w.childCount = 1;
  return w;
}

}  // namespace

TEST(ControlRules, SessionKinds) {
  struct Case {
    const char* name;
    ztActiveWindowState w;
    // One expected value per table column. keys also stands for display, and configMenu also for
    // actualValues; the loop checks each pair against the same column.
    bool save, saveAs, connect, disconnect, keys, redirect, ymodem, modbus;
    bool configMenu, enterCommand;
    bool ymodemSendRecv;  // the items under YMODEM: whenever no transfer runs
  };
  ztActiveWindowState idle = Session();
  ztActiveWindowState linked = Session();
  // Fully up, with unsaved changes, so save is expected to be on.
  linked.connected = linked.linked = linked.ready = linked.terminalEnabled = true;
  linked.modified = true;
  ztActiveWindowState serialLinked = linked;
  serialLinked.serialPort = true;
  ztActiveWindowState transferring = linked;
  // A nonzero transferKind marks a running transfer. The row expects it to turn off redirect, the
  // config menu and the YMODEM send and receive items, while keys, disconnect and enterCommand
  // stay on.
  transferring.transferKind = 1;
  transferring.terminalEnabled = false;  // the progress panel has the keyboard
  ztActiveWindowState emu = Session();
  // An emulated session is linked, yet the row expects only save and saveAs to stay on.
  emu.emulated = true;
  emu.modified = true;
  emu.connected = emu.linked = true;
  ztActiveWindowState tunnelPending = Session();
  // Through a secure tunnel, save and saveAs are off both while the link is pending and once it is
  // up.
  tunnelPending.secureTunnel = true;
  tunnelPending.connected = true;
  tunnelPending.modified = true;
  ztActiveWindowState tunnelLinked = tunnelPending;
  tunnelLinked.linked = true;
  ztActiveWindowState pending = Session();
  pending.connected = true;  // TCP connected, remote link not yet up

  // Column order: save, saveAs, connect, disconnect, keys, redirect, ymodem, modbus, configMenu,
  // enterCommand, ymodemSendRecv. connect is expected only when nothing is connected, or on a
  // linked serial port.
  Case cases[] = {
      {"not connected", idle, false, true, true, false, true, false, false, true, false, false, true},
      {"linked tcp", linked, true, true, false, true, true, true, true, true, true, true, true},
      {"linked serial may reconnect", serialLinked, true, true, true, true, true, true, true, true, true, true, true},
      {"transfer running", transferring, true, true, false, true, true, false, true, true, false, true, false},
      {"emulated logger", emu, true, true, false, false, false, false, false, false, false, false, false},
      {"secure tunnel pending", tunnelPending, false, false, false, false, true, false, false, true, false, false, true},
      {"secure tunnel linked", tunnelLinked, false, false, false, true, true, true, true, true, false, true, true},
      {"connected, link pending", pending, false, true, false, true, true, false, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    // With the flag true and an empty previous state, the function-key fields come from the
    // window's settings alone.
    ztControlState s = ztComputeControls(c.w, true, ztControlState());
    EXPECT_EQ(s.saveChild, c.save) << c.name;
    EXPECT_EQ(s.saveChildAs, c.saveAs) << c.name;
    EXPECT_EQ(s.connect, c.connect) << c.name;
    EXPECT_EQ(s.disconnect, c.disconnect) << c.name;
    EXPECT_EQ(s.keys, c.keys) << c.name;
    EXPECT_EQ(s.display, c.keys) << c.name;
    EXPECT_EQ(s.redirect, c.redirect) << c.name;
    EXPECT_EQ(s.ymodem, c.ymodem) << c.name;
    EXPECT_EQ(s.modbus, c.modbus) << c.name;
    EXPECT_EQ(s.configMenu, c.configMenu) << c.name;
    EXPECT_EQ(s.actualValues, c.configMenu) << c.name;
    EXPECT_EQ(s.enterCommand, c.enterCommand) << c.name;
    EXPECT_EQ(s.ymodemSend, c.ymodemSendRecv) << c.name;
    EXPECT_EQ(s.ymodemRecv, c.ymodemSendRecv) << c.name;
    // close and windowItems need only an open window, whatever its link state.
    EXPECT_TRUE(s.close) << c.name;
    EXPECT_TRUE(s.windowItems) << c.name;
  }
  // Without windows the window items go.
  ztActiveWindowState none;
  // A default ztActiveWindowState describes no window, which turns off even the items every
  // session row keeps.
  ztControlState n = ztComputeControls(none, true, ztControlState());
  EXPECT_FALSE(n.windowItems || n.close || n.configMenu || n.enterCommand);
}

TEST(ControlRules, FunctionKeysFollowSettingsOnlyWithSender) {
  ztActiveWindowState w = Session();
  w.connected = w.linked = true;
  w.settings.SetValue("F1NAME", "Status");
  w.settings.SetValue("F1DATA", "<01>S<04>");
  w.settings.SetValue("F3NAME", "Reboot");  // name without data
  ztControlState s = ztComputeControls(w, true, ztControlState());
  // F1 has both name and data, so it gets tag 1, a hint and an enabled item. F3 has a name but no
  // data, so it keeps its caption but gets tag 0, no hint and no enabled item.
  EXPECT_EQ(s.fTag[0], 1);
  EXPECT_EQ(s.fHint[0], QString("Status"));
  EXPECT_EQ(s.fCaption[0], QString("F&1 - Status"));
  EXPECT_TRUE(s.fEnabled[0]);
  EXPECT_EQ(s.fTag[2], 0);
  EXPECT_EQ(s.fHint[2], QString());
  EXPECT_EQ(s.fCaption[2], QString("F&3 - Reboot"));
  EXPECT_FALSE(s.fEnabled[2]);
  EXPECT_EQ(s.fCaption[1], QString("F&2"));

  // A huge name shows only its start; the setting keeps it whole.
  w.settings.SetValue("F2NAME", QByteArray(1 << 20, 'n'));
  // The data gives F2 a hint, so the cut shows in both hint and caption: the first 64 characters
  // followed by "...".
  w.settings.SetValue("F2DATA", "x");
  ztControlState big = ztComputeControls(w, true, ztControlState());
  EXPECT_EQ(big.fHint[1], QString(64, 'n') + "...");
  EXPECT_EQ(big.fCaption[1], "F&2 - " + QString(64, 'n') + "...");
  // The cut affects only what is shown; the stored setting keeps all 1 << 20 bytes.
  EXPECT_EQ(w.settings.Value("F2NAME").size(), 1 << 20);

  // Without a sender the tags stay, only the enabled states follow the link.
  ztActiveWindowState other = Session();
  // Tags and captions are taken from s, which was computed for the linked window. The enabled
  // state follows this unlinked window, so F1 is off.
  ztControlState t = ztComputeControls(other, false, s);
  EXPECT_EQ(t.fTag[0], 1);
  EXPECT_EQ(t.fCaption[0], QString("F&1 - Status"));
  EXPECT_FALSE(t.fEnabled[0]);
}

TEST(ControlRules, DisplayChecksAndViewerRules) {
  ztActiveWindowState w = Session();
  // Bits 2 and 4 are set without bit 1, so hex and TSH are checked and text is not.
  w.displayMode = 2 | 4;
  ztControlState s = ztComputeControls(w, false, ztControlState());
  EXPECT_FALSE(s.displayText);
  EXPECT_TRUE(s.displayHex);
  EXPECT_TRUE(s.displayTSH);

  // Whether the cdf item is on depends only on the viewer's fileKind; the table lists which kinds
  // turn it on.
  struct V {
    int kind;
    bool cdf;
  } viewers[] = {{0x101, true}, {0x102, false}, {0x103, true}, {0x201, false}};
  for (auto v : viewers) {
    ztActiveWindowState d;
    d.kind = ztActiveWindowState::Viewer;
    d.childCount = 2;
    d.fileKind = v.kind;
    d.viewerModified = true;
    // A modified viewer turns on save whatever its kind, but never connect.
    ztControlState c = ztComputeControls(d, true, ztControlState());
    EXPECT_EQ(c.cdf, v.cdf) << v.kind;
    EXPECT_TRUE(c.saveChild);
    EXPECT_FALSE(c.connect);
  }
  ztControlState none = ztComputeControls(ztActiveWindowState(), true, ztControlState());
  EXPECT_FALSE(none.close);
  EXPECT_FALSE(none.saveChildAs);
}

TEST(ControlRules, FileKindsPreviousWindowAndDefaults) {
  // The kind comes from the extension of the last path component, compared without regard to case.
  // "dir.ztc/file" shows that a matching directory name is ignored, and jsn/json and jpeg/jpg each
  // map to the same kind.
  struct F {
    const char* name;
    ztFileKind kind;
  } files[] = {{"/a/b.ztc", ztFileKind::Connection}, {"B.ZTC", ztFileKind::Connection},
               {"log.TXT", ztFileKind::NativeLog}, {"x.csv", ztFileKind::CsvLog},
               {"x.jsn", ztFileKind::JsonLog},     {"x.Json", ztFileKind::JsonLog},
               {"p.jpeg", ztFileKind::Picture},    {"p.JPG", ztFileKind::Picture},
               {"c.cfg", ztFileKind::None},        {"noext", ztFileKind::None},
               {"dir.ztc/file", ztFileKind::None}};
  for (auto f : files) EXPECT_EQ(ztFileKindOf(f.name), f.kind) << f.name;

  // Window 2 of 3 and window 0 of 3 both give 1. Window 0 of 2 and the out-of-range 5 of 3 give
  // -1.
  EXPECT_EQ(ztPreviousWindowIndex(2, 3), 1);
  EXPECT_EQ(ztPreviousWindowIndex(0, 3), 1);
  EXPECT_EQ(ztPreviousWindowIndex(0, 2), -1);
  EXPECT_EQ(ztPreviousWindowIndex(5, 3), -1);

  // The given lines keep their order. An existing F1NAME is replaced in place, and the missing
  // F1DATA is appended at the end.
  ztSessionSettings s = ztNewSessionDefaults({"TYPE=COM", "F1NAME=Old", "COMPORT=4"});
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=COM", "F1NAME=Status", "COMPORT=4", "F1DATA=<01>S<04>"}));
}
