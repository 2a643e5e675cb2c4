#pragma once
#include "emulator/MenuEngine.h"

// The emulated logger's screens. The main menu is the root of the stack: the
// driver runs it once per step and it hands the step down to the top level.
namespace ztEmuScreens {

void MainMenu(MenuContext& c, int level);

}  // namespace ztEmuScreens
