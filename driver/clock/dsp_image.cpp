// The DSP register image's load from the card key.
#include "clock/dsp_image.h"

#include <cstring>

#include "core/card_context.h"
#include "core/registers.h"
#include <wdm.h>
#include "kservice/pooltags.h"
#include "kservice/registry.h"

namespace {

NTSTATUS OpenCardKey(PCWSTR path, ACCESS_MASK access, PHANDLE key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &oa);
}

}  // namespace

void CopyDspImageToCard(CARD_CONTEXT* context) {
    if (!context->DspImage || !context->DspMemory) return;
    for (ULONG i = 0; i < kDspMemoryWords; ++i) WriteCardWord(context->DspMemory + i, context->DspImage[i]);
}

BOOLEAN LoadDspImage(CARD_CONTEXT* context) {
    const PCWSTR path = context->KeyPath;
    if (!context->DspImage || !path) return FALSE;
    if (ReadCardValue(path, u"DspRegsValid", 0) == 0) return FALSE;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenCardKey(path, KEY_READ, &key))) return FALSE;
    const ULONG size = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + kDspMemoryBytes;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePool2(POOL_FLAG_PAGED, size, TAG_UNI));
    BOOLEAN loaded = FALSE;
    if (info) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"DspRegs");
        ULONG length = 0;
        // Only an image of exactly the memory's size is taken.
        if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &length)) &&
            info->Type == REG_BINARY && info->DataLength == kDspMemoryBytes) {
            std::memcpy(context->DspImage, info->Data, kDspMemoryBytes);
            context->DspImageValid = TRUE;
            loaded = TRUE;
        }
        ExFreePoolWithTag(info, TAG_UNI);
    }
    ZwClose(key);
    if (loaded) CopyDspImageToCard(context);
    return loaded;
}
