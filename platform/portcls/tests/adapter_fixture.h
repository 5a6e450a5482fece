// A port-class adapter device on a detected physical device, requests sent
// to it, reference-counted test objects and registry reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/ex.h"
#include "kernel/io_interface.h"
#include "kernel/keboot.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "machine/registry.h"
#include "portcls/portcls.h"
#include "kernel/pool_control.h"
#include "portcls/pc_control.h"

namespace pctest {

// Sends a request to the top of a stack and waits for it; its final status.
inline NTSTATUS send_irp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                         const std::function<void(IO_STACK_LOCATION&)>& fill = {}) {
    return kernel::io::send_irp(top, major, minor, fill);
}

inline NTSTATUS send_pnp(PDEVICE_OBJECT top, UCHAR minor) { return send_irp(top, IRP_MJ_PNP, minor); }

// A reference count a test reads; the object is the test's (never freed by Release).
template <class Interface>
struct Counted : Interface {
    LONG refs = 1;
    const GUID* id = nullptr;  // the interface QueryInterface answers besides IUnknown
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        if (iid == IID_IUnknown || (id && iid == *id)) {
            *out = static_cast<Interface*>(this);
            ++refs;
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
};

struct ServiceGroup final : Counted<IServiceGroup> {
    int requests = 0;
    ServiceGroup() { id = &IID_IServiceGroup; }
    void RequestService() override { ++requests; }
    NTSTATUS AddMember(PSERVICESINK) override { return STATUS_NOT_IMPLEMENTED; }
    void RemoveMember(PSERVICESINK) override {}
};

inline constexpr GUID kAudio = KSCATEGORY_AUDIO;
inline constexpr GUID kRender = KSCATEGORY_RENDER;
inline constexpr GUID kCapture = KSCATEGORY_CAPTURE;
inline constexpr GUID kFilterCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};

inline PCFILTER_DESCRIPTOR filter_of(const GUID* categories, ULONG count) {
    PCFILTER_DESCRIPTOR f{};
    f.Version = PCFILTER_DESCRIPTOR_VERSION;
    f.PinSize = sizeof(PCPIN_DESCRIPTOR);
    f.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    f.CategoryCount = count;
    f.Categories = categories;
    return f;
}

// What a test miniport saw; it must outlive the miniport (a test that
// leaves a port registered removes the device before its records go).
struct MiniportRecord {
    int inits = 0;
    int descriptions = 0;
    bool destroyed = false;
    PUNKNOWN port = nullptr;  // the port Init got (as IPortWaveCyclic / IPortMidi)
    PUNKNOWN adapter = nullptr;
    PRESOURCELIST resources = nullptr;
};

struct MiniportBehaviour {
    bool wave = true;  // answers IID_IMiniportWaveCyclic, else IID_IMiniportMidi
    NTSTATUS init = STATUS_SUCCESS;
    NTSTATUS describe = STATUS_SUCCESS;
    bool keep_port = true;                   // holds the port from a successful Init on
    PSERVICEGROUP service_group = nullptr;   // the MIDI Init hands it back (with a reference)
    PCFILTER_DESCRIPTOR* filter = nullptr;   // nullptr: the three categories
};

// A miniport of either kind, freed at its last Release; its Init holds
// the port, as the driver's miniports do, until it is freed.
class TestMiniport final : public IMiniportWaveCyclic, public IMiniportMidi {
public:
    TestMiniport(MiniportRecord* record, MiniportBehaviour behaviour) : record_(record), behaviour_(behaviour) {}
    ~TestMiniport() {
        if (held_) held_->Release();
        record_->destroyed = true;
    }
    LONG refs() const { return refs_; }

    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMiniport)
            *out = behaviour_.wave ? static_cast<IMiniport*>(static_cast<IMiniportWaveCyclic*>(this))
                                   : static_cast<IMiniport*>(static_cast<IMiniportMidi*>(this));
        else if (iid == IID_IMiniportWaveCyclic && behaviour_.wave)
            *out = static_cast<IMiniportWaveCyclic*>(this);
        else if (iid == IID_IMiniportMidi && !behaviour_.wave)
            *out = static_cast<IMiniportMidi*>(this);
        if (!*out) return STATUS_NOT_IMPLEMENTED;
        ++refs_;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++refs_); }
    ULONG Release() override {
        const LONG r = --refs_;
        if (r == 0) delete this;
        return ULONG(r);
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        ++record_->descriptions;
        static PCFILTER_DESCRIPTOR three = filter_of(kFilterCategories, 3);
        *description = behaviour_.filter ? behaviour_.filter : &three;
        return behaviour_.describe;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) override {
        return init(adapter, resources, port);
    }
    NTSTATUS NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       IDmaChannel**, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTMIDI port, PSERVICEGROUP* group) override {
        const NTSTATUS st = init(adapter, resources, port);
        if (NT_SUCCESS(st) && behaviour_.service_group) {
            behaviour_.service_group->AddRef();
            *group = behaviour_.service_group;
        }
        return st;
    }
    void Service() override {}
    NTSTATUS NewStream(IMiniportMidiStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    NTSTATUS init(PUNKNOWN adapter, PRESOURCELIST resources, PUNKNOWN port) {
        ++record_->inits;
        record_->port = port;
        record_->adapter = adapter;
        record_->resources = resources;
        if (NT_SUCCESS(behaviour_.init) && behaviour_.keep_port) {
            port->AddRef();
            held_ = port;
        }
        return behaviour_.init;
    }

    MiniportRecord* record_;
    MiniportBehaviour behaviour_;
    LONG refs_ = 1;
    PUNKNOWN held_ = nullptr;
};

