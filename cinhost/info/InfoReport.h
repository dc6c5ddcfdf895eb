// What `info` prints of Cineon files: the module's answer to its query
// (width, height, bits per pixel, orientation, image size), or with
// --header the whole header as the host reads it, as text blocks or JSON
// lines.
#pragma once

#include <string>
#include <vector>

#include "cinhost/convert/Filter.h"

namespace cinhost {

// Prints the module's answer for one file; throws a Failure.
void printInfo(Filter &filter, const std::string &path, bool json);

// info of several files or of the frames of patterns: one block, each
// followed by an empty line (or one JSON line) per file; a file that fails
// is reported on standard error and the others go on. Without a filter,
// each file's whole header is printed instead. Returns the exit status.
int printInfoOfFiles(Filter *filter, const std::vector<std::string> &paths, bool json);

} // namespace cinhost
