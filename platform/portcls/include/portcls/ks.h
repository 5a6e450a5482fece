// Kernel-streaming records and identifiers that filter descriptors and
// audio formats are written in: data formats and ranges, wave formats, pin
// descriptors, the categories, node types and names of audio filters.
//
// Layouts are those of 64-bit Windows: KSDATAFORMAT is 64 bytes and 8-byte
// aligned (so KSDATARANGE_AUDIO is 88 bytes), WAVEFORMATEX is packed to 18
// bytes and WAVEFORMATEXTENSIBLE to 40.
#pragma once

#include <cstddef>

#include "base/devioctl.h"
#include "base/types.h"

// ---------------------------------------------------------------- formats
struct alignas(8) KSDATAFORMAT {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

struct KSDATARANGE_MUSIC {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
};
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);

#pragma pack(push, 1)
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;
};
static_assert(sizeof(WAVEFORMATEX) == 18);

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
};
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
#pragma pack(pop)

constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
constexpr USHORT WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// ---------------------------------------------------------------- pins
enum KSPIN_DATAFLOW : LONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : LONG {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    const PKSDATARANGE* ConstrainedDataRanges;
};

// ---------------------------------------------------------------- identifiers
// Major types, subtypes and specifiers of data formats.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = {0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = {0x1D262760, 0xE957, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS = {0x2CA15FA0, 0x6CFE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMUSIC_TECHNOLOGY_PORT = {0x86C92E60, 0x62E8, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// Interface categories of filters.
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Node types and names.
inline constexpr GUID KSNODETYPE_VOLUME = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MUTE = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSAUDFNAME_MASTER_VOLUME = {0x185FEDE0, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_MASTER_MUTE = {0x185FEDE1, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_LINE_IN_VOLUME = {0x185FEDE5, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_MIDI = {0x185FEDF2, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// Events.
inline constexpr GUID KSEVENTSETID_AudioControlChange = {0xE85E9698, 0xFA2F, 0x11D1, {0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr ULONG KSEVENT_CONTROL_CHANGE = 0;

// ================================================================ requests
// What an audio client sends on a filter's or a pin's file object: the
// device-control codes, the property, event and stream records, the pin
// connection that opens a pin. Layouts are those of 64-bit Windows.

// ---------------------------------------------------------------- control codes
constexpr ULONG FILE_DEVICE_KS_REQUESTS = 0x0000002F;  // FILE_DEVICE_KS
// All METHOD_NEITHER: the input holds the request record (and any instance
// data after it), the output is read and written in place.
constexpr ULONG IOCTL_KS_PROPERTY = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_ENABLE_EVENT = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_DISABLE_EVENT = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_METHOD = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_WRITE_STREAM = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_KS_READ_STREAM = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);
constexpr ULONG IOCTL_KS_RESET_STATE = CTL_CODE(FILE_DEVICE_KS_REQUESTS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS);

// ---------------------------------------------------------------- properties
using KSPROPERTY = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using PKSEVENT = KSEVENT*;
static_assert(sizeof(KSIDENTIFIER) == 24);

// Flags of a KSPROPERTY (the verb, and the node flag of node requests).
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZESET = 0x00000800;
constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// A pin's property on the filter (pin factory id after the property).
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

// A node's property (KSPROPERTY_TYPE_TOPOLOGY set in Property.Flags).
struct KSNODEPROPERTY {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
using KSP_NODE = KSNODEPROPERTY;
static_assert(sizeof(KSNODEPROPERTY) == 32);

// A node's property of one channel; Channel -1 means all channels.
struct KSNODEPROPERTY_AUDIO_CHANNEL {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
};
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

// A counted list: Size bytes in all (this header included), Count items.
struct KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// Basic support: the description, then MembersListCount member lists
// (a header and its members each).
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;      // KSPROPERTY_TYPE_* the property answers
    ULONG DescriptionSize;  // this record and every members list after it
    KSIDENTIFIER PropTypeSet;  // KSPROPTYPESETID_General, Id = the VARTYPE
    ULONG MembersListCount;
    ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_*
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 0x00000002;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM = 0x00000004;

struct KSPROPERTY_BOUNDS_LONG {
    LONG SignedMinimum;
    LONG SignedMaximum;
};
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// Variant types of KSPROPERTY_DESCRIPTION::PropTypeSet.Id.
constexpr ULONG VT_EMPTY = 0;
constexpr ULONG VT_I4 = 3;
constexpr ULONG VT_BOOL = 11;
constexpr ULONG VT_UI4 = 19;

// ---------------------------------------------------------------- property sets
inline constexpr GUID KSPROPTYPESETID_General = {0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_General = {0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Connection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Topology = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;

enum : ULONG {
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
};

enum : ULONG {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
};

enum : ULONG {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
    KSPROPERTY_TOPOLOGY_NODES = 1,
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
    KSPROPERTY_TOPOLOGY_NAME = 3,
};

enum : ULONG {
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
    KSPROPERTY_AUDIO_POSITION = 5,
    KSPROPERTY_AUDIO_SAMPLING_RATE = 8,
    KSPROPERTY_AUDIO_MUTE = 13,
    KSPROPERTY_AUDIO_CPU_RESOURCES = 33,
};
constexpr LONG KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU = 0x00000000;
constexpr LONG KSAUDIO_CPU_RESOURCES_HOST_CPU = 0x7FFFFFFF;

// KSPROPERTY_AUDIO_POSITION of a pin: byte offsets into the stream.
struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);

struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};
static_assert(sizeof(KSCOMPONENTID) == 72);

// KSPROPERTY_PIN_CINSTANCES and _GLOBALCINSTANCES.
struct KSPIN_CINSTANCES {
    ULONG PossibleCount;
    ULONG CurrentCount;
};
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// A topology connection as KSPROPERTY_TOPOLOGY_CONNECTIONS lists it
// (KSFILTER_NODE for a filter pin's end).
struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);
constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

// ---------------------------------------------------------------- formats with their wave header
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 88);

struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64);

// The DirectSound specifier's format: buffer flags and control, then the
// wave header (WAVEFORMATEX, or WAVEFORMATEXTENSIBLE when its tag says so).
struct KSDSOUND_BUFFERDESC {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_DSOUND {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
};
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc) == 64);
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72);

// ---------------------------------------------------------------- pin connection
struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};
constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// IRP_MJ_CREATE of a pin: the file name is the filter's file name followed
// by KSSTRING_Pin ("{146F1A80-4791-11D0-A5D6-28DB04C10000}") and the bytes
// of this record, then the data format (FormatSize bytes), as the create
// request's extended-attribute buffer carries them (see dispatch of the
// port class). PinToHandle is nullptr for a sink pin of the port class.
struct KSPIN_CONNECT {
    alignas(8) KSPIN_INTERFACE Interface;
    alignas(8) KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
};
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48);

