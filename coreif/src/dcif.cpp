// The library: one event thread, the card objects it owns, the callbacks
// registered with it, DSP memory through the cards' request channels.
#include "coreif/dcif.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrinzx8/coreif.h"
#include <windows.h>

namespace {

// ------------------------------------------------------------ one card
struct CardObject {
    TCardIfc ifc{};  // first: the card handle points here
    HNTFY_NAME ntfy{};
    uint64_t serial = 0;
    std::u16string path;
    DCIF_CARD_INFO info{};
    // Its start failed: the device stands without a driver, so the card has
    // no handle and is announced from the record its start left.
    bool failed = false;
    ~CardObject() {
        if (ntfy.hFile && ntfy.hFile != INVALID_HANDLE_VALUE) CloseHandle(ntfy.hFile);
    }
};
using CardPtr = std::shared_ptr<CardObject>;

bool SamePath(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Windows-1252 for the texts the records carry (what has no ANSI form: '?').
void ToAnsi(const std::u16string& text, char* out, size_t size) {
    size_t n = 0;
    for (; n + 1 < size && n < text.size(); ++n) out[n] = text[n] < 0x100 ? static_cast<char>(text[n]) : '?';
    out[n] = 0;
}

// Every interface of the class whose device is there (enabled or not), or
// the one of a path: calls visit(path, flags, set, data) until it answers true.
template <class Visit>
void ForInterfaces(Visit visit) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COREIF, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COREIF, i, &d); ++i) {
        if (d.Flags & SPINT_REMOVED) continue;
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr)) continue;
        if (visit(std::u16string(reinterpret_cast<const char16_t*>(detail->DevicePath)), d.Flags, set, d)) break;
    }
    SetupDiDestroyDeviceInfoList(set);
}

// The interface key of a path whose device is there, or nullptr; *active:
// the interface is enabled.
HKEY OpenInterfaceKey(const std::u16string& path, bool* active = nullptr) {
    HKEY key = nullptr;
    if (active) *active = false;
    ForInterfaces([&](const std::u16string& p, DWORD flags, HDEVINFO set, SP_DEVICE_INTERFACE_DATA& d) {
        if (!SamePath(p, path)) return false;
        if (active) *active = (flags & SPINT_ACTIVE) != 0;
        HKEY k = SetupDiOpenDeviceInterfaceRegKey(set, &d, 0, KEY_READ);
        if (k != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) key = k;
        return true;
    });
    return key;
}

// The interfaces whose device is there: the enabled ones and those a
// failed start left disabled.
std::vector<std::u16string> PresentPaths() {
    std::vector<std::u16string> paths;
    ForInterfaces([&](const std::u16string& p, DWORD, HDEVINFO, SP_DEVICE_INTERFACE_DATA&) {
        paths.push_back(p);
        return false;
    });
    return paths;
}

