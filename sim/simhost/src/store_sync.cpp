/*
 * Carries out control requests on the simulated machine's driver store and keeps its device
 * records in step with the PnP devices. A request is decoded, run under one process-wide mutex,
 * followed by a sync of the records and answered on its channel. The sync adds records for new
 * devices, gives them a driver and then corrects the present flags. Removals that end late are
 * recorded by a thread of their own, which a hook wakes and which takes the same mutex for its
 * sync.
 */
#include "simhost/store_sync.h"

#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "machine/hostchannel.h"
#include "simhost/loader.h"
#include "store/driver_store.h"

namespace sim {

namespace {

using hostproto::Channel;
using hostproto::Message;
using hostproto::StoreReply;
using hostproto::StoreRequest;
using hostproto::Type;

// One control request at a time; also guards the cards removed by request.
std::mutex& lock() {
    // Allocated once and never freed, so a thread that still runs at exit can lock it after static
    // destruction has begun.
    static auto* m = new std::mutex;
    return *m;
}

// Cards that a request removed from their slot: a scan puts them back.
std::map<unsigned, std::shared_ptr<kernel::pci::Function>>& removed() {
    static auto* r = new std::map<unsigned, std::shared_ptr<kernel::pci::Function>>;
    return *r;
}

// Empty until set_device_installer runs; sync_locked then takes the store's best match instead.
// Used with lock() held.
DeviceInstaller& installer() {
    static auto* i = new DeviceInstaller;
    return *i;
}

store::DriverStore open_store(const std::filesystem::path& root) {
    return store::DriverStore(machine::registry::current(), root);
}

// The caller holds lock(), which is not recursive. The first pass walks the PnP devices and adds
// or revives records; the second walks the records and sets their present flag from the ids that
// the first collected.
void sync_locked(const std::filesystem::path& root) {
    auto ds = open_store(root);
    std::vector<std::u16string> present;
    for (const auto& d : kernel::pnp::devices()) {
        if (d.state == kernel::pnp::DeviceState::removed || d.instance_id.empty()) continue;
        present.push_back(base::upcase(d.instance_id));
        auto known = ds.instance(d.instance_id);
        if (known) {
            if (!known->present) {
                known->present = true;
                ds.put_instance(*known);
            }
            continue;
        }
        store::Instance i;
        i.id = d.instance_id;
        i.hardware_ids = store::pci_hardware_ids(d.instance_id);
        i.present = true;
        i.description = u"PCI Device";
        i.class_guid = u"{4d36e97e-e325-11ce-bfc1-08002be10318}";  // other devices, until a driver says
        if (!NT_SUCCESS(ds.put_instance(i))) continue;
        // An installer that is set replaces the default choice: when it throws, the best match is
        // not tried. The record is already stored, so a later sync that finds it does not install
        // again.
        if (installer()) {
            try {
                installer()(ds, i);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "simhost: installing %s: %s\n", base::to_utf8(i.id).c_str(), e.what());
            }
        } else if (auto m = ds.best(i)) {
            ds.set_driver(i, *m, nullptr);
        }
    }
    for (auto i : ds.instances()) {
        // A child (a software component) is as present as its bus device.
        bool here = false;
        for (const auto& p : present) here = here || base::upcase(i.id) == p;
        if (!here && i.id.starts_with(u"SWD\\")) {
            for (const auto& p : present) {
                // The tail is what follows the last backslash: PCI\X\3&0 gives 3&0, and a record
                // SWD\Y\A&3&0 counts as present with it. With no backslash, npos + 1 is 0 and the
                // whole id is the tail.
                const std::u16string tail = p.substr(p.rfind(u'\\') + 1);
                here = here || base::upcase(i.id).ends_with(u"&" + tail);
            }
        }
        if (i.present != here) {
            i.present = here;
            ds.put_instance(i);
        }
    }
}

// Runs with lock() held. Malformed or unsupported requests return early and skip the sync; the
// other paths reach it even with a failed status, so the records follow whatever did change.
StoreReply handle(Type type, const std::vector<std::u16string>& s, uint32_t value, const std::filesystem::path& root) {
    StoreReply r{STATUS_SUCCESS, 0};
    DriverLoader loader(machine::registry::current(), root);
    switch (type) {
    case Type::install_driver: {
        if (s.size() < 3) return {STATUS_INVALID_PARAMETER, 0};
        DriverPackage p{s[0], s[1], {s.begin() + 2, s.end()}, value};
        r.status = loader.install(p, nullptr, ImageCheck::now);
        if (NT_SUCCESS(r.status)) r.value = static_cast<uint32_t>(loader.bind_present_devices());
        break;
    }
    case Type::uninstall_driver: {
        if (s.size() != 1) return {STATUS_INVALID_PARAMETER, 0};
        // Counted before the driver is unregistered, so the reply tells how many started devices
        // used it when the request came.
        for (const auto& d : kernel::pnp::devices())
            if (base::iequals(d.service, s[0]) && d.state == kernel::pnp::DeviceState::started) ++r.value;
        kernel::pnp::unregister_driver(s[0]);
        break;
    }
    case Type::remove_device: {
        if (s.size() != 1) return {STATUS_INVALID_PARAMETER, 0};
        r.status = STATUS_NO_SUCH_DEVICE;
        for (const auto& slot : kernel::pci::slots()) {
            if (!slot.pdo || !base::iequals(slot.instance_id, s[0])) continue;
            // This reference keeps the function alive through the unplug, so that scan_devices can
            // plug the same object back.
            auto function = slot.function;
            r.status = kernel::pci::unplug(slot.slot);
            if (NT_SUCCESS(r.status)) removed()[slot.slot] = std::move(function);
            break;
        }
        break;
    }
    case Type::scan_devices: {
        for (auto it = removed().begin(); it != removed().end();) {
            if (NT_SUCCESS(kernel::pci::plug(it->first, it->second))) ++r.value;
            // Erased whether or not plug succeeded: each function gets one try, and only successes
            // count. Two plugged back and 3 from the binding below make a value of 5.
            it = removed().erase(it);
        }
        r.value += static_cast<uint32_t>(loader.bind_present_devices());
        break;
    }
    default:
        return {STATUS_NOT_SUPPORTED, 0};
    }
    sync_locked(root);
    return r;
}

}  // namespace

