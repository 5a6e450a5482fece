// Ports: Init with a miniport, registration with device interfaces and
// its end, port events and service groups.
#include "adapter_fixture.h"

#include "base/text.h"
#include "kernel/pool_control.h"
#include "portcls/pc_control.h"

namespace {

using namespace pctest;

struct Kind {
    const char* name;
    const GUID* clsid;
    const GUID* iid;
    bool wave;
};
const Kind kWave{"wave", &CLSID_PortWaveCyclic, &IID_IPortWaveCyclic, true};
const Kind kMidi{"midi", &CLSID_PortMidi, &IID_IPortMidi, false};
const Kind kKinds[] = {kWave, kMidi};

const char16_t kAudioText[] = u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
const char16_t kRenderText[] = u"{65e8773e-8f56-11d0-a3b9-00a0c9223196}";
const char16_t kCaptureText[] = u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}";

struct Category {
    const GUID* id;
    const char16_t* text;
};
const Category kCategories[] = {{&kAudio, kAudioText}, {&kRender, kRenderText}, {&kCapture, kCaptureText}};

std::vector<UCHAR> bytes_of(const std::u16string& s) {
    const auto* p = reinterpret_cast<const UCHAR*>(s.c_str());
    return std::vector<UCHAR>(p, p + (s.size() + 1) * sizeof(char16_t));
}

class PortTest : public AdapterTest {
protected:
    PPORT new_port(const Kind& kind) {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, *kind.clsid), STATUS_SUCCESS);
        return port;
    }
    // A port of the kind initialised with a new miniport; the port holds the
    // miniport (the test's own reference is released), the miniport the port.
    PPORT ready_port(const Kind& kind, MiniportRecord* record, MiniportBehaviour behaviour = {}) {
        PPORT port = new_port(kind);
        behaviour.wave = kind.wave;
        auto* miniport = new TestMiniport(record, behaviour);
        EXPECT_EQ(port->Init(fdo, nullptr, as_unknown(miniport), nullptr, nullptr), STATUS_SUCCESS);
        miniport->Release();
        return port;
    }
    static PUNKNOWN as_unknown(TestMiniport* m) { return static_cast<IMiniportWaveCyclic*>(m); }
    // An interface of the category with this symbolic link, as the I/O manager lists it.
    static std::optional<bool> enabled(const GUID& category, const std::u16string& link) {
        for (const auto& i : kernel::io::interfaces(category))
            if (i.symbolic_link == link) return i.enabled;
        return std::nullopt;
    }
    NTSTATUS open(const std::u16string& name) {
        FILE_OBJECT file{};
        std::u16string path = u"\\" + name;
        file.FileName = {USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
        const NTSTATUS st = send_irp(fdo, IRP_MJ_CREATE, 0, [&](IO_STACK_LOCATION& sl) { sl.FileObject = &file; });
        if (NT_SUCCESS(st)) {  // the filter's file object goes again
            EXPECT_NE(file.FsContext, nullptr);
            EXPECT_EQ(send_irp(fdo, IRP_MJ_CLOSE, 0, [&](IO_STACK_LOCATION& sl) { sl.FileObject = &file; }),
                      STATUS_SUCCESS);
            EXPECT_EQ(file.FsContext, nullptr);
        }
        return st;
    }
};

