// The card's FPGA: its configuration loaded from the flash at power-on and
// after a reset, and the time it spends in reset.
#include <cstring>

#include "machine/clock.h"
#include "simcard/card.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {

// The configuration space is copied first, as the state a later reset returns to. A chip that
// started erased gets a head made from the configured build and revision, unless the card is meant
// to have no image, and only then is the FPGA loaded from it.
void Card::fpga_power_on_locked() {
    config_power_on_ = config_space_;
    const FlashChip::Kind kind =
        config_.flash_kind ? *config_.flash_kind : (config_.bars > 1 ? FlashChip::Kind::nor : FlashChip::Kind::dataflash);
    FlashChip::Timing timing = FlashChip::Timing::of(kind);
    if (config_.flash_erase_ns) timing.erase_ns = *config_.flash_erase_ns;
    if (config_.flash_program_ns) timing.program_ns = *config_.flash_program_ns;
    flash_ = std::make_unique<FlashChip>(kind, config_.flash_file, timing);
    if (flash_->started_erased() && !config_.flash_without_image) flash_->load(0, FpgaImage::head(config_.fpga_build, config_.revision));
    serial_.attach_flash(flash_.get());
    fpga_load_locked();
}

// Without a valid head, build and revision both read 0. The revision also goes into the power-on
// copy, so a reset restores what the flash last gave.
void Card::fpga_load_locked() {
    const std::optional<FpgaImage> image = FpgaImage::parse(flash_->contents());
    const uint32_t build = image ? image->build : 0;
    config_space_[0x08] = image ? image->revision : 0;
    config_power_on_[0x08] = config_space_[0x08];
    window0_[kFpgaBuildOffset / 4] = build;
}

// No timer ends the reset: the first call after the deadline does. The windows are cleared before
// the load, because the load and the signature write into window0_.
bool Card::fpga_held_locked() {
    if (!fpga_in_reset_) return false;
    if (machine::clock().uptime_ns() < fpga_ready_ns_) return true;
    fpga_in_reset_ = false;
    std::fill(window0_.begin(), window0_.end(), 0u);
    std::fill(window1_.begin(), window1_.end(), 0u);
    dsp_power_on_locked();
    fpga_load_locked();
    window0_[zx8reg::kFpgaSignature] = zx8reg::kFpgaResetSignature;
    return false;
}

// True means the write was consumed, which includes any write during the reset.
bool Card::fpga_write_locked(unsigned bar, uint64_t offset, unsigned size, uint32_t value) {
    if (fpga_held_locked()) return true;
    if (bar != 0 || size != 4 || offset != zx8reg::kFpgaReset * 4 || value != 1) return false;
    fpga_in_reset_ = true;
    fpga_ready_ns_ = machine::clock().uptime_ns() + kFpgaReloadNs;
    // The PCI core starts over: the configuration reads its power-on values.
    config_space_ = config_power_on_;
    bar_address_ = {};
    clock_running_ = false;
    next_due_ = machine::kNoDeadline;
    status_ = 0;
    return true;
}

// Compares the time itself because fpga_in_reset_ stays set until fpga_held_locked() next runs.
bool Card::fpga_in_reset() const {
    std::lock_guard g(lock_);
    return fpga_in_reset_ && machine::clock().uptime_ns() < fpga_ready_ns_;
}

void Card::with_flash(const std::function<void(FlashChip&)>& f) {
    std::lock_guard g(lock_);
    f(*flash_);
}

}  // namespace simcard
