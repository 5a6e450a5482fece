// A card's firmware upload: the header and data records that collect the
// image (Intel HEX or raw), and the flash job that erases, programs and
// verifies the card's flash through the FPGA's SPI master.
//
//   FW_UPLOAD* up = FwUploadCreate(ctx, OnFinal);       // once per card
//   ULONG e = FwUploadHeader(up, 2, zx8reg::kSpiFlash, &type, 4);
//   e = FwUploadData(up, ":020000040000FA", 15);      // one record per call
//   FwUploadBeginJob(up);  ... on the worker: FwFlashJob(up);
//   FW_STATUS s = FwUploadStatus(up);
//   FwUploadDestroy(up);   // aborts a running job and waits for it
//
// States and error codes: FW_STATE_* (fw_state.h) and FW_ERR_* below.
// Every way into the finished state frees the image (unless the flash job
// still runs: it frees it when it ends) and calls the final routine once
// per upload that was accepted (the caller releases what it held for it).
#pragma once

#include <wdm.h>
#include "firmware/fw_state.h"

struct CARD_CONTEXT;

enum : ULONG {
    FW_ERR_NONE = 0,
    FW_ERR_SEQUENCE = 1,
    FW_ERR_HEADER_LENGTH = 2,
    FW_ERR_FILE_TYPE = 3,
    FW_ERR_TARGET = 4,
    FW_ERR_NO_MEMORY = 5,
    FW_ERR_TOO_LARGE = 6,
    FW_ERR_HEX_RECORD = 7,
    FW_ERR_HEX_LENGTH = 8,
    FW_ERR_NO_HANDLER = 9,
    FW_ERR_FLASH_STATUS = 10,
    FW_ERR_FLASH_TIMEOUT = 11,
    FW_ERR_SPI = 12,
    FW_ERR_JEDEC = 13,
    FW_ERR_VERIFY = 14,
};

enum : ULONG { FW_FILE_HEX = 1, FW_FILE_RAW = 2 };

struct FW_TARGET {
    ULONG ImageSize;
    ULONG PageSize;  // 264 or 256
    ULONG MaxPages;
};
extern const FW_TARGET FW_TARGETS[3];

using FW_FINAL_ROUTINE = void (*)(CARD_CONTEXT* context);

struct FW_UPLOAD {
    volatile LONG State;
    volatile LONG Error;
    volatile LONG Progress;
    CARD_CONTEXT* Card;
    FW_FINAL_ROUTINE OnFinal;
    KSPIN_LOCK Lock;      // the fields above against the status poll
    UCHAR* Image;         // target size, starts 0xFF (pool "UNI ")
    ULONG ImageSize;
    ULONG Received;
    ULONG FileType;       // the handler: FW_FILE_HEX, FW_FILE_RAW or 0
    ULONG Target;
    ULONG ChipSelect;
    ULONG HexUpper;       // upper 16 address bits, shifted
    ULONG HexNext;        // next expected address
    BOOLEAN Accepted;     // a header was accepted: OnFinal is due at the end
    volatile LONG JobPending;  // queued or running
    volatile LONG Abort;       // the job stops at its next step (error 1)
};

FW_UPLOAD* FwUploadCreate(CARD_CONTEXT* context, FW_FINAL_ROUTINE onFinal);
void FwUploadDestroy(FW_UPLOAD* up);

// The header (request 64): the error code it leaves.
ULONG FwUploadHeader(FW_UPLOAD* up, ULONG target, ULONG chipSelect, const void* data, ULONG length);
// One data record (request 65): the error code. Null data with a length:
// a block too large to take (error 6).
ULONG FwUploadData(FW_UPLOAD* up, const void* data, ULONG length);
// The job is about to be queued: FALSE (nothing changes) while one is
// pending already. FwUploadJobNotQueued undoes it when queueing failed.
BOOLEAN FwUploadBeginJob(FW_UPLOAD* up);
void FwUploadJobNotQueued(FW_UPLOAD* up);
// Ends the upload with the error (no job may be pending).
void FwUploadEnd(FW_UPLOAD* up, ULONG error);
// The flash job (on the card's worker).
void FwFlashJob(FW_UPLOAD* up);
FW_UPDATE_STATE FwUploadStatus(FW_UPLOAD* up);
BOOLEAN FwUploadJobRunning(FW_UPLOAD* up);

// The record handlers on their own (the fuzz target and the benchmark):
// the error code; bytes go to up->Image after up->Received.
ULONG FwHexRecord(FW_UPLOAD* up, const UCHAR* text, ULONG length);
ULONG FwRawChunk(FW_UPLOAD* up, const UCHAR* data, ULONG length);
