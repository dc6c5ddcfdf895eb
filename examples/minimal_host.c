/* A minimal host of the Cineon filter module in C11: asks the module what a
 * file holds (fltInfo), loads its picture into memory (fltLoad) and saves that
 * picture as a new Cineon file (fltSave).
 *
 *     minimal-host IN.cin OUT.cin [MODULE]
 *
 * MODULE defaults to the installed module that the build names in
 * CINFILTER_MODULE (cinfilter_MODULE of the CMake package, the variable
 * module of cinfilter.pc). The host services come from libhostkernel, whose
 * own account (HostKernel.h) shows at the end that the module left no block
 * or file open. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cinfilter/FilterEntry.h>
#include <cinfilter/HostKernel.h>
#include <cinfilter/HostServices.h>

#ifdef _WIN32
#include <windows.h>
#define openModule(path) LoadLibraryA(path)
#define closeModule(module) FreeLibrary(module)
typedef HMODULE Module;
typedef FARPROC Symbol;
#define findSymbol GetProcAddress
#else
#include <dlfcn.h>
#define openModule(path) dlopen(path, RTLD_NOW | RTLD_LOCAL)
#define closeModule(module) dlclose(module)
typedef void *Module;
typedef void *Symbol;
#define findSymbol dlsym
#endif

#ifndef CINFILTER_MODULE
#define CINFILTER_MODULE NULL
#endif

/* The picture upright in memory: red, green, blue, rows top down. */
typedef struct Picture {
    size_t width, height;
    uint8_t *rgb;
} Picture;

/* Rows arrive in file order; the orientation that fltLoad stored in the
 * bitmap before the first row says where each one goes. */
static int32_t HOST_CALL deliverRow(uintptr_t context, HostBitmap *bitmap, uint8_t *row, int32_t flags,
                                    int32_t rowIndex, int32_t rowCount, uintptr_t userData)
{
    Picture *picture = (Picture *)userData;
    const int32_t orientation = bitmap->orientation;
    const int mirrored = orientation == ORIENT_TOP_RIGHT || orientation == ORIENT_BOTTOM_RIGHT;
    (void)context, (void)flags, (void)rowCount;
    if (rowIndex < 0 || (size_t)rowIndex >= picture->height) return 0;
    size_t y = orientation == ORIENT_BOTTOM_LEFT || orientation == ORIENT_BOTTOM_RIGHT
                   ? picture->height - 1 - (size_t)rowIndex : (size_t)rowIndex;
    for (size_t x = 0; x < picture->width; ++x)
        memcpy(picture->rgb + 3 * (y * picture->width + x), row + 3 * (mirrored ? picture->width - 1 - x : x), 3);
    return 1; /* copied: the module reuses the row */
}

/* The save brackets its row fetches with these two; the row buffer is ours. */
static int32_t HOST_CALL beginSave(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t picture,
                                   uintptr_t *beginParam, uint8_t **fetchBuffer, int32_t one,
                                   uintptr_t valueB, uintptr_t valueC, uintptr_t *beginData)
{
    (void)beginParam, (void)one, (void)valueB, (void)valueC, (void)beginData;
    *fetchContext = picture;
    *fetchBuffer = malloc(3 * (size_t)bitmap->width + 1);
    return *fetchBuffer ? 1 : 0; /* 0 stops the save; fltSave returns it */
}

static int32_t HOST_CALL endSave(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t *beginParam,
                                 uint8_t **fetchBuffer, uintptr_t *beginData)
{
    (void)bitmap, (void)fetchContext, (void)beginParam, (void)beginData;
    free(*fetchBuffer);
    return 1;
}

/* Hands the module row rowIndex as blue, green, red. */
static int32_t HOST_CALL fetchRow(HostBitmap *bitmap, uintptr_t fetchContext, uint8_t *fetchBuffer,
                                  int32_t rowIndex, int32_t one, int32_t zero1, int32_t zero2, int32_t zero3,
                                  int32_t zero4)
{
    const Picture *picture = (const Picture *)fetchContext;
    const uint8_t *in = picture->rgb + 3 * (size_t)rowIndex * picture->width;
    (void)bitmap, (void)one, (void)zero1, (void)zero2, (void)zero3, (void)zero4;
    for (size_t x = 0; x < picture->width; ++x, in += 3, fetchBuffer += 3) {
        fetchBuffer[0] = in[2];
        fetchBuffer[1] = in[1];
        fetchBuffer[2] = in[0];
    }
    return 1;
}

