// A machine with the driver installed and cards on the PCI bus, driven
// through the PnP manager as Windows drives the driver:
//
//   DriverMachine m;                       // virtual clock, in-memory registry
//   auto card = m.plug(0, 0x4780);         // AddDevice, START_DEVICE
//   CardState s = m.state(0);              // the card's "State" sub-key
//   m.unplug(0);                           // QUERY_REMOVE, REMOVE; unload after the last card
//
// The start's later steps can be given fakes (FakeStages) where a case needs
// a card that starts; without them a card's start ends where the driver's
// own components end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "coreif/coreif_ids.h"
#include "kernel/ex.h"
#include "kernel/hal.h"
#include "kernel/interrupt.h"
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
#include "machine/registry.h"
#include "pnp/driver_global.h"
#include "context/card_context.h"
#include "pnp/start_stages.h"
#include "simcard/card.h"

inline constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8";

// The "State" sub-key of a card's interface as a client reads it.
struct CardState {
    bool present = false;
    std::u16string displayName;
    std::vector<uint8_t> productInfo;
    std::optional<ULONG> initStage, cardId, initMajor, initMinor;
    std::u16string initMsg;
};

class DriverMachine {
public:
    // Real time: the driver's unload waits 5 ms, which a virtual clock
    // would only let pass when a test advanced it.
    DriverMachine() {
        kernel::BootOptions options;
        options.clock.mode = machine::ClockMode::real;
        kernel::boot(options);
        machine::registry::set_current(machine::registry::Store::open_memory());
        machine::registry::current()->boot();
        // The installed service's key.
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kServiceKey));
        kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, {}});
    }
    ~DriverMachine() { shutdown(); }

    // Ends the machine: every card removed, the I/O manager and the kernel
    // down. Returns the kernel's leak report.
    std::string shutdown() {
        if (!kernel::booted()) return report_;
        kernel::pnp::remove_all();
        kernel::pci::reset();
        kernel::io::shutdown();
        g_StartStages = {};
        machine::registry::set_current(nullptr);
        const kernel::ShutdownReport r = kernel::shutdown();
        report_ = r.leak_report;
        if (r.crash) report_ += "crash: " + r.crash->text();
        return report_;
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
        EXPECT_EQ(kernel::pci::plug(slot, card), STATUS_SUCCESS);
        instance_of(slot);
        return card;
    }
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
        std::u16string link = interface_link(slot);
        UNICODE_STRING u = counted(link);
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&u, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof value);
        ZwClose(key);
    }

    CardState state(unsigned slot) {
        CardState s;
        std::u16string link = interface_link(slot);
        if (link.empty()) return s;
        UNICODE_STRING u = counted(link);
        HANDLE parent = nullptr;
        if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&u, KEY_READ, &parent))) return s;
        HANDLE key = nullptr;
        UNICODE_STRING sub;
        RtlInitUnicodeString(&sub, u"State");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
        const bool open = NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa));
        ZwClose(parent);
        if (!open) return s;
        s.present = true;
        auto raw = [&](const char16_t* name) -> std::optional<std::vector<uint8_t>> {
            UNICODE_STRING n;
            RtlInitUnicodeString(&n, name);
            alignas(8) UCHAR buffer[1024];
            ULONG len = 0;
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            if (!NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, sizeof buffer, &len)))
                return std::nullopt;
            return std::vector<uint8_t>(info->Data, info->Data + info->DataLength);
        };
        auto text = [&](const char16_t* name) {
            auto v = raw(name);
            std::u16string t;
            if (v)
                for (size_t i = 0; i + 1 < v->size(); i += 2) {
                    const char16_t c = static_cast<char16_t>((*v)[i] | (*v)[i + 1] << 8);
                    if (!c) break;
                    t += c;
                }
            return t;
        };
        auto dword = [&](const char16_t* name) -> std::optional<ULONG> {
            auto v = raw(name);
            if (!v || v->size() != 4) return std::nullopt;
            return ULONG((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | ULONG((*v)[3]) << 24);
        };
        s.displayName = text(u"DisplayName");
        if (auto p = raw(u"ProductInfo")) s.productInfo = *p;
        s.initStage = dword(u"InitStage");
        s.cardId = dword(u"CardId");
        s.initMajor = dword(u"InitMajor");
        s.initMinor = dword(u"InitMinor");
        s.initMsg = text(u"InitMsg");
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

private:
    std::u16string instance_of(unsigned slot) {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == slot) {
                last_instance_[slot] = s.instance_id;
                return s.instance_id;
            }
        return last_instance_[slot];
    }
    static UNICODE_STRING counted(std::u16string& s) {
        UNICODE_STRING u;
        u.Buffer = s.data();
        u.Length = static_cast<USHORT>(s.size() * 2);
        u.MaximumLength = u.Length;
        return u;
    }

    kernel::LocalProcess& client() {
        if (!client_) client_ = kernel::create_process(u"client.exe");
        return *client_;
    }

    std::shared_ptr<kernel::LocalProcess> client_;
    UCHAR* buffer_ = nullptr;
    std::vector<std::u16string> ids_;
    std::map<unsigned, std::u16string> last_instance_;
    std::string report_;
};