std::u16string Text(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
    std::u16string text(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    text.resize(size / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

bool Dword(HKEY key, const char16_t* name, int32_t* value) {
    DWORD type = 0, size = sizeof *value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof *value;
}

// One request on the card's channel; the reply's result (COREIF_RES_FAIL
// when the call itself failed).
int32_t Request(HANDLE file, DWORD code, const void* request, DWORD requestLength, void* reply, DWORD replyLength) {
    DWORD got = 0;
    if (!DeviceIoControl(file, code, const_cast<void*>(request), requestLength, reply, replyLength, &got, nullptr) ||
        got < kCoreIfReplyHead)
        return COREIF_RES_FAIL;
    int32_t result;
    std::memcpy(&result, reply, sizeof result);
    return result;
}

// The card's init information, name and identification from its "State".
void ReadState(CardObject& card) {
    HKEY key = OpenInterfaceKey(card.path);
    HKEY state = nullptr;
    if (key) {
        if (RegOpenKeyExW(key, u"State", 0, KEY_READ, &state) != ERROR_SUCCESS) state = nullptr;
        RegCloseKey(key);
    }
    DCIF_CARD_INIT_INFO init{};
    std::u16string name;
    if (state) {
        name = Text(state, u"DisplayName");
        int32_t id = -1;
        if (Dword(state, u"CardId", &id)) card.ifc.CardId = id;
        Dword(state, u"InitMajor", &init.StateMajor);
        Dword(state, u"InitMinor", &init.StateMinor);
        Dword(state, u"InitStage", &init.Stage);
        ToAnsi(Text(state, u"InitMsg"), init.StateMsg, sizeof init.StateMsg);
        DWORD type = 0, size = sizeof(PRODUCT_INFO_BASE);
        PRODUCT_INFO_BASE base{};
        if (RegQueryValueExW(state, u"ProductInfo", nullptr, &type, reinterpret_cast<BYTE*>(&base), &size) ==
                ERROR_SUCCESS &&
            type == REG_BINARY && size == sizeof base)
            card.info.ProductInfo = base;
        RegCloseKey(state);
    }
    init.State = card.failed || init.StateMajor != 0 ? dcif_cis_Failed
                 : init.StateMinor == 1                 ? dcif_cis_Active
                 : init.StateMinor == -38               ? dcif_cis_ActiveForUpdate
                 : init.StateMinor < 0                  ? dcif_cis_Failed
                                                        : dcif_cis_Unknown;
    card.info.InitInfo = init;
    card.ifc.InitInfo = init;
    ToAnsi(name, card.info.Name, sizeof card.info.Name);
    const size_t n = std::min<size_t>(std::strlen(card.info.Name), 255);
    card.ifc.Name[0] = static_cast<uint8_t>(n);
    std::memcpy(card.ifc.Name + 1, card.info.Name, n);
    card.ifc.ProductInfo.Base = card.info.ProductInfo;
}

// Whether the card's start failed: its device is there, its interface
// disabled, and its "State" holds the failure (the driver keeps it through
// the removal that follows a failed start, and drops it at any other).
bool StartFailed(const std::u16string& path) {
    bool active = false;
    HKEY key = OpenInterfaceKey(path, &active);
    if (!key) return false;
    HKEY state = nullptr;
    int32_t major = 0;
    if (!active && RegOpenKeyExW(key, u"State", 0, KEY_READ, &state) == ERROR_SUCCESS) {
        Dword(state, u"InitMajor", &major);
        RegCloseKey(state);
    }
    RegCloseKey(key);
    return !active && major != 0;
}

// Whether "State" holds the start's outcome yet: AddDevice enables the
// interface (stage 4) before the start runs and records its result.
bool StartRecorded(const std::u16string& path) {
    HKEY key = OpenInterfaceKey(path);
    if (!key) return true;  // gone: the open decides
    HKEY state = nullptr;
    bool recorded = true;
    if (RegOpenKeyExW(key, u"State", 0, KEY_READ, &state) == ERROR_SUCCESS) {
        int32_t stage = 0, major = 0;
        Dword(state, u"InitStage", &stage);
        Dword(state, u"InitMajor", &major);
        recorded = stage > 4 || major != 0;
        RegCloseKey(state);
    }
    RegCloseKey(key);
    return recorded;
}

// The product information (with its wide name) from the driver.
void ReadProductInfo(CardObject& card) {
    const int32_t id = COREIF_REQ_PRODUCT_INFO;
    uint8_t reply[kCoreIfReplyHead + sizeof(PRODUCT_INFO)];
    if (Request(card.ntfy.hFile, IOCTL_COREIF_GET, &id, sizeof id, reply, sizeof reply) == COREIF_RES_OK)
        std::memcpy(&card.ifc.ProductInfo, reply + kCoreIfReplyHead, sizeof(PRODUCT_INFO));
}

// The clock mode and the current source's rate (request 8); left as they
// are when the card does not answer.
void ReadClockStates(CardObject& card) {
    const int32_t id = COREIF_REQ_CLOCK_STATES;
    uint8_t reply[kCoreIfReplyHead + sizeof(TClkSrcStates)];
    if (Request(card.ntfy.hFile, IOCTL_COREIF_GET, &id, sizeof id, reply, sizeof reply) != COREIF_RES_OK) return;
    TClkSrcStates states;
    std::memcpy(&states, reply + kCoreIfReplyHead, sizeof states);
    card.ifc.ClockMode = states.Cm;
    if (states.Current < states.NumClockSources && states.Current < kClkSrcStateSlots)
        card.ifc.Samplerate = states.States[states.Current].Rate;
}

// ------------------------------------------------------------ DSP transfers
// One request's span of DSP memory: at most 64 words, never across the
// table's bounds.
constexpr DWORD kTableEnd = kDspTableFirst + 4 * 64;

DWORD ChunkWords(DWORD address, DWORD count) {
    DWORD n = std::min<DWORD>(count, kRegisterWindowWords);
    if (address < kDspTableFirst && address + 4ull * n > kDspTableFirst) n = (kDspTableFirst - address) / 4;
    if (address >= kDspTableFirst && address < kTableEnd && address + 4ull * n > kTableEnd)
        n = (kTableEnd - address) / 4;
    return n;
}

// The driver's address of a card address: table word k is entry k.
DWORD DriverOffset(DWORD address) {
    if (address >= kDspTableFirst && address < kTableEnd)
        return kDspTableFirst + (address - kDspTableFirst) / 4 * kDspTableStride;
    return address;
}

// ------------------------------------------------------------ the library
struct Registration {
    dcif_EventCallback callback;
    void* user;
    DWORD flag;
    bool live = false;  // replayed: takes every event
    bool dead = false;
};
using RegPtr = std::shared_ptr<Registration>;

struct Item {
    enum Kind { Arrival, Removal, Custom, Replay, Stop, Presence } kind;
    explicit Item(Kind k, std::u16string p = {}) : kind(k), path(std::move(p)) {}
    std::u16string path;
    int tries = 0;  // an arrival waiting for its card's start
    ULONGLONG due = 0;  // NowMs() time
    uint64_t serial = 0;
    uint32_t code = 0, value = 0;
    RegPtr reg;
    HANDLE done = nullptr;  // Replay: set once the replay is over
};

class Library {
public:
    int init();
    int done();
    int add(dcif_EventCallback callback, void* user, DWORD flag);
    int remove(dcif_EventCallback callback, void* user);
    CardPtr card(DCIF_HCARD handle);
    bool running() {
        std::lock_guard<std::mutex> g(mutex_);
        return running_;
    }

private:
    static DWORD OnInterface(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                             DWORD size);
    static DWORD OnCard(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                        DWORD size);
    void post(Item item);
    void run();
    // false: the card's start is not recorded yet; the arrival waits.
    bool arrival(const std::u16string& path, int tries);
    void removal(const std::u16string& path);
    // A card whose start failed, announced without a handle.
    void announceFailed(const std::u16string& path);
    // Cards whose start failed go when their device goes.
    void checkPresence();
    void withdraw(const CardPtr& card);
    void custom(uint64_t serial, uint32_t code, uint32_t value);
    void replay(const RegPtr& reg);
    void closeAll();
    // Calls every live registration (or the one given) with the card's event.
    void dispatch(const CardPtr& card, DWORD event, const DCIF_CARD_INFO& info, const RegPtr& only = nullptr);
    static DWORD ThreadMain(LPVOID self);
    bool onThread() const { return GetCurrentThreadId() == threadId_.load(std::memory_order_acquire); }

    std::mutex mutex_;  // queue, cards, registrations
    HANDLE wake_ = nullptr;  // auto-reset: set when an item is queued
    std::deque<Item> queue_;
    std::vector<Item> waiting_;  // arrivals due again later (library thread only)
    std::vector<CardPtr> cards_;
    std::vector<RegPtr> regs_;
    std::recursive_mutex calling_;  // held by the thread while it calls callbacks
    HANDLE thread_ = nullptr;
    std::atomic<DWORD> threadId_{0};
    HCMNOTIFICATION interfaces_ = nullptr;
    uint64_t nextSerial_ = 1;
    bool running_ = false;
    bool presenceDue_ = false;  // a presence check is waiting
};

// Made at first use. A program that ends without dcif_Done leaves the
// thread, and so the state, to the process's end. Once stopped (or never
// started) the state goes back when the code's module goes: at the
// unloading of a shared library that carries it, or at the program's end;
// a call after that makes a new one.
std::atomic<Library*> g_library{nullptr};
std::mutex g_making;

Library& Lib() {
    if (Library* library = g_library.load(std::memory_order_acquire)) return *library;
    std::lock_guard<std::mutex> g(g_making);
    Library* library = g_library.load(std::memory_order_relaxed);
    if (!library) {
        library = new Library;
        g_library.store(library, std::memory_order_release);
    }
    return *library;
}

struct Unload {
    ~Unload() {
        std::lock_guard<std::mutex> g(g_making);
        Library* library = g_library.load(std::memory_order_relaxed);
        if (!library || library->running()) return;
        g_library.store(nullptr, std::memory_order_release);
        delete library;
    }
} g_unload;

int Library::init() {
    std::lock_guard<std::mutex> g(mutex_);
    if (running_) return DCIF_OK;
    if (!wake_) wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) return DCIF_ERR_COMMON;
    // The thread takes mutex_ first: threadId_ is written before it looks.
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, &id);
    if (!thread_) return DCIF_ERR_COMMON;
    threadId_.store(id, std::memory_order_release);
    running_ = true;
    CM_NOTIFY_FILTER f{};
    f.cbSize = sizeof f;
    f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    f.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_COREIF;
    if (CM_Register_Notification(&f, this, OnInterface, &interfaces_) != CR_SUCCESS) interfaces_ = nullptr;
    for (auto& path : PresentPaths()) queue_.push_back(Item(Item::Arrival, path));
    SetEvent(wake_);
    return DCIF_OK;
}

int Library::done() {
    if (onThread()) return DCIF_ERR_COMMON;
    HCMNOTIFICATION interfaces;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_) return DCIF_OK;
        interfaces = interfaces_;
        interfaces_ = nullptr;
    }
    if (interfaces) CM_Unregister_Notification(interfaces);
    post(Item(Item::Stop));
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    std::lock_guard<std::mutex> g(mutex_);
    thread_ = nullptr;
    running_ = false;
    // A registration that came after the stop is not replayed: its caller returns.
    for (auto& item : queue_)
        if (item.kind == Item::Replay) SetEvent(item.done);
    queue_.clear();
    waiting_.clear();
    presenceDue_ = false;
    regs_.clear();
    return DCIF_OK;
}

