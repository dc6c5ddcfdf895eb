// cinhost-docs: writes the man page template filled from cinhost's table of
// options and the bash completion script, or (--check) tells whether the
// copies kept in the source tree are still what the table produces.
//
//   cinhost-docs [--check] MAN_TEMPLATE MAN_PAGE COMPLETION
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

int main(int argc, char **argv)
{
    const bool check = argc == 5 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 4 && !check) {
        std::fprintf(stderr, "usage: cinhost-docs [--check] MAN_TEMPLATE MAN_PAGE COMPLETION\n");
        return 2;
    }
    char **names = argv + (check ? 2 : 1);
    std::string manTemplate;
    if (!readFile(names[0], manTemplate)) {
        std::fprintf(stderr, "cinhost-docs: %s: cannot read\n", names[0]);
        return 1;
    }
    const std::string made[] = {cinhost::manPage(manTemplate), cinhost::bashCompletion()};
    int status = 0;
    for (int i = 0; i < 2; ++i) {
        const char *name = names[1 + i];
        if (check) {
            std::string kept;
            if (!readFile(name, kept) || kept != made[i]) {
                std::fprintf(stderr,
                             "cinhost-docs: %s is not what cinhost's table of options produces; "
                             "build the target cinhost-docs-update and commit it\n",
                             name);
                status = 1;
            }
        } else if (!writeFile(name, made[i])) {
            std::fprintf(stderr, "cinhost-docs: %s: cannot write\n", name);
            status = 1;
        }
    }
    return status;
}
