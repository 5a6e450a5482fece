// The FPGA's reset and re-initialisation: the card stopped, its PCI
// configuration saved, the FPGA reset (it reloads from its flash), the
// configuration written back, and the card identified and started again
// with a new context.
#include "context/context_build.h"
#include "coreif/coreif_device.h"
#include "coreif/coreif_firmware.h"
#include <wdm.h>
#include "kservice/pooltags.h"
#include "kservice/registry.h"
#include "pci/pci_config.h"
#include "pnp/card_internal.h"
#include "ports/card_ports.h"
#include "product/product.h"
#include "requests/notify.h"
#include "tavrinzx8/card_registers.h"
#include "tavrinzx8/coreif.h"

struct FPGA_SAVE_AREA {
    ULONG Bar0;
    ULONG Bar1;
    UCHAR IntLine;
    USHORT Command;
    ULONG LinkCaps;
    USHORT LinkCtrl;
};

namespace {

constexpr LONG kFailed = START_FPGA_RESET_FAILED;
constexpr LONGLONG kReloadTime = 12'500'000;  // 1.25 s in 100 ns
constexpr ULONG kHwSignatureCheck = 0x400;

const WCHAR MSG_RESET_ALLOC[] = u"hws_FpgaReset: AllocateMemory.";
const WCHAR MSG_REINIT_NULL[] = u"hws_FpgaReInit: NULL pointer to PCI Config.";
const WCHAR MSG_REINIT_IDENT[] = u"hws_FpgaReInit: pcipnp_GetDeviceType";

struct CONFIG_FIELD {
    ULONG Offset;
    ULONG Length;
    const WCHAR* ReadFailed;
    const WCHAR* WriteFailed;  // null: the write's result is not used
    void* (*Field)(FPGA_SAVE_AREA*);
};

// In reading order; written back BAR0, BAR1, interrupt line first.
const CONFIG_FIELD kFields[] = {
    {16, 4, u"hws_FpgaReset: PciCfg_Read BAR0", u"hws_FpgaReInit: PciCfg_Write BAR0",
     [](FPGA_SAVE_AREA* s) -> void* { return &s->Bar0; }},
    {20, 4, u"hws_FpgaReset: PciCfg_Read BAR1", u"hws_FpgaReInit: PciCfg_Write BAR1",
     [](FPGA_SAVE_AREA* s) -> void* { return &s->Bar1; }},
    {60, 1, u"hws_FpgaReset: PciCfg_Read INTLINE", u"hws_FpgaReInit: PciCfg_Write INTLINE",
     [](FPGA_SAVE_AREA* s) -> void* { return &s->IntLine; }},
    {100, 4, u"hws_FpgaReset: PciCfg_Read LINKCAPS", nullptr,
     [](FPGA_SAVE_AREA* s) -> void* { return &s->LinkCaps; }},
    {104, 2, u"hws_FpgaReset: PciCfg_Read LINKCTRL", nullptr,
     [](FPGA_SAVE_AREA* s) -> void* { return &s->LinkCtrl; }},
    {4, 2, u"hws_FpgaReset: PciCfg_Read COMMAND", nullptr,
     [](FPGA_SAVE_AREA* s) -> void* { return &s->Command; }},
};

LONGLONG SystemTime() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

void DelayMs(ULONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A failed step: the card's status -11 and its start-up record.
LONG Fail(CARD_INSTANCE* instance, NTSTATUS status, const WCHAR* message) {
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(instance->Fdo);
    if (instance->Context) instance->Context->StartResult = kFailed;
    h->InitState.InitMinor = kFailed;
    RecordFailure(h, status, message);
    return kFailed;
}

void StartReset(CARD_INSTANCE* instance) {
    WriteCardWord(instance->Memory[0] + zx8reg::kFpgaReset, 1);
    instance->FpgaReInitTime = SystemTime() + kReloadTime;
}

void WriteString(HANDLE key, PCWSTR name, const WCHAR* text) {
    size_t chars = 0;
    while (text[chars]) ++chars;
    SetValue(key, name, REG_SZ, text, static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
}

}  // namespace

LONG hws_FpgaReset(CARD_INSTANCE* instance) {
    CARD_CONTEXT* c = instance->Context;
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(instance->Fdo);
    if (instance->MemoryCount == 0) return Fail(instance, STATUS_INVALID_PARAMETER, MSG_RESET_ALLOC);
    // 1. The started card stops: timer work, DPCs, interrupt, audio interfaces.
    if (instance->PnpFlags & PNP_STARTED) {
        StopCard(instance);
        DestroyCardAsio(instance);
        UnregisterCardPorts(instance);
        if (c) c->HwStarted = FALSE;
        instance->PnpFlags &= ~PNP_STARTED;
    }
    // 2. The configuration the reset loses.
    auto* save = static_cast<FPGA_SAVE_AREA*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FPGA_SAVE_AREA), TAG_UNI));
    if (!save) return Fail(instance, STATUS_INSUFFICIENT_RESOURCES, MSG_RESET_ALLOC);
    for (const CONFIG_FIELD& f : kFields) {
        const NTSTATUS s = PciCfg_Read(h->Pdo, f.Field(save), f.Offset, f.Length);
        if (!NT_SUCCESS(s)) {
            ExFreePoolWithTag(save, TAG_UNI);
            return Fail(instance, s, f.ReadFailed);
        }
    }
    if (instance->FpgaSave) ExFreePoolWithTag(instance->FpgaSave, TAG_UNI);
    instance->FpgaSave = save;
    // 3. The reset; the FPGA reloads meanwhile.
    StartReset(instance);
    instance->FpgaInReset = TRUE;
    NotifyUserMode(instance, NTFY_FPGA_RESET, 0);
    return 1;
}

