// A machine with the driver installed and cards on the PCI bus, driven
// through the PnP manager as Windows drives the driver:
//
//   DriverMachine m;                       // virtual clock, in-memory registry
//   auto card = m.plug(0, 0x4780);         // AddDevice, START_DEVICE
//   CardState s = m.state(0);              // the card's "State" sub-key
//   m.unplug(0);                           // QUERY_REMOVE, REMOVE; unload after the last card
//
// On the PnP path a card's start runs whole: its hardware start (DMA
// set-up, converters, AES chips, MIDI bit, clock), its ASIO devices and
// port-class subdevices, its interrupt with the interrupt test (or a
// firmware-update-only card starts without DMA, interrupt and ASIO).
// plug_started() runs the start's routine directly; a case that drives the
// card's periodic work itself asks for the timer held, one that registers
// the ports itself gets the card without ports and ASIO devices. Where a
// start stops at the ASIO step, the fixture drives the remaining routines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "tavrinzx8/coreif.h"
#include "kernel/ex.h"
#include "kernel/hal.h"
#include "kernel/interrupt.h"
#include "interrupt/interrupt.h"
#include "asio/asio_engine.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kernel/ob.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "kservice/pooltags.h"
#include "machine/clock.h"
#include "machine/registry.h"
#include "core/driver_global.h"
#include "context/context_build.h"
#include "product/product.h"
#include "dma/dma.h"
#include "hardware/hardware.h"
#include "kernel/pnp_control.h"
#include "pnp/card_internal.h"
#include "portcls/pc_control.h"
#include "portcls/resource_list.h"
#include "ports/card_ports.h"
#include "simcard/card.h"
#include "testmachine/kernel.h"

inline constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8";

// The "State" sub-key of a card's interface as a client reads it.
struct CardState {
    bool present = false;
    std::u16string displayName;
    std::vector<uint8_t> productInfo;
    std::optional<ULONG> initStage, cardId, initMajor, initMinor;
    std::u16string initMsg;
};

// Per card device: the port-class subdevice events of a hand start's
// failed PnP part (registered, then unregistered again), which a case
// reading the log skips.
inline std::map<PDEVICE_OBJECT, size_t>& HandStartLogFloor() {
    static std::map<PDEVICE_OBJECT, size_t> floors;
    return floors;
}

// What a hand-started card gets (DriverMachine::plug_started).
struct HandStart {
    BOOLEAN midi = FALSE;     // the card reports MIDI hardware present
    bool ports = true;        // its port-class subdevices registered
    bool interrupt = true;    // its interrupt connected (after the ports) and tested
    LONG interruptResult = 1; // what the interrupt test is expected to give
    std::function<void(simcard::Card&)> prepare;  // the card model before the start
};

