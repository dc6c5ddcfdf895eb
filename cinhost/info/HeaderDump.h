// The whole header of a Cineon file, every field of its five blocks as the
// file holds it, read by the host itself (not by the module) and printed as
// text or as one JSON object.
#pragma once

#include <string>

namespace cinhost {

// Prints the header of the file at path to standard output. A file shorter
// than its header gives the fields it holds and says which are missing.
// Throws a Failure when the file cannot be read or is not Cineon.
void printHeader(const std::string &path, bool json);

} // namespace cinhost