inline ULONG refs_of(PUNKNOWN object) {
    object->AddRef();
    return object->Release();
}

template <class T>
T* query(PUNKNOWN object, const GUID& iid) {
    PVOID p = nullptr;
    return NT_SUCCESS(object->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

// A value of a registry key as bytes; nullopt when the key or the value is missing.
inline std::optional<std::vector<UCHAR>> registry_value(const std::u16string& key, const char16_t* value) {
    UNICODE_STRING path{static_cast<USHORT>(key.size() * 2), static_cast<USHORT>(key.size() * 2),
                        const_cast<PWSTR>(key.c_str())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    if (!NT_SUCCESS(ZwOpenKey(&h, KEY_READ, &oa))) return std::nullopt;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    std::vector<UCHAR> buf(512);
    ULONG n = 0;
    const NTSTATUS st = ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf.data(), ULONG(buf.size()), &n);
    ZwClose(h);
    if (!NT_SUCCESS(st)) return std::nullopt;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf.data());
    return std::vector<UCHAR>(info->Data, info->Data + info->DataLength);
}

inline const std::vector<ULONG> kPortClassTags = {kernel::pool_tag("PcPt"), kernel::pool_tag("PcSd"),
                                                  kernel::pool_tag("PcRl"), kernel::pool_tag("PcIf")};

// Power requests as the physical device saw them (the test driver answers
// them there with success), and what tests add in between.
inline std::vector<std::string>& power_sequence() {
    static std::vector<std::string> seen;
    return seen;
}

// "D3" for PowerDeviceD3, "S3" for PowerSystemSleeping3.
inline std::string state_text(POWER_STATE_TYPE type, POWER_STATE state) {
    return type == SystemPowerState ? "S" + std::to_string(state.SystemState - 1)
                                    : "D" + std::to_string(state.DeviceState - 1);
}

inline std::string power_text(const IO_STACK_LOCATION& sl) {
    const char* what = sl.MinorFunction == IRP_MN_SET_POWER ? "set " : sl.MinorFunction == IRP_MN_QUERY_POWER ? "query " : "other ";
    return what + state_text(sl.Parameters.Power.Type, sl.Parameters.Power.State);
}

// An adapter device (MaxObjects 4) on a detected device of the driver
// "adapter", in a machine with an in-memory registry. TearDown removes the
// device when the test has not, and checks that no port-class memory and
// no pool at all is left.
class AdapterTest : public ::testing::Test {
protected:
    static NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }
    static NTSTATUS NoAdd(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
        PDEVICE_OBJECT physical;
        if (NT_SUCCESS(PcGetPhysicalDeviceObject(device, &physical))) return PcDispatchIrp(device, irp);
        power_sequence().push_back(power_text(*IoGetCurrentIrpStackLocation(irp)));
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING path) {
        const NTSTATUS st = PcInitializeAdapterDriver(d, path, NoAdd);
        d->MajorFunction[IRP_MJ_POWER] = Power;
        return st;
    }

    void SetUp() override {
        kernel::boot();
        machine::registry::set_current(machine::registry::Store::open_memory());
        pc::clear_subdevice_log();
        pc::clear_port_event_log();
        power_sequence().clear();
        ASSERT_EQ(kernel::io::load_driver(u"adapter", Entry), STATUS_SUCCESS);
        PDRIVER_OBJECT driver = kernel::io::find_driver(u"adapter");
        ASSERT_EQ(IoReportDetectedDevice(driver, InterfaceTypeUndefined, 0, 0, nullptr, nullptr, FALSE, &pdo),
                  STATUS_SUCCESS);
        ASSERT_EQ(PcAddAdapterDevice(driver, pdo, NoStart, 4, 0), STATUS_SUCCESS);
        fdo = IoGetAttachedDevice(pdo);
    }
    void TearDown() override {
        if (fdo) remove();
        if (pdo) IoDeleteDevice(pdo);
        kernel::io::shutdown();
        for (ULONG tag : kPortClassTags) EXPECT_EQ(kernel::pool::live_count(tag), 0u) << kernel::pool::tag_name(tag);
        machine::registry::set_current(nullptr);
        EXPECT_EQ(kernel::shutdown().leak_report, "");
    }
    void remove() {
        send_pnp(fdo, IRP_MN_REMOVE_DEVICE);
        fdo = nullptr;
    }
    // The detected device's instance id with '#' for '\'.
    std::u16string hashed_instance() const {
        std::u16string instance = kernel::io::device_instance(pdo);
        for (auto& c : instance)
            if (c == u'\\') c = u'#';
        return instance;
    }
    // "\??\<hashed instance>#{category}\name"
    std::u16string link(const char16_t* category, const std::u16string& name) const {
        return u"\\??\\" + hashed_instance() + u"#" + category + u"\\" + name;
    }
    // The registry key of that interface.
    std::u16string interface_key(const char16_t* category, const std::u16string& name) const {
        const std::u16string instance = hashed_instance();
        return std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\") + category +
               u"\\##?#" + instance + u"#" + category + u"\\#" + name;
    }

    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

}  // namespace pctest
