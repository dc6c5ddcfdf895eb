// The table of options holds together (every name it refers to is one of
// its options, no name twice, a value where one is named), --help fits its
// width, and the parser splits words, options and values as the table says.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cinhost/program/Options.h"

namespace {

using namespace cinhost;

std::vector<std::string> split(std::string_view names)
{
    std::vector<std::string> parts;
    std::istringstream in{std::string(names)};
    for (std::string part; in >> part;) parts.push_back(part);
    return parts;
}

const OptionSpec *named(std::string_view name)
{
    for (const OptionSpec &spec : optionTable())
        if (spec.name == name) return &spec;
    return nullptr;
}

TEST(OptionTable, EveryNameItRefersToIsAnOptionThatCanMeetIt)
{
    std::set<std::string_view> names;
    std::set<OptionId> ids;
    for (const OptionSpec &spec : optionTable()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_TRUE(names.insert(spec.name).second);
        if (!spec.shortName.empty()) {
            EXPECT_EQ(spec.shortName.size(), 2u);
            EXPECT_TRUE(names.insert(spec.shortName).second);
        }
        EXPECT_TRUE(ids.insert(spec.id).second);
        EXPECT_EQ(spec.valueName.empty(), spec.value == ValueKind::None);
        EXPECT_EQ(spec.choices.empty(), spec.value != ValueKind::Choice);
        EXPECT_EQ(spec.needs.empty(), spec.value == ValueKind::None);
        EXPECT_FALSE(spec.summary.empty());
        EXPECT_FALSE(spec.details.empty());
        // What it excludes or needs exists, and goes with a command it goes
        // with (else the rule could never apply).
        std::vector<std::string> others = split(spec.excludes);
        if (!spec.needsOption.empty()) others.push_back(std::string(spec.needsOption));
        for (const std::string &other : others) {
            const OptionSpec *found = named(other);
            ASSERT_NE(found, nullptr) << other;
            EXPECT_NE(found->id, spec.id);
            EXPECT_TRUE(!spec.commands || !found->commands || (spec.commands & found->commands)) << other;
        }
    }
}

TEST(OptionTable, HelpLinesFitTheTerminal)
{
    for (const unsigned command : {0u, unsigned(kInfo), unsigned(kConvert), unsigned(kCheck)}) {
        std::istringstream help(helpText(command));
        for (std::string line; std::getline(help, line);) EXPECT_LE(line.size(), 79u) << command << ": " << line;
    }
}

struct Parsed {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;  // name, value
};

Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "cinhost");
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    Parsed parsed;
    std::vector<OptionId> given;
    parseCommandLine((int)argv.size(), argv.data(), parsed.words, given,
                     [&](const OptionSpec &spec, const std::string &value) {
                         parsed.options.emplace_back(std::string(spec.name), value);
                     });
    return parsed;
}

TEST(Parser, SplitsWordsOptionsAndValues)
{
    using Options = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> words;
        Options options;
    } cases[] = {
        {{"convert", "a.cin", "b.png", "--to=png"}, {"convert", "a.cin", "b.png"}, {{"--to", "png"}}},
        {{"--to", "png", "convert"}, {"convert"}, {{"--to", "png"}}},
        {{"-j4", "-j", "2", "-j=3", "--jobs=5"}, {}, {{"--jobs", "4"}, {"--jobs", "2"}, {"--jobs", "3"}, {"--jobs", "5"}}},
        // A value is taken as it is, even when it looks like an option.
        {{"--ref-black", "-1", "--frames="}, {}, {{"--ref-black", "-1"}, {"--frames", ""}}},
        {{"--sheet-every=2", "--sheet=s.png"}, {}, {{"--sheet-every", "2"}, {"--sheet", "s.png"}}},
        // - is a word (standard output); after -- every argument is one.
        {{"convert", "in", "-", "--", "--quiet", "-j"}, {"convert", "in", "-", "--quiet", "-j"}, {}},
        {{"-h", "--help", "--version"}, {}, {{"--help", ""}, {"--help", ""}, {"--version", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.words, c.words);
        EXPECT_EQ(parsed.options, c.options);
    }
}

TEST(Parser, RefusesWhatTheTableDoesNotHold)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--quiet=1"}, "--quiet takes no value"},
        {{"--sheetx"}, "unknown option --sheetx"},
        {{"-x"}, "unknown option -x"},
        {{"--module"}, "--module needs a file name"},
        {{"--to"}, "--to needs a value"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"--film-gamma"}, "--film-gamma needs a number"},
    };
    for (const auto &c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << c.args[0] << " was taken";
        } catch (const UsageError &error) {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

TEST(Combination, CommandsExclusionsAndNeeds)
{
    const struct {
        std::vector<OptionId> given;
        unsigned command;
        std::string message;  // empty: accepted
    } cases[] = {
        {{OptionId::Quiet, OptionId::Progress}, kConvert, "--quiet and --progress exclude each other"},
        {{OptionId::Progress, OptionId::Quiet}, kCheck, "--progress and --quiet exclude each other"},
        {{OptionId::Raw, OptionId::FilmGamma}, kConvert, "--raw and --film-gamma exclude each other"},
        {{OptionId::SheetEvery}, kCheck, "--sheet-every goes with --sheet"},
        {{OptionId::SheetEvery, OptionId::Sheet}, kCheck, ""},
        {{OptionId::Header, OptionId::Json}, kInfo, ""},
        {{OptionId::Header}, kCheck, "--header goes with info only"},
        {{OptionId::Chunk}, kCheck, "--chunk goes with info and convert only"},
        {{OptionId::Frames, OptionId::Module, OptionId::Help}, kCheck, ""},
        // The command comes first: --sheet-every with convert is refused for convert.
        {{OptionId::SheetEvery}, kConvert, "--sheet-every goes with check only"},
    };
    for (const auto &c : cases) {
        std::string message;
        try {
            checkCombination(c.given, c.command);
        } catch (const UsageError &error) {
            message = error.message;
        }
        EXPECT_EQ(message, c.message);
    }
}

} // namespace
