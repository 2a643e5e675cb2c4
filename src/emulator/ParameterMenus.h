#pragma once
#include "emulator/MenuEngine.h"

// The parameter screens of the emulated logger: the paged parameter list
// with add, and the parameter screen with its values, move and remove.
namespace ztEmuScreens {

void ParameterList(MenuContext& c, int level);
void ParameterScreen(MenuContext& c, int level);

// Slot of the parameter at a position of the order list.
int ParamSlotAt(const LoggerConfig& r, int position);
QByteArray ParamCode(const LoggerConfig& r, int slot);
QByteArray ParamName(const LoggerConfig& r, int slot);
// "PAR%03d" from number on, skipping codes any slot other than exceptSlot
// already holds, so a generated code never repeats an existing one.
QByteArray UnusedParamCode(const LoggerConfig& r, int number, int exceptSlot, int* used = nullptr);
// Whether a slot other than exceptSlot holds the code, ignoring ASCII case.
bool ParamCodeTaken(const LoggerConfig& r, const QByteArray& code, int exceptSlot);

}  // namespace ztEmuScreens
