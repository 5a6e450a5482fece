// Small builders the miniports share for their descriptors and names.
#pragma once

#include <cstddef>

#include <portcls.h>

inline PCPIN_DESCRIPTOR MakePin(ULONG instances, ULONG rangeCount, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                                KSPIN_COMMUNICATION communication, const GUID* category, const GUID* name) {
    PCPIN_DESCRIPTOR p{};
    p.MaxGlobalInstanceCount = instances;
    p.MaxFilterInstanceCount = instances;
    p.KsPinDescriptor.DataRangesCount = rangeCount;
    p.KsPinDescriptor.DataRanges = ranges;
    p.KsPinDescriptor.DataFlow = flow;
    p.KsPinDescriptor.Communication = communication;
    p.KsPinDescriptor.Category = category;
    p.KsPinDescriptor.Name = name;
    return p;
}

// An ANSI (ASCII) name as a wide one, cut to chars - 1 characters.
inline void WidenName(WCHAR* out, size_t chars, const char* in) {
    size_t i = 0;
    for (; in && in[i] && i + 1 < chars; ++i) out[i] = static_cast<unsigned char>(in[i]);
    out[i] = 0;
}
