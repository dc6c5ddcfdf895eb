// What info prints: the module's query of each file, or its whole header.
#include "cinhost/info/InfoReport.h"

#include <cstdio>

#include "cinhost/files/InputFile.h"
#include "cinhost/info/HeaderDump.h"
#include "cinhost/info/HeaderFacts.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/messages/Quoted.h"

namespace cinhost {

namespace {

// The module's query reads the header alone: a file that ends before its
// pixel data answers with the full width and height. The host's own
// reading of the header's sizes tells it: the words, or an empty string.
std::string cutShortWarning(PinnedInput &input)
{
    const HeaderFacts facts = headerFacts(readHeaderBytes(input));
    return isCutShort(facts) ? "the file is cut short: " + cutShortDetail(facts) : std::string();
}

} // namespace

void printInfo(Filter &filter, const std::string &path, bool json)
{
    PinnedInput input(path);
    const CinInfo info = filter.info(input);
    const std::string warning = cutShortWarning(input);
    if (json) {
        // orientation_code is the ORIENT_ value under the name of 1.0 and
        // 1.1, kept for 1.x; info --header uses that name for the file's own
        // code, so host_orientation_code says which it is. The name is
        // "path" in every record (in info --header "file" is the header's
        // file block); "file", its name here in 1.x, is kept beside it.
        const std::string name = quoted(path, Quoting::JsonName);
        std::printf("{\"path\": %s, \"file\": %s, \"width\": %u, \"height\": %u, \"bits_per_pixel\": %d, "
                    "\"orientation\": \"%s\", \"host_orientation_code\": %d, \"orientation_code\": %d, "
                    "\"image_size\": %u%s}\n",
                    name.c_str(), name.c_str(), info.width, info.height, info.bitsPerPixel,
                    orientationName(info.orientation), info.orientation, info.orientation, info.imageSize,
                    warning.empty() ? "" : (", \"warning\": " + quoted(warning, Quoting::JsonName)).c_str());
    } else {
        std::printf("file: %s\nwidth: %u\nheight: %u\nbits_per_pixel: %d\norientation: %s (%d)\n"
                    "image_size: %u\n%s",
                    quoted(path, Quoting::Name).c_str(), info.width, info.height, info.bitsPerPixel,
                    orientationName(info.orientation), info.orientation, info.imageSize,
                    warning.empty() ? "" : ("warning: " + warning + "\n").c_str());
    }
}

int printInfoOfFiles(Filter *filter, const std::vector<std::string> &paths, bool json)
{
    int status = 0;
    for (const std::string &path : paths) {
        try {
            if (filter) printInfo(*filter, path, json);
            else printHeader(path, json);
            if (!json) std::fputs("\n", stdout);
        } catch (const Failure &failure) {
            // In JSON every input has its line, a failed one too, so that a
            // script reading them sees every file, in order.
            if (json)
                // "file" names it too where the record of 1.x did (in the
                // header record "file" is the header's file block).
                std::printf("{\"path\": %s%s, \"error\": %s, \"code\": \"%s\"}\n",
                            quoted(path, Quoting::JsonName).c_str(),
                            filter ? (", \"file\": " + quoted(path, Quoting::JsonName)).c_str() : "",
                            quoted(failure.words, Quoting::JsonName).c_str(),
                            resultName(failure.code));
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", describe(failure).c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace cinhost
