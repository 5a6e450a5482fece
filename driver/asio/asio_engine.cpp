// The kernel ASIO engine is not built yet: its list cannot be made and no
// card registers (a start that reaches it records -32).
#include "asio/asio_engine.h"

NTSTATUS CreateAsioEngineList() { return STATUS_NOT_SUPPORTED; }

void DeleteAsioEngineList() {}

LONG RegisterCardAsio(CARD_CONTEXT*) { return START_UNSUPPORTED; }

void UnregisterCardAsio(CARD_CONTEXT*) {}
