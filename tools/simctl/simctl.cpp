// simctl: drives the simulated PC from outside. Session commands:
//   simctl logon | logoff | lock | unlock     the console session's user
//   simctl sessions                           prints the console session
// Cards, on a running machine (simhost serving it):
//   simctl plug SLOT DEVICE[:REV] [FAULT]... a card of the model (hexadecimal ids) into a free slot,
//                                             with faults as a machine description names them:
//                                             interrupts=off (no block interrupt), flash_image=none
//   simctl eject SLOT                         an orderly removal (the driver may veto it)
//   simctl pull SLOT                          the card pulled out (surprise removal)
//   simctl clock SLOT INPUT RATE[:PPM]|cut    a clock signal at an input of the card
//                                             (word, aes1..aes4, tdm), or the signal cut
// Windows of the running programs (UI automation through simhost):
//   simctl windows                            the session's top-level windows
//   simctl tree WINDOW                        a window's widget tree
//   simctl click|type|keys|wheel|drag|menu    input to a window's widget, a menu item picked
//   simctl grab WINDOW [WIDGET] FILE          a PNG of a window or widget
// The console session's hotkeys and notification area, on a running machine:
//   simctl press KEYS                         a key combination pressed, e.g. Ctrl+Alt+F1
//                                             (Ctrl, Alt, Shift, Win; A-Z, 0-9, F1-F24 or 0xNN)
//   simctl icons                              the notification area's icons, tips and last balloons
//   simctl icon-click left|right [INDEX|pid:PID]  a click on an icon (default the first)
//   simctl shell-restart MS                   the shell down for MS milliseconds (its icons lost)
// The machine is the one ZX8_MACHINE names (its registry), as for every
// program of the simulated PC. Exit code 0 done, 1 the step does not apply
// (for example logoff without a user, a busy slot, a vetoed eject), 2 usage
// or an unusable machine.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/description.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "machine/hostproto.h"
#include "base/winerror.h"
#include "win32/wts.h"

#include "automation_commands.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: simctl logon|logoff|lock|unlock|sessions\n"
                 "       simctl plug SLOT DEVICE[:REV] [interrupts=on|off] [flash_image=on|none] | eject SLOT | pull SLOT\n"
                 "       simctl clock SLOT word|aes1|aes2|aes3|aes4|tdm RATE[:PPM]|cut\n"
                 "       simctl press KEYS | icons | icon-click left|right [INDEX|pid:PID] | shell-restart MS\n"
                 "       %s",
                 simctl::window_usage());
    return 2;
}

// A whole decimal or hexadecimal number within [0, max]; false otherwise.
bool Number(const std::string& text, int base, unsigned long max, unsigned long* out) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (*end || v > max || text[0] == '-' || text[0] == '+') return false;
    *out = v;
    return true;
}

const char* StatusText(const std::string& cmd, NTSTATUS s) {
    switch (s) {
        case STATUS_DEVICE_BUSY: return cmd == "plug" ? "the slot holds a card" : "the card is in use (the removal was vetoed)";
        case STATUS_NO_SUCH_DEVICE: return "the slot is empty";
        case STATUS_INVALID_PARAMETER: return "no such slot or card";
        case STATUS_NOT_SUPPORTED:
            return cmd == "clock" ? "the card has no clock inputs" : "this machine cannot plug cards";
        case STATUS_REVISION_MISMATCH: return "simhost speaks another version of the request";
        default: return "the machine refused";
    }
}

// "RATE[:PPM]" of a clock: 1 to 1000000 Hz, +-1000 ppm (thousandths kept).
bool ClockSignal(const std::string& text, uint32_t* rate, int32_t* ppmMilli) {
    const size_t colon = text.find(':');
    unsigned long hz = 0;
    if (!Number(text.substr(0, colon), 10, hostproto::kMaxClockRate, &hz) || hz == 0) return false;
    double ppm = 0;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        char* end = nullptr;
        if (p.empty() || p.size() > 16) return false;
        ppm = std::strtod(p.c_str(), &end);
        if (*end || !(ppm >= -1000 && ppm <= 1000)) return false;
    }
    *rate = static_cast<uint32_t>(hz);
    *ppmMilli = static_cast<int32_t>(ppm * 1000 + (ppm < 0 ? -0.5 : 0.5));
    return true;
}

const char* kClockInputNames[hostproto::kClockInputs] = {"word", "aes1", "aes2", "aes3", "aes4", "tdm"};