inline constexpr GUID KSINTERFACESETID_Standard = {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr GUID KSMEDIUMSETID_Standard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;
inline constexpr GUID KSNAME_Pin = {0x146F1A80, 0x4791, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// ---------------------------------------------------------------- pin state
enum KSSTATE : LONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
using PKSSTATE = KSSTATE*;

// ---------------------------------------------------------------- stream packets
struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

// One packet of IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM: the output
// buffer holds one or more of these, each Size bytes, each followed by its
// FrameExtent data bytes (see the port class's dispatch for how the data
// travels). DataUsed: bytes of data written (render) or read (capture).
struct KSSTREAM_HEADER {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
static_assert(sizeof(KSSTREAM_HEADER) == 56);
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;

constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// MIDI data of a music-format packet: records of this header followed by
// ByteCount bytes, each record padded to a multiple of 4 bytes.
struct KSMUSICFORMAT {
    ULONG TimeDeltaMs;
    ULONG ByteCount;
};
static_assert(sizeof(KSMUSICFORMAT) == 8);

// ---------------------------------------------------------------- events
// What a client passes with IOCTL_KS_ENABLE_EVENT (after a KSEVENT, or a
// KSE_NODE / KSE_PIN for node and pin events), and again, alone, with
// IOCTL_KS_DISABLE_EVENT to name the event it enabled.
constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;
constexpr ULONG KSEVENTF_SEMAPHORE_HANDLE = 0x00000002;

struct KSEVENTDATA {
    ULONG NotificationType;  // KSEVENTF_*
    union {
        struct {
            HANDLE Event;  // a notification or synchronization event of the caller
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
};
static_assert(sizeof(KSEVENTDATA) == 32);
using PKSEVENTDATA = KSEVENTDATA*;

struct KSE_NODE {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSE_NODE) == 32);

struct KSE_PIN {
    KSEVENT Event;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSE_PIN) == 32);

constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
constexpr ULONG KSEVENT_TYPE_ONESHOT = 0x00000002;
constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;

// Position events of a pin.
inline constexpr GUID KSEVENTSETID_LoopedStreaming = {0x4682B940, 0xC6EF, 0x11D0, {0x96, 0xD8, 0x00, 0xAA, 0x00, 0x51, 0xE5, 0x1D}};
constexpr ULONG KSEVENT_LOOPEDSTREAMING_POSITION = 0;
// KSEVENTDATA followed by the byte position that raises the event once.
struct LOOPEDSTREAMING_POSITION_EVENT_DATA {
    KSEVENTDATA KsEventData;
    ULONGLONG Position;
};
static_assert(sizeof(LOOPEDSTREAMING_POSITION_EVENT_DATA) == 40);
