// The request channel's firmware requests: the upload (64 header, 65 data,
// 66 status, 67 start) and the FPGA's reset and re-initialisation (70, 82,
// 83), whose card-level routines live with the card's start (pnp/).
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;
struct CARD_INSTANCE;

// Runs request id of the set set when it is one of 64, 65, 67, 70, 82, 83
// (reply preset as for every request); false for any other id. Requests
// 70, 82 and 83 may rebuild the card's context: the caller touches neither
// it nor anything of it afterwards.
bool CoreIfFirmwareRequest(CARD_CONTEXT* context, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply,
                           ULONG room);
// The caller's block of a firmware header or data request (set set, Id 64
// or 65, on a request channel code), read into the driver's memory before
// the request takes a lock that other clients wait for: the request's
// handler then uses the copy, found by the request's argument address.
// nullptr for any other request. Released after the request ran.
struct COREIF_FW_CAPTURE;
COREIF_FW_CAPTURE* CoreIfCaptureFirmwareBlock(ULONG code, const void* input, ULONG inputLength);
void CoreIfReleaseFirmwareBlock(COREIF_FW_CAPTURE* capture);
// Request 66's reply: the card's upload, or the driver's state before its
// first header.
COREIF_FW_STATUS CoreIfFirmwareStatus(CARD_CONTEXT* context);
// The card's upload goes with its context: a running flash job is stopped
// (error 1) and waited for. Nothing without an upload.
void CoreIfFirmwareRelease(CARD_CONTEXT* context);
// Whether any card's flash job is queued or running.
BOOLEAN CoreIfAnyFlashJob();

// The card's FPGA reset (1 or -11) and re-initialisation (1, the card
// start's result, or -11), set by the driver entry before any card starts;
// requests 70, 82 and 83 fail (-11) while they are not set.
using FPGA_ROUTINE = LONG (*)(CARD_INSTANCE* instance);
void SetFpgaRoutines(FPGA_ROUTINE reset, FPGA_ROUTINE reinit);
