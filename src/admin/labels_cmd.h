// admin/labels_cmd.h: the label sub-menus of `system misc` (one per label kind with `set` and
// `list`, and `flag list`); the `system` menu links them in.
#pragma once

#include "cli/command.h"

namespace qarvo::admin {

extern const cli::Menu kLabelApplicationMenu;
extern const cli::Menu kLabelServiceMenu;
extern const cli::Menu kLabelIcmpMenu;
extern const cli::Menu kLabelProtocolMenu;
extern const cli::Menu kLabelTosMenu;
extern const cli::Menu kLabelFlowlabelMenu;
extern const cli::Menu kLabelInterfaceMenu;
extern const cli::Menu kLabelAsnMenu;
extern const cli::Menu kLabelFlagMenu;

}  // namespace qarvo::admin
