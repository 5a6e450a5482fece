#include "controlpanel/TbMain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <map>
#include <set>

#include "base/text.h"
#include "controlpanel/CardIfc.h"
#include "controlpanel/FwUpload.h"
#include "controlpanel/HwInitError.h"
#include "controlpanel/TbMainHooks.h"
#include "controlpanel/dsm2hlp.h"
#include "controlpanel/dvdrvifc.h"
#include "controlpanel/taskbar.h"
#include "shared/DvSwComp.h"
#include "shared/Tools.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/message_loop.h"
#include "win32/handle.h"
#include "win32/shutdown.h"
#include "win32/thread.h"
#include "win32/synch.h"
#include "win32/wait.h"

bool bTerminate = false;

static_assert(sizeof(TCardConfig) == 1248);

namespace {

std::u16string U16(const std::wstring& s) { return base::to_u16(s); }

int Ask(const std::wstring& Text, const wchar_t* Caption, UINT Icon) {
    return MessageBoxW(nullptr, U16(Text).c_str(), U16(Caption).c_str(), MB_YESNO | Icon);
}

std::wstring Printf(const wchar_t* Format, ...) {
    wchar_t buf[2048];
    va_list args;
    va_start(args, Format);
    std::vswprintf(buf, std::size(buf), Format, args);
    va_end(args);
    return buf;
}

std::wstring AnsiText(const char* Chars, size_t Max) {
    return base::to_wide(base::from_codepage(std::string_view(Chars, strnlen(Chars, Max)), 1252));
}

// Product codes packed as PRODUCT_INFO_BASE holds them: the first
// character in the highest byte.
constexpr uint32_t Packed(const char (&Code)[5]) {
    return uint32_t(uint8_t(Code[0])) << 24 | uint32_t(uint8_t(Code[1])) << 16 | uint32_t(uint8_t(Code[2])) << 8 |
           uint32_t(uint8_t(Code[3]));
}
constexpr std::array<uint32_t, 7> kSupportedProducts = {Packed("4980"), Packed("4981"), Packed("4982"), Packed("4780"),
                                                        Packed("4782"), Packed("8320"), Packed("8110")};

// The forms by the 32-bit id the engine carries as its user value.
std::mutex& FormsLock() {
    static std::mutex m;
    return m;
}
std::map<uint32_t, TfrmTbMain*>& Forms() {
    static std::map<uint32_t, TfrmTbMain*> m;
    return m;
}

// The window procedure of the main form's class.
LRESULT MainWndProc(HWND Wnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_NCCREATE) return TRUE;
    TfrmTbMain* form = nullptr;
    {
        std::lock_guard g(FormsLock());
        for (const auto& [id, f] : Forms())
            if (f->Handle() == Wnd) form = f;
    }
    if (form) return form->WndProc(Msg, wParam, lParam);
    if (Msg == WM_CLOSE) return 0;
    return DefWindowProcW(Wnd, Msg, wParam, lParam);
}

}  // namespace

TSyncCall::TDone::TDone() : Event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
TSyncCall::TDone::~TDone() { CloseHandle(Event); }

void TSyncCall::Finish() {
    if (Waiter) SetEvent(Waiter->Event);
}

void ShowErrorBox(const std::wstring& Text) {
    MessageBoxW(nullptr, U16(Text).c_str(), U16(ui::application_title() + L" Error").c_str(), MB_OK | MB_ICONERROR);
}

