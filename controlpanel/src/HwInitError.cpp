#include "controlpanel/HwInitError.h"

#include <cwchar>
#include <iterator>

#include "base/text.h"
#include "ui/dialogs.h"

namespace {

struct HwInitText {
    int code;
    bool prefix;
    const wchar_t* text;  // %s: the product line's name, every time
    bool lastLine;
    bool init;  // the caption "%s Initialisierungsfehler", else "%s Fehler"
};

constexpr HwInitText kTexts[] = {
    {-1, false, L"Der %s Treiber konnte nicht initialisiert werden. \r\nNicht genügend Speicher verfügbar.", true, false},
    {-2, true, L"Fehler beim Lesen der Datei RBT Datei.", false, false},
    {-3, true, L"Die passende .RBT Datei konnte nicht im Systemverzeichnis von Windows gefunden werden.", true, false},
    {-4, true, L"Der %s Treiber konnte nicht initialisiert werden. \r\nFehlende Timerresourcen im Windows System.", true,
     false},
    {-6, false,
     L"Die Einstellungen des %s Treibers können derzeit nicht geändert werden. Beenden Sie erst alle Anwendungen, "
     L"welche die %s verwenden.",
     false, false},
    {-7, false, L"Der %s Treiber konnte nicht initialisiert werden. \r\nFehler beim Lesen der Systemregistrierung.", true,
     false},
    {-8, false, L"Der %s Treiber konnte nicht initialisiert werden. \r\nSorry, interner Zeigerfehler.", true, false},
    {-17, false, L"Der %s Treiber konnte nicht initialisiert werden. \r\nDas Kernel-Modul wurde nicht geladen.", true,
     true},
    {-18, false,
     L"Der %s Treiber konnte nicht initialisiert werden. \r\nKernel Driver Device konnte nicht geöffnet werden.", true,
     true},
    {-19, false,
     L"Der %s Treiber konnte nicht initialisiert werden. \r\nKernel Audio Devices konnten nicht geöffnet werden.", true,
     true},
    {-20, false, L"Fehler beim Erzeugen eines Kernel Ereignisobjects.", true, true},
    {-21, true, L"Die Playcounter der %s ließen sich nicht zurücksetzen. ", true, true},
    {-22, true, L"Die Playcounter der %s laufen nicht. ", true, true},
    {-23, true, L"Die Recordcounter der %s ließen sich nicht zurücksetzen. ", true, true},
    {-24, true, L"Die Recordcounter der %s laufen nicht. ", true, true},
    {-25, true, L"IRQ konnte nicht belegt werden.", true, true},
    {-26, true, L"Der Interrupt Request der Hardware bleibt unerkannt.", true, true},
    {-27, false, L"Der %s Treiber konnte nicht initialisiert werden. \r\nFalsche Version des Kerel-Moduls ", true, true},
    {-28, true, L"DirectSound Modul konnte nicht initialisiert werden.", true, true},
    {-29, true, L"Midi Modul konnte nicht initialisiert werden.", true, true},
    {-30, true, L"Fpga konnte nicht initialisiert werden.", true, true},
    {-31, true, L"Kartenspeicher fehlerhaft.", true, true},
    {-33, true, L"Die Karte wurde deaktiviert.", true, true},
    {-34, true, L"Das GSIF Module konnte nicht gestartet werden.", true, true},
    {-35, true, L"PCI Bus Fehler erkannt.", true, true},
    {-36, true, L"DMA Transfer Fehler erkannt.", true, true},
    {-37, true, L"DMA Maschine nicht bereit.", true, true},
    {-39, true, L"Fehler bei der WDM-Audio Initialisierung.", true, true},
};

constexpr wchar_t kLastLine[] = L"Keine Audiofunktionen auf diesem Gerät verfügbar.";

// Every %s of the text replaced with the product line's name.
std::wstring WithProductName(const wchar_t* text) {
    std::wstring s = text;
    for (size_t at = s.find(L"%s"); at != std::wstring::npos; at = s.find(L"%s", at + std::size(kHwInitProductName) - 1))
        s.replace(at, 2, kHwInitProductName);
    return s;
}

}  // namespace

bool ShowHwInitError(const std::wstring& CardName, int Code) {
    if (Code == 1 || Code == 0 || Code == -38) return false;
    std::wstring text = L"Undefined ErrId", caption = L"Internal Error";
    for (const HwInitText& t : kTexts) {
        if (t.code != Code) continue;
        text.clear();
        if (t.prefix)
            text = std::wstring(L"Die Hardware von ") + L" \"" + CardName + L"\" " +
                   L" konnte nicht initialisiert werden. \r\n";
        text += WithProductName(t.text);
        if (t.lastLine) text += std::wstring(L"\r\n") + kLastLine;
        caption = WithProductName(t.init ? L"%s Initialisierungsfehler" : L"%s Fehler");
        break;
    }
    const std::u16string t16 = base::to_u16(text), c16 = base::to_u16(caption);
    MessageBoxW(nullptr, t16.c_str(), c16.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return true;
}