TEST_F(PortTest, InitCallsTheMiniportWithThisPortAndTakesItsDescription) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        PPORT port = new_port(kind);
        MiniportRecord record;
        auto* miniport = new TestMiniport(&record, {.wave = kind.wave, .keep_port = false});
        Counted<IUnknown> adapter;
        PRESOURCELIST resources = nullptr;
        ASSERT_EQ(PcNewResourceList(&resources, nullptr, NonPagedPool, nullptr, nullptr), STATUS_SUCCESS);

        ASSERT_EQ(port->Init(fdo, nullptr, as_unknown(miniport), &adapter, resources), STATUS_SUCCESS);
        auto* typed = query<IUnknown>(port, *kind.iid);
        EXPECT_EQ(record.port, typed);
        EXPECT_EQ(record.adapter, &adapter);
        EXPECT_EQ(record.resources, resources);
        EXPECT_EQ(record.inits, 1);
        EXPECT_EQ(record.descriptions, 1);
        EXPECT_EQ(miniport->refs(), 2);  // the port holds it
        EXPECT_EQ(port->Init(fdo, nullptr, as_unknown(miniport), &adapter, resources), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(record.inits, 1);

        // Each interface it answers adds a reference; all are one object.
        PUNKNOWN identity = query<IUnknown>(port, IID_IUnknown);
        const Kind& other = kind.wave ? kMidi : kWave;
        const struct {
            const GUID* iid;
            bool answered;
        } ids[] = {{&IID_IUnknown, true},         {&IID_IPort, true},        {kind.iid, true},
                   {&IID_IPortEvents, true},      {&IID_IUnregisterSubdevice, true},
                   {other.iid, false},            {&IID_IMiniport, false},   {&IID_IServiceGroup, false}};
        for (const auto& id : ids) {
            const ULONG before = refs_of(port);
            PVOID p = reinterpret_cast<PVOID>(1);
            const NTSTATUS st = port->QueryInterface(*id.iid, &p);
            if (!id.answered) {
                EXPECT_EQ(st, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(refs_of(port), before);
                continue;
            }
            ASSERT_EQ(st, STATUS_SUCCESS);
            EXPECT_EQ(refs_of(port), before + 1);
            auto* unknown = static_cast<PUNKNOWN>(p);
            if (id.iid == &IID_IPortEvents) unknown = static_cast<IPortEvents*>(p);
            if (id.iid == &IID_IUnregisterSubdevice) unknown = static_cast<IUnregisterSubdevice*>(p);
            PUNKNOWN same = query<IUnknown>(unknown, IID_IUnknown);
            EXPECT_EQ(same, identity);
            same->Release();
            unknown->Release();
        }
        identity->Release();
        typed->Release();

        resources->Release();
        miniport->Release();
        EXPECT_FALSE(record.destroyed);
        // A port never registered lets its miniport go with its last reference.
        EXPECT_EQ(port->Release(), 0u);
        EXPECT_TRUE(record.destroyed);
        EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("PcPt")), 0u);
    }
}

