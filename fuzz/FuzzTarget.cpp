// A libFuzzer target around one check of FuzzChecks.h, chosen at build time
// (CIN_FUZZ_CHECK: checkInfo, checkLoad or checkSave). A failed check aborts,
// so the fuzzer reports the input and keeps it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string failure = cinfuzz::CIN_FUZZ_CHECK(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
