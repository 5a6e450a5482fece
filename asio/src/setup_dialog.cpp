#include "setup_dialog.h"

#include <algorithm>
#include <charconv>

#include "ansi_text.h"
#include "records.h"
#include "resources.h"
#include "ui/dialogs.h"
#include <windows.h>

namespace dvasio {
namespace {

constexpr uint32_t kSizeLimit = 32767;
constexpr size_t kMaxAlias = 31;

bool contains(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

std::optional<uint32_t> parse_size(const std::string& text) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

void error_box(UINT id) {
    std::u16string text = AnsiToWide(LoadLibraryString(id));
    MessageBoxW(nullptr, text.c_str(), u"Asio Setup", MB_OK | MB_ICONERROR);
}

}  // namespace

std::optional<TBufferSizeList> TDeviceBufferSizes::Query(const std::vector<uint32_t>& ids) {
    // The driver does not read the input but needs one: an empty selection
    // sends a single zero word.
    std::vector<uint32_t> in = ids.empty() ? std::vector<uint32_t>{0} : ids;
    ASIO_BUFFER_SIZE_LIST reply{};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = DeviceIoControl(device_, AsioFunctionCode(IOCTL_ASIO_MAP_BUFFER_SIZE_LIST, true, true), in.data(),
                              static_cast<DWORD>(4 * in.size()), &reply, sizeof reply, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    if (!ok || done < sizeof reply) return std::nullopt;
    TBufferSizeList list;
    list.MinSize = reply.MinSize;
    list.MaxSize = reply.MaxSize;
    if (reply.NumEntries > 0 && reply.Entries) {
        const auto* entries = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(reply.Entries));
        list.Entries.assign(entries, entries + reply.NumEntries);
    }
    return list;
}

TAsioSetupModel::TAsioSetupModel(std::vector<TCardOrder> orders, TDeviceTable table,
                                 std::optional<TAsioSettings> current, std::string key_name, TBufferSizeSource& sizes)
    : orders_(std::move(orders)),
      table_(std::move(table)),
      current_(std::move(current)),
      key_name_(std::move(key_name)),
      source_(sizes) {
    mode_ = ReadDevSelMode(key_name_);
    emulate_ = ReadEmuAsioFormat18(key_name_) != 0;
    priority_ = current_ ? std::min(current_->Priority, kDefaultPriority) : kDefaultPriority;
    Fill(IDC_LIST_RECORD, table_.Inputs);
    Fill(IDC_LIST_PLAYBACK, table_.Outputs);
    if (mode_ == 0) SelectMode(0);
    RefreshSizes(current_ ? current_->BufferSize : ASIO_BUFSIZE_AUTO);
}

void TAsioSetupModel::Fill(int list, const std::vector<TDeviceEntry>& entries) {
    std::vector<Item>& out = items(list);
    out.clear();
    for (const TCardOrder& order : orders_)
        for (const TDeviceEntry& e : entries) {
            if (!contains(order.DeviceIds, e.DeviceId)) continue;
            bool checked = current_ ? contains(current_->DeviceIds, e.DeviceId) : true;
            out.push_back({e.Name, e.Name, e.DeviceId, checked});
        }
}

void TAsioSetupModel::SelectMode(uint32_t mode) {
    mode_ = mode == 1 ? 1 : 0;
    if (mode_ == 0) {
        for (Item& i : record_) i.Checked = false;
        for (Item& i : playback_) i.Checked = false;
    }
}

void TAsioSetupModel::SetChecked(int list, size_t index, bool checked) {
    if (!ListsEnabled() || index >= items(list).size()) return;
    items(list)[index].Checked = checked;
    RefreshSizes(std::nullopt);
}

void TAsioSetupModel::EditAlias(int list, size_t index, const std::string& text) {
    if (index >= items(list).size()) return;
    Item& i = items(list)[index];
    i.Alias = text.empty() ? i.DeviceName : text.substr(0, kMaxAlias);
}

void TAsioSetupModel::SetPriority(uint32_t priority) { priority_ = std::min(priority, kDefaultPriority); }

void TAsioSetupModel::SetEmulate(bool on) { emulate_ = on; }

void TAsioSetupModel::SelectSize(int index) {
    if (index >= 0 && static_cast<size_t>(index) < sizes_.size()) size_index_ = index;
}

void TAsioSetupModel::SetBufferSizeText(const std::string& text) { edit_text_ = text; }

void TAsioSetupModel::RefreshSizes(std::optional<uint32_t> requested) {
    std::vector<uint32_t> ids;
    for (const Item& i : record_)
        if (i.Checked) ids.push_back(i.DeviceId);
    for (const Item& i : playback_)
        if (i.Checked) ids.push_back(i.DeviceId);
    std::optional<TBufferSizeList> reply = source_.Query(ids);
    std::optional<uint32_t> present;
    if (dropdown_visible_ && size_index_ >= 0) present = sizes_[static_cast<size_t>(size_index_)].Value;
    dropdown_visible_ = edit_visible_ = false;
    if (!reply) return;
    uint32_t max = std::min(reply->MaxSize, kSizeLimit);
    if (!reply->Entries.empty()) {
        dropdown_visible_ = true;
        sizes_.clear();
        for (uint32_t v : reply->Entries)
            sizes_.push_back({v == ASIO_BUFSIZE_AUTO ? "Auto" : std::to_string(v), v});
        std::optional<uint32_t> want = requested ? requested : present;
        size_index_ = 0;
        for (size_t i = 0; want && i < sizes_.size(); ++i)
            if (sizes_[i].Value == *want) size_index_ = static_cast<int>(i);
    } else if (reply->MinSize != 0 && max != 0) {
        edit_visible_ = true;
        updown_min_ = reply->MinSize;
        updown_max_ = max;
        auto now = parse_size(edit_text_);
        bool keep = !requested && now && *now >= updown_min_ && *now <= updown_max_;
        if (!keep) edit_text_ = std::to_string(requested ? *requested : updown_min_);
    }
}

std::optional<uint32_t> TAsioSetupModel::ChosenSize() const {
    if (dropdown_visible_) return sizes_[static_cast<size_t>(size_index_)].Value;
    if (edit_visible_) {
        auto v = parse_size(edit_text_);
        if (!v || *v < updown_min_ || *v > updown_max_) return std::nullopt;
        return v;
    }
    // No size from the driver: the present request stays.
    return current_ && current_->BufferSize != 0 ? current_->BufferSize : ASIO_BUFSIZE_AUTO;
}

TAsioSetupModel::Outcome TAsioSetupModel::Ok() {
    std::optional<uint32_t> size = ChosenSize();
    if (!size) {
        error_box(IDS_ERR_BUFFER_SIZE);
        focus_ = IDC_BUFSIZE_EDIT;
        return Outcome::Stay;
    }
    TAsioSettings s;
    for (const Item& i : record_)
        if (i.Checked) s.DeviceIds.push_back(i.DeviceId);
    for (const Item& i : playback_)
        if (i.Checked) s.DeviceIds.push_back(i.DeviceId);
    s.BufferSize = *size;
    s.Priority = priority_;
    s.EmuAsioFormat18 = emulate_ ? 1 : 0;
    WriteDevSelMode(key_name_, mode_);
    WriteEmuAsioFormat18(key_name_, s.EmuAsioFormat18);
    result_ = std::move(s);
    return Outcome::Done;
}

TAsioSetupModel::Outcome TAsioSetupModel::Cancel() {
    result_.reset();
    return Outcome::Cancelled;
}

}  // namespace dvasio
