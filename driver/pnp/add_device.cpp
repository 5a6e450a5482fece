// AddDevice: the card's core-interface interface, its "State" record, its
// identification and its function device object.
#include <cstring>

#include "context/context_build.h"
#include "tavrinzx8/coreif.h"
#include <portcls.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "kservice/registry.h"
#include "pnp/card_internal.h"
#include "product/product.h"
#include "ports/card_dpc.h"

namespace {

void SetString(HANDLE key, PCWSTR name, const WCHAR* text) {
    size_t chars = 0;
    while (text[chars]) ++chars;
    SetValue(key, name, REG_SZ, text, static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
}

}  // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Until the FDO exists the record lives here; WriteInitState works on it.
    DEVICE_PRIVATE_HEADER local{};
    local.Pdo = PhysicalDeviceObject;
    CARD_INIT_STATE& st = local.InitState;

    // 1. The core-interface interface.
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, COREIF_REFERENCE_STRING);
    NTSTATUS s = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_COREIF, &reference,
                                           &local.InterfaceName);
    if (!NT_SUCCESS(s)) return s;

    // 2. A fresh "State".
    DeleteStateKey(&local.InterfaceName);
    HANDLE state = nullptr;
    s = OpenStateKey(&local.InterfaceName, &state);
    if (NT_SUCCESS(s)) SetString(state, u"DisplayName", u"Dravik Vantor I");

    CARD_IDENTIFICATION* id = nullptr;
    const WCHAR* message = nullptr;
    if (NT_SUCCESS(s)) {
        // 3. Enable the interface.
        st.CardId = static_cast<LONG>(CardContextCount());
        st.InitStage = 0;
        s = IoSetDeviceInterfaceState(&local.InterfaceName, TRUE);
        if (!NT_SUCCESS(s)) message = MSG_ADD_ENABLE_FAILED;
    }
    if (NT_SUCCESS(s)) {
        // 4. The card limit.
        st.InitStage = 1;
        if (CardContextCount() >= kMaxCardInstances) {
            s = STATUS_UNSUCCESSFUL;
            message = MSG_ADD_MAX_CARDS;
        }
    }
    if (NT_SUCCESS(s)) {
        // 5. Identification.
        st.InitStage = 2;
        st.IdentResult = IDENT_EXACT;
        id = static_cast<CARD_IDENTIFICATION*>(AllocZeroed(sizeof(CARD_IDENTIFICATION)));
        LONG result = IDENT_EXACT;
        s = id ? pcipnp_GetDeviceType(PhysicalDeviceObject, &local.InterfaceName, &result, id) : STATUS_NO_MEMORY;
        if (NT_SUCCESS(s)) {
            st.IdentResult = result;
        } else {
            message = MSG_ADD_NOT_IDENTIFIED;
        }
    }
    if (NT_SUCCESS(s)) {
        // 6. The identity in "State".
        st.ProductInfo = id->ProductInfo;
        st.ProductName = id->Name;
        SetString(state, u"DisplayName", id->Name);
        SetValue(state, u"ProductInfo", REG_BINARY, &st.ProductInfo, sizeof st.ProductInfo);
        st.InitStage = 3;
        // 7. The function device object.
        s = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, kMaxSubdevices, kFdoExtensionSize);
        if (!NT_SUCCESS(s)) message = MSG_ADD_PCADD_FAILED;
    }
    if (!NT_SUCCESS(s)) {
        // 9. The failure stays recorded; the interface goes.
        if (state) {
            ZwClose(state);
            if (message) RecordFailure(&local, s, message);
        }
        IoSetDeviceInterfaceState(&local.InterfaceName, FALSE);
        RtlFreeUnicodeString(&local.InterfaceName);
        if (id) ExFreePoolWithTag(id, TAG_UNI1);
        return s;
    }
    ZwClose(state);

    // 8. Success.
    st.InitStage = 4;
    st.InitMajor = 0;
    st.InitMsg = MSG_ADD_SUCCESS;
    WriteInitState(&local);
    KeInitializeDpc(&PhysicalDeviceObject->Dpc, CardDpcWork, PhysicalDeviceObject);
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(PhysicalDeviceObject);
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(fdo);
    *h = local;
    h->PrivateFlag = 0;
    h->DeviceType = kCoreIfDeviceType;
    h->Lock = nullptr;  // the core-interface handler takes the device mutex itself
    h->Handler = CoreIfDeviceControl;
    h->Instance = nullptr;
    h->Identification = id;
    return STATUS_SUCCESS;
}
