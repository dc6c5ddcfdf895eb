// "Bring your own kernel": a host that provides the eight host services
// itself (OwnKernel.c) loads the built module by path, saves, queries and
// loads a picture, and its own counters show that the module did all its
// file and memory work through them. On Linux the services are exported
// from this program, and the stand-in kernel, which the module still names
// as needed, is loaded but serves nothing; on Windows they come from this
// program's own hostkernel.dll, found beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/PictureHost.h"
#include "OwnKernel.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <cinfilter/HostKernel.h>
#endif

namespace {

using picturehost::Picture;

#ifdef _WIN32
using Module = HMODULE;
Module openModule(const char *path) { return LoadLibraryA(path); }
void *symbol(Module module, const char *name) { return reinterpret_cast<void *>(GetProcAddress(module, name)); }
void closeModule(Module module) { FreeLibrary(module); }
#else
using Module = void *;
Module openModule(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *symbol(Module module, const char *name) { return dlsym(module, name); }
void closeModule(Module module) { dlclose(module); }
#endif

template <typename Proc> Proc entry(Module module, const char *name)
{
    return reinterpret_cast<Proc>(symbol(module, name));
}

TEST(OwnKernel, TheModuleUsesTheHostsServices)
{
    const std::string name =
        (std::filesystem::temp_directory_path() / ("own-kernel-" + std::to_string(::getpid()) + ".cin")).string();
    Module module = openModule(CIN_MODULE_PATH);
    ASSERT_NE(module, nullptr) << CIN_MODULE_PATH;
    const auto info = entry<FltInfoProc>(module, "fltInfo");
    const auto load = entry<FltLoadProc>(module, "fltLoad");
    const auto save = entry<FltSaveProc>(module, "fltSave");
    ASSERT_TRUE(info && load && save);

    Picture pic(29, 11);
    ASSERT_EQ(pic.save(save, name), RC_SUCCESS);
    HostFileInfo fileInfo{};
    int32_t closed = -1;
    ASSERT_EQ(Picture::query(info, name, fileInfo, closed), RC_SUCCESS);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(fileInfo.width, 29u);
    ASSERT_EQ(pic.load(load, name), RC_SUCCESS);
    EXPECT_TRUE(pic.loadedAsSaved());

    // Three opens: the save's, this host's for the query, the load's.
    OwnKernelCounts counts;
    ownKernelCounts(&counts);
    EXPECT_EQ(counts.opens, 3);
    EXPECT_EQ(counts.closes, 3);
    EXPECT_EQ(counts.openFiles, 0);
    EXPECT_GE(counts.writes, 1 + 11); // the header, then a row at a time
    EXPECT_GE(counts.reads, 3);
    EXPECT_GE(counts.seeks, 3);
    EXPECT_GT(counts.allocs, 0);
    EXPECT_EQ(counts.frees, counts.allocs);
    EXPECT_EQ(counts.liveBlocks, 0);
    EXPECT_GT(counts.fills, 0);

#ifdef _WIN32
    // The one hostkernel.dll in the process is this program's own, which
    // alone exports the counts.
    HMODULE kernel = GetModuleHandleA("hostkernel.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(GetProcAddress(kernel, "ownKernelCounts"), nullptr);
#else
    // The stand-in kernel had to be found and loaded, as the module names it,
    // but it opened no file and gave out no block.
    void *standIn = dlopen("libhostkernel.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(standIn, nullptr);
    const auto stats = reinterpret_cast<void (*)(HostKernelStats *)>(dlsym(standIn, "hostKernelStats"));
    ASSERT_NE(stats, nullptr);
    HostKernelStats standInStats{};
    stats(&standInStats);
    EXPECT_EQ(standInStats.peakBytes, 0);
    EXPECT_EQ(standInStats.liveBlocks, 0);
    EXPECT_EQ(standInStats.openHandles, 0);
    dlclose(standIn);
#endif
    closeModule(module);
    std::filesystem::remove(name);
}

} // namespace
