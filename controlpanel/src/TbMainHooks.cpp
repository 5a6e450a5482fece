#include "controlpanel/TbMainHooks.h"

#include "controlpanel/TbMain.h"

namespace tray_hooks {

void ReadGeneralSettings(TfrmTbMain& Form) {
    Form.bReOpenWindows = false;
    Form.bDiag = false;
    Form.MaxWndClsInstances = 3;
    Form.VxiPath.clear();
}

void SaveGeneralSettings(TfrmTbMain&) {}
void SetUpMenus(TfrmTbMain&) {}
void RebuildCardMenu(TfrmTbMain&) {}
void ConnectCardInstWithGUI(TfrmTbMain&, TCardInst*) {}
void ReOpenLastWindows(TfrmTbMain&) {}
void LoadDefaultSetup(TfrmTbMain&) {}
void ReadHotKeys(TfrmTbMain&) {}
void StopLevelTimer(TfrmTbMain&) {}
void RefreshMaintenanceCards(TfrmTbMain&) {}
void CloseMaintenance(TfrmTbMain&) {}

}  // namespace tray_hooks
