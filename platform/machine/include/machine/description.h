// The machine description: "machine.ini" in the machine root, read at boot.
//
// Format (UTF-8 text, one item a line):
//   # comment            (also "; comment"; only as the first non-blank character)
//   [section]            a section; a name may repeat ([card] once per card)
//   key = value          an entry of the current section; keys may repeat
// Names and keys are ASCII, compared case-insensitively; blanks around names,
// keys and values are dropped; a value in double quotes keeps its blanks
// (the quotes are removed, there are no escapes). An entry before the first
// section, a line that is none of the above, or an unterminated quote is an
// error naming the file and line: "machine.ini:7: expected 'key = value'".
//
// Known sections (more arrive with later parts of the machine):
//   [windows]   the simulated Windows version; every key optional:
//     major = 10            minor = 0           build = 19045
//     platform_id = 2       (VER_PLATFORM_WIN32_NT)
//     product_type = 1      (1 workstation, 2 domain controller, 3 server)
//     service_pack_major = 0   service_pack_minor = 0
//     suite_mask = 0x100    (VER_SUITE_SINGLEUSERTS)
//     csd_version = ""      (the service-pack text)
//   [time]
//     utc_offset_minutes = 60   local time = UTC + 60 minutes; unset: the host's
//   [host]      simhost's patience with its clients (0: no limit; both
//               are off while a debugger is attached to simhost):
//     callback_timeout_ms = 5000   a client's answer to a memory callback
//     send_timeout_ms = 5000       a send to a client that does not read
//   [card]      a card in a PCI slot (one section per card):
//     slot = 0              0 .. 15, required; one card per slot
//     model = 4780          a card model by its PCI device id (hexadecimal digits)
//     device = 0x1234       or an explicit device id (not both)
//     vendor = 0x1591       revision = 0x02   (unset: the model's)
//     inputs = ramp/sine:440/silence   the card's inputs' signals, input 1
//                           first, the last repeating (default silence)
//     record = out.wav      what the card plays, as a 24-bit WAV file
//     record_outputs = 2    how many outputs from the first (default 2)
// Numbers are decimal or 0x-hexadecimal. In a known section an unknown key,
// a repeated key or a bad number is an error with its line. Unknown
// sections are kept for their readers (Document::sections).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

inline constexpr const char* kDescriptionFileName = "machine.ini";

class DescriptionError : public std::runtime_error {
public:
    DescriptionError(const std::string& source, int line, const std::string& message);
    int line() const { return line_; }

private:
    int line_;
};

// The parsed file, kept in order.
struct IniEntry {
    std::string key;
    std::string value;
    int line = 0;
};

struct IniSection {
    std::string name;
    int line = 0;
    std::vector<IniEntry> entries;
    // The entries with this key (case-insensitive), in file order.
    std::vector<const IniEntry*> all(std::string_view key) const;
    // The only entry with this key; nullptr when absent; a repeated key is
    // a DescriptionError.
    const IniEntry* find(std::string_view key, const std::string& source) const;
};

class IniDocument {
public:
    // Throws DescriptionError for a bad line; source names the text in messages.
    static IniDocument parse(std::string_view text, const std::string& source = kDescriptionFileName);
    const std::vector<IniSection>& all_sections() const { return sections_; }
    // Every section of this name (case-insensitive), in file order.
    std::vector<const IniSection*> sections(std::string_view name) const;
    const std::string& source() const { return source_; }

private:
    std::string source_;
    std::vector<IniSection> sections_;
};

struct WindowsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 19045;
    uint32_t platform_id = 2;      // VER_PLATFORM_WIN32_NT
    uint8_t product_type = 1;      // VER_NT_WORKSTATION
    uint16_t service_pack_major = 0;
    uint16_t service_pack_minor = 0;
    uint16_t suite_mask = 0x0100;  // VER_SUITE_SINGLEUSERTS
    std::u16string csd_version;
};

struct HostTimeouts {
    uint32_t callback_timeout_ms = 5000;
    uint32_t send_timeout_ms = 5000;
};

struct CardEntry {
    uint32_t slot = 0;
    std::optional<uint16_t> model;   // device id of a known model
    std::optional<uint16_t> device;  // explicit device id
    std::optional<uint16_t> vendor;
    std::optional<uint8_t> revision;
    std::optional<std::string> inputs;  // the signal list, read by the card model
    int inputs_line = 0;
    std::optional<std::string> record;  // a WAV file's path
    uint32_t record_outputs = 2;
    // The card's clocks, read by the card model: "word", "aes1".."aes4",
    // "tdm" (RATE[:PPM]), "oscillator_ppm", "sync_bus" (a name), "midi_loopback", the flash's
    // "flash_erase_us" and "flash_program_us", and the faults "interrupts" and "flash_image".
    std::vector<IniEntry> clocks;
    int line = 0;
};

struct Description {
    WindowsVersion windows;
    std::optional<int32_t> utc_offset_minutes;
    HostTimeouts host;
    std::vector<CardEntry> cards;  // in file order
    IniDocument document;

    // Throws DescriptionError.
    static Description parse(std::string_view text, const std::string& source = kDescriptionFileName);
    // root / "machine.ini"; a missing file gives the defaults; an unreadable
    // or bad one throws DescriptionError.
    static Description load(const std::filesystem::path& root);
};

// The description of the running machine (set at boot; defaults before).
const Description& description();
void set_description(Description d);
// Whether one was set: a machine booted in this process (or simhost's).
bool description_set();

}  // namespace machine