int Library::add(dcif_EventCallback callback, void* user, DWORD flag) {
    if (!callback) return DCIF_ERR_PARAMETER;
    auto reg = std::make_shared<Registration>(Registration{callback, user, flag});
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_) return DCIF_ERR_COMMON;
        for (auto& r : regs_)
            if (r->callback == callback && r->user == user) return DCIF_ERR_REGISTERED;
        regs_.push_back(reg);
    }
    if (onThread()) {
        replay(reg);
        return DCIF_OK;
    }
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!finished) {
        remove(callback, user);
        return DCIF_ERR_COMMON;
    }
    Item item(Item::Replay);
    item.reg = reg;
    item.done = finished;
    post(std::move(item));
    WaitForSingleObject(finished, INFINITE);
    CloseHandle(finished);
    return DCIF_OK;
}

int Library::remove(dcif_EventCallback callback, void* user) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = std::find_if(regs_.begin(), regs_.end(),
                               [&](const RegPtr& r) { return r->callback == callback && r->user == user; });
        if (it == regs_.end()) return DCIF_ERR_PARAMETER;
        (*it)->dead = true;
        regs_.erase(it);
    }
    // A callback under way ends before this returns (unless it is the caller).
    if (!onThread()) std::lock_guard<std::recursive_mutex> wait(calling_);
    return DCIF_OK;
}

