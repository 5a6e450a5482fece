// A library whose DllGetVersion answers E_FAIL whatever it is given.
#include "win32/shellapi.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetVersion(DLLVERSIONINFO*) {
    return E_FAIL;
}
