// The install folder as root's own, with the message drop folder inside it.
#pragma once

#include "common/layout.h"

namespace tg {

class Console;

// Keeps the install folder as the installation owner's alone (mode 0755) and the message drop
// folder inside it as the only place other users may write (the owner's, mode 1777). Converts an
// install folder of the old layout, open to every user: it is closed first, and then what anyone
// could have put into it while it was open is removed unseen, since no test of owner, mode or
// link count tells a root file from another user's second name of one: the staged daemon and
// block lists, the installer's marker and the message files at their old place. Whatever stands
// at the drop folder's name and is not the owner's own folder is replaced. Prints each item it
// removes and each failure. Does nothing when there is no install folder.
void keepInstallFolder(Console& console, const Layout& layout);

}  // namespace tg
