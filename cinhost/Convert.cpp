// One conversion of one file into another through the module.
#include "cinhost/Convert.h"

#include <filesystem>
#include <system_error>

#include "cinhost/ImageFiles.h"
#include "cinhost/OutputFile.h"

namespace cinhost {

Kind kindOf(const std::string &path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Kind::Unknown;
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (extension == "cin") return Kind::Cineon;
    if (extension == "png") return Kind::Png;
    if (extension == "ppm") return Kind::Ppm;
    return Kind::Unknown;
}

std::string conversionProblem(const std::string &in, const std::string &out)
{
    for (const std::string *name : {&in, &out})
        if (kindOf(*name) == Kind::Unknown) return *name + ": unknown extension; use .cin, .png or .ppm";
    if ((kindOf(in) == Kind::Cineon) == (kindOf(out) == Kind::Cineon))
        return in + " to " + out + ": one side of a conversion must be .cin, the other .png or .ppm";
    return {};
}

void convertFile(Filter &filter, const std::string &in, const std::string &out, const ConvertOptions &)
{
    // The same file under another name (a symbolic or hard link) would be
    // read while it is replaced: refused before any work.
    std::error_code error;
    if (std::filesystem::equivalent(in, out, error))
        throw Failure{out, "is the input file " + in + " itself; choose another output", RC_FILE_CREATE};
    const Kind from = kindOf(in), to = kindOf(out);
    if (from == Kind::Cineon && to == Kind::Ppm) {
        // Rows go from the module straight into the output file.
        const CinInfo facts = filter.loadable(in);
        OutputFile output(out);
        PpmRowWriter writer(output.stream(), facts.width, facts.height, out);
        filter.load(in, facts, writer);
        output.commit();
    } else if (from == Kind::Cineon) {
        const Image image = filter.load(in);
        OutputFile output(out);
        writePng(output.stream(), image, out);
        output.commit();
    } else {
        const Image image = from == Kind::Png ? readPng(in) : readPpm(in);
        OutputFile output(out);
        // The module opens the new, empty file by name and writes it.
        filter.save(output.nameForWriter(), out, image);
        output.commit();
    }
}

} // namespace cinhost