CardPtr Library::card(DCIF_HCARD handle) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& c : cards_)
        if (&c->ifc == handle) return c;
    return nullptr;
}

void Library::post(Item item) {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(item));
    SetEvent(wake_);
}

DWORD Library::OnInterface(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                           DWORD) {
    auto* self = static_cast<Library*>(context);
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
        return 0;
    std::u16string path(reinterpret_cast<const char16_t*>(data->u.DeviceInterface.SymbolicLink));
    self->post(Item(action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ? Item::Arrival : Item::Removal, path));
    return 0;
}

DWORD Library::OnCard(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                      DWORD size) {
    if (action != CM_NOTIFY_ACTION_DEVICECUSTOMEVENT) return 0;
    const size_t head = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
    if (size < head || std::memcmp(&data->u.DeviceHandle.EventGuid, &GUID_COREIF_NOTIFY, sizeof(GUID)) != 0 ||
        data->u.DeviceHandle.DataSize < sizeof(COREIF_NOTIFY_DATA) || size < head + sizeof(COREIF_NOTIFY_DATA))
        return 0;
    COREIF_NOTIFY_DATA n;
    std::memcpy(&n, data->u.DeviceHandle.Data, sizeof n);
    Item item(Item::Custom);
    item.serial = reinterpret_cast<uintptr_t>(context);
    item.code = n.Code;
    item.value = n.Value;
    Lib().post(std::move(item));
    return 0;
}