// The strings lie back to back, each ended by a NUL: 5 units and 2 strings fit "ab", NUL, "c",
// NUL. A missing last NUL or another count fails, and out may then hold the strings split so far.
bool decode_store_request(const Message& m, StoreRequest* q, std::vector<std::u16string>* out) {
    out->clear();
    if (!m.record(*q)) return false;
    const auto tail = m.tail(sizeof *q);
    if (q->units > hostproto::kMaxStoreTailUnits || q->strings > hostproto::kMaxStoreStrings || tail.size() != size_t{q->units} * 2)
        return false;
    std::u16string text(q->units, u'\0');
    std::memcpy(text.data(), tail.data(), tail.size());
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) return false;
        out->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out->size() == q->strings;
}

// The installer runs with lock() held, so it must not call back into the functions here that take
// it.
void set_device_installer(DeviceInstaller i) {
    std::lock_guard g(lock());
    installer() = std::move(i);
}

void sync_device_records(const std::filesystem::path& root) {
    std::lock_guard g(lock());
    sync_locked(root);
}

void mark_devices_absent(const std::filesystem::path& root) {
    std::lock_guard g(lock());
    open_store(root).mark_all_absent();
}

namespace {

// The thread that records the removals which ended on the I/O worker.
struct RemovalFollower {
    std::mutex m;
    std::condition_variable wake;
    // A flag and not a count: removals that arrive during a sync merge into one further pass. Both
    // flags are guarded by m.
    bool due = false;
    bool stop = false;
    std::thread thread;
};

RemovalFollower& follower() {
    static auto* f = new RemovalFollower;
    return *f;
}

void late_removal() {
    RemovalFollower& f = follower();
    {
        std::lock_guard g(f.m);
        f.due = true;
    }
    f.wake.notify_one();
}

}  // namespace

// Does nothing while the thread exists, so the first root stays in use. The thread member is
// touched without a lock: starting and stopping must not overlap.
void follow_late_removals(const std::filesystem::path& root) {
    RemovalFollower& f = follower();
    if (f.thread.joinable()) return;
    {
        std::lock_guard g(f.m);
        f.due = false;
        f.stop = false;
    }
    f.thread = std::thread([root, &f] {
        std::unique_lock g(f.m);
        for (;;) {
            f.wake.wait(g, [&f] { return f.due || f.stop; });
            if (f.stop) return;
            f.due = false;
            // Released for the sync, so the hook never waits for store work. As due was cleared
            // before, a removal reported meanwhile causes another pass.
            g.unlock();
            try {
                sync_device_records(root);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "simhost: recording a removal: %s\n", e.what());
            }
            g.lock();
        }
    });
    kernel::pnp::set_late_removal_hook(late_removal);
}

// Clears the hook first, then stops the thread. The mutex is free again before the join, because
// the thread needs it to leave its wait.
void stop_following_removals() {
    RemovalFollower& f = follower();
    kernel::pnp::set_late_removal_hook(nullptr);
    if (!f.thread.joinable()) return;
    {
        std::lock_guard g(f.m);
        f.stop = true;
    }
    f.wake.notify_one();
    f.thread.join();
}

void serve_store_request(Channel& channel, const Message& m, const std::filesystem::path& root) {
    StoreRequest q{};
    StoreReply r{STATUS_INVALID_PARAMETER, 0};
    std::vector<std::u16string> strings;
    if (decode_store_request(m, &q, &strings)) {
        std::lock_guard g(lock());
        try {
            r = handle(static_cast<Type>(m.type()), strings, q.value, root);
        } catch (const std::exception&) {
            r = {STATUS_INTERNAL_ERROR, 0};
        }
    }
    // Sent after lock() is released, so a slow peer does not hold up other requests. A failed
    // decode is answered too, with the status r started with.
    channel.send(hostproto::reply_of(static_cast<hostproto::Type>(m.type())), m.header.id,
                 {hostproto::bytes_of(r)});
}

}  // namespace sim
