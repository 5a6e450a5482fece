// The service's port over the core-interface library: each call is the
// library's own; the library checks callbacks and registrations.
#include "service/DvCoreIfPort.h"

namespace {

class LibraryCoreIf : public IDvCoreIf {
public:
    int dcif_Init(DWORD* Version) override { return ::dcif_Init(Version); }
    int dcif_RegisterCallback(dcif_EventCallback Callback, void* User, DWORD Flag) override {
        return ::dcif_RegisterCallback(Callback, User, Flag);
    }
    int dcif_UnregisterCallback(dcif_EventCallback Callback, void* User) override {
        return ::dcif_UnregisterCallback(Callback, User);
    }
    int dcif_Done() override { return ::dcif_Done(); }
    std::wstring ResultText(int Result) override {
        switch (Result) {
            case DCIF_OK: return L"DCIF_OK";
            case DCIF_ERR_COMMON: return L"DCIF_ERR_COMMON";
            case DCIF_ERR_VERSION: return L"DCIF_ERR_VERSION";
            case DCIF_ERR_PARAMETER: return L"DCIF_ERR_PARAMETER";
            case DCIF_ERR_REGISTERED: return L"DCIF_ERR_REGISTERED";
            default: return std::to_wstring(Result);
        }
    }
};

}  // namespace

IDvCoreIf& svcLibraryCoreIf() {
    static auto* port = new LibraryCoreIf;
    return *port;
}
