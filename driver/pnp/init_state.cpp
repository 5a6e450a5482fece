// The recorded start-up outcome of a card and the driver-wide records.
#include <cstring>

#include <wdm.h>
#include "kservice/registry.h"
#include "pnp/card_internal.h"


const WCHAR MSG_ADD_ENABLE_FAILED[] = u"AddDevice: Failed to enable DeviceInterface.";
const WCHAR MSG_ADD_MAX_CARDS[] = u"AddDevice: Maximum number of cards reached.";
const WCHAR MSG_ADD_NOT_IDENTIFIED[] = u"AddDevice: Hardware not identified or not supported.";
const WCHAR MSG_ADD_PCADD_FAILED[] = u"AddDevice: PcAddAdapterDevice FAILED.";
const WCHAR MSG_ADD_SUCCESS[] = u"AddDevice: Success.";
const WCHAR MSG_CREATE_INSTANCE_FAILED[] = u"CreateCardInstance FAILED.";
const WCHAR MSG_INVALID_RESOURCES[] = u"CreateNewCardInstance: Invalid PnP Resource Configuration.";
const WCHAR MSG_INIT_OS_FAILED[] = u"InitAndStartCardInstance: InitOsIndependent FAILED.";
const WCHAR MSG_INVALID_FPGA[] = u"InitAndStartCardInstance Warning: Invalid FPGA Version.";
const WCHAR MSG_START_OK[] = u"InitAndStartCardInstance: Ok.";
const WCHAR MSG_START_CARD_FAILED[] = u"InitAudio: StartCard FAILED.";
const WCHAR MSG_AUDIO_APIS_FAILED[] = u"InitAudio: InitAudioAPIs FAILED.";
const WCHAR MSG_START_INTERRUPT_FAILED[] = u"InitAudio: StartInterrupt FAILED.";


namespace {
void SetDword(HANDLE key, PCWSTR name, LONG value) { SetValue(key, name, REG_DWORD, &value, sizeof value); }
}  // namespace

void WriteInitState(DEVICE_PRIVATE_HEADER* header) {
    if (!header->InterfaceName.Buffer) return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenStateKey(&header->InterfaceName, &key))) return;
    const CARD_INIT_STATE& s = header->InitState;
    SetDword(key, u"InitStage", s.InitStage);
    SetDword(key, u"CardId", s.CardId);
    SetDword(key, u"InitMajor", s.InitMajor);
    SetDword(key, u"InitMinor", s.InitMinor);
    const WCHAR* msg = s.InitMsg ? s.InitMsg : u"";
    size_t chars = 0;
    while (msg[chars]) ++chars;
    SetValue(key, u"InitMsg", REG_SZ, msg, static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
    ZwClose(key);
}

void RecordFailure(DEVICE_PRIVATE_HEADER* header, NTSTATUS status, const WCHAR* message) {
    header->InitState.InitMajor = status;
    header->InitState.InitMsg = message;
    WriteInitState(header);
}

void DeleteStateKey(PUNICODE_STRING interfaceName) {
    HANDLE parent = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(interfaceName, KEY_ALL_ACCESS, &parent))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"State");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE state = nullptr;
    if (NT_SUCCESS(ZwOpenKey(&state, KEY_ALL_ACCESS | DELETE, &oa))) {
        ZwDeleteKey(state);
        ZwClose(state);
    }
    ZwClose(parent);
}