TEST_F(PortTest, RefusedInitLeavesNoReferenceAndThePortUsable) {
    struct Case {
        const char* what;
        const Kind* port;
        bool wave_miniport;
        bool adapter_device;
        NTSTATUS init;
        NTSTATUS describe;
        NTSTATUS status;
        int inits;
    };
    const Case cases[] = {
        {"MIDI miniport on a wave port", &kWave, false, true, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
        {"wave miniport on a MIDI port", &kMidi, true, true, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
        {"not an adapter device", &kWave, true, false, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
        {"miniport Init fails", &kMidi, false, true, STATUS_DEVICE_NOT_READY, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, 1},
        {"description fails", &kWave, true, true, STATUS_SUCCESS, STATUS_DEVICE_CONFIGURATION_ERROR,
         STATUS_DEVICE_CONFIGURATION_ERROR, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PPORT port = new_port(*c.port);
        MiniportRecord refused;
        auto* miniport = new TestMiniport(
            &refused, {.wave = c.wave_miniport, .init = c.init, .describe = c.describe, .keep_port = false});
        EXPECT_EQ(port->Init(c.adapter_device ? fdo : pdo, nullptr, as_unknown(miniport), nullptr, nullptr), c.status);
        EXPECT_EQ(refused.inits, c.inits);
        EXPECT_EQ(miniport->refs(), 1);
        EXPECT_EQ(refs_of(port), 1u);
        miniport->Release();
        EXPECT_TRUE(refused.destroyed);

        // The port is as it was: a good miniport initialises it.
        MiniportRecord good;
        auto* next = new TestMiniport(&good, {.wave = c.port->wave, .keep_port = false});
        EXPECT_EQ(port->Init(fdo, nullptr, as_unknown(next), nullptr, nullptr), STATUS_SUCCESS);
        next->Release();
        EXPECT_EQ(port->Release(), 0u);
        EXPECT_TRUE(good.destroyed);
    }
    PPORT port = new_port(kWave);
    EXPECT_EQ(port->Init(fdo, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    port->Release();
    PPORT none = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&none, IID_IPort), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
}

TEST_F(PortTest, RegistersAnEnabledInterfacePerCategoryUntilUnregistered) {
    struct Case {
        const char* what;
        std::vector<GUID> categories;
        std::vector<const Category*> interfaces;
    };
    const Case cases[] = {
        {"audio, render, capture", {kAudio, kRender, kCapture}, {&kCategories[0], &kCategories[1], &kCategories[2]}},
        {"no category", {}, {&kCategories[0]}},
        {"capture twice", {kCapture, kAudio, kCapture}, {&kCategories[2], &kCategories[0]}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = u"Wave" + base::to_u16(std::to_string(n++));
        pc::clear_subdevice_log();
        PCFILTER_DESCRIPTOR filter = filter_of(c.categories.data(), ULONG(c.categories.size()));
        MiniportRecord record;
        PPORT port = ready_port(kWave, &record, {.filter = &filter});
        auto* unregister = query<IUnregisterSubdevice>(port, IID_IUnregisterSubdevice);
        ASSERT_EQ(PcRegisterSubdevice(fdo, name.c_str(), port), STATUS_SUCCESS);
        port->Release();

        std::vector<std::u16string> links;
        for (const Category* cat : c.interfaces) links.push_back(link(cat->text, name));
        EXPECT_EQ(pc::subdevice_interfaces(fdo, name), links);
        for (const Category& cat : kCategories) {
            const bool listed = std::find(c.interfaces.begin(), c.interfaces.end(), &cat) != c.interfaces.end();
            EXPECT_EQ(enabled(*cat.id, link(cat.text, name)), listed ? std::optional(true) : std::nullopt);
        }
        for (const Category* cat : c.interfaces) {
            const std::u16string key = interface_key(cat->text, name);
            EXPECT_EQ(registry_value(key + u"\\Control", u"Linked"), (std::vector<UCHAR>{1, 0, 0, 0}));
            EXPECT_EQ(registry_value(key, u"SymbolicLink"), bytes_of(kernel::io::user_path(link(cat->text, name))));
        }
        EXPECT_EQ(open(name), STATUS_SUCCESS);  // the filter opens

        // Through its own interface (not the pointer it was registered with).
        EXPECT_EQ(unregister->UnregisterSubdevice(fdo, unregister), STATUS_SUCCESS);
        EXPECT_TRUE(record.destroyed);  // the port let it go, and it let the port go
        for (const Category* cat : c.interfaces) {
            EXPECT_EQ(enabled(*cat->id, link(cat->text, name)), std::optional(false));
            // Disabled on a device that is still there: "Linked" 0.
            EXPECT_EQ(registry_value(interface_key(cat->text, name) + u"\\Control", u"Linked"),
                      (std::vector<UCHAR>{0, 0, 0, 0}));
        }
        EXPECT_TRUE(pc::subdevice_interfaces(fdo, name).empty());
        EXPECT_EQ(open(name), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(unregister->UnregisterSubdevice(fdo, unregister), STATUS_NOT_FOUND);
        EXPECT_EQ(unregister->Release(), 0u);
        EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("PcPt")), 0u);
        const auto log = pc::subdevice_log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].action, pc::SubdeviceAction::registered);
        EXPECT_EQ(log[1].action, pc::SubdeviceAction::unregistered);
        EXPECT_EQ(log[1].name, name);
    }
}

TEST_F(PortTest, RefusesPortsItCannotRegister) {
    MiniportRecord first, second;
    PPORT raw = new_port(kWave);
    PPORT p = ready_port(kWave, &first);
    PPORT q = ready_port(kMidi, &second);
    struct Step {
        PPORT port;
        const char16_t* name;
        NTSTATUS status;
    };
    const Step before[] = {
        {raw, u"Raw", STATUS_INVALID_DEVICE_REQUEST},     // not initialised
        {p, u"Wave0", STATUS_SUCCESS},
        {p, u"Wave1", STATUS_INVALID_DEVICE_REQUEST},     // registered already
        {q, u"Wave0", STATUS_OBJECT_NAME_COLLISION},
        {q, u"Midi0", STATUS_SUCCESS},                    // the refused claim was given back
    };
    const Step after[] = {
        {p, u"Wave0", STATUS_INVALID_DEVICE_REQUEST},     // unregistered: needs a new port
    };
    for (const Step& s : before) EXPECT_EQ(PcRegisterSubdevice(fdo, s.name, s.port), s.status) << base::to_utf8(s.name);
    EXPECT_EQ(pc::unregister_subdevice(fdo, p), STATUS_SUCCESS);
    for (const Step& s : after) EXPECT_EQ(PcRegisterSubdevice(fdo, s.name, s.port), s.status) << base::to_utf8(s.name);

    EXPECT_EQ(pc::registered_subdevices(fdo), std::vector<std::u16string>{u"Midi0"});
    EXPECT_TRUE(pc::subdevice_interfaces(fdo, u"Raw").empty());
    EXPECT_TRUE(pc::subdevice_interfaces(fdo, u"Wave1").empty());
    EXPECT_EQ(pc::subdevice_interfaces(fdo, u"Midi0").size(), 3u);
    const auto log = pc::subdevice_log();
    ASSERT_EQ(log.size(), std::size(before) + 1 + std::size(after));
    for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(log[i].status, before[i].status) << i;
    EXPECT_EQ(log.back().status, after[0].status);
    for (PPORT port : {raw, p, q}) port->Release();
    EXPECT_TRUE(first.destroyed);
    EXPECT_FALSE(second.destroyed);  // q is still registered
    remove();
    EXPECT_TRUE(second.destroyed);
}

TEST_F(PortTest, FailedInterfaceRegistrationLeavesNothingBehind) {
    MiniportRecord record;
    PPORT port = ready_port(kWave, &record);
    const ULONG strings = kernel::pool_tag("Strg");
    const size_t strings_before = kernel::pool::live_count(strings);
    // Refuse each allocation in turn until the registration goes through.
    int refused = 0;
    for (size_t n = 1;; ++n) {
        ASSERT_LT(n, 50u);
        kernel::pool::fail_nth_allocation(n);
        const NTSTATUS st = PcRegisterSubdevice(fdo, u"Wave0", port);
        kernel::pool::clear_failures();
        if (NT_SUCCESS(st)) break;
        ++refused;
        EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_TRUE(pc::registered_subdevices(fdo).empty()) << n;
        for (const Category& cat : kCategories)
            EXPECT_NE(enabled(*cat.id, link(cat.text, u"Wave0")), std::optional(true)) << n;
        EXPECT_EQ(kernel::pool::live_count(strings), strings_before) << n;
        EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("PcIf")), 0u) << n;
    }
    EXPECT_GE(refused, 3);  // at least each category's link name
    EXPECT_EQ(pc::subdevice_log().size(), size_t(refused) + 1);
    for (const Category& cat : kCategories) EXPECT_EQ(enabled(*cat.id, link(cat.text, u"Wave0")), std::optional(true));
    port->Release();
    remove();
    EXPECT_TRUE(record.destroyed);
}

TEST_F(PortTest, RemovalEndsEveryRegistration) {
    ServiceGroup group;
    MiniportRecord wave, midi;
    PPORT p = ready_port(kWave, &wave);
    PPORT q = ready_port(kMidi, &midi, {.service_group = &group});
    Counted<IUnknown> other;
    ASSERT_EQ(PcRegisterSubdevice(fdo, u"Wave0", p), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(fdo, u"Midi0", q), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(fdo, u"Topology", &other), STATUS_SUCCESS);
    EXPECT_TRUE(pc::subdevice_interfaces(fdo, u"Topology").empty());  // not a port: no interfaces
    p->Release();
    q->Release();
    EXPECT_EQ(group.refs, 2);
    pc::clear_subdevice_log();

    remove();
    EXPECT_TRUE(wave.destroyed);
    EXPECT_TRUE(midi.destroyed);
    EXPECT_EQ(group.refs, 1);
    EXPECT_EQ(other.refs, 1);
    EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("PcPt")), 0u);
    for (const char16_t* name : {u"Wave0", u"Midi0"})
        for (const Category& cat : kCategories) EXPECT_EQ(enabled(*cat.id, link(cat.text, name)), std::optional(false));
    const auto log = pc::subdevice_log();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& e : log) EXPECT_EQ(e.action, pc::SubdeviceAction::dropped_at_remove);
    EXPECT_EQ(log[0].name, u"Wave0");
    EXPECT_EQ(log[1].name, u"Midi0");
}

