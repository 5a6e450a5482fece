// The FIFO algorithms of a card's MIDI ports: bytes moved through the
// status, data and read-request registers, whose hardware words are read
// and written directly (the shadows are not used). Every wait for the
// card is bounded, and a status of all ones (a card in FPGA reset or gone)
// ends it at once.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;
struct MIDI_PORT;

// MIDI_PORT::State.
enum : LONG { MIDI_CLOSED = 0, MIDI_OPEN = 1, MIDI_STOPPED = 2, MIDI_PAUSED = 3, MIDI_RUNNING = 4 };

// Bounds of one wait: for read data ready (the FIFO's access time is far
// below it) and for room in the transmit FIFO (several byte times at
// 31250 baud).
inline constexpr ULONG kMidiReadyWaitUs = 1000;
inline constexpr ULONG kMidiRoomWaitUs = 2000;

// The input's status shows receive data available (never on all ones).
BOOLEAN MidiReceiveAvailable(CARD_CONTEXT* card, const MIDI_PORT* input);
// Up to n bytes while the input has data: per byte a read request, the
// wait for read data ready and the data register's low byte. Returns the
// bytes stored.
ULONG MidiFifoRead(CARD_CONTEXT* card, const MIDI_PORT* input, UCHAR* buffer, ULONG n);
// Bytes to the output's data register while the FIFO has room; a call
// stopped by a full FIFO after a count that is not a multiple of 4 waits
// for room until the count reaches the next multiple of 4 or the data
// ends. Returns the bytes written (fewer when a wait ran out or the card
// reads all ones).
ULONG MidiFifoWrite(CARD_CONTEXT* card, const MIDI_PORT* output, const UCHAR* buffer, ULONG n);
// Reads and drops, 4 bytes at a time, what waits in the input's FIFO (at
// most a bounded number of bytes, so a busy cable cannot hold the caller).
ULONG MidiFifoDrain(CARD_CONTEXT* card, const MIDI_PORT* input);
