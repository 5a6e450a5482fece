// The in-process device transport: a program's Win32 device calls go to
// the kernel's I/O manager in this process, as a process of the machine,
// through the kernel channel with the program's own memory as buffers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kernel/process_client.h"
#include "kernel_channel.h"
#include "win32/device_transport.h"

namespace sim {

class LocalChannel;

class LocalTransport final : public win32::DeviceTransport, public std::enable_shared_from_this<LocalTransport> {
public:
    LocalTransport();
    ~LocalTransport() override;

    NTSTATUS open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                  std::shared_ptr<win32::DeviceChannel>* out) override;
    NTSTATUS watch_interfaces(const GUID& interface_class, std::shared_ptr<win32::InterfaceEventSink> sink,
                              win32::WatchToken* token) override;

    kernel::HostedProcess& process() { return *process_; }
    KernelChannel& kernel() { return *kernel_; }
    // Closes every file still open (the machine stops).
    void shutdown();
    bool down() const;

private:
    std::shared_ptr<kernel::HostedProcess> process_;
    std::unique_ptr<KernelChannel> kernel_;
    mutable std::mutex lock_;
    bool down_ = false;
};

}  // namespace sim