/* C has no cast from a data pointer to a function pointer: copy the bits. */
static void lookUp(Module module, const char *name, void *proc, size_t size)
{
    Symbol symbol = findSymbol(module, name);
    memcpy(proc, &symbol, size);
}

/* Every record starts zeroed: the module reads only the fields named here. */
static int32_t convert(Module module, const char *in, const char *out)
{
    FltInfoProc info = NULL;
    FltLoadProc load = NULL;
    FltSaveProc save = NULL;
    lookUp(module, "fltInfo", &info, sizeof info);
    lookUp(module, "fltLoad", &load, sizeof load);
    lookUp(module, "fltSave", &save, sizeof save);
    if (!info || !load || !save) return RC_FILE_FORMAT;

    /* 1. What the file holds: the host opens it, the module reads its headers. */
    const uint32_t auxRecord[3] = {0, 0, 0}; /* words +4 and +8 land in fileInfo */
    HostFileInfo fileInfo = {.format = 0};
    FltInfoRequest query = {.fileInfo = &fileInfo, .auxRecord = auxRecord};
    query.fileHandle = hostFileOpen(in, HOST_OPEN_READ | HOST_OPEN_BINARY, HOST_PERMIT_READ);
    if (query.fileHandle == -1) return RC_FILE_OPEN;
    int32_t result = info(&query);
    hostFileClose(query.fileHandle);
    if (result != RC_SUCCESS) return result;
    printf("%s: %u x %u, orientation %d\n", in, (unsigned)fileInfo.width, (unsigned)fileInfo.height,
           (int)fileInfo.orientation);

    /* 2. The picture into memory, 3 bytes a pixel (fltInfo refuses a file
     * whose size would overflow). */
    Picture picture = {fileInfo.width, fileInfo.height, NULL};
    picture.rgb = malloc(3 * picture.width * picture.height + 1);
    if (!picture.rgb) return RC_NO_MEMORY;
    HostBitmap bitmap = {.width = (int32_t)fileInfo.width, .height = (int32_t)fileInfo.height, .bitsPerPixel = 24};
    FltLoadRequest loading = {.fileName = in, .bitmap = &bitmap, .rowDeliver = deliverRow,
                              .deliverUserData = (uintptr_t)&picture};
    result = load(&loading);

    /* 3. The picture, upright, as a new file. The module writes from byte 0
     * without truncating, so the host empties (or creates) the file first. */
    if (result == RC_SUCCESS) {
        const int32_t handle = hostFileOpen(out, HOST_OPEN_WRITE | HOST_OPEN_CREATE | HOST_OPEN_TRUNCATE |
                                                     HOST_OPEN_BINARY, HOST_PERMIT_READ | HOST_PERMIT_WRITE);
        result = handle == -1 ? RC_FILE_CREATE : RC_SUCCESS;
        if (handle != -1) hostFileClose(handle);
    }
    if (result == RC_SUCCESS) {
        bitmap.orientation = ORIENT_TOP_LEFT;
        FltSaveRequest saving = {.fileName = out, .bitmap = &bitmap, .beginValueA = (uintptr_t)&picture,
                                 .saveBegin = beginSave, .saveEnd = endSave, .rowFetch = fetchRow};
        result = save(&saving);
    }
    free(picture.rgb);
    return result;
}

int main(int argc, char **argv)
{
    const char *modulePath = argc > 3 ? argv[3] : CINFILTER_MODULE;
    if (argc < 3 || argc > 4 || !modulePath) {
        fprintf(stderr, "usage: minimal-host IN.cin OUT.cin [MODULE]\n");
        return 2;
    }
    Module module = openModule(modulePath);
    if (!module) {
        fprintf(stderr, "minimal-host: %s: cannot load the module\n", modulePath);
        return 1;
    }
    const int32_t result = convert(module, argv[1], argv[2]);
    closeModule(module);
    HostKernelStats kernel;
    hostKernelStats(&kernel);
    if (kernel.liveBlocks != 0 || kernel.openHandles != 0 || kernel.badFrees != 0) {
        fprintf(stderr, "minimal-host: the kernel holds %ld blocks and %ld open files, and saw %ld bad frees\n",
                (long)kernel.liveBlocks, (long)kernel.openHandles, (long)kernel.badFrees);
        return 1;
    }
    if (result != RC_SUCCESS) {
        fprintf(stderr, "minimal-host: %s to %s: result %d\n", argv[1], argv[2], (int)result);
        return 1;
    }
    printf("%s: saved\n", argv[2]);
    return 0;
}
