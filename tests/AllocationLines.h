// Checks that every tracked allocation and release of the module carries the
// line of its own call: the lines are read from the module's sources, where
// each CIN_ALLOC names the buffer it assigns and each CIN_FREE the buffer it
// releases, and matched against the kernel's log, block by block.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/TestKernel.h"

namespace alloclines {

struct SourceLines {
    std::map<int32_t, std::set<std::string>> allocs; // line -> buffers assigned there
    std::map<int32_t, std::set<std::string>> frees;  // line -> buffers released there
};

inline const SourceLines &moduleSourceLines()
{
    static const SourceLines lines = [] {
        SourceLines out;
        const std::regex alloc(R"((\w+)\s*=[^=].*CIN_ALLOC\()"), release(R"(CIN_FREE\((\w+)\))");
        for (const char *file : {"CinImageRead.cpp", "CinImageWrite.cpp"}) {
            std::ifstream in(std::string(CIN_SOURCE_ROOT) + "/Common/Io/" + file);
            EXPECT_TRUE(in) << "cannot read the module source " << file;
            std::string text;
            for (int32_t line = 1; std::getline(in, text); ++line) {
                std::smatch m;
                if (std::regex_search(text, m, alloc)) out.allocs[line].insert(m[1]);
                for (auto it = std::sregex_iterator(text.begin(), text.end(), release); it != std::sregex_iterator(); ++it)
                    out.frees[line].insert((*it)[1]);
            }
        }
        EXPECT_FALSE(out.allocs.empty());
        EXPECT_FALSE(out.frees.empty());
        return out;
    }();
    return lines;
}

// Each allocation passes a line that allocates a buffer, and each release the
// line of a CIN_FREE of that same buffer.
inline void expectOwnLines(const testkernel::Kernel &k, const std::string &what)
{
    const SourceLines &source = moduleSourceLines();
    std::map<const void *, int32_t> allocLineOf;
    for (const auto &e : k.events) {
        if (e.call == testkernel::Call::Alloc) {
            EXPECT_TRUE(source.allocs.count(e.line)) << what << ": allocation from line " << e.line;
            if (e.block) allocLineOf[e.block] = e.line;
        } else if (e.call == testkernel::Call::Free) {
            auto allocated = allocLineOf.find(e.block);
            auto released = source.frees.find(e.line);
            ASSERT_NE(allocated, allocLineOf.end()) << what;
            ASSERT_NE(released, source.frees.end()) << what << ": release from line " << e.line;
            bool same = false;
            for (const std::string &name : source.allocs.at(allocated->second)) same |= released->second.count(name) > 0;
            EXPECT_TRUE(same) << what << ": block from line " << allocated->second << " released on line " << e.line;
            allocLineOf.erase(allocated);
        }
    }
}

} // namespace alloclines