LONG hws_FpgaReInit(CARD_INSTANCE* instance) {
    if (!instance->FpgaInReset) return kFailed;
    FPGA_SAVE_AREA* save = instance->FpgaSave;
    if (!save) return Fail(instance, STATUS_INVALID_PARAMETER, MSG_REINIT_NULL);
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(instance->Fdo);
    const ULONG hwFlags = instance->Context ? instance->Context->ProductInfo.HwFlags : 0;
    // 1. The configuration back, once the FPGA has restarted.
    for (ULONG attempt = 0; attempt < 3; ++attempt) {
        while (SystemTime() < instance->FpgaReInitTime) DelayMs(100);
        for (const CONFIG_FIELD& f : kFields) {
            const NTSTATUS s = PciCfg_Write(h->Pdo, f.Field(save), f.Offset, f.Length);
            if (!NT_SUCCESS(s) && f.WriteFailed) return Fail(instance, s, f.WriteFailed);
        }
        if (attempt == 2 || !(hwFlags & kHwSignatureCheck)) break;
        volatile ULONG* signature = instance->Memory[0] + zx8reg::kFpgaSignature;
        if (ReadCardWord(signature) == zx8reg::kFpgaResetSignature) {
            WriteCardWord(signature, zx8reg::kFpgaSignatureAck);
            break;
        }
        StartReset(instance);
    }
    ExFreePoolWithTag(save, TAG_UNI);
    instance->FpgaSave = nullptr;
    // 2. The old context goes: unlocked requests find no card until the new
    // one is built (the caller holds the device mutex, so no locked one runs),
    // and the teardown waits for those that found the old one.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&h->Instance), nullptr);
    WaitCoreIfUsers(h);
    DestroyCardApis(instance);
    // The start registers its subdevices on an adapter object of its own.
    if (instance->Adapter) {
        instance->Adapter->Release();
        instance->Adapter = nullptr;
    }
    // 3. The card as it is now.
    if (!h->Identification) h->Identification = static_cast<CARD_IDENTIFICATION*>(
                                ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CARD_IDENTIFICATION), TAG_UNI1));
    LONG ident = IDENT_EXACT;
    const NTSTATUS s = h->Identification ? pcipnp_GetDeviceType(h->Pdo, &h->InterfaceName, &ident, h->Identification)
                                         : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(s)) {
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&h->Instance), instance);
        return Fail(instance, s, MSG_REINIT_IDENT);
    }
    h->InitState.IdentResult = ident;
    h->InitState.ProductInfo = h->Identification->ProductInfo;
    h->InitState.ProductName = h->Identification->Name;
    HANDLE state = nullptr;
    if (h->InterfaceName.Buffer && NT_SUCCESS(OpenStateKey(&h->InterfaceName, &state))) {
        WriteString(state, u"DisplayName", h->Identification->Name);
        SetValue(state, u"ProductInfo", REG_BINARY, &h->InitState.ProductInfo, sizeof h->InitState.ProductInfo);
        ZwClose(state);
    }
    // 4. Built and started again (the start's steps count on from the
    // instance's own).
    h->InitState.InitStage = 6;
    h->InitState.CardId = instance->CardNumber;
    InitAndStartCardInstance(instance);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&h->Instance), instance);
    instance->FpgaInReset = FALSE;
    const LONG result = instance->Context ? instance->Context->StartResult : kFailed;
    if (result == 1) NotifyUserMode(instance, NTFY_FPGA_REINIT, 1);
    return result;
}
