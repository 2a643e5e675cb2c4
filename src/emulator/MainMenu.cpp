/*
 * Draws the root menu and acts on its keys through Dispatch, which forwards each step to the
 * deepest open level. Only key 3 acts: it opens the configuration setup over the whole record
 * after reloading it from the committed copy.
 */
#include "emulator/MainMenu.h"

#include "emulator/SetupMenus.h"

using namespace ztMenu;

namespace ztEmuScreens {

namespace {

void DrawMainMenu(MenuContext& c, int) {
  LoggerConfig& w = c.Working();
  c.Emit(Format("\fConfiguration Menu %s%s Logger\r\n\n", w.ModelText().constData(), w.EditionText().constData()));
  c.Emit("[-] Run\r\n");
  c.Emit("[-] Date & Time\r\n");
  c.Emit("[-] System information\r\n");
  c.Emit(Format("[3] Configuration setup >> %s\r\n", w.SystemName().constData()));
  c.Emit(Format("[4] Channel overview    >> %d\r\n", 3));
  c.Emit("[-] Maintenance\r\n");
  c.Emit("[6] Users & rights\r\n>");
  c.state = kMenuKey;
}

}  // namespace

void MainMenu(MenuContext& c, int level) {
  // Dispatch returns a state only while this is the top level; menu keys other than 3 do nothing.
  switch (c.Dispatch(level, DrawMainMenu)) {
    case kSaveQuestion:
      c.AnswerSaveQuestion();
      break;
    case kMenuKey:
      // The other items of this menu have no action.
      if (c.key == '3') c.Push(ConfigurationSetup, 0, ztCfg::kSize, true);
      break;
    default:
      break;
  }
}

}  // namespace ztEmuScreens
