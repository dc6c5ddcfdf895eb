// cinhost-docs: tells whether the man page and the bash completion kept in
// the source tree (doc/generated/) are what cinhost's table of options
// produces from the man page's template (doc/cinhost.1.in), or with
// --update writes them so.
//
//   cinhost-docs [--update]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "cinhost/program/Options.h"

namespace {

bool readFile(const char *name, std::string &text)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const char *name, const std::string &text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

} // namespace

#ifndef CIN_SOURCE_DIR
#define CIN_SOURCE_DIR "."
#endif

int main(int argc, char **argv)
{
    const bool update = argc == 2 && std::strcmp(argv[1], "--update") == 0;
    if (argc != 1 && !update) {
        std::fprintf(stderr, "usage: cinhost-docs [--update]\n");
        return 2;
    }
    const std::string source = CIN_SOURCE_DIR;
    const std::string templateName = source + "/doc/cinhost.1.in";
    const std::string files[] = {source + "/doc/generated/cinhost.1.in",
                                 source + "/doc/generated/cinhost.bash-completion"};
    std::string manTemplate;
    if (!readFile(templateName.c_str(), manTemplate)) {
        std::fprintf(stderr, "cinhost-docs: %s: cannot read\n", templateName.c_str());
        return 1;
    }
    const std::string made[] = {cinhost::manPage(manTemplate), cinhost::bashCompletion()};
    int status = 0;
    for (int i = 0; i < 2; ++i) {
        const char *name = files[i].c_str();
        if (!update) {
            std::string kept;
            if (!readFile(name, kept) || kept != made[i]) {
                std::fprintf(stderr,
                             "cinhost-docs: %s is not what cinhost's table of options produces; "
                             "run cinhost-docs --update (the target cinhost-docs-update) and commit it\n",
                             name);
                status = 1;
            }
        } else if (!writeFile(name, made[i])) {
            std::fprintf(stderr, "cinhost-docs: %s: cannot write\n", name);
            status = 1;
        }
    }
    if (status == 0) std::printf("cinhost-docs: the man page and the completion are %s\n", update ? "written" : "current");
    return status;
}