bool ServiceStateCheck() {
    TDvSwCompCfg cfg;
    DWORD state = 0;
    try {
        if (cfg.Init(DVSWCOMP_COMPONENT_ID, kSwCompStateAccess)) state = cfg.State();
    } catch (const Exception&) {
        state = 0;
    }
    struct Test {
        DWORD Mask;
        const wchar_t* Text;
    };
    static constexpr Test kTests[] = {
        {0x80010000, L"Service Fehler. Konnte keine Verbindung zu Dravik Core Interface herstellen."},
        {0x80020000, L"Service Fehler. Konnte Session Notification Changes nicht initialisieren."},
        {0x80040000, L"Service Fehler. Konnte sich nicht f\u00fcr Session Notification Changes registrieren."},
        {0x80080000, L"Service Fehler. Ausnahme aufgetreten."},
    };
    if (state == 0) ShowErrorBox(L"Service Fehler. Status unbekannt.");
    for (const Test& t : kTests)
        if ((state & t.Mask) == t.Mask) ShowErrorBox(t.Text);
    if ((state & 0x8001) == 0x8001) {
        const std::wstring question = Printf(
            L"Die f\u00fcr Anwendungen verf\u00fcgbaren Systemresourcen Ihres Computers mussten erh\u00f6ht werden. "
            L"Windows muss neu gestartet werden, um die \u00c4nderungen zu \u00fcbernehmen. %ls kann erst nach einem "
            L"Windows Neustart erfolgreich ausgef\u00fchrt werden.\r\nM\u00f6chten Sie den Windows Neustart jetzt "
            L"durchf\u00fchren?",
            ui::application_title().c_str());
        if (Ask(question, L"Information", MB_ICONINFORMATION) == IDYES) Reboot();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the form

TfrmTbMain::TfrmTbMain() : fReleasing(std::make_shared<std::atomic<bool>>(false)) {
    // FormCreate.
    setWindowTitle(QString::fromWCharArray(kTbMainCaption));
    VclThreadId = GetCurrentThreadId();
    SupportedProducts = kSupportedProducts;
    {
        static std::atomic<uint32_t> nextId{0};
        FormId = ++nextId;
        std::lock_guard g(FormsLock());
        Forms()[FormId] = this;
    }
    static const ATOM registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = MainWndProc;
        const std::u16string cls = U16(kTbMainClass);
        wc.lpszClassName = cls.c_str();
        return RegisterClassExW(&wc);
    }();
    (void)registered;
    hWnd = CreateWindowExW(0, U16(kTbMainClass).c_str(), U16(kTbMainCaption).c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                           nullptr, nullptr);
    ui::attach_message_queue();

    ReadGeneralSettings();
    bTerminate = true;
    if (!Init_DCIF()) return;
    lstCards = std::make_unique<std::vector<TCardInst*>>();
    lstActiveCards = std::make_unique<std::vector<TCardInst*>>();
    SetUpMenus();
    if (!Register_DCIF() || !Init_DSM2() || !Register_DSM2()) return;
    tray_hooks::LoadDefaultSetup(*this);
    tray_hooks::ReadHotKeys(*this);
    if (bDiag && !lstActiveCards->empty()) {
        PostMessageW(hWnd, WM_TRAY_OPEN_MAINTENANCE, 0, 0);
        PostMessageW(hWnd, WM_TRAY_OPEN_STATUS, 0, reinterpret_cast<LPARAM>(lstActiveCards->front()));
    }
    bTerminate = false;
}

TfrmTbMain::~TfrmTbMain() {
    // FormDestroy.
    SaveFormState();
    lstClosedWnds.clear();
    Release_DCIF_DSM2();
    // Blocks posted but never taken go with their window.
    MSG msg;
    while (hWnd && PeekMessageW(&msg, hWnd, WM_TRAY_SYNC_CALL, WM_TRAY_SYNC_CALL, PM_REMOVE)) {
        auto* call = reinterpret_cast<TSyncCall*>(msg.lParam);
        if (!call) continue;
        call->Finish();
        delete call;
    }
    std::set<TCardInst*> cards;
    if (lstCards) cards.insert(lstCards->begin(), lstCards->end());
    if (lstActiveCards) cards.insert(lstActiveCards->begin(), lstActiveCards->end());
    lstToolWindows.clear();
    for (TCardInst* c : cards) delete c;
    lstCards.reset();
    lstActiveCards.reset();
    {
        std::lock_guard g(FormsLock());
        Forms().erase(FormId);
    }
    if (hWnd) DestroyWindow(hWnd);
}

void TfrmTbMain::SaveFormState() {
    tray_hooks::StopLevelTimer(*this);
    for (TSyncCall* call : lstSyncFns) {
        call->Finish();
        delete call;
    }
    lstSyncFns.clear();
}

TfrmTbMain* TfrmTbMain::FormOfId(uint32_t Id) {
    std::lock_guard g(FormsLock());
    const auto it = Forms().find(Id);
    return it == Forms().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- binding

namespace {

// One binding step: entered only from the state below it (already done
// counts as success), the machine stepped up when Call succeeds.
template <class Fn>
bool BindStep(TContStateMachine<TInitState>& Sm, TInitState S, Fn Call) {
    const TSmResult r = Sm.CheckEnter(S);
    if (r == smrAlreadyDone) return true;
    if (r != smrOk || !Call()) return false;
    Sm.ChangeToNext();
    return true;
}

bool DcifOk(int Res, const wchar_t* Failure) {
    if (Res == DCIF_OK) return true;
    std::wstring text;
    DcifResultText(Res, text);
    ShowErrorBox(Failure + text);
    return false;
}

bool Dsm2BindOk(int32_t Res, const wchar_t* Operation) {
    if (Res == 0) return true;
    ShowErrorBox(Dsm2ErrorText(Res, Operation));
    return false;
}

}  // namespace

bool TfrmTbMain::Init_DCIF() {
    return BindStep(DCIF_State, TInitState::isInitialized, [] {
        DWORD version = 0;
        if (!DcifOk(dcif_Init(&version), L"Dravik Core Interface Initialization FAILED. \r\n")) return false;
        if (version == DCIF_VERSION) return true;
        ShowErrorBox(Printf(L"Dravik Core Interface has an invalid Version %d.%d.%d.%d", int(version >> 24 & 0xFF),
                            int(version >> 16 & 0xFF), int(version >> 8 & 0xFF), int(version & 0xFF)));
        dcif_Done();
        return false;
    });
}

bool TfrmTbMain::Register_DCIF() {
    return BindStep(DCIF_State, TInitState::isRegistered, [this] {
        return DcifOk(dcif_RegisterCallback(OnDcifEvent, this, 0), L"Register at Dravik Core Interface Callback FAILED. \r\n");
    });
}

bool TfrmTbMain::Init_DSM2() {
    return BindStep(DSM2_State, TInitState::isInitialized, [this] {
        std::array<uint32_t, 7> products = SupportedProducts;
        // Every product passed is one the engine serves, and the engine
        // answers 3 (no product supported) before it initialises anything:
        // 3 is a failed binding here.
        return Dsm2BindOk(dsm2_wrapper_init_multifiltered(products.data(), int32_t(products.size())),
                          L"DSP API Initialization");
    });
}

bool TfrmTbMain::Register_DSM2() {
    return BindStep(DSM2_State, TInitState::isRegistered, [this] {
        return Dsm2BindOk(dsm2_RegisterCallback(OnDsm2Event, FormId), L"DSP API Callback Registration");
    });
}

void TfrmTbMain::Release_DCIF_DSM2() {
    fReleasing->store(true);
    if (DSM2_State.CheckLeave(TInitState::isRegistered) == smrOk) {
        Dsm2Ok(dsm2_UnregisterCallback(OnDsm2Event, FormId), L"dsm2_UnregisterCallback");
        DSM2_State.SetState(TInitState::isInitialized);
    }
    if (DSM2_State.CheckLeave(TInitState::isInitialized) == smrOk) {
        Dsm2Ok(dsm2_wrapper_done(), L"dsm2_wrapper_done");
        DSM2_State.SetState(TInitState::isNA);
    }
    if (DCIF_State.CheckLeave(TInitState::isRegistered) == smrOk) {
        dcif_UnregisterCallback(OnDcifEvent, this);
        DCIF_State.SetState(TInitState::isInitialized);
    }
    if (DCIF_State.CheckLeave(TInitState::isInitialized) == smrOk) {
        dcif_Done();
        DCIF_State.SetState(TInitState::isNA);
    }
    fReleasing->store(false);
}

// ---------------------------------------------------------------- callbacks

void TfrmTbMain::OnDcifEvent(void* User, DCIF_HCARD Card, DWORD Event, const DCIF_CARD_INFO*) {
    auto* form = static_cast<TfrmTbMain*>(User);
    switch (Event) {
    case dcifev_pnp_AddHw:
        if (form->IsSupportedProduct(Card)) CallInGuiThread(form, Card, 0, &TfrmTbMain::OnDcifAddHw);
        break;
    case dcifev_pnp_RemoveHw:
        // The library frees the card object when this returns.
        CallInGuiThread(form, Card, 0, &TfrmTbMain::OnDcifRemoveHw, nullptr, true);
        break;
    case dcifev_clk_RateChg:
    case dcifev_clk_ModeChg:
    case dcifev_chn_RouteChg:
    case dcifev_chn_VolumeChg:
        CallInGuiThread(form, Card, 0, &TfrmTbMain::OnDcifCardChange);
        break;
    case dcifev_pnp_HwAvailable:
        if (form->IsSupportedProduct(Card)) CallInGuiThread(form, Card, 0, &TfrmTbMain::OnDcifHwAvailable);
        break;
    case dcifev_pnp_HwUnAvailable:
        CallInGuiThread(form, Card, 0, &TfrmTbMain::OnDcifHwUnavailable);
        break;
    default:
        break;
    }
}

int32_t DSM2_CALLBACK_CONV TfrmTbMain::OnDsm2Event(uint32_t User, void* CardPtr, TDSM2_EVENT Event,
                                                   DSM2_EVINF Payload) {
    TfrmTbMain* form = FormOfId(User);
    if (!form) return 0;
    auto* card = static_cast<DCIF_HCARD>(CardPtr);
    switch (Event) {
    case TDSM2_EVENT::dsm2_ev_pnp_AddHw:
        if (form->IsSupportedProduct(card))
            CallInGuiThread(form, card, Payload.instance.instance, &TfrmTbMain::OnDsm2AddHw);
        break;
    case TDSM2_EVENT::dsm2_ev_pnp_RemoveHw:
        CallInGuiThread(form, card, 0, &TfrmTbMain::OnDsm2RemoveHW);
        break;
    case TDSM2_EVENT::dsm2_ev_ValueChange:
        CallInGuiThread(form, card, 0, &TfrmTbMain::OnDsm2ValueChange, &Payload.value_change);
        break;
    case TDSM2_EVENT::dsm2_ev_pnp_HwAvailable:
        if (form->IsSupportedProduct(card))
            CallInGuiThread(form, card, Payload.instance.instance, &TfrmTbMain::OnDsm2HwAvailable);
        break;
    case TDSM2_EVENT::dsm2_ev_pnp_HwUnAvailable:
        CallInGuiThread(form, card, 0, &TfrmTbMain::OnDsm2HwUnavailable);
        break;
    default:
        break;
    }
    return 0;
}

void TfrmTbMain::CallInGuiThread(TfrmTbMain* Form, DCIF_HCARD Card, uintptr_t Data, TSyncFn Fn,
                                 const DSM2_EVINF_VALUE_CHANGE* Value, bool WaitDone) {
    if (GetCurrentThreadId() == Form->VclThreadId) {
        DSM2_EVINF_VALUE_CHANGE copy{};
        if (Value) {
            copy = *Value;
            Data = reinterpret_cast<uintptr_t>(&copy);
        }
        Form->RunHandler(Fn, Card, Data);
        return;
    }
    auto* call = new TSyncCall;
    call->Fn = Fn;
    call->Form = Form;
    call->Card = Card;
    call->Data = Data;
    if (Value) {
        call->Value = *Value;
        call->Data = reinterpret_cast<uintptr_t>(&call->Value);
    }
    std::shared_ptr<TSyncCall::TDone> waiter;
    const std::shared_ptr<std::atomic<bool>> releasing = Form->fReleasing;
    if (WaitDone && !releasing->load()) call->Waiter = waiter = std::make_shared<TSyncCall::TDone>();
    if (!PostMessageW(Form->hWnd, WM_TRAY_SYNC_CALL, 0, reinterpret_cast<LPARAM>(call))) {
        delete call;
        return;
    }
    if (!waiter) return;
    while (WaitForSingleObject(waiter->Event, 10) == WAIT_TIMEOUT && !releasing->load()) {
    }
}

void TfrmTbMain::RunHandler(TSyncFn Fn, DCIF_HCARD Card, uintptr_t Data) {
    try {
        (this->*Fn)(Card, Data);
    } catch (const Exception& e) {
        ShowErrorBox(e.Message());
    } catch (const std::exception& e) {
        ShowErrorBox(base::to_wide(std::string_view(e.what())));
    }
}

void TfrmTbMain::RunSyncCall(TSyncCall* Call) {
    if (!Call) return;
    if (!Call->Fn) {
        Call->Finish();
        delete Call;
        return;
    }
    lstSyncFns.push_back(Call);
    if (lstSyncFns.size() > 1) return;  // the running pass takes it
    while (!lstSyncFns.empty()) {
        TSyncCall* call = lstSyncFns.front();
        call->Form->RunHandler(call->Fn, call->Card, call->Data);
        // The list may have been emptied by the form's destruction.
        if (lstSyncFns.empty() || lstSyncFns.front() != call) break;
        lstSyncFns.pop_front();
        call->Finish();
        delete call;
    }
}

LRESULT TfrmTbMain::WndProc(UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_TRAY_SYNC_CALL:
        RunSyncCall(reinterpret_cast<TSyncCall*>(lParam));
        return 0;
    case WM_CLOSE:
        ExitClick();
        return 0;
    case WM_QUERYENDSESSION:
        return 1;
    case WM_ENDSESSION:
        if (wParam) ExitClick();
        return 0;
    default:
        return DefWindowProcW(hWnd, Msg, wParam, lParam);
    }
}

// ---------------------------------------------------------------- cards

bool TfrmTbMain::IsSupportedProduct(DCIF_HCARD Card) {
    if (!Card) return false;
    const uint32_t pid = Card->ProductInfo.Base.PID;
    if (std::find(SupportedProducts.begin(), SupportedProducts.end(), pid) != SupportedProducts.end()) return true;
    return cardifc::Name(*Card).find(kTbMainCaption) != std::wstring::npos;
}

bool TfrmTbMain::HasDspWindows(TCardInst* Card) {
    return SupportsWindow(Card, tray_hooks::kMixerWindow) || SupportsWindow(Card, tray_hooks::kRoutingWindow);
}

void TfrmTbMain::RebuildCardMenu() { tray_hooks::RebuildCardMenu(*this); }

void TfrmMain::RebuildCardMenu() { TfrmTbMain::RebuildCardMenu(); }

TCardInst* TfrmTbMain::FindCardInst(DCIF_HCARD Card, const std::vector<TCardInst*>* List) const {
    if (!List) return nullptr;
    for (TCardInst* c : *List)
        if (c->CardIfc() == Card) return c;
    return nullptr;
}

void TfrmTbMain::SortByName(std::vector<TCardInst*>& List) {
    std::stable_sort(List.begin(), List.end(), [](TCardInst* a, TCardInst* b) {
        return cardifc::Name(*a->CardIfc()) < cardifc::Name(*b->CardIfc());
    });
}

bool TfrmTbMain::ReadCardConfig(TCardInst* CardInst) {
    return DeviceIoRead(cardifc::FileHandle(*CardInst->CardIfc()), IOCTL_COREIF_GET_CONFIG, &CardInst->Cfg,
                        sizeof(TCardConfig));
}

TCardInst* TfrmTbMain::NextActiveCard(const std::vector<TCardInst*>& List, TCardInst* CardInst) const {
    auto at = CardInst ? std::find(List.begin(), List.end(), CardInst) : List.end();
    auto from = at == List.end() ? List.begin() : at + 1;
    for (auto it = from; it != List.end(); ++it) {
        const uint32_t s = (*it)->CardIfc()->InitInfo.State;
        if (s == 2 || s == 3 || s == 6 || s == 9) return *it;
    }
    return nullptr;
}

void TfrmTbMain::OnDcifAddHw(DCIF_HCARD Card, uintptr_t) {
    if (!lstCards || FindCardInst(Card, lstCards.get())) return;
    auto* ci = new TCardInst(Card);
    if (IsValidHandle(cardifc::FileHandle(*Card)) && !ReadCardConfig(ci)) {
        delete ci;
        ReportUnreadCard(Card);
        return;
    }
    lstCards->push_back(ci);
    SortByName(*lstCards);
    if (bDiag) tray_hooks::RefreshMaintenanceCards(*this);
    if (Card->InitInfo.State == dcif_cis_Active && !HasDspWindows(ci)) PublishCard(ci);
    // An engine instance that came before its card was listed.
    const auto early = std::find_if(lstEarlyInstances.begin(), lstEarlyInstances.end(),
                                    [Card](const auto& e) { return e.first == Card; });
    if (early != lstEarlyInstances.end()) {
        ci->hDsm2 = early->second;
        lstEarlyInstances.erase(early);
        PublishCard(ci);
    }
}

void TfrmTbMain::OnDcifHwAvailable(DCIF_HCARD Card, uintptr_t Data) {
    if (!lstCards) return;
    TCardInst* ci = FindCardInst(Card, lstCards.get());
    if (!ci) {
        OnDcifAddHw(Card, Data);
        return;
    }
    if (Card->InitInfo.State == dcif_cis_Active && !HasDspWindows(ci)) PublishCard(ci);
}

// A card pulled out while its arrival waited in the queue cannot be read
// either; its removal follows within moments and drops the report. The box
// shows from the message loop, outside the pass over the queued callbacks,
// so that it holds up neither the start nor the callbacks behind it.
void TfrmTbMain::ReportUnreadCard(DCIF_HCARD Card) {
    constexpr int kReportDelayMs = 2000;
    const std::wstring text = Printf(L"OnDcifAddHW: Read Configuration of %ls FAILED.", cardifc::Name(*Card).c_str());
    lstUnreadCards.push_back(Card);
    QTimer::singleShot(kReportDelayMs, this, [this, Card, text] {
        const auto it = std::find(lstUnreadCards.begin(), lstUnreadCards.end(), Card);
        if (it == lstUnreadCards.end()) return;
        lstUnreadCards.erase(it);
        ShowErrorBox(text);
    });
}

void TfrmTbMain::OnDcifRemoveHw(DCIF_HCARD Card, uintptr_t) {
    std::erase(lstUnreadCards, Card);
    std::erase_if(lstEarlyInstances, [Card](const auto& e) { return e.first == Card; });
    TCardInst* ci = FindCardInst(Card, lstCards.get());
    if (!ci) return;
    UnpublishCard(ci, !HasDspWindows(ci));
    std::erase(*lstCards, ci);
    FreeCardInstIfUnused(ci);
}

void TfrmTbMain::OnDcifHwUnavailable(DCIF_HCARD Card, uintptr_t) {
    TCardInst* ci = FindCardInst(Card, lstCards.get());
    if (ci && !HasDspWindows(ci)) UnpublishCard(ci, false);
}

void TfrmTbMain::OnDcifCardChange(DCIF_HCARD Card, uintptr_t) { FindCardInst(Card, lstActiveCards.get()); }

void TfrmTbMain::OnDsm2AddHw(DCIF_HCARD Card, uintptr_t Data) {
    if (!lstCards) return;
    TCardInst* ci = FindCardInst(Card, lstCards.get());
    if (!ci) {
        std::erase_if(lstEarlyInstances, [Card](const auto& e) { return e.first == Card; });
        lstEarlyInstances.emplace_back(Card, static_cast<DSM2_HANDLE>(Data));
        return;
    }
    ci->hDsm2 = static_cast<DSM2_HANDLE>(Data);
    PublishCard(ci);
}

void TfrmTbMain::OnDsm2HwAvailable(DCIF_HCARD Card, uintptr_t Data) {
    if (FindCardInst(Card, lstActiveCards.get())) return;
    OnDsm2AddHw(Card, Data);
}

void TfrmTbMain::OnDsm2RemoveHW(DCIF_HCARD Card, uintptr_t) {
    std::erase_if(lstEarlyInstances, [Card](const auto& e) { return e.first == Card; });
    TCardInst* ci = FindCardInst(Card, lstActiveCards.get());
    if (!ci) ci = FindCardInst(Card, lstCards.get());
    if (!ci) return;
    UnpublishCard(ci, true);
    FreeCardInstIfUnused(ci);
}

void TfrmTbMain::OnDsm2HwUnavailable(DCIF_HCARD Card, uintptr_t) {
    std::erase_if(lstEarlyInstances, [Card](const auto& e) { return e.first == Card; });
    if (TCardInst* ci = FindCardInst(Card, lstActiveCards.get())) UnpublishCard(ci, false);
}

void TfrmTbMain::OnDsm2ValueChange(DCIF_HCARD Card, uintptr_t Data) {
    TCardInst* ci = FindCardInst(Card, lstActiveCards.get());
    if (ci && Data) ci->DsmValueChanged(*reinterpret_cast<const DSM2_EVINF_VALUE_CHANGE*>(Data));
}

void TfrmTbMain::PublishCard(TCardInst* CardInst) {
    if (CardInst->bPublished) return;
    lstActiveCards->push_back(CardInst);
    SortByName(*lstActiveCards);
    bInWndClsInstLimit = MaxWndClsInstances < int(lstActiveCards->size());
    ConnectCardInstWithGUI(CardInst);
    Dsm2Ok(dsm2_instance_start(CardInst->hDsm2), L"dsm2_instance_start");
    PassCardLists();
    RebuildCardMenu();
    if (bReOpenWindows) tray_hooks::ReOpenLastWindows(*this);
    CardInst->bPublished = true;
}

void TfrmTbMain::UnpublishCard(TCardInst* CardInst, bool Closing) {
    if (!CardInst->bPublished && !Closing) return;
    SaveGeneralSettings();
    std::erase(*lstActiveCards, CardInst);
    for (TToolWindow* w : ToolWindows()) {
        if (w->Card() != CardInst) continue;
        if (bInWndClsInstLimit && !lstActiveCards->empty())
            w->SetCard(lstActiveCards->front());
        else if (Closing)
            CloseAndFreeWindow(w);
        else
            w->hide();
    }
    bInWndClsInstLimit = MaxWndClsInstances < int(lstActiveCards->size());
    PassCardLists();
    RebuildCardMenu();
    CardInst->bPublished = false;
}

void TfrmTbMain::FreeCardInstIfUnused(TCardInst* CardInst) {
    if (FindCardInst(CardInst->CardIfc(), lstCards.get()) == CardInst ||
        FindCardInst(CardInst->CardIfc(), lstActiveCards.get()) == CardInst)
        return;
    FreeCardInst(CardInst);
    if (lstCards->empty() && lstActiveCards->empty() && !bDiag) ExitClick();
    if (bDiag) tray_hooks::RefreshMaintenanceCards(*this);
}

void TfrmTbMain::FreeCardInst(TCardInst* CardInst) {
    // A withdrawn card's hidden windows still hold it: they go first.
    for (TToolWindow* w : ToolWindows())
        if (w->Card() == CardInst) CloseAndFreeWindow(w);
    delete CardInst;
}

TToolWindow* TfrmTbMain::OpenWindow(int WndClass, TCardInst* CardInst, bool ShowIt) {
    lstToolWindows.push_back(std::make_unique<TToolWindow>(WndClass, CardInst));
    if (ShowIt) lstToolWindows.back()->show();
    return lstToolWindows.back().get();
}

std::vector<TToolWindow*> TfrmTbMain::ToolWindows() const {
    std::vector<TToolWindow*> out;
    for (const auto& w : lstToolWindows) out.push_back(w.get());
    return out;
}

void TfrmTbMain::CloseAndFreeWindow(TToolWindow* Window) {
    std::erase_if(lstToolWindows, [Window](const auto& w) { return w.get() == Window; });
}

void TfrmTbMain::PassCardLists() {
    for (const auto& w : lstToolWindows) w->SetCardList(*lstActiveCards);
}

void TfrmTbMain::ConnectCardInstWithGUI(TCardInst* CardInst) { tray_hooks::ConnectCardInstWithGUI(*this, CardInst); }
void TfrmTbMain::SetUpMenus() { tray_hooks::SetUpMenus(*this); }
void TfrmTbMain::ReadGeneralSettings() { tray_hooks::ReadGeneralSettings(*this); }
void TfrmTbMain::SaveGeneralSettings() { tray_hooks::SaveGeneralSettings(*this); }

// ---------------------------------------------------------------- start-up questions

void TfrmTbMain::CheckStates() {
    if (InCheckStates) return;
    InCheckStates = true;
    struct Guard {
        bool& Flag;
        ~Guard() { Flag = false; }
    } guard{InCheckStates};
    if (!lstCards || lstCards->empty()) {
        bTerminate = true;
        return;
    }
    for (TCardInst* ci : std::vector<TCardInst*>(*lstCards)) {
        const DCIF_CARD_INIT_INFO& ii = ci->CardIfc()->InitInfo;
        if (ii.State != dcif_cis_Failed) continue;
        const std::wstring name = cardifc::Name(*ci->CardIfc());
        if (ii.StateMinor != 0 && ii.StateMinor != 1 && ii.StateMinor != -11)
            ShowHwInitError(name, ii.StateMinor);
        else
            ShowErrorBox(Printf(L"Initialization of \"%ls\" FAILED.\r\n%ls\r\nStateMajor: %.8X\r\nStateMinor: %d\r\nStage: %d",
                                name.c_str(), AnsiText(ii.StateMsg, sizeof ii.StateMsg).c_str(),
                                unsigned(ii.StateMajor), int(ii.StateMinor), int(ii.Stage)));
    }
    bool uploaded = false;
    bool firstPass = true;
    std::set<TCardInst*> done;  // each card is flashed at most once per start
    for (;;) {
        std::vector<TCardInst*> cards;
        std::wstring names;
        bool force = false;
        for (TCardInst* ci : *lstCards) {
            if (ci->CardIfc()->InitInfo.State != dcif_cis_ActiveForUpdate || done.count(ci)) continue;
            cards.push_back(ci);
            if (!names.empty()) names += L", ";
            names += L"\"" + cardifc::Name(*ci->CardIfc()) + L"\"";
            force = force || ci->Cfg.PciCfg.ForceFwUpload != 0;
        }
        if (cards.empty()) break;
        const wchar_t* format =
            force ? L"Die Firmware der %ls soll aktualisiert werden.\r\nM\u00f6chten Sie die Aktualisierung jetzt "
                    L"durchf\u00fchren?"
                  : L"Die Firmware der %ls ist nicht mit der aktuellen Treiberversion kompatibel.\r\nM\u00f6chten Sie "
                    L"jetzt die notwendige Aktualisierung der Firmware durchf\u00fchren?";
        const uint32_t flags = force ? 6 : 5;
        if (firstPass && Ask(Printf(format, names.c_str()), L"Error", MB_ICONERROR) != IDYES) break;
        firstPass = false;
        done.insert(cards.begin(), cards.end());
        if (!UploadFirmware(*this, cards, flags)) {
            ExitClick();
            break;
        }
        uploaded = true;
        Sleep(100);
    }
    if (uploaded) UpdateCardStates_CheckShutDown();
}

bool TfrmTbMain::UpdateProductInfo(TCardInst* CardIfc) {
    TCardIfc* card = CardIfc->CardIfc();
    return CiGetLocked(card, COREIF_REQ_PRODUCT_INFO, &card->ProductInfo, sizeof(PRODUCT_INFO)) == COREIF_RES_OK;
}

void TfrmTbMain::UpdateCardStates_CheckShutDown() {
    bool powerOff = false, restart = false;
    for (TCardInst* ci : *lstCards) {
        uint32_t& state = ci->CardIfc()->InitInfo.State;
        if (state >= dcif_cis_Updated) UpdateProductInfo(ci);
        if (state == dcif_cis_Updated_Active) {
            state = dcif_cis_Active;
        } else if (state >= dcif_cis_Updated_ActiveForUpdate && state <= dcif_cis_Reset) {
            powerOff = powerOff || state == dcif_cis_Updated_NeedShutdown;
            restart = restart || state == dcif_cis_Updated_NeedRestart;
            state = dcif_cis_ActiveForUpdate;
        }
    }
    if (powerOff) {
        if (Ask(L"Damit die Aktualisierung wirksam wird, muss der Computer heruntergefahren und AUSGESCHALTET "
                L"werden.\r\nSoll der Computer jetzt heruntergefahren und ausgeschaltet werden?",
                L"Information", MB_ICONINFORMATION) == IDYES)
            ExitWindowsWithPrivilege(EWX_FORCE | EWX_SHUTDOWN);
    } else if (restart) {
        if (Ask(L"Damit die Aktualisierung wirksam wird, ist ein Windows Neustart erforderlich.\r\nSoll der Neustart "
                L"jetzt durchgef\u00fchrt werden ?",
                L"Information", MB_ICONINFORMATION) == IDYES)
            Reboot();
    }
}

void TfrmTbMain::ExitClick() {
    if (bInExit) return;
    bInExit = true;
    SaveGeneralSettings();
    if (bDiag) tray_hooks::CloseMaintenance(*this);
    lstToolWindows.clear();
    bTerminate = true;
}

// ---------------------------------------------------------------- the program

TTrayProgram::TTrayProgram() = default;
TTrayProgram::~TTrayProgram() { End(); }

bool TTrayProgram::Start() {
    // An older instance closes itself; this one waits (a few seconds at
    // most) until its window is gone, so that the two never hold the same
    // hotkeys or cards.
    const std::u16string cls = U16(kTbMainClass), caption = U16(kTbMainCaption);
    if (HWND older = FindWindowW(cls.c_str(), caption.c_str())) {
        PostMessageW(older, WM_CLOSE, 0, 0);
        for (int i = 0; i < 100 && FindWindowW(cls.c_str(), caption.c_str()) == older; ++i) Sleep(50);
    }
    if (!ServiceStateCheck()) return false;
    frmMain = std::make_unique<TfrmMain>();
    ui::process_messages();
    frmMain->CheckStates();
    if (bTerminate) return false;
    bIconAdded = TrayIconAdd(nullptr, frmMain->Handle(), WM_TRAY_ICON, kTrayTip);
    return bIconAdded;
}

void TTrayProgram::Run() {
    if (!frmMain || !bIconAdded) return;
    while (!bTerminate) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    TrayIconRemove();
    bIconAdded = false;
}

void TTrayProgram::End() { frmMain.reset(); }

int RunApplication() {
    TTrayProgram program;
    if (program.Start()) program.Run();
    program.End();
    return 0;
}
