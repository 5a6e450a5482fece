/*
 * Runs device opens, requests and watches against the kernel channel in this process.
 * LocalTransport owns the hosted process and the channel; open() creates a kernel file and wraps
 * its number in a LocalChannel, which keeps the transport alive and passes io, cancel and watch on
 * with that number. Buffers travel as plain addresses marked with the access the program has to
 * them. A result comes back as the return status or, later, through an End that forwards it to the
 * caller's completion. After shutdown() new opens and interface watches fail with
 * STATUS_DEVICE_NOT_CONNECTED.
 */
#include "local_transport.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/text.h"
#include "kernel/process_client.h"
#include "kernel/ps.h"

namespace sim {

namespace {

// Adapts a kernel completion to the caller's. The shared pointer keeps the target alive for as
// long as the End exists, which can be long after io() has returned.
class End final : public IoEnd {
public:
    explicit End(std::shared_ptr<win32::DeviceCompletion> target) : target_(std::move(target)) {}
    void ended(NTSTATUS status, ULONG_PTR information, std::span<const std::byte>) override {
        target_->completed(status, information);  // the output is in the program's buffer
    }

private:
    std::shared_ptr<win32::DeviceCompletion> target_;
};

// Serves both kinds of watch. The call that makes it sets the pointer for its own kind and leaves
// the other null, so it must be registered only with the matching source.
class EventSink final : public kernel::io::DeviceEventSink, public kernel::io::InterfaceSink {
public:
    std::shared_ptr<win32::DeviceEventSink> device;
    std::shared_ptr<win32::InterfaceEventSink> interfaces;
    void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) override {
        device->custom_event(event, name_offset, data);
    }
    void interface_changed(const GUID& cls, const std::u16string& path, bool arrival) override {
        interfaces->interface_changed(cls, path, arrival);
    }
};

// Takes the last part of the link's target, so /opt/demo/tool gives "tool". An unreadable link
// yields "program" through the error code instead of an exception.
std::u16string image_name() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::u16string(u"program") : base::to_u16(exe.filename().string());
}

// What the program can do with a buffer: the probe a remote client makes
// of its own memory, made here.
CallerBuffer caller_buffer(void* address, ULONG length) {
    CallerBuffer b;
    b.address = address;
    b.length = length;
    // With no bytes to test, the probe is skipped and access keeps its default.
    if (!length) return b;
    // Write is tried first as the stronger answer. A buffer that passes neither probe is still
    // handed on, marked none, so the refusal is not made here.
    b.access = win32::program_writable(address, length)   ? Access::write
               : win32::program_readable(address, length) ? Access::read
                                                           : Access::none;
    return b;
}

// Does no probe of its own: the caller must already have proved the whole range writable.
CallerBuffer writable_buffer(void* address, ULONG length) {
    CallerBuffer b;
    b.address = address;
    b.length = length;
    b.access = Access::write;
    return b;
}

// The program's event behind one of its handles, held for the kernel.
class ProgramEvent final : public kernel::UserEvent {
public:
    explicit ProgramEvent(std::function<void()> set) : set_(std::move(set)) {}
    void set() override { set_(); }

private:
    std::function<void()> set_;
};

// Installed as the process's event resolver. On failure *out stays untouched and the status goes
// back unchanged.
NTSTATUS reference_program_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) {
    std::function<void()> set;
    const NTSTATUS st = win32::program_event(handle, desired, &set);
    if (NT_SUCCESS(st)) *out = std::make_unique<ProgramEvent>(std::move(set));
    return st;
}

}  // namespace

class LocalChannel final : public win32::DeviceChannel {
public:
    LocalChannel(std::shared_ptr<LocalTransport> t, uint64_t file) : transport_(std::move(t)), file_(file) {}
    ~LocalChannel() override { close(); }

    void close() override {
        // The exchange lets one caller through, so an explicit close() followed by the destructor
        // closes the kernel file once.
        if (!closed_.exchange(true)) transport_->kernel().close(file_);
    }

