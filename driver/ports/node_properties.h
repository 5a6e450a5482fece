// The wave subdevices' property and event handlers: the volume, mute and
// CPU-resource properties of the nodes, the filter's component id and
// the pins' constrained data ranges, and the nodes' control-change event.
// They reach the subdevice through its private control interface
// (PCPROPERTY_REQUEST::MajorTarget is the miniport).
#pragma once

#include <portcls.h>

// The maker's manufacturer id in the MMREG registry, for the component id.
constexpr USHORT kMmregManufacturerId = 0x0181;

NTSTATUS WaveNodePropertyHandler(PPCPROPERTY_REQUEST request);
NTSTATUS WaveNodeEventHandler(PPCEVENT_REQUEST request);

// The automation tables: of the volume nodes, the mute node and the filter.
extern const PCAUTOMATION_TABLE kWaveVolumeNodeAutomation;
extern const PCAUTOMATION_TABLE kWaveMuteNodeAutomation;
extern const PCAUTOMATION_TABLE kWaveFilterAutomation;
