// What the tables of commands and options read as: the text of --help, the
// man page's synopsis and options, and the bash completion script.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "cinhost/program/Options.h"

namespace cinhost {
namespace {

constexpr size_t kHelpWidth = 79;
constexpr size_t kHelpNameColumn = 26;

std::string str(std::string_view text)
{
    return std::string(text);
}

std::vector<std::string_view> split(std::string_view names)
{
    std::vector<std::string_view> parts;
    while (!names.empty()) {
        const size_t end = std::min(names.find(' '), names.size());
        if (end > 0) parts.push_back(names.substr(0, end));
        names.remove_prefix(std::min(end + 1, names.size()));
    }
    return parts;
}

// A form of the synopsis in plain text: {NAME} stands for a value.
std::string plainForm(std::string_view form)
{
    std::string text;
    for (char c : form)
        if (c != '{' && c != '}') text += c;
    return text;
}

// Text for roff: hyphens as minus signs, backslashes escaped.
std::string roffEscaped(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '-') escaped += "\\-";
        else if (c == '\\') escaped += "\\e";
        else escaped += c;
    }
    return escaped;
}

std::string bold(std::string_view text)
{
    return "\\fB" + roffEscaped(text) + "\\fR";
}

std::string italic(std::string_view text)
{
    return "\\fI" + roffEscaped(text) + "\\fR";
}

// A form of the synopsis in roff: words to type in bold, {values} in
// italics, brackets, bars, dots and slashes in roman.
std::string roffForm(std::string_view form)
{
    std::string roff, word;
    auto flush = [&] {
        if (!word.empty()) roff += bold(word);
        word.clear();
    };
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = form[i];
        if (c == '{') {
            flush();
            const size_t end = form.find('}', i);
            roff += italic(form.substr(i + 1, end - i - 1));
            i = end;
        } else if (std::string_view("[]|./ ").find(c) != std::string_view::npos) {
            flush();
            roff += c;
        } else {
            word += c;
        }
    }
    flush();
    return roff;
}

std::string optionNames(const OptionSpec &spec)
{
    std::string names = spec.shortName.empty() ? "" : str(spec.shortName) + ", ";
    names += spec.name;
    if (!spec.valueName.empty()) names += " " + str(spec.valueName);
    return names;
}

// "  NAMES   summary", the summary wrapped at the help's width.
std::string helpLine(const std::string &names, std::string_view summary)
{
    std::string text = "  " + names;
    size_t column = text.size();
    if (column + 2 > kHelpNameColumn) {
        text += "\n";
        column = 0;
    }
    text += std::string(kHelpNameColumn - column, ' ');
    column = kHelpNameColumn;
    for (const std::string_view word : split(summary)) {
        if (column > kHelpNameColumn && column + 1 + word.size() > kHelpWidth) {
            text += "\n" + std::string(kHelpNameColumn, ' ');
            column = kHelpNameColumn;
        } else if (column > kHelpNameColumn) {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
    }
    return text + "\n";
}

const char kExitStatus[] =
    "Exit status: 0 success (check: no problem), 1 failed operation (check:\n"
    "a problem found), 2 usage error,\n"
    "130, 143 or 129 stopped by SIGINT, SIGTERM or SIGHUP.\n";

std::string usageLines(unsigned command)
{
    std::string text;
    const char *lead = "usage: ";
    for (const CommandSpec &spec : commandTable()) {
        if (command && spec.bit != command) continue;
        for (const std::string_view form : spec.forms) {
            // A form too long for a line goes on under it, indented.
            const std::string whole = "cinhost [--module PATH] " + str(spec.name) + " " + plainForm(form);
            std::string line = lead;
            for (const std::string_view word : split(whole)) {
                if (line.size() > 17 && line.size() + 1 + word.size() > kHelpWidth) {
                    text += line + "\n";
                    line = std::string(17, ' ');
                } else if (line.size() > 7) {
                    line += ' ';
                }
                line += word;
            }
            text += line + "\n";
            lead = "       ";
        }
    }
    if (!command) text += "       cinhost --help | --version\n       cinhost COMMAND --help\n";
    return text;
}

} // namespace

