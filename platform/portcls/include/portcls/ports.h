// Ports, miniports and the objects around them: filter descriptors, the
// wave-cyclic and MIDI ports, the port's event and unregister interfaces,
// service sinks and groups, adapter power management.
//
//   PPORT port;
//   PcNewPort(&port, CLSID_PortWaveCyclic);
//   port->Init(fdo, irp, miniport, adapter, resources);   // calls the miniport's Init, then GetDescription
//   PcRegisterSubdevice(fdo, u"Wave0", port);             // interfaces of the filter's categories, enabled
//   IUnregisterSubdevice* u; port->QueryInterface(IID_IUnregisterSubdevice, (PVOID*)&u);
//   u->UnregisterSubdevice(fdo, port);                    // interfaces disabled
//
// A port is initialised once, with one miniport, and registered once: a
// subdevice that is registered again after it was unregistered needs a new
// port. The port holds its miniport (and the miniport usually its port)
// until the port's registration ends (unregistered, or dropped when the
// device is removed) or, for a port never registered, until the port goes;
// then the port releases the miniport, which breaks that cycle.
//
// Registering an initialised port registers, for each category of the
// filter descriptor, the device interface of the adapter's physical device
// with the subdevice name as reference string, and enables it; a filter
// without categories gets KSCATEGORY_AUDIO. A port that is not initialised
// is refused (STATUS_INVALID_DEVICE_REQUEST). Ending the registration
// disables the interfaces. Pins of registered subdevices cannot be opened
// (see adapter.h).
#pragma once

#include <string>
#include <vector>

#include "kernel/io.h"
#include "portcls/automation.h"
#include "portcls/ks.h"
#include "portcls/resource_list.h"
#include "portcls/streams.h"
#include "portcls/unknown.h"

using CLSID = GUID;
using REFCLSID = const GUID&;

// ---------------------------------------------------------------- descriptors
struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;  // a connection's end at a filter pin

struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

constexpr ULONG PCFILTER_DESCRIPTOR_VERSION = 0;

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;  // sizeof(PCPIN_DESCRIPTOR) or larger
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// ---------------------------------------------------------------- interfaces
struct IServiceSink : public IUnknown {
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

struct IServiceGroup : public IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK ServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK ServiceSink) = 0;
};
using PSERVICEGROUP = IServiceGroup*;

// ---------------------------------------------------------------- service group
// The port class's service group: members are served in the order they
// were added; a RequestService that finds the group serving does nothing.
// STATUS_INSUFFICIENT_RESOURCES without memory; *OutServiceGroup holds one
// reference. OuterUnknown is not supported (must be nullptr, else
// STATUS_INVALID_PARAMETER).
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

struct IPort : public IUnknown {
    // Once. Calls the miniport's Init with the adapter, the resources and
    // this port, then takes its filter description; a miniport of another
    // kind than the port's gives STATUS_INVALID_PARAMETER, a second call
    // STATUS_INVALID_DEVICE_REQUEST; the miniport's failure is returned.
    // A refused Init keeps no reference and leaves the port as it was.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList) = 0;
};
using PPORT = IPort*;

struct IPortWaveCyclic : public IPort {
    // A stream's position moved: the service group is asked for service.
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    // A bus-master DMA channel of the adapter's physical device (with one
    // reference): 64-bit addressing when Dma64BitAddresses, else 32-bit;
    // MaximumLength bounds its buffers. ResourceList and OuterUnknown are
    // not used. STATUS_INVALID_DEVICE_REQUEST before Init or on a device
    // the bus gives no DMA adapter, STATUS_INVALID_PARAMETER for a maximum
    // length of 0, STATUS_INSUFFICIENT_RESOURCES without memory.
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                         ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                         DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) = 0;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

struct IPortMidi : public IPort {
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual void RegisterServiceGroup(PSERVICEGROUP ServiceGroup) = 0;
};
using PPORTMIDI = IPortMidi*;

// The port's list of enabled events.
struct IPortEvents : public IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    // Raises the matching events of the list (and logs the call, see pc::port_event_log).
    virtual void GenerateEventList(const GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                   ULONG NodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

struct IUnregisterSubdevice : public IUnknown {
    // Ends the registration of the subdevice this port is registered as.
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

struct IMiniport : public IUnknown {
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IMiniportWaveCyclic : public IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) = 0;
    virtual NTSTATUS NewStream(IMiniportWaveCyclicStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                               ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, IDmaChannel** DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

struct IMiniportMidi : public IMiniport {
    // *ServiceGroup: the group the port registers for the miniport, or nullptr.
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                          PSERVICEGROUP* ServiceGroup) = 0;
    virtual void Service() = 0;
    virtual NTSTATUS NewStream(IMiniportMidiStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                               BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) = 0;
};
using PMINIPORTMIDI = IMiniportMidi*;

struct DEVICE_CAPABILITIES;  // the PnP manager's record; passed through unchanged
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

struct IAdapterPowerManagement : public IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

struct IPowerNotify : public IUnknown {
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};

// ---------------------------------------------------------------- identifiers
inline constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_PortMidi = {0xB4C90A43, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortMidi = {0xB4C90A40, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWaveCyclic = {0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportMidi = {0xB4C90A41, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xEA, 0xB3, 0x7F, 0x1B, 0x3A, 0x7C}};
inline constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IAdapterPowerManagement = {0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr GUID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// ---------------------------------------------------------------- functions
// STATUS_INVALID_PARAMETER for a class other than the two ports,
// STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);

// The adapter's power management for an adapter device (PvContext): the
// interface is queried and held until the device is removed; a second
// registration replaces the first. STATUS_INVALID_PARAMETER for a device
// that is not an adapter device or an object without the interface. The
// device's power IRPs reach it (see adapter.h).
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PvContext);
