// The keyboard layouts' tables: each key's scan code (0xE0 in the high
// byte for an extended key), its virtual key and its names in the German
// (00000407) and US English (00000409) layouts, as the layouts' key-name
// resources give them. Keys whose name is empty have none.
#include "keyboard_layouts.h"

namespace win32::keyboard {

namespace {

// The rows where the two layouts differ in their key's virtual key carry
// both: vk for German, vk_us for US English (0: the same).
constexpr KeyRow kRows[] = {
    {0x01, 0x1B, 0, "ESC", "Esc"},
    {0x02, '1', 0, "1", "1"}, {0x03, '2', 0, "2", "2"}, {0x04, '3', 0, "3", "3"}, {0x05, '4', 0, "4", "4"},
    {0x06, '5', 0, "5", "5"}, {0x07, '6', 0, "6", "6"}, {0x08, '7', 0, "7", "7"}, {0x09, '8', 0, "8", "8"},
    {0x0A, '9', 0, "9", "9"}, {0x0B, '0', 0, "0", "0"},
    {0x0C, 0xDB, 0xBD, "ß", "-"},
    {0x0D, 0xDD, 0xBB, "AKUT", "="},
    {0x0E, 0x08, 0, "RÜCKTASTE", "Backspace"},
    {0x0F, 0x09, 0, "TABULATOR", "Tab"},
    {0x10, 'Q', 0, "Q", "Q"}, {0x11, 'W', 0, "W", "W"}, {0x12, 'E', 0, "E", "E"}, {0x13, 'R', 0, "R", "R"},
    {0x14, 'T', 0, "T", "T"}, {0x15, 'Z', 'Y', "Z", "Y"}, {0x16, 'U', 0, "U", "U"}, {0x17, 'I', 0, "I", "I"},
    {0x18, 'O', 0, "O", "O"}, {0x19, 'P', 0, "P", "P"},
    {0x1A, 0xBA, 0xDB, "Ü", "["},
    {0x1B, 0xBB, 0xDD, "+", "]"},
    {0x1C, 0x0D, 0, "EINGABE", "Enter"},
    {0x1D, 0x11, 0, "STRG", "Ctrl"},
    {0x1E, 'A', 0, "A", "A"}, {0x1F, 'S', 0, "S", "S"}, {0x20, 'D', 0, "D", "D"}, {0x21, 'F', 0, "F", "F"},
    {0x22, 'G', 0, "G", "G"}, {0x23, 'H', 0, "H", "H"}, {0x24, 'J', 0, "J", "J"}, {0x25, 'K', 0, "K", "K"},
    {0x26, 'L', 0, "L", "L"},
    {0x27, 0xC0, 0xBA, "Ö", ";"},
    {0x28, 0xDE, 0xDE, "Ä", "'"},
    {0x29, 0xDC, 0xC0, "ZIRKUMFLEX", "`"},
    {0x2A, 0x10, 0, "UMSCHALT", "Shift"},
    {0x2B, 0xBF, 0xDC, "#", "\\"},
    {0x2C, 'Y', 'Z', "Y", "Z"}, {0x2D, 'X', 0, "X", "X"}, {0x2E, 'C', 0, "C", "C"}, {0x2F, 'V', 0, "V", "V"},
    {0x30, 'B', 0, "B", "B"}, {0x31, 'N', 0, "N", "N"}, {0x32, 'M', 0, "M", "M"},
    {0x33, 0xBC, 0, ",", ","},
    {0x34, 0xBE, 0, ".", "."},
    {0x35, 0xBD, 0xBF, "-", "/"},
    {0x36, 0xA1, 0, "UMSCHALT RECHTS", "Right Shift"},
    {0x37, 0x6A, 0, "* (ZEHNERTASTATUR)", "Num *"},
    {0x38, 0x12, 0, "ALT", "Alt"},
    {0x39, 0x20, 0, "LEER", "Space"},
    {0x3A, 0x14, 0, "FESTSTELL", "Caps Lock"},
    {0x3B, 0x70, 0, "F1", "F1"}, {0x3C, 0x71, 0, "F2", "F2"}, {0x3D, 0x72, 0, "F3", "F3"},
    {0x3E, 0x73, 0, "F4", "F4"}, {0x3F, 0x74, 0, "F5", "F5"}, {0x40, 0x75, 0, "F6", "F6"},
    {0x41, 0x76, 0, "F7", "F7"}, {0x42, 0x77, 0, "F8", "F8"}, {0x43, 0x78, 0, "F9", "F9"},
    {0x44, 0x79, 0, "F10", "F10"},
    {0x45, 0x13, 0, "PAUSE", "Pause"},
    {0x46, 0x91, 0, "ROLLEN-FESTSTELL", "Scroll Lock"},
    {0x47, 0x24, 0, "7 (ZEHNERTASTATUR)", "Num 7"},
    {0x48, 0x26, 0, "8 (ZEHNERTASTATUR)", "Num 8"},
    {0x49, 0x21, 0, "9 (ZEHNERTASTATUR)", "Num 9"},
    {0x4A, 0x6D, 0, "- (ZEHNERTASTATUR)", "Num -"},
    {0x4B, 0x25, 0, "4 (ZEHNERTASTATUR)", "Num 4"},
    {0x4C, 0x0C, 0, "5 (ZEHNERTASTATUR)", "Num 5"},
    {0x4D, 0x27, 0, "6 (ZEHNERTASTATUR)", "Num 6"},
    {0x4E, 0x6B, 0, "+ (ZEHNERTASTATUR)", "Num +"},
    {0x4F, 0x23, 0, "1 (ZEHNERTASTATUR)", "Num 1"},
    {0x50, 0x28, 0, "2 (ZEHNERTASTATUR)", "Num 2"},
    {0x51, 0x22, 0, "3 (ZEHNERTASTATUR)", "Num 3"},
    {0x52, 0x2D, 0, "0 (ZEHNERTASTATUR)", "Num 0"},
    {0x53, 0x2E, 0, "KOMMA (ZEHNERTASTATUR)", "Num Del"},
    {0x56, 0xE2, 0, "<", "\\"},
    {0x57, 0x7A, 0, "F11", "F11"},
    {0x58, 0x7B, 0, "F12", "F12"},
    {0x64, 0x7C, 0, "F13", "F13"}, {0x65, 0x7D, 0, "F14", "F14"}, {0x66, 0x7E, 0, "F15", "F15"},
    {0x67, 0x7F, 0, "F16", "F16"}, {0x68, 0x80, 0, "F17", "F17"}, {0x69, 0x81, 0, "F18", "F18"},
    {0x6A, 0x82, 0, "F19", "F19"}, {0x6B, 0x83, 0, "F20", "F20"}, {0x6C, 0x84, 0, "F21", "F21"},
    {0x6D, 0x85, 0, "F22", "F22"}, {0x6E, 0x86, 0, "F23", "F23"}, {0x76, 0x87, 0, "F24", "F24"},
    // extended keys
    {0xE010, 0xB1, 0, "", ""},  // media: previous track
    {0xE019, 0xB0, 0, "", ""},  // next track
    {0xE01C, 0x0D, 0, "EINGABE (ZEHNERTASTATUR)", "Num Enter"},
    {0xE01D, 0xA3, 0, "STRG-RECHTS", "Right Ctrl"},
    {0xE020, 0xAD, 0, "", ""},  // volume mute
    {0xE021, 0xB7, 0, "", ""},  // launch application 2
    {0xE022, 0xB3, 0, "", ""},  // play/pause
    {0xE024, 0xB2, 0, "", ""},  // media stop
    {0xE02E, 0xAE, 0, "", ""},  // volume down
    {0xE030, 0xAF, 0, "", ""},  // volume up
    {0xE032, 0xAC, 0, "", ""},  // browser home
    {0xE035, 0x6F, 0, "/ (ZEHNERTASTATUR)", "Num /"},
    {0xE037, 0x2C, 0, "DRUCK", "Prnt Scrn"},
    {0xE038, 0xA5, 0, "ALT GR", "Right Alt"},
    {0xE045, 0x90, 0, "NUM-FESTSTELL", "Num Lock"},
    {0xE046, 0x03, 0, "UNTBR", "Break"},
    {0xE047, 0x24, 0, "POS1", "Home"},
    {0xE048, 0x26, 0, "NACH-OBEN", "Up"},
    {0xE049, 0x21, 0, "BILD-NACH-OBEN", "Page Up"},
    {0xE04B, 0x25, 0, "NACH-LINKS", "Left"},
    {0xE04D, 0x27, 0, "NACH-RECHTS", "Right"},
    {0xE04F, 0x23, 0, "ENDE", "End"},
    {0xE050, 0x28, 0, "NACH-UNTEN", "Down"},
    {0xE051, 0x22, 0, "BILD-NACH-UNTEN", "Page Down"},
    {0xE052, 0x2D, 0, "EINFG", "Insert"},
    {0xE053, 0x2E, 0, "ENTF", "Delete"},
    {0xE05B, 0x5B, 0, "LINKE WINDOWS", "Left Windows"},
    {0xE05C, 0x5C, 0, "RECHTE WINDOWS", "Right Windows"},
    {0xE05D, 0x5D, 0, "ANWENDUNG", "Application"},
    {0xE065, 0xAA, 0, "", ""},  // browser search
    {0xE066, 0xAB, 0, "", ""},  // favorites
    {0xE067, 0xA8, 0, "", ""},  // refresh
    {0xE068, 0xA9, 0, "", ""},  // stop
    {0xE069, 0xA7, 0, "", ""},  // forward
    {0xE06A, 0xA6, 0, "", ""},  // back
    {0xE06B, 0xB6, 0, "", ""},  // launch application 1
    {0xE06C, 0xB4, 0, "", ""},  // mail
    {0xE06D, 0xB5, 0, "", ""},  // media select
};

}  // namespace

std::span<const KeyRow> rows() { return kRows; }

}  // namespace win32::keyboard