// Stand-ins for the start's later steps, so that a card starts: the
// hardware start answers `start`, the ASIO engine and the subdevices are
// made, the interrupt routine claims its card's asserted pin, and the
// interrupt test raises the pin and expects the routine to have run.
struct FakeStages {
    static inline LONG start = 1;
    static inline BOOLEAN midi = FALSE;  // the MIDI hardware-present bit
    // Card buffers as the DMA start lays them out: one region of the
    // counter's buffer length per DMA slot, slots in sequence.
    static inline std::map<CARD_CONTEXT*, std::vector<ULONG>> buffers;
    static void LayOutBuffers(CARD_CONTEXT* c) {
        const ULONG length = 16 * (c->Settings->PciCfg.DmaNumBlocks ? c->Settings->PciCfg.DmaNumBlocks : 2);
        c->PairCounter->BufferLength = length;
        std::vector<ULONG>& memory = buffers[c];
        memory.assign(size_t(c->DmaChannels) * length, 0);
        for (ULONG k = 0; k < kNumIoBlocks; ++k) {
            FUNCTION_BLOCK* b = c->Blocks[k];
            for (ULONG i = 0; b && i < b->NumInputPairs + b->NumOutputPairs; ++i) {
                CHANNEL_PAIR* p = i < b->NumInputPairs ? b->InputPairs[i] : b->OutputPairs[i - b->NumInputPairs];
                p->BufferStart = p->BufferCurrent = memory.data() + size_t(p->DmaSlot) * length;
            }
        }
    }

    static inline int isr_calls = 0;
    static inline std::atomic<int> dpc_runs{0};

    static simcard::Card* CardOf(CARD_INSTANCE* instance) {
        auto f = kernel::pci::function_of(PrivateHeader(instance->Fdo)->Pdo);
        return dynamic_cast<simcard::Card*>(f.get());
    }

    // (The cards are found through the instance; the list is not needed.)
    static void install(std::vector<std::shared_ptr<simcard::Card>>*) { install(); }
    static void install() {
        start = 1;
        midi = FALSE;
        buffers.clear();
        isr_calls = 0;
        dpc_runs = 0;
        g_StartStages.StartCard = [](CARD_CONTEXT* c) {
            if (start == 1) LayOutBuffers(c);
            return start;
        };
        g_StartStages.MidiHardwarePresent = [](CARD_CONTEXT*) { return midi; };
        g_StartStages.CreateAsioEngineList = []() -> NTSTATUS { return STATUS_SUCCESS; };
        g_StartStages.RegisterCardAsio = [](CARD_CONTEXT*) -> LONG { return 1; };
        g_StartStages.Isr = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
            simcard::Card* card = CardOf(static_cast<CARD_INSTANCE*>(context));
            if (!card || !card->interrupt_asserted()) return FALSE;
            ++isr_calls;
            card->set_interrupt(false);
            auto* instance = static_cast<CARD_INSTANCE*>(context);
            KeInsertQueueDpc(&PrivateHeader(instance->Fdo)->Pdo->Dpc, nullptr, instance);
            return TRUE;
        };
        // The DPC reads its card: one that ran after the card went would read freed memory.
        g_StartStages.CardDpc = [](PKDPC, PVOID, PVOID, PVOID instance) {
            if (static_cast<CARD_INSTANCE*>(instance)->Context->StartResult != 0) ++dpc_runs;
        };
        g_StartStages.TestInterrupt = [](CARD_CONTEXT* context) -> LONG {
            const int before = isr_calls;
            CardOf(context->Instance)->set_interrupt(true);
            kernel::interrupts::wait_idle();
            return isr_calls > before ? 1 : -26;
        };
    }
};
