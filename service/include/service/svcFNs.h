// svcFNs: the supported cards the core interface reports, the start of the
// manager application in a user's session, and the process helpers.
//
// The card list and its count are guarded by one lock (the core-interface
// callback changes it, the session handler reads the count). Starts are
// serialised, so two events for one card start the program at most once:
// the second finds the first's process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>
#include "service/DvCoreIfPort.h"

// "4980", "4981", "4982", "4780", "4782", "8320", "8110" as product codes.
bool IsSupportedCard(uint32_t ProductCode);

bool ConnectDvCoreIf();
void DisconnectDvCoreIf();
void DvCoreIfCallback(void* User, DCIF_HCARD Card, DWORD Event, const DCIF_CARD_INFO* Info);
int SupportedCardCount();

void StartUserProcess(const std::wstring& FileName, DWORD Session);

// Each card's software-component device has a key of its own; the service
// writes "State" into the first (TDvSwCompCfg) and copies it into every
// other present one, so that a control panel reading any card's key reads
// the service's outcome. A key that cannot be written is skipped.
void CopyStateToComponents(DWORD State);
// The same with the first key's "State", for a card that arrived later;
// nothing when no key holds one.
void RefreshComponentStates();
// While the start-up runs, starts wait (in order, each once) so that no
// program reads a "State" before the start-up's outcome; releasing runs them.
void DeferUserStarts();
void ReleaseUserStarts();

struct TProcInfoLite {
    DWORD Id = 0;
    DWORD Session = 0;
    std::wstring Name;
};

bool GetProcessImagePath(DWORD Id, std::wstring& Path);
// Session < 0 takes every session.
void GetProcessList(std::vector<TProcInfoLite>& List, int Session);
// The session of the first process of Session whose file name is ExeName's
// (no letter case, blanks trimmed); -1 when none.
int FindProcess(const std::wstring& ExeName, int Session);