class DriverMachine {
public:
    // Real time: the driver's unload waits 5 ms, which a virtual clock
    // would only let pass when a test advanced it. A store given outlives
    // the machine (a reboot reads it back).
    explicit DriverMachine(std::shared_ptr<machine::registry::Store> store = nullptr)
        : DriverMachine(testmachine::Kernel::real_time(), std::move(store)) {}
    // Time that moves by itself whenever every thread of the machine and
    // this one wait on the clock: the start's interrupt test and the
    // unload's wait take no real time. For cases that wait on nothing but
    // the machine clock.
    struct AutoClock {};
    explicit DriverMachine(AutoClock) : DriverMachine(auto_clock(), nullptr) {
        participant_ = std::make_unique<machine::Clock::Participant>(machine::clock());
    }
    DriverMachine(const kernel::BootOptions& options, std::shared_ptr<machine::registry::Store> store)
        : kernel_(options, std::move(store)) {
        // The installed service's key.
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kServiceKey));
        kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, {}});
        HandStartLogFloor().clear();
    }
    ~DriverMachine() { shutdown(); }

    // Ends the machine: every card removed, the I/O manager and the kernel
    // down. Returns the kernel's leak report.
    std::string shutdown() {
        std::string report = kernel_.shutdown_text();
        participant_.reset();
        return report;
    }

    std::shared_ptr<simcard::Card> plug(unsigned slot, uint16_t device, int revision = -1) {
        simcard::CardConfig c = simcard::CardConfig::for_model(device, revision);
        c.fpga_build = kFpgaBuild;
        return plug(slot, c);
    }
    std::shared_ptr<simcard::Card> plug(unsigned slot, const simcard::CardConfig& config) {
        char id[40];
        std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", config.vendor_id, config.device_id);
        ids_.push_back(base::to_u16(id));
        kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, ids_});
        auto card = std::make_shared<simcard::Card>(config);
        cards_[slot] = card;
        EXPECT_EQ(kernel::pci::plug(slot, card), STATUS_SUCCESS);
        instance_of(slot);
        return card;
    }
    // A card the test starts by hand: AddDevice through PnP, then the start's
    // own routines (CreateNewCardInstance stops at the ASIO registration);
    // where the hardware start succeeded the card gets result 1 and its
    // MIDI ports, then (when asked) its port-class subdevices and its
    // interrupt with the interrupt test, as InitAudio would go on. The PnP
    // node stays "added". Returns the instance (nullptr when the build failed).
    // A card that got its AddDevice only (PnP's start held back); the test
    // may send START_DEVICE later with kernel::pnp::start_device.
    std::shared_ptr<simcard::Card> plug_added(unsigned slot, uint16_t device, int revision = -1) {
        kernel::pnp::defer_starts(true);
        auto card = plug(slot, device, revision);
        kernel::pnp::defer_starts(false);
        return card;
    }

    NTSTATUS last_start = STATUS_SUCCESS;  // of the hand-started card's CreateNewCardInstance
    CARD_INSTANCE* plug_started(unsigned slot, uint16_t device, int revision = -1, HandStart how = {}) {
        simcard::CardConfig c = simcard::CardConfig::for_model(device, revision);
        c.fpga_build = kFpgaBuild;
        kernel::pnp::defer_starts(true);
        c.midi_hardware = how.midi;
        plug(slot, c);
        kernel::pnp::defer_starts(false);
        if (how.prepare) how.prepare(*cards_[slot]);
        return restart_by_hand(slot, how);
    }
    // The hand start again (after the driver's STOP, say).
    CARD_INSTANCE* restart_by_hand(unsigned slot, HandStart how = {}) {
        PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo(slot));
        std::vector<UCHAR> raw = kernel::pnp::assigned_resources(pdo(slot), false);
        std::vector<UCHAR> translated = kernel::pnp::assigned_resources(pdo(slot), true);
        PRESOURCELIST list = nullptr;
        EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, reinterpret_cast<PCM_RESOURCE_LIST>(translated.data()),
                                    reinterpret_cast<PCM_RESOURCE_LIST>(raw.data())),
                  STATUS_SUCCESS);
        if (!list) return nullptr;
        last_start = CreateNewCardInstance(fdo, list);
        list->Release();
        CARD_INSTANCE* instance = PrivateHeader(fdo)->Instance;
        CARD_CONTEXT* context = instance ? instance->Context : nullptr;
        if (context && context->StartResult != START_NO_ASIO && NT_SUCCESS(last_start) &&
            context->StartResult != START_INVALID_FPGA) {
            // The start ran whole (ports, interrupt and its test). A case
            // that drives the card's periodic work itself holds the timer.
            if (!how.interrupt) HoldTimer(context);
            if (!how.ports) {
                // A case that registers the ports (and then the ASIO
                // devices) itself gets the card without them.
                UnregisterCardAsio(context);
                UnregisterCardPorts(instance);
                if (instance->Adapter) {
                    instance->Adapter->Release();
                    instance->Adapter = nullptr;
                }
            }
            instance->PnpFlags |= PNP_STARTED;
        }
        if (!context || context->StartResult != START_NO_ASIO) return instance;
        // The hardware start ran (StartCard 1); the ASIO registration answered it cannot.
        EXPECT_EQ(last_start, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(context->HwStarted);
        EXPECT_TRUE(context->ConvertersReady);
        context->StartResult = START_OK;
        context->NumMidiIn = context->NumMidiOut = MidiHardwarePresent(context) ? 2 : 0;
        // The failed start unregistered its subdevices; its adapter object goes too.
        size_t events = 0;
        for (const auto& e : pc::subdevice_log()) events += e.device == fdo;
        HandStartLogFloor()[fdo] = events;
        if (instance->Adapter) {
            instance->Adapter->Release();
            instance->Adapter = nullptr;
        }
        if (how.ports) {
            EXPECT_EQ(RegisterCardPorts(instance), STATUS_SUCCESS);
        }
        if (how.ports && how.interrupt) {
            LONG result = START_OK;
            StartInterrupt(instance, &result);  // connected, then the start's interrupt test
            EXPECT_EQ(result, how.interruptResult);
            context->StartResult = result;
        }
        instance->PnpFlags |= PNP_STARTED;
        return instance;
    }

    // The card model in the slot (the last plugged there).
    std::shared_ptr<simcard::Card> card(unsigned slot) { return cards_[slot]; }

    NTSTATUS unplug(unsigned slot) { return kernel::pci::unplug(slot); }
    NTSTATUS surprise(unsigned slot) { return kernel::pci::surprise_unplug(slot); }

    PDEVICE_OBJECT pdo(unsigned slot) const {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == slot) return s.pdo;
        return nullptr;
    }
    kernel::pnp::DeviceInfo node(unsigned slot) const { return kernel::pnp::device(pdo(slot)); }

    // The interface link of the card in the slot ("\??\PCI#...\{ref}"),
    // also after it went (the registration stays, as on Windows).
    std::u16string interface_link(unsigned slot) {
        const std::u16string instance = instance_of(slot);
        if (instance.empty()) return {};
        std::u16string mangled = instance;
        for (auto& ch : mangled)
            if (ch == u'\\') ch = u'#';
        for (const auto& i : kernel::io::interfaces(GUID_DEVINTERFACE_COREIF))
            if (base::upcase(i.symbolic_link).find(base::upcase(mangled)) != std::u16string::npos)
                return i.symbolic_link;
        return {};
    }

    // The interface's "Device Parameters" key: "MapPID" and "MapRev" live here.
    void set_interface_dword(unsigned slot, const char16_t* name, ULONG value) {
        HANDLE key = testmachine::kreg::open_interface(interface_link(slot), nullptr, KEY_ALL_ACCESS);
        ASSERT_NE(key, nullptr);
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof value);
        ZwClose(key);
    }

    CardState state(unsigned slot) {
        namespace kreg = testmachine::kreg;
        CardState s;
        std::u16string link = interface_link(slot);
        if (link.empty()) return s;
        HANDLE key = kreg::open_interface(link, u"State");
        if (!key) return s;
        s.present = true;
        s.displayName = kreg::text(key, u"DisplayName");
        if (auto p = kreg::value(key, u"ProductInfo")) s.productInfo = p->data;
        s.initStage = kreg::dword(key, u"InitStage");
        s.cardId = kreg::dword(key, u"CardId");
        s.initMajor = kreg::dword(key, u"InitMajor");
        s.initMinor = kreg::dword(key, u"InitMinor");
        s.initMsg = kreg::text(key, u"InitMsg");
        ZwClose(key);
        return s;
    }

    // A core-interface handle on the card, opened by a client process (a
    // program's CreateFile of the interface path).
    std::unique_ptr<kernel::io::UserFile> open_coreif(unsigned slot, NTSTATUS* status = nullptr) {
        return open_path(interface_link(slot), status);
    }
    std::unique_ptr<kernel::io::UserFile> open_path(std::u16string path, NTSTATUS* status = nullptr) {
        std::unique_ptr<kernel::io::UserFile> f;
        const NTSTATUS s = kernel::run_in_process(client(), [&] {
            return kernel::io::user_create_file(path, GENERIC_READ | GENERIC_WRITE, 0, FILE_SYNCHRONOUS_IO_NONALERT,
                                                &f);
        });
        if (status) *status = s;
        return f;
    }
    // A device control with the caller's bytes in and out (buffers in the
    // client's memory); *information gets the bytes returned.
    NTSTATUS ioctl(kernel::io::UserFile& f, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information = nullptr) {
        kernel::LocalProcess& app = client();
        auto* inBuf = static_cast<UCHAR*>(app.allocate_user(inLength + 1));
        auto* outBuf = static_cast<UCHAR*>(app.allocate_user(outLength + 1));
        if (inLength) std::memcpy(inBuf, in, inLength);
        if (outLength) std::memcpy(outBuf, out, outLength);  // what a direct output carries in
        kernel::io::UserIo io;
        io.code = code;
        io.in = inBuf;
        io.in_length = inLength;
        io.out = outBuf;
        io.out_length = outLength;
        ULONG_PTR info = 0;
        const NTSTATUS s = kernel::run_in_process(app, [&] { return kernel::io::user_io(f, io, &info); });
        if (outLength) std::memcpy(out, outBuf, outLength);
        app.free_user(inBuf);
        app.free_user(outBuf);
        if (information) *information = info;
        return s;
    }
    NTSTATUS ioctl(kernel::io::UserFile& f, ULONG code) {
        kernel::LocalProcess& app = client();
        if (!buffer_) buffer_ = static_cast<UCHAR*>(app.allocate_user(4096));
        kernel::io::UserIo io;
        io.code = code;
        io.in = buffer_;
        io.in_length = 8;
        io.out = buffer_ + 64;
        io.out_length = 8;
        ULONG_PTR info = 0;
        return kernel::run_in_process(app, [&] { return kernel::io::user_io(f, io, &info); });
    }

    static constexpr uint32_t kFpgaBuild = 0x20240131;

    // The process whose handles open_coreif() and ioctl() use.
    kernel::LocalProcess& client_process() { return client(); }

private:
    static kernel::BootOptions auto_clock() {
        kernel::BootOptions options;
        options.clock.mode = machine::ClockMode::auto_advance;
        return options;
    }

    testmachine::Kernel kernel_;
    std::unique_ptr<machine::Clock::Participant> participant_;

    std::u16string instance_of(unsigned slot) {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == slot) {
                last_instance_[slot] = s.instance_id;
                return s.instance_id;
            }
        return last_instance_[slot];
    }
    kernel::LocalProcess& client() {
        if (!client_) client_ = kernel::create_process(u"client.exe");
        return *client_;
    }

    std::shared_ptr<kernel::LocalProcess> client_;
    UCHAR* buffer_ = nullptr;
    std::vector<std::u16string> ids_;
    std::map<unsigned, std::u16string> last_instance_;
    std::map<unsigned, std::shared_ptr<simcard::Card>> cards_;
};
