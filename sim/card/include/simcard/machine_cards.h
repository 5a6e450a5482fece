// The cards of a machine: from its description ([card] sections) or from
// command-line flags, plugged into the PCI bus at boot. (simhost prints
// their state; the card model prints nothing.)
//
//   for (auto& c : simcard::described_cards(machine::description())) ...
//   auto c = simcard::parse_card_flag("1:4780:02");   // slot 1, a ZX8 at revision 0x02
//   auto cards = simcard::plug_cards(list);            // kernel::pci::plug for each
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "machine/description.h"
#include "simcard/card.h"

namespace simcard {

struct SlotCard {
    unsigned slot = 0;
    CardConfig config;
    std::vector<Card::InputSignal> inputs;  // input k: inputs[k], the last repeating; empty: silence
    std::string record;                     // a WAV file for what the card plays; empty: none
    unsigned record_outputs = 2;
    // Clock signals at its inputs and the sync bus it is cabled to (cards
    // that name the same bus share it); simcard/clocks.h.
    std::vector<std::pair<ClockInput, ClockSignal>> clocks;
    std::string sync_bus;
};

// "ramp/sine:440/silence": one signal per input from the first, '/'
// between them; "sine" alone is 1000 Hz. Throws std::invalid_argument with
// the reason.
std::vector<Card::InputSignal> parse_input_signals(const std::string& text);

// One clock option of a card, a [card] key of machine.ini or a --card
// option: "word", "aes1".."aes4", "tdm" = RATE[:PPM] (1 to 1000000 Hz,
// +-1000 ppm), "oscillator_ppm" = PPM, "sync_bus" = NAME, the MIDI option (set_midi_option) and the
// flash's timing (set_flash_option), and the faults "interrupts" = on/off
// (off: no block interrupt ever comes) and "flash_image" = on/none (none:
// an erased flash stays erased). Throws std::invalid_argument with the reason.
void set_clock_option(SlotCard& card, const std::string& key, const std::string& value);
// The MIDI option of a card ("midi_loopback" = on/off, 1/0, yes/no,
// true/false; on also gives the card its MIDI ports; "midi_fifo_depth" =
// N and "midi_input_depth" = N bytes, 1 to 4096, every FIFO's and the
// inputs' alone; "midi_rate" = bytes per second of the wires, 0 to
// 1000000, 0 standing still; each of these gives the card its ports);
// false for another key. Throws std::invalid_argument for a bad value.
bool set_midi_option(SlotCard& card, const std::string& key, const std::string& value);
// The flash's timing of a card ("flash_erase_us" = one erase step, a NOR
// chip's whole erase or a DataFlash block's; "flash_program_us" = one page
// program; 0 to 100000000 microseconds, 0 done at once, as a benchmark
// wants); false for another key. Throws std::invalid_argument for a bad value.
bool set_flash_option(SlotCard& card, const std::string& key, const std::string& value);
// Attaches a card's clock signals and cables it to its named bus (made in
// buses when new).
void connect_clocks(Card& card, const SlotCard& slot, std::map<std::string, std::shared_ptr<SyncBus>>& buses);

// Throws machine::DescriptionError for a [card] whose model is not a known
// model (explicit device ids are taken as they are) or whose inputs are no
// signal list.
std::vector<SlotCard> described_cards(const machine::Description& description);

// "SLOT:DEVICE[:REV[:VENDOR]][,KEY=VALUE]...": slot in decimal, the ids
// in hexadecimal (with or without 0x); the options inputs=SIGNALS,
// record=FILE, record_outputs=N and the clock options (set_clock_option).
// A device id that is a model takes the model's BARs and, without REV, its
// revision. Throws std::invalid_argument with the reason.
SlotCard parse_card_flag(const std::string& flag);

// Plugs every card (in order), with its input signals and its recording,
// and returns them; throws std::runtime_error naming the slot when the bus
// refuses one or the recording cannot be written. With a machine root,
// each card's flash lives in root / flash_file_name(slot, config), so that
// what was flashed survives the machine's restart (a card of another model
// or revision in the slot is another card, with a flash of its own).
std::vector<std::shared_ptr<Card>> plug_cards(const std::vector<SlotCard>& cards,
                                              const std::filesystem::path& root = {});
// "card-slot<N>-<vendor>-<device>-<revision>.flash" (hexadecimal ids).
std::string flash_file_name(unsigned slot, const CardConfig& config);

// The hardware ids a driver package names for the cards: "PCI\VEN_vvvv&DEV_dddd"
// of every model and of every card given.
std::vector<std::u16string> hardware_ids(const std::vector<SlotCard>& cards);

}  // namespace simcard
