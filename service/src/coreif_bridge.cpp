#include "coreif_bridge.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "coreif/dcif.h"

namespace svccoreif {

namespace {

struct Forward {
    Callback callback;
    void* user;
};

std::mutex g_lock;
std::vector<std::unique_ptr<Forward>> g_forwards;

void Trampoline(void* user, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info) {
    auto* f = static_cast<Forward*>(user);
    f->callback(f->user, reinterpret_cast<uintptr_t>(card), event, info);
}

}  // namespace

int Init(DWORD* version) { return dcif_Init(version); }

int Register(Callback callback, void* user, DWORD flag) {
    Forward* f;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto& existing : g_forwards)
            if (existing->callback == callback && existing->user == user) return DCIF_ERR_REGISTERED;
        g_forwards.push_back(std::make_unique<Forward>(Forward{callback, user}));
        f = g_forwards.back().get();
    }
    const int r = dcif_RegisterCallback(Trampoline, f, flag);
    if (r != DCIF_OK) {
        std::lock_guard<std::mutex> g(g_lock);
        g_forwards.erase(std::remove_if(g_forwards.begin(), g_forwards.end(),
                                        [&](const std::unique_ptr<Forward>& p) { return p.get() == f; }),
                         g_forwards.end());
    }
    return r;
}

int Unregister(Callback callback, void* user) {
    Forward* f = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto& existing : g_forwards)
            if (existing->callback == callback && existing->user == user) f = existing.get();
    }
    if (!f) return DCIF_ERR_PARAMETER;
    const int r = dcif_UnregisterCallback(Trampoline, f);  // no callback through f after this
    std::lock_guard<std::mutex> g(g_lock);
    g_forwards.erase(std::remove_if(g_forwards.begin(), g_forwards.end(),
                                    [&](const std::unique_ptr<Forward>& p) { return p.get() == f; }),
                     g_forwards.end());
    return r;
}

int Done() { return dcif_Done(); }

}  // namespace svccoreif
