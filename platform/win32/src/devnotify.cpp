/*
 * Carries device events from the transport to the registered callbacks on one thread of its own.
 * CM_Register_Notification makes a Registration and starts a watch with a Sink, which packs each
 * event into a buffer and posts it to the Dispatcher; the source of the event thus never waits for
 * a callback. CM_Unregister_Notification takes the registration off the map, waits for its running
 * callback, and then ends the watch.
 */
#include "win32/devnotify.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/device.h"
#include "win32/device_transport.h"

namespace {

// Its address serves as the HCMNOTIFICATION. The map holds the lasting reference; sinks and queued
// items hold weak ones, so pending events don't prolong its life.
struct Registration {
    PCM_NOTIFY_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    CM_NOTIFY_FILTER_TYPE type = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    win32::WatchToken token;
    bool active = true;  // Dispatcher::lock
};

// Runs the callbacks, one at a time, in the order of the events.
class Dispatcher {
public:
    static Dispatcher& get() {
        static auto* d = new Dispatcher;  // its thread lives as long as the process
        return *d;
    }

    // The thread is started by the first event, so a process that gets none doesn't have it.
    void post(const std::weak_ptr<Registration>& r, CM_NOTIFY_ACTION action, std::vector<uint8_t> data) {
        std::lock_guard g(lock_);
        if (!thread_started_) {
            std::thread([this] { run(); }).detach();
            thread_started_ = true;
        }
        queue_.push_back({r, action, std::move(data)});
        cv_.notify_all();
    }

    // Ends a registration: no callback of it starts afterwards, and one in
    // progress has ended when this returns (unless it is the caller).
    void retire(const std::shared_ptr<Registration>& r) {
        std::unique_lock lk(lock_);
        r->active = false;
        // A callback may unregister itself. On this thread running_ can't clear until that
        // callback returns, so waiting would never end.
        if (std::this_thread::get_id() == thread_id_) return;
        cv_.wait(lk, [&] { return running_ != r.get(); });
    }

private:
    struct Item {
        std::weak_ptr<Registration> r;
        CM_NOTIFY_ACTION action;
        std::vector<uint8_t> data;
    };

    void run() {
        std::unique_lock lk(lock_);
        thread_id_ = std::this_thread::get_id();
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            Item item = std::move(queue_.front());
            queue_.pop_front();
            auto r = item.r.lock();
            // Tested under the same lock that sets running_. A concurrent retire therefore either
            // comes first, and the event is dropped, or finds the registration in running_ and
            // waits.
            if (!r || !r->active) continue;
            running_ = r.get();
            // Released during the callback, so that it may register or unregister and sinks can go
            // on posting.
            lk.unlock();
            auto* data = reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(item.data.data());
            r->callback(reinterpret_cast<HCMNOTIFICATION>(r.get()), r->context, item.action, data,
                        static_cast<DWORD>(item.data.size()));
            // This may be the last reference, and its destruction ends the watch, so it is dropped
            // before the lock is taken again.
            r.reset();
            lk.lock();
            running_ = nullptr;
            // Wakes the threads waiting in retire, which share cv_ with the queue.
            cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool thread_started_ = false;
    std::thread::id thread_id_;
    // Compared as an address only, since the object may be gone by the time it is cleared.
    const Registration* running_ = nullptr;
};

// Guards the map alone. It is never held together with the Dispatcher's lock, so the two need no
// order.
std::mutex& registrations_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<HCMNOTIFICATION, std::shared_ptr<Registration>>& registrations() {
    static auto* r = new std::map<HCMNOTIFICATION, std::shared_ptr<Registration>>;
    return *r;
}

struct Sink : public win32::DeviceEventSink, public win32::InterfaceEventSink {
    std::weak_ptr<Registration> r;

    void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) override {
        const size_t head = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
        // The payload starts inside the structure, so head plus a short payload can be less than
        // its size; the larger of the two keeps the whole structure in the buffer. The vector also
        // zeroes fields not set below.
        std::vector<uint8_t> buf(std::max(sizeof(CM_NOTIFY_EVENT_DATA), head + data.size()));
        auto* e = reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(buf.data());
        e->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        e->u.DeviceHandle.EventGuid = event;
        e->u.DeviceHandle.NameOffset = name_offset;
        e->u.DeviceHandle.DataSize = static_cast<DWORD>(data.size());
        // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
        if (!data.empty()) std::memcpy(buf.data() + head, data.data(), data.size());
        Dispatcher::get().post(r, CM_NOTIFY_ACTION_DEVICECUSTOMEVENT, std::move(buf));
    }

    void interface_changed(const GUID& interface_class, const std::u16string& path, bool arrival) override {
        const size_t head = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink);
        // The path is sent with its terminator: 4 characters take (4 + 1) * 2 = 10 bytes after
        // head.
        std::vector<uint8_t> buf(std::max(sizeof(CM_NOTIFY_EVENT_DATA), head + (path.size() + 1) * sizeof(WCHAR)));
        auto* e = reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(buf.data());
        e->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        e->u.DeviceInterface.ClassGuid = interface_class;
        std::memcpy(buf.data() + head, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        Dispatcher::get().post(r,
                               arrival ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
                               std::move(buf));
    }
};

}  // namespace

CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   PHCMNOTIFICATION pNotifyContext) {
    if (!pFilter || !pCallback || !pNotifyContext) return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER)) return CR_INVALID_DATA;
    auto r = std::make_shared<Registration>();
    r->callback = pCallback;
    r->context = pContext;
    r->type = pFilter->FilterType;
    auto sink = std::make_shared<Sink>();
    // Set before the watch starts, because events may arrive from then on.
    sink->r = r;
    NTSTATUS st;
    switch (pFilter->FilterType) {
    case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
        if (pFilter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) return CR_INVALID_FLAG;
        if (pFilter->Flags) return CR_INVALID_FLAG;
        st = win32::device_transport()->watch_interfaces(pFilter->u.DeviceInterface.ClassGuid, sink, &r->token);
        break;
    case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE: {
        if (pFilter->Flags) return CR_INVALID_FLAG;
        // The target must be an open device file with a channel; other handles are refused as
        // invalid data.
        auto file = win32::lookup_handle_as<win32::DeviceFile>(pFilter->u.DeviceHandle.hTarget);
        auto channel = file ? file->channel() : nullptr;
        if (!channel) return CR_INVALID_DATA;
        st = channel->watch(sink, &r->token);
        break;
    }
    default:
        return CR_INVALID_DATA;
    }
    if (!NT_SUCCESS(st)) return st == STATUS_INSUFFICIENT_RESOURCES || st == STATUS_NO_MEMORY ? CR_OUT_OF_MEMORY : CR_FAILURE;
    auto h = reinterpret_cast<HCMNOTIFICATION>(r.get());
    {
        std::lock_guard g(registrations_lock());
        registrations()[h] = r;
    }
    *pNotifyContext = h;
    return CR_SUCCESS;
}

// The handle is looked up, not dereferenced, so one that isn't listed gives CR_INVALID_DATA.
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
    std::shared_ptr<Registration> r;
    {
        std::lock_guard g(registrations_lock());
        auto it = registrations().find(NotifyContext);
        if (it == registrations().end()) return CR_INVALID_DATA;
        // Keeps the registration alive after the erase, for retire and the token.
        r = std::move(it->second);
        registrations().erase(it);
    }
    // Called without registrations_lock: the callback it waits for may itself be registering or
    // unregistering, and would block on that lock.
    Dispatcher::get().retire(r);
    r->token.reset();  // the watch ends
    return CR_SUCCESS;
}
