// Where the running program lies, and the files shipped with it (the store's sample
// catalogue, the shipped document root), found relative to the program so that an installed
// tree may be moved as a whole. Any thread.
#pragma once
#include <string>

namespace Gondal {

// The folder of the running program's file; "." when it cannot be read.
std::string programFolder();

// The folder of the files shipped with the program: share/stavolo beside the program's
// bin/ in the installed tree and in the build tree.
std::string shippedFolder();

}  // namespace Gondal