std::string helpText(unsigned command)
{
    std::string text = usageLines(command);
    if (!command) {
        text += "\nCommands:\n";
        for (const CommandSpec &spec : commandTable())
            text += helpLine(str(spec.name), spec.summary);
        // The options grouped by the commands they go with, in the order
        // that the groups first appear in the table.
        std::vector<unsigned> groups;
        for (const OptionSpec &spec : optionTable())
            if (std::find(groups.begin(), groups.end(), spec.commands) == groups.end()) groups.push_back(spec.commands);
        for (const unsigned group : groups) {
            text += group ? "\nOptions of " + commandNames(group) + ":\n" : "\nOptions:\n";
            for (const OptionSpec &spec : optionTable())
                if (spec.commands == group) text += helpLine(optionNames(spec), spec.summary);
        }
        return text + "\n" + kExitStatus + "See 'cinhost COMMAND --help' and 'man cinhost'.\n";
    }
    for (const CommandSpec &spec : commandTable()) {
        if (spec.bit != command) continue;
        std::string summary = str(spec.summary);
        summary[0] = char(std::toupper((unsigned char)summary[0]));
        text += "\n" + summary + ".\n\nOptions:\n";
    }
    for (const OptionSpec &spec : optionTable())
        if (!spec.commands || (spec.commands & command)) text += helpLine(optionNames(spec), spec.summary);
    for (const CommandSpec &spec : commandTable())
        if (spec.bit == command) text += "\n" + str(spec.notes);
    return text + "\n" + kExitStatus;
}

std::string manPage(std::string_view manTemplate)
{
    // One synopsis block a form (.SY/.YS: its continuation lines indented
    // past the program's name).
    std::string synopsis;
    for (const CommandSpec &spec : commandTable())
        for (const std::string_view form : spec.forms)
            synopsis += ".SY cinhost\n" + roffForm("[--module {PATH}] " + str(spec.name) + " " + str(form)) + "\n.YS\n";
    synopsis += ".SY cinhost\n" + roffForm("--help | --version") + "\n.YS\n.SY cinhost\n" + roffForm("{COMMAND} --help") +
                "\n.YS\n";

    std::string options;
    for (const OptionSpec &spec : optionTable()) {
        std::string value;
        if (spec.value == ValueKind::Choice) {
            for (const std::string_view choice : split(spec.choices))
                value += (value.empty() ? " " : "|") + bold(choice);
        } else if (!spec.valueName.empty()) {
            value = " " + italic(spec.valueName);
        }
        options += ".TP\n";
        if (!spec.shortName.empty()) options += bold(spec.shortName) + value + ", ";
        options += bold(spec.name) + value + "\n" + str(spec.details) + "\n";
        std::vector<std::string> facts;
        if (spec.commands) {
            std::string names = commandNames(spec.commands);
            for (const CommandSpec &command : commandTable()) {
                const size_t at = names.find(command.name);
                if (at != std::string::npos) names.replace(at, command.name.size(), bold(command.name));
            }
            facts.push_back("Goes with " + names);
        }
        if (!spec.excludes.empty()) {
            const std::vector<std::string_view> others = split(spec.excludes);
            std::string list;
            for (size_t i = 0; i < others.size(); ++i)
                list += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + bold(others[i]);
            facts.push_back("excludes " + list);
        }
        if (!spec.needsOption.empty()) facts.push_back("needs " + bold(spec.needsOption));
        for (size_t i = 0; i < facts.size(); ++i) {
            if (i == 0 && facts[i][0] != 'G') facts[i][0] = char(facts[i][0] - 'a' + 'A');
            options += facts[i] + (i + 1 == facts.size() ? ".\n" : "; ");
        }
    }

    std::string page(manTemplate);
    for (const auto &[marker, text] : {std::pair<std::string, std::string>{".\\\" generated: synopsis\n", synopsis},
                                       {".\\\" generated: options\n", options}}) {
        const size_t at = page.find(marker);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    }
    return page;
}

