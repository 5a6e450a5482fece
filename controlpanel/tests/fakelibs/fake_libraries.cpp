#include "fake_libraries.h"

#include "api/dsm2.h"

namespace fakelibs {

Results& results() {
    static Results r;
    return r;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}
std::vector<uint32_t>& products() {
    static std::vector<uint32_t> p;
    return p;
}

}  // namespace fakelibs

using fakelibs::calls;
using fakelibs::results;

extern "C" {

int dcif_Init(DWORD* Version) {
    calls().push_back("dcif_Init");
    *Version = results().dcif_version;
    return results().dcif_init;
}
int dcif_Done() {
    calls().push_back("dcif_Done");
    return DCIF_OK;
}
int dcif_RegisterCallback(dcif_EventCallback, void*, DWORD) {
    calls().push_back("dcif_RegisterCallback");
    return results().dcif_register;
}
int dcif_UnregisterCallback(dcif_EventCallback, void*) {
    calls().push_back("dcif_UnregisterCallback");
    return DCIF_OK;
}
int dcif_HwUnavailable(DCIF_HCARD) { return DCIF_ERR_COMMON; }
int dcif_ReadDspMem(DCIF_HCARD, DWORD, DWORD, DWORD*, DWORD) { return DCIF_ERR_COMMON; }
int dcif_WriteDspMem(DCIF_HCARD, DWORD, const DWORD*, DWORD, DWORD) { return DCIF_ERR_COMMON; }

std::int32_t dsm2_wrapper_init_multifiltered(const std::uint32_t* product_codes, std::int32_t count) {
    calls().push_back("dsm2_wrapper_init_multifiltered");
    fakelibs::products().assign(product_codes, product_codes + count);
    return results().dsm2_init;
}
std::int32_t dsm2_wrapper_done() {
    calls().push_back("dsm2_wrapper_done");
    return 0;
}
std::int32_t dsm2_RegisterCallback(TDSM2_CALLBACK, std::uint32_t) {
    calls().push_back("dsm2_RegisterCallback");
    return results().dsm2_register;
}
std::int32_t dsm2_UnregisterCallback(TDSM2_CALLBACK, std::uint32_t) {
    calls().push_back("dsm2_UnregisterCallback");
    return 0;
}
std::int32_t dsm2_instance_start(DSM2_HANDLE) { return 8; }
std::int32_t dsm2_set_control_client_ref(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t) { return 8; }
std::int32_t dsm2_get_control_value(DSM2_HANDLE, DSM2_HANDLE, TVALUE*) { return 8; }
std::int32_t dsm2_set_control_value(DSM2_HANDLE, DSM2_HANDLE, TVALUE) { return 8; }
}
