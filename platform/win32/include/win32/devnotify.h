// Device notifications (cfgmgr32's callback form): arrival and removal of
// the device interfaces of a class, and the custom events a driver reports
// on the device that a handle is open on (IoReportTargetDeviceChange*).
//
//   CM_NOTIFY_FILTER f{};
//   f.cbSize = sizeof f;
//   f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
//   f.u.DeviceHandle.hTarget = device;          // a handle from CreateFileW
//   HCMNOTIFICATION n;
//   CM_Register_Notification(&f, context, OnEvent, &n);
//   ...
//   CM_Unregister_Notification(n);               // no callback runs after it returns
//
// This platform has no windows, so the message form of these notifications
// (RegisterDeviceNotification with WM_DEVICECHANGE) has no recipient; the
// callback form carries the same events:
//   CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL / ...REMOVAL with the class and
//   the "\\?\..." path (u.DeviceInterface), and CM_NOTIFY_ACTION_DEVICECUSTOMEVENT
//   with the event GUID, name offset and data (u.DeviceHandle).
// Callbacks run one at a time, in the order the events happened, on a
// thread of the platform (never on the thread that registered); their
// return value is ignored. CM_Unregister_Notification from inside a callback
// does not wait for that callback.
#pragma once

#include "base/types.h"

using CONFIGRET = DWORD;
constexpr CONFIGRET CR_SUCCESS = 0x00000000;
constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x00000002;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
constexpr CONFIGRET CR_FAILURE = 0x00000013;
constexpr CONFIGRET CR_INVALID_DATA = 0x0000001F;
constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x00000037;

struct HCMNOTIFICATION__;
using HCMNOTIFICATION = HCMNOTIFICATION__*;
using PHCMNOTIFICATION = HCMNOTIFICATION*;

constexpr DWORD MAX_DEVICE_ID_LEN = 200;
constexpr DWORD CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES = 0x00000001;
constexpr DWORD CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES = 0x00000002;

enum CM_NOTIFY_FILTER_TYPE {
    CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
    CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE,
    CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE,
    CM_NOTIFY_FILTER_TYPE_MAX
};

struct CM_NOTIFY_FILTER {
    DWORD cbSize;
    DWORD Flags;
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
        } DeviceInterface;
        struct {
            HANDLE hTarget;
        } DeviceHandle;
        struct {
            WCHAR InstanceId[MAX_DEVICE_ID_LEN];
        } DeviceInstance;
    } u;
};
using PCM_NOTIFY_FILTER = CM_NOTIFY_FILTER*;
static_assert(sizeof(CM_NOTIFY_FILTER) == 416);

enum CM_NOTIFY_ACTION {
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
    CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE,
    CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
    CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED,
    CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED,
    CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED,
    CM_NOTIFY_ACTION_MAX
};

struct CM_NOTIFY_EVENT_DATA {
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
            WCHAR SymbolicLink[1];
        } DeviceInterface;
        struct {
            GUID EventGuid;
            LONG NameOffset;
            DWORD DataSize;
            BYTE Data[1];
        } DeviceHandle;
        struct {
            WCHAR InstanceId[1];
        } DeviceInstance;
    } u;
};
using PCM_NOTIFY_EVENT_DATA = CM_NOTIFY_EVENT_DATA*;

using PCM_NOTIFY_CALLBACK = DWORD (*)(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                      PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);

// Filters: DEVICEINTERFACE with one class (the ALL_INTERFACE_CLASSES flag
// is not offered: CR_INVALID_FLAG), DEVICEHANDLE with a device handle
// (CR_INVALID_DATA for another handle; CR_FAILURE when the device has no
// physical device to report on). DEVICEINSTANCE: CR_INVALID_DATA.
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   PHCMNOTIFICATION pNotifyContext);
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);