TEST_F(PortTest, GeneratedEventsCarryTheRegisteredName) {
    MiniportRecord record;
    PPORT port = ready_port(kWave, &record);
    auto* events = query<IPortEvents>(port, IID_IPortEvents);
    constexpr GUID set = {0x1F89B0C8, 0x2ACB, 0x4F33, {0xA1, 0x4B, 0x13, 0xD4, 0xCE, 0x2A, 0x73, 0x15}};
    struct Step {
        bool registered;
        pc::PortEvent event;
    };
    const Step steps[] = {
        {false, {u"", set, 0, FALSE, 0, TRUE, 3}},
        {true, {u"Wave0", set, 0, FALSE, 0, TRUE, 2}},
        {true, {u"Wave0", set, 7, TRUE, 1, FALSE, 0}},
        {false, {u"", set, 0, FALSE, 0, TRUE, 4}},
    };
    bool registered = false;
    for (const Step& s : steps) {
        if (s.registered && !registered) {
            ASSERT_EQ(PcRegisterSubdevice(fdo, u"Wave0", port), STATUS_SUCCESS);
        }
        if (!s.registered && registered) {
            ASSERT_EQ(pc::unregister_subdevice(fdo, port), STATUS_SUCCESS);
        }
        registered = s.registered;
        const pc::PortEvent& e = s.event;
        events->GenerateEventList(&e.set, e.id, e.pin_event, e.pin, e.node_event, e.node);
    }
    const auto log = pc::port_event_log();
    ASSERT_EQ(log.size(), std::size(steps));
    for (size_t i = 0; i < log.size(); ++i) {
        const pc::PortEvent& want = steps[i].event;
        EXPECT_EQ(log[i].subdevice, want.subdevice) << i;
        EXPECT_EQ(log[i].set, want.set) << i;
        EXPECT_EQ(log[i].id, want.id) << i;
        EXPECT_EQ(log[i].pin_event, want.pin_event) << i;
        EXPECT_EQ(log[i].pin, want.pin) << i;
        EXPECT_EQ(log[i].node_event, want.node_event) << i;
        EXPECT_EQ(log[i].node, want.node) << i;
    }
    pc::clear_port_event_log();
    EXPECT_TRUE(pc::port_event_log().empty());
    events->Release();
    port->Release();
}

