#include "local_transport.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "kernel/ps.h"

namespace sim {

namespace {

// The request's buffers as windows of the program's memory; a buffer the
// program cannot read gets none, so every probe of it fails.
struct Windows {
    std::vector<std::shared_ptr<void>> tokens;
    void open(kernel::HostedProcess& p, void* address, ULONG length, bool writable) {
        if (address && length && win32::program_readable(address, length)) tokens.push_back(p.open_window(address, length, writable));
    }
};

class Completion final : public kernel::io::UserCompletion {
public:
    Completion(std::shared_ptr<win32::DeviceCompletion> target, std::shared_ptr<Windows> windows)
        : target_(std::move(target)), windows_(std::move(windows)) {}
    void completed(NTSTATUS status, ULONG_PTR information, bool pending_returned) override {
        windows_.reset();
        if (pending_returned) target_->completed(status, information);  // else the call returns it
    }

private:
    std::shared_ptr<win32::DeviceCompletion> target_;
    std::shared_ptr<Windows> windows_;
};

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

std::u16string image_name() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::u16string(u"program") : base::to_u16(exe.filename().string());
}

}  // namespace

class LocalChannel final : public win32::DeviceChannel {
public:
    LocalChannel(std::shared_ptr<LocalTransport> t, std::unique_ptr<kernel::io::UserFile> f)
        : transport_(std::move(t)), file_(std::move(f)) {}
    ~LocalChannel() override { close(); }

    void close() override {
        std::shared_ptr<kernel::io::UserFile> f;
        {
            std::lock_guard g(lock_);
            f = std::move(file_);
        }
        if (f) kernel::run_in_process(transport_->process(), [&] { f->close(); });
    }

    NTSTATUS io(const win32::DeviceCall& call, ULONG_PTR* information) override {
        auto f = file();
        if (!f) return STATUS_INVALID_HANDLE;
        auto& proc = transport_->process();
        auto windows = std::make_shared<Windows>();
        // The driver reads the input and, for a device control, may read
        // what the output holds (neither, direct); it writes the output.
        windows->open(proc, call.in, call.in_length, false);
        windows->open(proc, call.out, call.out_length, true);
        kernel::io::UserIo io;
        io.major = call.major;
        io.code = call.code;
        io.in = call.in;
        io.in_length = call.in_length;
        io.out = call.out;
        io.out_length = call.out_length;
        io.offset = call.offset;
        io.tag = call.tag;
        if (!f->synchronous()) io.completion = std::make_shared<Completion>(call.completion, windows);
        // A synchronous call keeps its windows until it returns; a pended
        // one, through its completion, until it ends.
        return kernel::run_in_process(proc, [&] { return kernel::io::user_io(*f, io, information); });
    }

    NTSTATUS cancel(bool all_threads, ULONG_PTR tag) override {
        auto f = file();
        if (!f) return STATUS_INVALID_HANDLE;
        return kernel::run_in_process(transport_->process(),
                                      [&] { return kernel::io::user_cancel(*f, all_threads, tag); });
    }

    NTSTATUS watch(std::shared_ptr<win32::DeviceEventSink> sink, win32::WatchToken* token) override {
        auto f = file();
        if (!f) return STATUS_INVALID_HANDLE;
        auto s = std::make_shared<EventSink>();
        s->device = std::move(sink);
        return kernel::io::watch_device(*f, s, token);
    }

    std::shared_ptr<kernel::io::UserFile> file() const {
        std::lock_guard g(lock_);
        return file_;
    }

private:
    std::shared_ptr<LocalTransport> transport_;
    mutable std::mutex lock_;
    std::shared_ptr<kernel::io::UserFile> file_;
};

LocalTransport::LocalTransport() : process_(kernel::create_hosted_process(image_name())) {}

LocalTransport::~LocalTransport() = default;

bool LocalTransport::down() const {
    std::lock_guard g(lock_);
    return down_;
}

NTSTATUS LocalTransport::open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                              std::shared_ptr<win32::DeviceChannel>* out) {
    if (down()) return STATUS_DEVICE_NOT_CONNECTED;
    std::unique_ptr<kernel::io::UserFile> f;
    NTSTATUS st = kernel::run_in_process(*process_, [&] {
        return kernel::io::user_create_file(nt_path, access, share, overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT,
                                            &f);
    });
    if (!NT_SUCCESS(st)) return st;
    auto ch = std::make_shared<LocalChannel>(shared_from_this(), std::move(f));
    std::lock_guard g(lock_);
    channels_.erase(std::remove_if(channels_.begin(), channels_.end(), [](auto& w) { return w.expired(); }),
                    channels_.end());
    channels_.push_back(ch);
    *out = std::move(ch);
    return st;
}

NTSTATUS LocalTransport::watch_interfaces(const GUID& interface_class, std::shared_ptr<win32::InterfaceEventSink> sink,
                                          win32::WatchToken* token) {
    if (down()) return STATUS_DEVICE_NOT_CONNECTED;
    auto s = std::make_shared<EventSink>();
    s->interfaces = std::move(sink);
    *token = kernel::io::watch_interfaces(interface_class, s);
    return STATUS_SUCCESS;
}

void LocalTransport::shutdown() {
    std::vector<std::shared_ptr<LocalChannel>> open;
    {
        std::lock_guard g(lock_);
        for (auto& w : channels_)
            if (auto c = w.lock()) open.push_back(std::move(c));
        channels_.clear();
    }
    for (auto& c : open) c->close();
    {
        std::lock_guard g(lock_);
        down_ = true;
    }
    process_->terminate();
}

}  // namespace sim
