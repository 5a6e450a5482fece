// The setup dialog "ASIO device setup" as a model: its controls' state and
// what each user action does to it. The Qt view (setup_view.h) shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include "settings.h"

namespace dvasio {

// A card order: a name and the ids of its devices in order.
struct TCardOrder {
    std::string Name;
    std::vector<uint32_t> DeviceIds;
};

// The driver's buffer-size list: entry 0 is 1 (automatic), then the sizes.
struct TBufferSizeList {
    std::vector<uint32_t> Entries;
    uint32_t MinSize = 0;
    uint32_t MaxSize = 0;
};

// Where the dialog gets the buffer sizes for a set of devices.
class TBufferSizeSource {
public:
    virtual ~TBufferSizeSource() = default;
    // nullopt when the driver gives no answer. ids is never empty.
    virtual std::optional<TBufferSizeList> Query(const std::vector<uint32_t>& ids) = 0;
};

// The driver's answer on an open ASIO device (IOCTL_ASIO_MAP_BUFFER_SIZE_LIST).
class TDeviceBufferSizes : public TBufferSizeSource {
public:
    explicit TDeviceBufferSizes(HANDLE device) : device_(device) {}
    std::optional<TBufferSizeList> Query(const std::vector<uint32_t>& ids) override;

private:
    HANDLE device_;
};

enum : int {
    IDC_LIST_RECORD = 1000,
    IDC_LIST_PLAYBACK = 1001,
    IDC_PRIORITY = 1002,
    IDC_BUFSIZE_EDIT = 1003,
    IDC_BUFSIZE_UPDOWN = 1005,
    IDC_BUFSIZE_LIST = 1008,
    IDC_MODE_DYNAMIC = 1009,
    IDC_MODE_FIXED = 1010,
    IDC_EMULATE = 1011,
};

class TAsioSetupModel {
public:
    struct Item {
        std::string Alias;       // first column, editable (not stored)
        std::string DeviceName;  // second column
        uint32_t DeviceId = 0;
        bool Checked = false;
    };
    struct SizeEntry {
        std::string Text;  // "Auto" for 1, else the size
        uint32_t Value = 0;
    };
    enum class Outcome { Stay, Done, Cancelled };

    // Initialises the controls from the key's values and the settings.
    TAsioSetupModel(std::vector<TCardOrder> orders, TDeviceTable table, std::optional<TAsioSettings> current,
                    std::string key_name, TBufferSizeSource& sizes);

    // Radio 1009 (0) or 1010 (1): 0 disables the lists and unchecks every
    // item, 1 enables them.
    void SelectMode(uint32_t mode);
    void SetChecked(int list, size_t index, bool checked);
    // At most 31 characters; an empty text puts the device name back.
    void EditAlias(int list, size_t index, const std::string& text);
    void SetPriority(uint32_t priority);
    void SetEmulate(bool on);
    void SelectSize(int index);
    void SetBufferSizeText(const std::string& text);

    // OK: Done with the new settings (DevSelMode and EmuAsioFormat18 are
    // written at once), or Stay after an error box.
    Outcome Ok();
    Outcome Cancel();

    uint32_t Mode() const { return mode_; }
    bool Emulate() const { return emulate_; }
    uint32_t Priority() const { return priority_; }
    const std::vector<Item>& Items(int list) const { return list == IDC_LIST_RECORD ? record_ : playback_; }
    bool ListsEnabled() const { return mode_ == 1; }
    bool DropDownVisible() const { return dropdown_visible_; }
    const std::vector<SizeEntry>& Sizes() const { return sizes_; }
    int SizeIndex() const { return size_index_; }
    bool EditVisible() const { return edit_visible_; }
    uint32_t UpDownMin() const { return updown_min_; }
    uint32_t UpDownMax() const { return updown_max_; }
    const std::string& BufferSizeText() const { return edit_text_; }
    // The control that has the focus after an error (0 none).
    int Focus() const { return focus_; }
    // The new settings after OK.
    const std::optional<TAsioSettings>& Result() const { return result_; }

private:
    std::vector<Item>& items(int list) { return list == IDC_LIST_RECORD ? record_ : playback_; }
    void Fill(int list, const std::vector<TDeviceEntry>& entries);
    // Refills the buffer-size controls for the checked devices; requested
    // nullopt keeps the present choice where it is still offered.
    void RefreshSizes(std::optional<uint32_t> requested);
    std::optional<uint32_t> ChosenSize() const;

    std::vector<TCardOrder> orders_;
    TDeviceTable table_;
    std::optional<TAsioSettings> current_;
    std::string key_name_;
    TBufferSizeSource& source_;

    uint32_t mode_ = 0;
    bool emulate_ = false;
    uint32_t priority_ = kDefaultPriority;
    std::vector<Item> record_, playback_;
    bool dropdown_visible_ = false;
    std::vector<SizeEntry> sizes_;
    int size_index_ = -1;
    bool edit_visible_ = false;
    uint32_t updown_min_ = 0, updown_max_ = 0;
    std::string edit_text_;
    int focus_ = 0;
    std::optional<TAsioSettings> result_;
};

// Runs the dialog modeless over the host's window, which is disabled while
// it shows; the new settings after
// OK, nullopt after Cancel.
std::optional<TAsioSettings> RunSetupDialog(HWND parent, const std::vector<TCardOrder>& orders,
                                            const TDeviceTable& table, const std::optional<TAsioSettings>& current,
                                            const std::string& key_name, HANDLE device);

}  // namespace dvasio