    NTSTATUS io(const win32::DeviceCall& call, ULONG_PTR* information) override {
        *information = 0;
        if (closed_) return STATUS_INVALID_HANDLE;
        DeviceRequest r;
        r.major = call.major;
        r.code = call.code;
        // The joint probe needs two nonempty buffers. If one is empty, or the probe fails, the
        // buffers are judged separately, so a read-only input can still go with a writable output.
        if (call.in_length && call.out_length &&
            win32::program_writable_both(call.in, call.in_length, call.out, call.out_length)) {
            // The usual request: both buffers writable, proved in one probe.
            r.in = writable_buffer(call.in, call.in_length);
            r.out = writable_buffer(call.out, call.out_length);
        } else {
            r.in = caller_buffer(call.in, call.in_length);
            r.out = caller_buffer(call.out, call.out_length);
        }
        r.offset = call.offset;
        r.tag = call.tag;
        IoResult result;
        // Without a completion object the kernel gets no End, and the outcome is what this call
        // returns.
        NTSTATUS st = transport_->kernel().io(file_, r, call.completion ? std::make_shared<End>(call.completion) : nullptr,
                                              &result);
        // With hand_off the outcome goes through the completion even if the kernel finished at
        // once, failures included. A read that ends immediately with 512 bytes reports 512 there,
        // while the caller sees STATUS_PENDING and *information still 0. A request that is really
        // pending is left to its End.
        if (call.hand_off && call.completion && st != STATUS_PENDING) {
            call.completion->completed(st, result.information);
            return STATUS_PENDING;
        }
        *information = result.information;
        return st;
    }

    NTSTATUS cancel(bool all_threads, ULONG_PTR tag) override {
        if (closed_) return STATUS_INVALID_HANDLE;
        return transport_->kernel().cancel(file_, all_threads, tag);
    }

    NTSTATUS watch(std::shared_ptr<win32::DeviceEventSink> sink, win32::WatchToken* token) override {
        if (closed_) return STATUS_INVALID_HANDLE;
        auto s = std::make_shared<EventSink>();
        s->device = std::move(sink);
        return transport_->kernel().watch_device(file_, s, token);
    }

    // The in-process machine serves this process alone: there is no other
    // process to duplicate a handle into.
    NTSTATUS duplicate(DWORD, ACCESS_MASK, bool, std::u16string_view, uint64_t*) override {
        return STATUS_NOT_SUPPORTED;
    }

private:
    std::shared_ptr<LocalTransport> transport_;
    const uint64_t file_;
    std::atomic<bool> closed_{false};
};

// process_ is declared before kernel_, so it is ready when the channel is built on it and is
// released after the channel is destroyed.
LocalTransport::LocalTransport()
    : process_(kernel::create_hosted_process(image_name())),
      kernel_(std::make_unique<KernelChannel>(process_, program_memory())) {
    process_->set_event_resolver(reference_program_event);
}

LocalTransport::~LocalTransport() = default;

bool LocalTransport::down() const {
    std::lock_guard g(lock_);
    return down_;
}

// The transport must be owned by a shared_ptr, because shared_from_this() gives the channel its
// share. On failure *out is not written.
NTSTATUS LocalTransport::open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                              std::shared_ptr<win32::DeviceChannel>* out) {
    if (down()) return STATUS_DEVICE_NOT_CONNECTED;
    uint64_t file = 0;
    NTSTATUS st = kernel_->create(nt_path, access, share, overlapped, &file);
    if (!NT_SUCCESS(st)) return st;
    *out = std::make_shared<LocalChannel>(shared_from_this(), file);
    return st;
}

NTSTATUS LocalTransport::watch_interfaces(const GUID& interface_class, std::shared_ptr<win32::InterfaceEventSink> sink,
                                          win32::WatchToken* token) {
    if (down()) return STATUS_DEVICE_NOT_CONNECTED;
    auto s = std::make_shared<EventSink>();
    s->interfaces = std::move(sink);
    *token = kernel_->watch_interfaces(interface_class, s);
    return STATUS_SUCCESS;
}

void LocalTransport::shutdown() {
    kernel_->close_all();
    {
        // The lock covers just the flag, so terminate() runs without it and down() can be asked
        // meanwhile.
        std::lock_guard g(lock_);
        down_ = true;
    }
    process_->terminate();
}

}  // namespace sim
