// libFuzzer target: fltLoad on one input (layout in FuzzChecks.h); a failed
// check aborts, so the fuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = cinfuzz::checkLoad(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
