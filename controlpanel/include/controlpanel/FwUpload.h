// The firmware uploader the start-up runs over the cards waiting for an
// update. It uploads nothing yet and answers failure.
#pragma once

#include <cstdint>
#include <vector>

class TCardInst;
class TfrmTbMain;

// Flags 5: a needed update, 6: a forced one. true when every card was
// updated.
bool UploadFirmware(TfrmTbMain& Form, const std::vector<TCardInst*>& Cards, uint32_t Flags);
