#include "controlpanel/FwUpload.h"

bool UploadFirmware(TfrmTbMain&, const std::vector<TCardInst*>&, uint32_t) { return false; }
