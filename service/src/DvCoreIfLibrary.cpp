// The service's port over the core-interface library.
#include <memory>
#include <mutex>
#include <vector>

#include "coreif_bridge.h"
#include "service/DvCoreIfPort.h"

namespace {

struct Registration {
    TDcifEventCallback callback;
    void* user;
};

void Deliver(void* user, uintptr_t card, DWORD event, const void* info) {
    auto* r = static_cast<Registration*>(user);
    r->callback(r->user, card, event, static_cast<const DCIF_CARD_INFO*>(info));
}

class LibraryCoreIf : public IDvCoreIf {
public:
    int dcif_Init(DWORD* Version) override { return svccoreif::Init(Version); }
    int dcif_RegisterCallback(TDcifEventCallback Callback, void* User, DWORD Flag) override {
        if (!Callback) return 3;
        Registration* r = find(Callback, User, true);
        if (!r) return 4;  // registered already
        const int result = svccoreif::Register(Deliver, r, Flag);
        if (result != DCIF_OK) drop(r);
        return result;
    }
    int dcif_UnregisterCallback(TDcifEventCallback Callback, void* User) override {
        Registration* r = find(Callback, User, false);
        if (!r) return 3;
        const int result = svccoreif::Unregister(Deliver, r);
        drop(r);
        return result;
    }
    int dcif_Done() override { return svccoreif::Done(); }
    std::wstring ResultText(int Result) override {
        switch (Result) {
            case 0: return L"DCIF_OK";
            case 1: return L"DCIF_ERR_COMMON";
            case 2: return L"DCIF_ERR_VERSION";
            case 3: return L"DCIF_ERR_PARAMETER";
            case 4: return L"DCIF_ERR_REGISTERED";
            default: return std::to_wstring(Result);
        }
    }

private:
    // The registration of a callback and user value; make: a new one, or
    // nullptr when it exists already.
    Registration* find(TDcifEventCallback callback, void* user, bool make) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& r : regs_)
            if (r->callback == callback && r->user == user) return make ? nullptr : r.get();
        if (!make) return nullptr;
        regs_.push_back(std::make_unique<Registration>(Registration{callback, user}));
        return regs_.back().get();
    }
    void drop(Registration* r) {
        if (!r) return;
        std::lock_guard<std::mutex> g(lock_);
        std::erase_if(regs_, [&](const std::unique_ptr<Registration>& p) { return p.get() == r; });
    }
    std::mutex lock_;
    std::vector<std::unique_ptr<Registration>> regs_;
};

}  // namespace

IDvCoreIf& svcLibraryCoreIf() {
    static auto* port = new LibraryCoreIf;
    return *port;
}