TEST_F(PortTest, NotifyAsksTheServiceGroup) {
    ServiceGroup handed, registered, given;
    MiniportRecord record;
    PPORT port = ready_port(kMidi, &record, {.service_group = &handed});
    auto* midi = query<IPortMidi>(port, IID_IPortMidi);
    EXPECT_EQ(handed.refs, 2);  // the reference Init handed over, kept

    midi->Notify(nullptr);
    midi->Notify(&given);
    EXPECT_EQ(handed.requests, 1);
    EXPECT_EQ(given.requests, 1);
    midi->RegisterServiceGroup(&registered);
    EXPECT_EQ(handed.refs, 1);
    EXPECT_EQ(registered.refs, 2);
    midi->Notify(nullptr);
    EXPECT_EQ(registered.requests, 1);
    EXPECT_EQ(handed.requests, 1);

    // The registration's end lets the group go.
    ASSERT_EQ(PcRegisterSubdevice(fdo, u"Midi0", port), STATUS_SUCCESS);
    ASSERT_EQ(pc::unregister_subdevice(fdo, midi), STATUS_SUCCESS);
    EXPECT_EQ(registered.refs, 1);
    midi->Notify(nullptr);
    EXPECT_EQ(registered.requests, 1);
    midi->Release();
    port->Release();

    MiniportRecord waveRecord;
    PPORT wave = ready_port(kWave, &waveRecord, {.keep_port = false});
    auto* cyclic = query<IPortWaveCyclic>(wave, IID_IPortWaveCyclic);
    cyclic->Notify(&given);
    cyclic->Notify(nullptr);
    EXPECT_EQ(given.requests, 2);
    EXPECT_EQ(given.refs, 1);
    cyclic->Release();
    EXPECT_EQ(wave->Release(), 0u);
    EXPECT_TRUE(waveRecord.destroyed);
}

}  // namespace
