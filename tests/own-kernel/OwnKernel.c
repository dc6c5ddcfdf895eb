/* The eight host services of a host's own kernel, over C streams and the C
 * heap, with a count of every call (OwnKernel.h). Handles index a small
 * table of streams. */
#include "OwnKernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Limit on files open at once. With every slot taken, an open closes its new stream again and
   returns -1. */
#define OWN_KERNEL_FILES 64

/* A handle is an index into this table, and NULL marks a free slot, so a closed handle's number
   can be given out again. */
static FILE *files[OWN_KERNEL_FILES];
static OwnKernelCounts counts;

static FILE *fileOf(int32_t handle)
{
    return handle >= 0 && handle < OWN_KERNEL_FILES ? files[handle] : NULL;
}

/* Read only, or read and write with the file created when missing: what
 * the module and a querying host ask for. */
int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission)
{
    const int32_t access = mode & (HOST_OPEN_WRITE | HOST_OPEN_READ_WRITE);
    FILE *file = NULL;
    (void)permission;
    /* Calls are counted before any check, so failed ones count too; openFiles changes only on
       success. */
    ++counts.opens;
    if (!fileName) return -1;
    if (access == HOST_OPEN_READ) {
        file = fopen(fileName, "rb");
    } else if (access == HOST_OPEN_READ_WRITE) {
        /* "r+b" keeps the content of an existing file, while "w+b" would empty it and is therefore
           tried second. */
        file = fopen(fileName, "r+b");
        if (!file && (mode & HOST_OPEN_CREATE)) file = fopen(fileName, "w+b");
    }
    if (!file) return -1;
    for (int32_t handle = 0; handle < OWN_KERNEL_FILES; ++handle) {
        if (!files[handle]) {
            files[handle] = file;
            ++counts.openFiles;
            return handle;
        }
    }
    fclose(file);
    return -1;
}

int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count)
{
    FILE *file = fileOf(handle);
    ++counts.reads;
    /* A short count at the end of the file is passed on as it is; -1 means a bad handle or a
       negative count. */
    return file && count >= 0 ? (int32_t)fread(buffer, 1, (size_t)count, file) : -1;
}

int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    FILE *file = fileOf(handle);
    ++counts.writes;
    return file && count >= 0 ? (int32_t)fwrite(buffer, 1, (size_t)count, file) : -1;
}

int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    FILE *file = fileOf(handle);
    const int whence = origin == HOST_SEEK_START ? SEEK_SET : origin == HOST_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
    ++counts.seeks;
    /* The offset is taken as unsigned, so that where long has 64 bits it can reach beyond 2^31 -
       1. */
    return file && fseek(file, (long)(uint32_t)offset, whence) == 0 ? 0 : -1;
}

int32_t HOST_CALL hostFileClose(int32_t handle)
{
    FILE *file = fileOf(handle);
    ++counts.closes;
    if (!file) return -1;
    /* The slot is freed before fclose, whose flush of buffered writes may still fail. */
    files[handle] = NULL;
    --counts.openFiles;
    return fclose(file) == 0 ? 0 : -1;
}

void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag)
{
    /* Size 0 gets one byte, because malloc(0) may return NULL and would look like a failure. */
    void *block = size >= 0 ? malloc(size > 0 ? (size_t)size : 1) : NULL;
    (void)kind, (void)line, (void)sourceTag;
    ++counts.allocs;
    if (block) ++counts.liveBlocks;
    return block;
}

int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag)
{
    (void)line, (void)sourceTag;
    ++counts.frees;
    /* Freeing NULL counts as a call but leaves liveBlocks alone. */
    if (!block) return -1;
    --counts.liveBlocks;
    free(block);
    return 0;
}

void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count)
{
    ++counts.fills;
    if (block && count > 0) memset(block, value, (size_t)count);
    return block;
}

void ownKernelCounts(OwnKernelCounts *out)
{
    *out = counts;
}