// plug / eject / pull / clock on the running machine.
int CardCommand(const std::string& cmd, int argc, char** argv) {
    hostproto::PlugRequest q{hostproto::hello_of(hostproto::Role::plug), 0, 0, -1};
    hostproto::ClockRequest clock{hostproto::hello_of(hostproto::Role::plug), 0, 0, 0, 0};
    hostproto::Type type;
    unsigned long slot = 0;
    if (argc < 3 || !Number(argv[2], 10, 255, &slot)) return usage();
    q.slot = static_cast<uint32_t>(slot);
    clock.slot = q.slot;
    if (cmd == "clock") {
        if (argc != 5) return usage();
        uint32_t input = hostproto::kClockInputs;
        for (uint32_t i = 0; i < hostproto::kClockInputs; ++i)
            if (std::strcmp(argv[3], kClockInputNames[i]) == 0) input = i;
        if (input == hostproto::kClockInputs) return usage();
        clock.input = input;
        if (std::strcmp(argv[4], "cut") != 0 && !ClockSignal(argv[4], &clock.rate_hz, &clock.ppm_milli)) return usage();
        type = hostproto::Type::clock_card;
    } else if (cmd == "plug") {
        if (argc < 4) return usage();
        for (int i = 4; i < argc; ++i) {
            const std::string option = argv[i];
            uint32_t bit = 0;
            bool on = false;
            if (option == "interrupts=off" || option == "interrupts=on") {
                bit = hostproto::kFaultNoInterrupts;
                on = option == "interrupts=off";
            } else if (option == "flash_image=none" || option == "flash_image=on") {
                bit = hostproto::kFaultNoFlashImage;
                on = option == "flash_image=none";
            } else {
                return usage();
            }
            q.faults = on ? q.faults | bit : q.faults & ~bit;
        }
        const std::string id = argv[3];
        const size_t colon = id.find(':');
        unsigned long device = 0, rev = 0;
        if (!Number(id.substr(0, colon), 16, 0xFFFF, &device)) return usage();
        if (colon != std::string::npos && !Number(id.substr(colon + 1), 16, 0xFF, &rev)) return usage();
        q.device = static_cast<uint32_t>(device);
        q.revision = colon == std::string::npos ? -1 : static_cast<int32_t>(rev);
        type = hostproto::Type::plug_card;
    } else {
        if (argc != 3) return usage();
        type = cmd == "eject" ? hostproto::Type::eject_card : hostproto::Type::pull_card;
    }
    const int fd = hostproto::connect_to(base::machine_root());
    if (fd < 0) {
        std::fprintf(stderr, "simctl: the machine's simhost does not answer\n");
        return 2;
    }
    hostproto::Channel ch(fd);
    hostproto::Message m;
    hostproto::PlugReply r{};
    const bool sent = type == hostproto::Type::clock_card ? ch.send(static_cast<uint16_t>(type), 1, {hostproto::bytes_of(clock)})
                                                           : ch.send(static_cast<uint16_t>(type), 1, {hostproto::bytes_of(q)});
    if (!sent ||
        ch.receive(m, 120000) != hostproto::Channel::Result::ok ||
        m.type() != hostproto::reply_of(static_cast<hostproto::Type>(type)) || !m.record(r)) {
        std::fprintf(stderr, "simctl: the machine's simhost did not answer the request\n");
        return 2;
    }
    if (!NT_SUCCESS(r.status)) {
        std::fprintf(stderr, "simctl: %s slot %lu: %s (0x%08X)\n", cmd.c_str(), slot, StatusText(cmd, r.status),
                     unsigned(r.status));
        return 1;
    }
    return 0;
}

// "Ctrl+Alt+F1": the modifiers (MOD_*) and the virtual key.
bool KeyCombination(const std::string& text, uint32_t* mods, uint32_t* vk) {
    *mods = 0;
    *vk = 0;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (plus == std::string::npos) {
            unsigned long n = 0;
            if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
                *vk = static_cast<uint32_t>(part[0]);
            else if (part.size() >= 2 && part[0] == 'F' && Number(part.substr(1), 10, 24, &n) && n >= 1)
                *vk = static_cast<uint32_t>(0x6F + n);
            else if (part.size() > 2 && part.compare(0, 2, "0X") == 0 && Number(part.substr(2), 16, 0xFE, &n) && n)
                *vk = static_cast<uint32_t>(n);
            return *vk != 0;
        }
        if (part == "CTRL" || part == "CONTROL" || part == "STRG") *mods |= 2;
        else if (part == "ALT") *mods |= 1;
        else if (part == "SHIFT") *mods |= 4;
        else if (part == "WIN") *mods |= 8;
        else return false;
        start = plus + 1;
    }
}

std::string Utf8(std::span<const std::byte> bytes, size_t offset, size_t chars) {
    std::u16string s(chars, u'\0');
    if (chars) std::memcpy(s.data(), bytes.data() + offset, chars * 2);
    return base::to_utf8(s);
}

// One request on a user connection of the running machine; the reply's record
// and tail in *reply. 2 when the machine does not answer.
int UserRequest(hostproto::Type type, std::span<const std::byte> record, hostproto::Message* reply) {
    const int fd = hostproto::connect_to(base::machine_root());
    if (fd < 0) {
        std::fprintf(stderr, "simctl: the machine's simhost does not answer\n");
        return 2;
    }
    hostproto::Channel ch(fd);
    hostproto::UserHello h{hostproto::hello_of(hostproto::Role::user), static_cast<uint32_t>(getpid()), 0};
    hostproto::Message m;
    hostproto::HelloStatus hs{};
    if (!ch.send(hostproto::Type::user_hello, 1, {hostproto::bytes_of(h)}) ||
        ch.receive(m, 10000) != hostproto::Channel::Result::ok || !m.record(hs) || hs.status != 0 ||
        !ch.send(static_cast<uint16_t>(type), 2, {record}) || ch.receive(*reply, 10000) != hostproto::Channel::Result::ok ||
        reply->type() != hostproto::reply_of(type) || reply->body.size() < sizeof(hostproto::UserReply)) {
        std::fprintf(stderr, "simctl: the machine's simhost did not answer the request\n");
        return 2;
    }
    return 0;
}

