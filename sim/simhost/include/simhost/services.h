// The service control manager of the simulated PC: Win32 services (Type
// 0x10 own process, 0x20 shared process) from the machine registry's
// service keys (HKLM\SYSTEM\CurrentControlSet\Services\<name>: Type,
// Start, ImagePath), run as real processes.
//
//   sim::ServiceManager scm;                 // the machine's registry (current)
//   scm.start_automatic();                   // Start 2 ("automatic"), in name order
//   scm.control(u"tavrinzx8svc", SERVICE_CONTROL_PAUSE);
//   scm.wait_state(u"tavrinzx8svc", SERVICE_PAUSED, 5s);
//   scm.shut_down();                         // the machine's shutdown
//   scm.stop_all();                          // also the destructor
//
// A service process gets a control channel (win32/service.h) and is listed
// in session 0 (win32/psapi.h) with its image path. ImagePath is a host
// path ("/...") or a Windows path on the machine's drives; quotes around
// it are dropped. stop_all sends SERVICE_CONTROL_STOP to every running
// service and waits (up to the grace time) for it to report
// SERVICE_STOPPED and end; one that does not is killed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/service.h"

namespace sim {

// A boot's sessions: the console session with the description's user.
void boot_sessions();

struct ServiceStart {
    std::u16string name;
    bool started = false;
    std::string error;
};

class ServiceManager {
public:
    ServiceManager() = default;
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    std::vector<ServiceStart> start_automatic();
    // false with the reason: no such service key, not a Win32 service, no
    // image, already running, or the process could not be started.
    bool start(std::u16string_view name, std::string* error = nullptr);
    // false when the service does not run or the channel broke.
    bool control(std::u16string_view name, DWORD code);
    // The last status the service reported; nothing when it never ran.
    std::optional<SERVICE_STATUS> status(std::u16string_view name);
    bool wait_state(std::u16string_view name, DWORD state, std::chrono::milliseconds timeout);
    // The process id while the service process lives, else 0.
    DWORD process_id(std::u16string_view name);
    void stop_all(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // The machine's shutdown: SERVICE_CONTROL_SHUTDOWN to every service that
    // accepts it (STOP to the others), then as stop_all.
    void shut_down(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    void end_all(std::chrono::milliseconds grace, DWORD control);
    struct Running;
    std::shared_ptr<Running> find(std::u16string_view name);

    std::mutex m_;
    std::map<std::u16string, std::shared_ptr<Running>> services_;  // upper-cased names
};

}  // namespace sim