// Waiting arrivals are tried again every 10 ms, for at most 5 s; then the
// card is reported with what its "State" holds.
constexpr ULONGLONG kArrivalRetryMs = 10;
constexpr int kArrivalTries = 500;

// Milliseconds on the performance counter: the tick count moves in 15.6 ms
// steps, too coarse for the retry.
ULONGLONG NowMs() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<ULONGLONG>(count.QuadPart / (frequency.QuadPart / 1000));
}

DWORD Library::ThreadMain(LPVOID self) {
    static_cast<Library*>(self)->run();
    return 0;
}

void Library::run() {
    for (;;) {
        Item item(Item::Stop);
        {
            std::unique_lock<std::mutex> g(mutex_);
            auto due = [&] {
                auto first = std::min_element(waiting_.begin(), waiting_.end(),
                                              [](const Item& a, const Item& b) { return a.due < b.due; });
                return first;
            };
            for (;;) {
                if (!queue_.empty()) {
                    item = std::move(queue_.front());
                    queue_.pop_front();
                    break;
                }
                auto next = due();
                const ULONGLONG now = NowMs();
                if (next != waiting_.end() && next->due <= now) {
                    item = std::move(*next);
                    waiting_.erase(next);
                    break;
                }
                const DWORD wait = next == waiting_.end() ? INFINITE : static_cast<DWORD>(next->due - now);
                g.unlock();
                WaitForSingleObject(wake_, wait);
                g.lock();
            }
        }
        switch (item.kind) {
            case Item::Arrival:
                if (!arrival(item.path, item.tries)) {
                    item.tries++;
                    item.due = NowMs() + kArrivalRetryMs;
                    std::lock_guard<std::mutex> g(mutex_);
                    waiting_.push_back(std::move(item));
                }
                break;
            case Item::Removal: removal(item.path); break;
            case Item::Presence: checkPresence(); break;
            case Item::Custom: custom(item.serial, item.code, item.value); break;
            case Item::Replay:
                replay(item.reg);
                SetEvent(item.done);
                break;
            case Item::Stop:
                closeAll();
                return;
        }
    }
}

bool Library::arrival(const std::u16string& path, int tries) {
    CardPtr known;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& c : cards_)
            if (SamePath(c->path, path)) known = c;
    }
    if (known && !known->failed) return true;
    if (known) {
        if (StartFailed(path)) return true;
        withdraw(known);  // it starts again: the new start decides
    }
    if (tries < kArrivalTries && !StartRecorded(path)) return false;
    auto card = std::make_shared<CardObject>();
    card->path = path;
    card->ifc.Ntfy = &card->ntfy;
    card->ifc.CardId = -1;
    card->ntfy.hFile = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (card->ntfy.hFile == INVALID_HANDLE_VALUE) {
        card->ntfy.hFile = nullptr;
        // Gone already, or not a card that serves its interface, or one
        // whose start failed.
        if (StartFailed(path)) announceFailed(path);
        return true;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        card->serial = nextSerial_++;
    }
    CM_NOTIFY_FILTER f{};
    f.cbSize = sizeof f;
    f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    f.u.DeviceHandle.hTarget = card->ntfy.hFile;
    if (CM_Register_Notification(&f, reinterpret_cast<PVOID>(static_cast<uintptr_t>(card->serial)), OnCard,
                                 &card->ntfy.hNotify) != CR_SUCCESS)
        card->ntfy.hNotify = nullptr;
    ReadState(*card);
    ReadProductInfo(*card);
    ReadClockStates(*card);
    card->info.ClockMode = card->ifc.ClockMode;
    card->info.Samplerate = card->ifc.Samplerate;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cards_.push_back(card);
    }
    dispatch(card, dcifev_pnp_AddHw, card->info);
    return true;
}