int UserCommand(const std::string& cmd, int argc, char** argv) {
    hostproto::Message m;
    hostproto::UserReply r{};
    if (cmd == "press") {
        hostproto::PressRequest q{};
        if (argc != 3 || !KeyCombination(argv[2], &q.modifiers, &q.vk)) return usage();
        if (int e = UserRequest(hostproto::Type::press_keys, hostproto::bytes_of(q), &m)) return e;
        m.record(r);
        if (!r.value) {
            std::fprintf(stderr, "simctl: no hotkey of the console session holds %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (cmd == "shell-restart") {
        unsigned long ms = 0;
        if (argc != 3 || !Number(argv[2], 10, 600000, &ms)) return usage();
        hostproto::RestartRequest q{static_cast<uint32_t>(ms), 0};
        return UserRequest(hostproto::Type::restart_shell, hostproto::bytes_of(q), &m);
    }
    if (cmd == "icon-click") {
        if (argc < 3 || argc > 4 || (std::strcmp(argv[2], "left") && std::strcmp(argv[2], "right"))) return usage();
        hostproto::ClickRequest q{0, 0, std::strcmp(argv[2], "right") == 0 ? 1u : 0u, 0};
        unsigned long n = 0;
        if (argc == 4) {
            const std::string which = argv[3];
            if (which.compare(0, 4, "pid:") == 0 && Number(which.substr(4), 10, 0x7FFFFFFF, &n) && n)
                q.pid = static_cast<uint32_t>(n);
            else if (Number(which, 10, 0xFFFF, &n))
                q.index = static_cast<uint32_t>(n);
            else
                return usage();
        }
        if (int e = UserRequest(hostproto::Type::click_icon, hostproto::bytes_of(q), &m)) return e;
        m.record(r);
        if (r.error) {
            std::fprintf(stderr, "simctl: icon-click: %s\n",
                         r.error == ERROR_NOT_READY ? "the shell is not running" : "no such icon");
            return 1;
        }
        return 0;
    }
    if (argc != 2) return usage();
    if (int e = UserRequest(hostproto::Type::list_icons, {}, &m)) return e;
    auto tail = m.tail(sizeof(hostproto::UserReply));
    size_t at = 0;
    int index = 0;
    while (tail.size() - at >= sizeof(hostproto::IconEntry)) {
        hostproto::IconEntry e{};
        std::memcpy(&e, tail.data() + at, sizeof e);
        at += sizeof e;
        const size_t chars = size_t{e.tip_chars} + e.title_chars + e.text_chars;
        if (tail.size() - at < chars * 2) break;
        const std::string tip = Utf8(tail, at, e.tip_chars);
        const std::string title = Utf8(tail, at + e.tip_chars * 2, e.title_chars);
        const std::string text = Utf8(tail, at + (e.tip_chars + e.title_chars) * 2, e.text_chars);
        at += chars * 2;
        std::printf("%d pid %u id %u message 0x%04X version %u tip \"%s\"", index++, e.pid, e.id, e.callback_message,
                    e.version, tip.c_str());
        if (e.balloons)
            std::printf(" balloon \"%s\" \"%s\" flags 0x%X timeout %u", title.c_str(), text.c_str(), e.balloon_flags,
                        e.balloon_timeout);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        const std::string cmd = argv[1];
        if (cmd == "plug" || cmd == "eject" || cmd == "pull" || cmd == "clock") return CardCommand(cmd, argc, argv);
        if (simctl::is_window_command(cmd)) return simctl::window_command(argc, argv);
        if (cmd == "press" || cmd == "icons" || cmd == "icon-click" || cmd == "shell-restart")
            return UserCommand(cmd, argc, argv);
    }
    if (argc != 2) return usage();
    try {
        machine::set_description(machine::Description::load(base::machine_root()));
        machine::registry::current();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simctl: %s\n", e.what());
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "sessions") {
        auto s = win32::sessions::console();
        if (!s) {
            std::printf("no console session\n");
            return 1;
        }
        std::printf("console session %u: %s%s\n", s->id, s->user.empty() ? "(nobody)" : base::to_utf8(s->user).c_str(),
                    s->locked ? " (locked)" : "");
        return 0;
    }
    bool ok;
    if (cmd == "logon")
        ok = win32::sessions::logon();
    else if (cmd == "logoff")
        ok = win32::sessions::logoff();
    else if (cmd == "lock")
        ok = win32::sessions::lock();
    else if (cmd == "unlock")
        ok = win32::sessions::unlock();
    else {
        std::fprintf(stderr, "simctl: unknown command '%s'\n", argv[1]);
        return usage();
    }
    if (!ok) std::fprintf(stderr, "simctl: %s does not apply now\n", argv[1]);
    return ok ? 0 : 1;
}
