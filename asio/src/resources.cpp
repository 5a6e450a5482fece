#include "resources.h"

#include <windows.h>

namespace dvasio {
namespace {

const STRING_RESOURCE kStrings[] = {
    {1031, IDS_PRODUCT_COUNT, "1"},
    {1031, IDS_PRODUCT_FIRST, "{F54E9431-5371-4679-B641-549827230AB3};\\\\.\\tavrinzx8Asio000;TAVRINZX8;Tavrin ZX8"},
    {1031, IDS_DEVICES_KEY, "System\\CurrentControlSet\\Services\\%s\\Parameters\\Devices"},
    {1031, IDS_ERR_CONNECT, "Error connecting to kernel mode driver."},
    {1031, IDS_ERR_INTERFACE, "Error establishing kernel mode ASIO interface."},
    {1031, IDS_ERR_DEVICE_LIST, "Error retrieving device list from kernel mode."},
    {1031, IDS_ERR_NO_DEVICES, "Init: No driver or no devices present!"},
    {1031, IDS_ERR_NO_MEMORY, "Error allocating PC memory (Not enough memory)."},
    {1031, IDS_ERR_DEVICES_IN_USE,
     "Could not open all ASIO devices. Some are already in use.\nEnd the using programs, disable sampler midi ports "
     "and try again."},
    {1031, IDS_ERR_BUFFER_SIZE, "The buffersize is out of range!"},
    {1031, IDS_ERR_NO_PLAYBACK, "Please select at least one playback device!"},
    {1031, IDS_Q_INVALID_SETTINGS,
     "Init: The actual configuration contains invalid settings (%08X).\n\nDo you want to make changes to\nthe actual "
     "configuration now ?"},
    {1031, IDS_Q_USED_BY_ASIO,
     "Init: Some of the selected audio devices\nare used by another application\n(%08X - another app that's using "
     "ASIO or Gigasampler).\n\nDo you want to make changes to\nthe actual configuration now ?"},
    {1031, IDS_Q_USED_BY_MME,
     "Init: Some of the selected audio devices\nare used by another application\n(%08X - another app that's using MME "
     "or DirectSound).\n\nDo you want to make changes to\nthe actual configuration now ?"},
    {1031, IDS_ERR_ALREADY_INITIALISED, "Init: The driver is already initialised."},
};
const com::StringTable kTable(kStrings);

}  // namespace

std::string LoadLibraryString(UINT id) {
    char buffer[512];
    int n = LoadStringA(com::module_of(kStrings), id, buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace dvasio