void Library::removal(const std::u16string& path) {
    CardPtr card;
    {
        std::lock_guard<std::mutex> g(mutex_);
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [&](const Item& w) { return SamePath(w.path, path); }),
                       waiting_.end());
        auto it = std::find_if(cards_.begin(), cards_.end(), [&](const CardPtr& c) { return SamePath(c->path, path); });
        if (it != cards_.end()) card = *it;
    }
    // The removal that follows a failed start leaves the card announced as
    // failed (its arrival may not have been looked at yet).
    if (!card) {
        if (StartFailed(path)) announceFailed(path);
        return;
    }
    if (card->failed) return;
    withdraw(card);
    // Opened in the moment between its failed start and the removal.
    if (StartFailed(path)) announceFailed(path);
}

void Library::withdraw(const CardPtr& card) {
    dispatch(card, dcifev_pnp_RemoveHw, card->info);
    {
        std::lock_guard<std::mutex> g(mutex_);
        cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
    }
    if (card->ntfy.hNotify) CM_Unregister_Notification(card->ntfy.hNotify);
    card->ntfy.hNotify = nullptr;
    // The file closes with the last reference (a DSP transfer may hold one).
}

// How often the devices of failed cards are looked at.
constexpr ULONGLONG kPresenceCheckMs = 200;

void Library::announceFailed(const std::u16string& path) {
    auto card = std::make_shared<CardObject>();
    card->path = path;
    card->failed = true;
    card->ifc.Ntfy = &card->ntfy;
    card->ifc.CardId = -1;
    ReadState(*card);
    {
        std::lock_guard<std::mutex> g(mutex_);
        card->serial = nextSerial_++;
        cards_.push_back(card);
        if (!presenceDue_) {
            presenceDue_ = true;
            Item check(Item::Presence);
            check.due = NowMs() + kPresenceCheckMs;
            waiting_.push_back(std::move(check));
        }
    }
    dispatch(card, dcifev_pnp_AddHw, card->info);
}

void Library::checkPresence() {
    std::vector<CardPtr> failed;
    {
        std::lock_guard<std::mutex> g(mutex_);
        presenceDue_ = false;
        for (auto& c : cards_)
            if (c->failed) failed.push_back(c);
    }
    size_t left = 0;
    for (auto& c : failed) {
        bool active = false;
        HKEY key = OpenInterfaceKey(c->path, &active);
        if (key) RegCloseKey(key);
        // Its device went (its start again is the arrival's to handle).
        if (!key) withdraw(c);
        else ++left;
    }
    if (!left) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (presenceDue_) return;
    presenceDue_ = true;
    Item check(Item::Presence);
    check.due = NowMs() + kPresenceCheckMs;
    waiting_.push_back(std::move(check));
}

void Library::custom(uint64_t serial, uint32_t code, uint32_t value) {
    CardPtr card;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& c : cards_)
            if (c->serial == serial) card = c;
    }
    if (!card) return;
    DCIF_CARD_INFO info = card->info;
    switch (code) {
        case NTFY_SAMPLE_RATE:
            card->ifc.Samplerate = card->info.Samplerate = value;
            info = card->info;
            std::memcpy(&info, &value, sizeof value);
            dispatch(card, dcifev_clk_RateChg, info);
            break;
        case NTFY_CLOCK_MODE:
            card->ifc.ClockMode = card->info.ClockMode = value;
            info = card->info;
            std::memcpy(&info, &value, sizeof value);
            dispatch(card, dcifev_clk_ModeChg, info);
            break;
        case NTFY_OUTPUT_VOLUME:
            dispatch(card, dcifev_chn_VolumeChg, info);
            break;
        case NTFY_FPGA_RESET:
            dispatch(card, dcifev_pnp_HwUnAvailable, info);
            break;
        case NTFY_FPGA_REINIT:
            ReadState(*card);
            ReadProductInfo(*card);
            dispatch(card, dcifev_pnp_HwAvailable, card->info);
            break;
        default:
            break;
    }
}

void Library::replay(const RegPtr& reg) {
    std::vector<CardPtr> cards;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cards = cards_;
    }
    for (auto& c : cards) dispatch(c, dcifev_pnp_AddHw, c->info, reg);
    std::lock_guard<std::mutex> g(mutex_);
    reg->live = true;
}

