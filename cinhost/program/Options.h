// cinhost's command line, declared once: its commands, the forms they take
// and every option with its value, the commands it goes with, what it
// excludes or needs, and its help. The parser, --help, the man page's
// synopsis and options and the bash completion are all produced from these
// tables (Options.cpp, OptionDocs.cpp), so that none of them can drift.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cinhost {

// A usage error: the message, printed with a pointer to --help; exit 2.
struct UsageError {
    std::string message;
};

// The commands, as the options that go with only some of them name them.
enum Command : unsigned { kInfo = 1, kConvert = 2, kCheck = 4 };

// Every option, for the parser's caller to switch on.
enum class OptionId {
    Help, Version, Module, Frames, Chunk, To, Jobs, Progress, Quiet, FailFast, SkipExisting,
    PngCompression, Json, Header, Sheet, SheetEvery, Plot, ExposureThreshold, Log, Raw,
    RefBlack, RefWhite, FilmGamma,
};

// What the completion offers for an option's value.
enum class ValueKind {
    None,     // a flag: no value
    Text,     // a value the shell cannot guess (a number, a list)
    File,     // any file name
    PngFile,  // a .png file name
    Choice,   // one of the option's choices
};

struct OptionSpec {
    OptionId id;
    std::string_view name;       // "--jobs"
    std::string_view shortName;  // "-j", or empty
    std::string_view valueName;  // "N"; empty for a flag
    ValueKind value;
    std::string_view needs;      // the missing value, as in "--jobs needs a value"
    std::string_view choices;    // ValueKind::Choice: the choices, space-separated
    unsigned commands;           // the commands it goes with; 0: every one
    std::string_view excludes;   // the options it cannot be given with, space-separated
    std::string_view needsOption;  // the option it goes with, or empty
    std::string_view summary;    // one line for --help
    std::string_view details;    // the man page's paragraph (roff)
};

struct CommandSpec {
    Command bit;
    std::string_view name;
    std::vector<std::string_view> forms;  // what follows "cinhost [--module PATH]"
    std::string_view summary;             // one line for --help
    std::string_view notes;               // printed after the options of its --help
};

std::span<const OptionSpec> optionTable();
std::span<const CommandSpec> commandTable();
const OptionSpec &optionSpec(OptionId id);

// "info", "info and check", "info, convert and check".
std::string commandNames(unsigned commands);

// Reads the arguments after the program's name: each option in the order
// given, with its value ("--name VALUE", "--name=VALUE", for a short one
// also "-jVALUE"), to onOption; every other word, and every one after "--",
// to words. Unknown options and missing values are usage errors.
// Afterwards, given holds each option that was given, once.
void parseCommandLine(int argc, char **argv, std::vector<std::string> &words, std::vector<OptionId> &given,
                      const std::function<void(const OptionSpec &, const std::string &value)> &onOption);

// The usage errors that the tables declare: an option given with a command
// it does not go with, two options that exclude each other, an option given
// without the one it needs.
void checkCombination(const std::vector<OptionId> &given, unsigned command);

// The text of --help: every command with its options (command 0), or one
// command's forms, options and notes.
std::string helpText(unsigned command);

// The man page: the template with its synopsis and options filled in, and
// the bash completion script.
std::string manPage(std::string_view manTemplate);
std::string bashCompletion();

} // namespace cinhost
