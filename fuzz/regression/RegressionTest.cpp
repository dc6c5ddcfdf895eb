// Replays every kept input through the checks of the fuzz target that its
// name begins with (info-, load-, save-). A load input's file part is also
// given to the information query, which must agree with the load's header
// checks. New crash inputs from fuzzing go into inputs/ under such a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzChecks.h"

namespace {

std::vector<std::string> inputNames()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(CIN_REGRESSION_INPUTS))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> readInput(const std::string &name)
{
    std::ifstream in(std::filesystem::path(CIN_REGRESSION_INPUTS) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

class KeptInput : public testing::TestWithParam<std::string> {};

TEST_P(KeptInput, PassesTheFuzzChecks)
{
    const std::string &name = GetParam();
    const std::vector<uint8_t> bytes = readInput(name);
    if (startsWith(name, "info-")) {
        EXPECT_EQ(cinfuzz::checkInfo(bytes.data(), bytes.size()), "");
    } else if (startsWith(name, "load-")) {
        EXPECT_EQ(cinfuzz::checkLoad(bytes.data(), bytes.size()), "");
        const size_t skip = std::min(bytes.size(), cinfuzz::kLoadControlBytes);
        EXPECT_EQ(cinfuzz::checkInfo(bytes.data() + skip, bytes.size() - skip), "");
    } else if (startsWith(name, "save-")) {
        EXPECT_EQ(cinfuzz::checkSave(bytes.data(), bytes.size()), "");
    } else {
        ADD_FAILURE() << name << " names no target (info-, load-, save-)";
    }
}

std::string testName(const testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param;
    for (char &c : name)
        if (!std::isalnum((unsigned char)c)) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Regression, KeptInput, testing::ValuesIn(inputNames()), testName);

} // namespace