void Library::dispatch(const CardPtr& card, DWORD event, const DCIF_CARD_INFO& info, const RegPtr& only) {
    std::vector<RegPtr> regs;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (only)
            regs.push_back(only);
        else
            for (auto& r : regs_)
                if (r->live) regs.push_back(r);
    }
    for (auto& r : regs) {
        std::lock_guard<std::recursive_mutex> calling(calling_);
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (r->dead) continue;
        }
        const DCIF_CARD_INFO copy = info;
        r->callback(r->user, &card->ifc, event, &copy);
    }
}

void Library::closeAll() {
    std::vector<CardPtr> cards;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cards.swap(cards_);
    }
    for (auto& c : cards) {
        if (c->ntfy.hNotify) CM_Unregister_Notification(c->ntfy.hNotify);
        c->ntfy.hNotify = nullptr;
    }
}

// One span through the driver: read or write `count` (<= 64) words.
int Transfer(HANDLE file, DWORD address, DWORD* words, DWORD count, bool write) {
    REGISTER_WINDOW_ARGS args{};
    args.Index = 0;
    args.Offset = DriverOffset(address);
    args.Count = count;
    uint8_t request[kCoreIfRequestHead + sizeof args];
    const int32_t id = COREIF_REQ_REGISTER_WINDOW;
    std::memcpy(request, &id, sizeof id);
    uint8_t reply[kCoreIfReplyHead + sizeof args];
    if (write) {
        std::memcpy(args.Values, words, 4 * count);
        std::memcpy(request + kCoreIfRequestHead, &args, sizeof args);
        return Request(file, IOCTL_COREIF_SET, request, sizeof request, reply, kCoreIfReplyHead) == COREIF_RES_OK
                   ? DCIF_OK
                   : DCIF_ERR_COMMON;
    }
    std::memcpy(request + kCoreIfRequestHead, &args, offsetof(REGISTER_WINDOW_ARGS, Values));
    if (Request(file, IOCTL_COREIF_GET, request, kCoreIfRequestHead + offsetof(REGISTER_WINDOW_ARGS, Values), reply,
                sizeof reply) != COREIF_RES_OK)
        return DCIF_ERR_COMMON;
    std::memcpy(words, reply + kCoreIfReplyHead + offsetof(REGISTER_WINDOW_ARGS, Values), 4 * count);
    return DCIF_OK;
}

int DspMem(DCIF_HCARD handle, DWORD address, DWORD* words, DWORD count, bool write) {
    if (!words || (address & 3) != 0 || ULONG64(address) + 4ull * count > 0xFFFFFFFFull) return DCIF_ERR_PARAMETER;
    CardPtr card = Lib().card(handle);
    if (!card) return DCIF_ERR_PARAMETER;
    while (count) {
        const DWORD n = ChunkWords(address, count);
        if (const int r = Transfer(card->ntfy.hFile, address, words, n, write); r != DCIF_OK) return r;
        address += 4 * n;
        words += n;
        count -= n;
    }
    return DCIF_OK;
}

}  // namespace

extern "C" {

int dcif_Init(DWORD* Version) {
    if (!Version) return DCIF_ERR_PARAMETER;
    *Version = DCIF_VERSION;
    return Lib().init();
}

int dcif_Done() { return Lib().done(); }

int dcif_RegisterCallback(dcif_EventCallback Callback, void* User, DWORD Flag) {
    return Lib().add(Callback, User, Flag);
}

int dcif_UnregisterCallback(dcif_EventCallback Callback, void* User) { return Lib().remove(Callback, User); }

int dcif_HwUnavailable(DCIF_HCARD Card) { return Lib().card(Card) ? DCIF_OK : DCIF_ERR_PARAMETER; }

int dcif_ReadDspMem(DCIF_HCARD Card, DWORD, DWORD DspAddress, DWORD* Destination, DWORD Count) {
    return DspMem(Card, DspAddress, Destination, Count, false);
}

int dcif_WriteDspMem(DCIF_HCARD Card, DWORD, const DWORD* Source, DWORD DspAddress, DWORD Count) {
    return DspMem(Card, DspAddress, const_cast<DWORD*>(Source), Count, true);
}

}  // extern "C"
