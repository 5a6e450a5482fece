// The port-class adapter the kernel-streaming fuzz targets drive: a fresh
// kernel with an in-memory registry, one device of a driver whose start
// does nothing, its ports registered as subdevices, requests whose output
// carries a guard after it, and the machine's shutdown without a leak.
// Every failure aborts.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "portcls/pc_control.h"
#include "testmachine/kernel.h"

namespace ksfuzz {

inline NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }
inline NTSTATUS NoAdd(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
inline NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING path) { return PcInitializeAdapterDriver(d, path, NoAdd); }

struct Adapter {
    std::unique_ptr<testmachine::Kernel> kernel;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

// Boots the kernel and adds the adapter's device.
inline Adapter StartAdapter() {
    Adapter a;
    a.kernel = std::make_unique<testmachine::Kernel>();
    if (kernel::io::load_driver(u"adapter", Entry) != STATUS_SUCCESS) std::abort();
    PDRIVER_OBJECT driver = kernel::io::find_driver(u"adapter");
    if (IoReportDetectedDevice(driver, InterfaceTypeUndefined, 0, 0, nullptr, nullptr, FALSE, &a.pdo) !=
            STATUS_SUCCESS ||
        PcAddAdapterDevice(driver, a.pdo, NoStart, 4, 0) != STATUS_SUCCESS)
        std::abort();
    a.fdo = IoGetAttachedDevice(a.pdo);
    return a;
}

// A port of the class driving the miniport (whose reference it takes
// over), registered as the subdevice of that name.
inline void AddPort(const Adapter& a, REFCLSID port_class, PUNKNOWN miniport, PCWSTR name) {
    PPORT port = nullptr;
    PcNewPort(&port, port_class);
    if (port->Init(a.fdo, nullptr, miniport, nullptr, nullptr) != STATUS_SUCCESS) std::abort();
    miniport->Release();
    if (PcRegisterSubdevice(a.fdo, name, port) != STATUS_SUCCESS) std::abort();
    port->Release();
}

// Removes the device and shuts the machine down; aborts on a leak.
inline void StopAdapter(const Adapter& a) {
    kernel::io::send_irp(a.fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
    IoDeleteDevice(a.pdo);
    if (!a.kernel->shutdown().leak_report.empty()) std::abort();
}

// An output buffer of `length` bytes, a guard of 16 bytes after it.
class GuardedOut {
public:
    explicit GuardedOut(ULONG length) : length_(length), bytes_(size_t(length) + 16, 0xCD) {}
    // The buffer's first bytes, as far as they fit.
    void fill(size_t at, const void* from, size_t n) {
        if (at < length_ && n) std::memcpy(bytes_.data() + at, from, std::min<size_t>(n, length_ - at));
    }
    UCHAR* data() { return length_ ? bytes_.data() : nullptr; }
    ULONG length() const { return length_; }
    // Aborts when a byte past the buffer changed.
    void check() const {
        for (size_t i = length_; i < bytes_.size(); ++i)
            if (bytes_[i] != 0xCD) std::abort();
    }
    // The buffer's bytes (the guard dropped).
    std::vector<UCHAR> take() && {
        bytes_.resize(length_);
        return std::move(bytes_);
    }

private:
    ULONG length_;
    std::vector<UCHAR> bytes_;
};

// A device control on the file with this input and output; its status.
inline NTSTATUS Control(kernel::io::UserFile& f, ULONG code, std::vector<UCHAR>& in, GuardedOut& out) {
    kernel::io::UserIo io;
    io.code = code;
    io.in = in.empty() ? nullptr : in.data();
    io.in_length = ULONG(in.size());
    io.out = out.data();
    io.out_length = out.length();
    ULONG_PTR info = 0;
    return kernel::io::user_io(f, io, &info);
}

}  // namespace ksfuzz
