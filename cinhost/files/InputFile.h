// The host's input files: checked and opened with the reasons for failure in
// plain words, for the image readers and the module's queries alike.
#pragma once

#include <cstdio>
#include <string>

#include "cinhost/messages/Failure.h"

namespace cinhost {

// Fails with a plain reason when path is missing or a folder.
void checkInputFile(const std::string &path);
// Opens an input file for reading in binary; fails with a plain reason.
std::FILE *openInputFile(const std::string &path);
// The words for an errno value from opening a file.
std::string openErrorWords(int error);

} // namespace cinhost