std::string bashCompletion()
{
    std::string valueOptions, fileOptions, pngOptions, choiceCases;
    auto add = [](std::string &list, const OptionSpec &spec) {
        for (const std::string_view name : {spec.shortName, spec.name})
            if (!name.empty()) list += (list.empty() ? "" : "|") + str(name);
    };
    for (const OptionSpec &spec : optionTable()) {
        if (spec.value == ValueKind::None) continue;
        add(valueOptions, spec);
        if (spec.value == ValueKind::File) add(fileOptions, spec);
        if (spec.value == ValueKind::PngFile) add(pngOptions, spec);
        if (spec.value == ValueKind::Choice) {
            std::string names;
            add(names, spec);
            choiceCases += "        " + names + ") COMPREPLY=($(compgen -W '" + str(spec.choices) + "' -- \"$cur\")) ;;\n";
        }
    }
    auto optionsOf = [](unsigned command) {
        std::string list;
        for (const OptionSpec &spec : optionTable())
            if (!spec.commands || (spec.commands & command))
                for (const std::string_view name : {spec.shortName, spec.name})
                    if (!name.empty()) list += (list.empty() ? "" : " ") + str(name);
        return list;
    };
    // The options each one excludes, both ways round, in the table's order.
    std::vector<std::pair<std::string, std::string>> exclusions;
    auto exclude = [&](std::string_view name, std::string_view other) {
        auto at = std::find_if(exclusions.begin(), exclusions.end(), [&](const auto &e) { return e.first == name; });
        if (at == exclusions.end()) at = exclusions.insert(exclusions.end(), {str(name), ""});
        if ((at->second + " ").find(" " + str(other) + " ") == std::string::npos) at->second += " " + str(other);
    };
    for (const OptionSpec &spec : optionTable())
        for (const std::string_view other : split(spec.excludes)) {
            exclude(spec.name, other);
            exclude(other, spec.name);
        }
    std::string exclusionCases;
    for (const auto &[name, others] : exclusions)
        exclusionCases += "            " + name + ") excluded+='" + others + "' ;;\n";
    std::string commands, optionCases;
    for (const CommandSpec &spec : commandTable()) {
        commands += (commands.empty() ? "" : " ") + str(spec.name);
        optionCases += "        " + str(spec.name) + ") options='" + optionsOf(spec.bit) + "' ;;\n";
    }
    optionCases += "        *) options='" + optionsOf(0) + "' ;;\n";

    return "# bash completion for cinhost                              -*- shell-script -*-\n"
           "# Generated from cinhost's table of options (cinhost/program/Options.cpp)\n"
           "# by cinhost-docs; do not edit: build the target cinhost-docs-update.\n"
           "\n"
           "_cinhost()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev= option= prefix= command= options i\n"
           "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    COMPREPLY=()\n"
           "\n"
           "    # The command: the first word that is neither an option nor its value.\n"
           "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "            --) break ;;\n"
           "            " + valueOptions + ")\n"
           "                if [[ ${COMP_WORDS[i+1]} == = ]]; then (( i += 2 )); else (( i++ )); fi ;;\n"
           "            -*) ;;\n"
           "            *) command=${COMP_WORDS[i]}; break ;;\n"
           "        esac\n"
           "    done\n"
           "\n"
           "    # The option whose value is typed: --name VALUE, or --name=VALUE (three\n"
           "    # words where = breaks words, else one, whose answers keep --name=).\n"
           "    if [[ $cur == = ]]; then\n"
           "        option=$prev cur=\n"
           "    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then\n"
           "        option=${COMP_WORDS[COMP_CWORD-2]}\n"
           "    elif [[ $cur == --*=* ]]; then\n"
           "        prefix=${cur%%=*}= option=${cur%%=*} cur=${cur#*=}\n"
           "    else\n"
           "        case $prev in " + valueOptions + ") option=$prev ;; esac\n"
           "    fi\n"
           "    case $option in\n"
           "        '') ;;\n" +
           choiceCases +
           "        " + fileOptions + ")\n"
           "            compopt -o filenames 2>/dev/null\n"
           "            COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
           "        " + pngOptions + ")\n"
           "            compopt -o filenames 2>/dev/null\n"
           "            COMPREPLY=($(compgen -d -- \"$cur\") $(compgen -f -X '!*.[pP][nN][gG]' -- \"$cur\")) ;;\n"
           "        *) ;;\n"
           "    esac\n"
           "    if [[ -n $option ]]; then\n"
           "        [[ -n $prefix ]] && COMPREPLY=(\"${COMPREPLY[@]/#/$prefix}\")\n"
           "        return 0\n"
           "    fi\n"
           "\n"
           "    if [[ $cur == -* ]]; then\n"
           "        case $command in\n" +
           optionCases +
           "        esac\n"
           "        # Not those that exclude an option given already.\n"
           "        local excluded= kept= o\n"
           "        for (( i = 1; i < COMP_CWORD; i++ )); do\n"
           "            case ${COMP_WORDS[i]%%=*} in\n" +
           exclusionCases +
           "            esac\n"
           "        done\n"
           "        for o in $options; do [[ \"$excluded \" == *\" $o \"* ]] || kept+=\" $o\"; done\n"
           "        COMPREPLY=($(compgen -W \"$kept\" -- \"$cur\"))\n"
           "    elif [[ -z $command ]]; then\n"
           "        COMPREPLY=($(compgen -W '" + commands + "' -- \"$cur\"))\n"
           "    else\n"
           "        compopt -o filenames 2>/dev/null\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "    return 0\n"
           "}\n"
           "complete -F _cinhost cinhost\n";
}

} // namespace cinhost
