// A card's SPI master held by a driver-side user (the firmware job, say),
// for tests whose sources use the Win32 headers.
#pragma once

class SpiMasterHold {
public:
    // Opens a claim on the flash of the card with that number.
    explicit SpiMasterHold(long cardNumber);
    ~SpiMasterHold();
    SpiMasterHold(const SpiMasterHold&) = delete;
    SpiMasterHold& operator=(const SpiMasterHold&) = delete;
    bool held() const { return claim_ != nullptr; }

private:
    void* claim_ = nullptr;
};
