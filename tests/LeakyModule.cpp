// A module built without hidden visibility or an export list: beside the
// three entry points, its internal C++ functions are in its dynamic symbol
// table. It imports the eight services, as the real module does, so that
// the export check refuses it for its exports alone.
#include "host/FilterEntry.h"
#include "host/HostServices.h"

namespace leaky {

int32_t readFirstByte(const char *fileName)
{
    const int32_t handle = hostFileOpen(fileName, HOST_OPEN_READ, HOST_PERMIT_READ);
    uint8_t byte = 0;
    hostFileSeek(handle, 0, HOST_SEEK_START);
    const int32_t got = hostFileRead(handle, &byte, 1);
    hostFileClose(handle);
    return got == 1 ? byte : -1;
}

int32_t writeCleared(const char *fileName, int32_t count)
{
    void *block = hostMemAlloc(count, HOST_MEM_KIND_DEFAULT, __LINE__, L"leaky");
    hostMemFill(block, 0, count);
    const int32_t handle = hostFileOpen(fileName, HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMIT_WRITE);
    const int32_t put = hostFileWrite(handle, block, count);
    hostFileClose(handle);
    hostMemFree(block, __LINE__, L"leaky");
    return put;
}

} // namespace leaky

extern "C" int32_t HOST_CALL fltInfo(FltInfoRequest *) { return RC_FILE_FORMAT; }
extern "C" int32_t HOST_CALL fltLoad(FltLoadRequest *request)
{
    return leaky::readFirstByte(request->fileName) < 0 ? RC_FILE_READ : RC_FILE_FORMAT;
}
extern "C" int32_t HOST_CALL fltSave(FltSaveRequest *request)
{
    return leaky::writeCleared(request->fileName, 16) == 16 ? RC_SUCCESS : RC_FILE_WRITE;
}
