/*
 * Derives the main window's command states from the active child window, and adds helpers for file
 * kinds, the window order after a close and new-session defaults. ztComputeControls starts from
 * defaults, carries over the function-key labels and display and YMODEM checks from the previous
 * state, and turns commands on only as far as the window kind allows.
 */
#include "session/ControlRules.h"

#include <QFileInfo>

namespace {
constexpr int kMaxKeyNameShown = 64;
}  // namespace

ztControlState::ztControlState() {
  for (int i = 0; i < 8; ++i) fCaption[i] = QStringLiteral("F&%1").arg(i + 1);
}

ztControlState ztComputeControls(const ztActiveWindowState& w, bool withSender, const ztControlState& previous) {
  ztControlState c;
  // These carried values change only when a non-emulated session recomputes them below.
  c.fTag = previous.fTag;
  c.fHint = previous.fHint;
  c.fCaption = previous.fCaption;
  c.windowItems = w.childCount > 0;
  c.close = c.windowItems;
  c.displayText = previous.displayText;
  c.displayHex = previous.displayHex;
  c.displayMixed = previous.displayMixed;
  c.displayTSH = previous.displayTSH;
  c.ymodemSend = previous.ymodemSend;
  c.ymodemRecv = previous.ymodemRecv;

  if (w.kind == ztActiveWindowState::Session) {
    c.saveChild = w.modified && !w.secureTunnel;
    c.saveChildAs = !w.secureTunnel;
    if (!w.emulated) {
      // A serial port may be connected again while connected, and a secure tunnel never offers
      // Connect. Disconnect shows when Connect is off, or whenever the session is linked.
      c.connect = (!w.connected || w.serialPort) && !w.secureTunnel;
      c.disconnect = (!c.connect && !w.secureTunnel) || w.linked;
      c.configMenu = c.actualValues = w.ready && w.terminalEnabled;
      c.keys = c.display = true;
      c.redirect = w.linked && w.transferKind == 0;
      // The low two bits pick one display mode and bit 2 adds TSH. For example, 6 checks Hex and
      // TSH, and mode 0 checks none of the three.
      int mode = w.displayMode & 3;
      c.displayText = mode == 1;
      c.displayHex = mode == 2;
      c.displayMixed = mode == 3;
      c.displayTSH = (w.displayMode & 4) != 0;
      c.ymodem = w.linked;
      c.ymodemSend = c.ymodemRecv = w.transferKind == 0;
      if (withSender) {
        for (int n = 1; n <= 8; ++n) {
          QByteArray data = w.settings.Value("F" + QByteArray::number(n) + "DATA");
          // Only the start of a long name is shown: a menu with a megabyte
          // caption takes seconds to lay out. The stored value is untouched.
          QByteArray name = w.settings.Value("F" + QByteArray::number(n) + "NAME");
          if (name.size() > kMaxKeyNameShown) name = name.left(kMaxKeyNameShown) + "...";
          // A key without data gets tag 0, which clears its hint and keeps it disabled below.
          c.fTag[n - 1] = data.isEmpty() ? 0 : n;
          c.fHint[n - 1] = c.fTag[n - 1] ? ztText::FromWin1252(name) : QString();
          c.fCaption[n - 1] = QStringLiteral("F&%1").arg(n) +
                              (name.isEmpty() ? QString() : QStringLiteral(" - ") + ztText::FromWin1252(name));
        }
      }
      for (int i = 0; i < 8; ++i) c.fEnabled[i] = w.linked && c.fTag[i] > 0;
      c.enterCommand = w.linked;
      c.modbus = true;
    }
  } else if (w.kind == ztActiveWindowState::Viewer) {
    c.saveChild = w.viewerModified;
    c.saveChildAs = true;
    // Both bits of 0x101 must be set: NativeLog (0x101) and JsonLog (0x103) pass, while CsvLog
    // (0x102) and Picture (0x201) fail.
    c.cdf = (w.fileKind & 0x101) == 0x101;
  }
  return c;
}

ztFileKind ztFileKindOf(const QString& fileName) {
  QString base = QFileInfo(fileName).fileName();
  int dot = base.lastIndexOf('.');
  if (dot < 0) return ztFileKind::None;
  QString ext = base.mid(dot).toLower();
  if (ext == ".ztc") return ztFileKind::Connection;
  if (ext == ".txt") return ztFileKind::NativeLog;
  if (ext == ".csv") return ztFileKind::CsvLog;
  if (ext == ".jsn" || ext == ".json") return ztFileKind::JsonLog;
  if (ext == ".jpeg" || ext == ".jpg") return ztFileKind::Picture;
  return ztFileKind::None;
}

int ztPreviousWindowIndex(int closingIndex, int count) {
  if (closingIndex < 0 || closingIndex >= count) return -1;
  if (closingIndex > 0) return closingIndex - 1;
  // Closing index 0 gives 1 only when there are more than two windows, and -1 when there are two.
  return count > 2 ? 1 : -1;
}

ztSessionSettings ztNewSessionDefaults(const QList<QByteArray>& sectionLines) {
  ztSessionSettings s(sectionLines);
  s.SetValue("F1NAME", "Status");
  s.SetValue("F1DATA", "<01>S<04>");
  return s;
}
