// The module's load and unload notification: the filter keeps no state, so
// there is nothing to set up or tear down, and loading always succeeds.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
