#pragma once
#include "common/SessionSettings.h"
#include "common/TextUtil.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

// What the main window's command rules look at: the active child window.
struct ztActiveWindowState {
  enum Kind { None, Session, Viewer, Other } kind = None;
  int childCount = 0;
  // Session window
  bool modified = false;
  bool secureTunnel = false;
  bool emulated = false;
  bool connected = false;
  bool serialPort = false;
  bool linked = false;
  bool ready = false;
  bool terminalEnabled = true;
  int transferKind = 0;
  int displayMode = 1;
  ztSessionSettings settings;
  // Log data viewer
  bool viewerModified = false;
  int fileKind = 0;
};

// Enabled, checked and caption state of the main window's commands.
struct ztControlState {
  bool saveChild = false, saveChildAs = false, close = false;
  bool connect = false, disconnect = false;
  bool keys = false, enterCommand = false, display = false;
  bool displayText = false, displayHex = false, displayMixed = false, displayTSH = false;
  bool ymodem = false, ymodemSend = false, ymodemRecv = false;
  bool redirect = false, modbus = false, cdf = false;
  bool configMenu = false, actualValues = false;
  bool windowItems = false;  // Close, Cascade, Tile, Minimize, Arrange
  // Function keys F1..F8: tags, hints and menu captions change only when the
  // update has a sender; the enabled states every time.
  std::array<int, 8> fTag{};
  std::array<QString, 8> fHint{};
  std::array<QString, 8> fCaption{};
  std::array<bool, 8> fEnabled{};

  ztControlState();
};

// Recomputes the state from the active window. previous supplies the function
// key tags, hints and captions kept when there is no sender.
ztControlState ztComputeControls(const ztActiveWindowState& w, bool withSender, const ztControlState& previous);

// What OpenFile makes of a file name, by its extension ignoring case.
enum class ztFileKind { None = 0, Connection = 1, NativeLog = 0x101, CsvLog = 0x102, JsonLog = 0x103, Picture = 0x201 };
ztFileKind ztFileKindOf(const QString& fileName);

// The window that comes to the front when `closing` closes; order is the
// child windows by last activation, most recent first. -1: none.
int ztPreviousWindowIndex(int closingIndex, int count);

// A new session's settings from the stored defaults of its type section, with
// F1 preset to the status command.
ztSessionSettings ztNewSessionDefaults(const QList<QByteArray>& sectionLines);
