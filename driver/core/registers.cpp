#include "core/registers.h"

#include "core/card_context.h"
#include <wdm.h>

ULONG ReadCardWord(volatile ULONG* address) { return READ_REGISTER_ULONG(address); }
void WriteCardWord(volatile ULONG* address, ULONG value) { WRITE_REGISTER_ULONG(address, value); }

ULONG ReadRegister(CARD_CONTEXT* context, ULONG index) { return ReadCardWord(context->Regs[index].Address); }

void WriteRegister(CARD_CONTEXT* context, ULONG index, ULONG value) {
    REGISTER_DESC& r = context->Regs[index];
    r.Shadow = value;
    WriteCardWord(r.Address, value);
}

void WriteRegisterBits(CARD_CONTEXT* context, ULONG index, ULONG mask, ULONG bits) {
    REGISTER_DESC& r = context->Regs[index];
    r.Shadow = (r.Shadow & ~mask) | (bits & mask);
    WriteCardWord(r.Address, r.Shadow);
}

ULONG RegisterShadow(const CARD_CONTEXT* context, ULONG index) { return context->Regs[index].Shadow; }

BOOLEAN WriteDspTableBits(CARD_CONTEXT* context, ULONG entry, ULONG mask, ULONG value) {
    DSP_TABLE* t = context->DspTable;
    if (!t || entry >= t->Count) return FALSE;
    t->Shadow[entry] = (t->Shadow[entry] & ~mask) | (value & mask);
    WriteCardWord(t->Base + entry, t->Shadow[entry]);
    return TRUE;
}
