// What the main form leaves to its menus, tool windows, level timer,
// hotkeys, setup files, maintenance form and general settings: each routine
// here is the form's call into them. The settings read as their defaults;
// the menus, the timer, the hotkeys, the setup files and the maintenance
// form do nothing yet.
#pragma once

#include <vector>

#include <QWidget>

class TCardInst;
class TfrmTbMain;

// A tool window bound to one card (the Mixer, Routing and Status windows
// build on it). Hidden until shown.
class TToolWindow : public QWidget {
public:
    TToolWindow(int WndClass, TCardInst* CardInst) : fWndClass(WndClass), fCard(CardInst) {}
    int WndClass() const { return fWndClass; }
    TCardInst* Card() const { return fCard; }
    void SetCard(TCardInst* CardInst) { fCard = CardInst; }
    // The published cards the window may switch between (not owned).
    void SetCardList(const std::vector<TCardInst*>& Cards) { fCards = Cards; }
    const std::vector<TCardInst*>& CardList() const { return fCards; }

private:
    int fWndClass;
    TCardInst* fCard;
    std::vector<TCardInst*> fCards;
};

namespace tray_hooks {

inline constexpr int kMixerWindow = 0;
inline constexpr int kRoutingWindow = 1;
inline constexpr int kStatusWindow = 2;

// bReOpenWindows false, bDiag false, MaxWndClsInstances 3, VxiPath empty.
void ReadGeneralSettings(TfrmTbMain& Form);
void SaveGeneralSettings(TfrmTbMain& Form);
void SetUpMenus(TfrmTbMain& Form);
void RebuildCardMenu(TfrmTbMain& Form);
void ConnectCardInstWithGUI(TfrmTbMain& Form, TCardInst* CardInst);
void ReOpenLastWindows(TfrmTbMain& Form);
void LoadDefaultSetup(TfrmTbMain& Form);
void ReadHotKeys(TfrmTbMain& Form);
void StopLevelTimer(TfrmTbMain& Form);
void RefreshMaintenanceCards(TfrmTbMain& Form);
void CloseMaintenance(TfrmTbMain& Form);

}  // namespace tray_hooks
