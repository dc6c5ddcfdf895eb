// Where cinhost finds the filter module when no --module is given.
#pragma once

#include <string>

namespace cinhost {

// The module beside the running program (as the build places it), else the
// one in the installed module folder relative to the program's own folder,
// so that an installed tree works wherever its prefix is moved. Fails,
// naming both places, when neither holds a module.
std::string defaultModulePath();

} // namespace cinhost
