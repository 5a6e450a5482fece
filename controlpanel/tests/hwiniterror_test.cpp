// The start-up error messages over every driver code, as the dialog
// service shows them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "controlpanel/HwInitError.h"
#include "ui/dialog_script.h"

namespace {

const std::wstring kPrefix = L"Die Hardware von  \"Tavrin ZX8 (1)\"  konnte nicht initialisiert werden. \r\n";
const std::wstring kLast = L"\r\nKeine Audiofunktionen auf diesem Gerät verfügbar.";
const std::wstring kFehler = L"Dravik Vantor I Fehler";
const std::wstring kInit = L"Dravik Vantor I Initialisierungsfehler";
const std::wstring kNotInit = L"Der Dravik Vantor I Treiber konnte nicht initialisiert werden. \r\n";

struct Message {
    std::wstring text, caption;
};

std::map<int, Message> Expected() {
    std::map<int, Message> m = {
        {-1, {kNotInit + L"Nicht genügend Speicher verfügbar." + kLast, kFehler}},
        {-2, {kPrefix + L"Fehler beim Lesen der Datei RBT Datei.", kFehler}},
        {-3, {kPrefix + L"Die passende .RBT Datei konnte nicht im Systemverzeichnis von Windows gefunden werden." + kLast,
              kFehler}},
        {-4, {kPrefix + kNotInit + L"Fehlende Timerresourcen im Windows System." + kLast, kFehler}},
        {-6, {L"Die Einstellungen des Dravik Vantor I Treibers können derzeit nicht geändert werden. Beenden Sie "
              L"erst alle Anwendungen, welche die Dravik Vantor I verwenden.",
              kFehler}},
        {-7, {kNotInit + L"Fehler beim Lesen der Systemregistrierung." + kLast, kFehler}},
        {-8, {kNotInit + L"Sorry, interner Zeigerfehler." + kLast, kFehler}},
        {-17, {kNotInit + L"Das Kernel-Modul wurde nicht geladen." + kLast, kInit}},
        {-18, {kNotInit + L"Kernel Driver Device konnte nicht geöffnet werden." + kLast, kInit}},
        {-19, {kNotInit + L"Kernel Audio Devices konnten nicht geöffnet werden." + kLast, kInit}},
        {-20, {L"Fehler beim Erzeugen eines Kernel Ereignisobjects." + kLast, kInit}},
        {-21, {kPrefix + L"Die Playcounter der Dravik Vantor I ließen sich nicht zurücksetzen. " + kLast, kInit}},
        {-22, {kPrefix + L"Die Playcounter der Dravik Vantor I laufen nicht. " + kLast, kInit}},
        {-23, {kPrefix + L"Die Recordcounter der Dravik Vantor I ließen sich nicht zurücksetzen. " + kLast, kInit}},
        {-24, {kPrefix + L"Die Recordcounter der Dravik Vantor I laufen nicht. " + kLast, kInit}},
        {-25, {kPrefix + L"IRQ konnte nicht belegt werden." + kLast, kInit}},
        {-26, {kPrefix + L"Der Interrupt Request der Hardware bleibt unerkannt." + kLast, kInit}},
        {-27, {kNotInit + L"Falsche Version des Kerel-Moduls " + kLast, kInit}},
        {-28, {kPrefix + L"DirectSound Modul konnte nicht initialisiert werden." + kLast, kInit}},
        {-29, {kPrefix + L"Midi Modul konnte nicht initialisiert werden." + kLast, kInit}},
        {-30, {kPrefix + L"Fpga konnte nicht initialisiert werden." + kLast, kInit}},
        {-31, {kPrefix + L"Kartenspeicher fehlerhaft." + kLast, kInit}},
        {-33, {kPrefix + L"Die Karte wurde deaktiviert." + kLast, kInit}},
        {-34, {kPrefix + L"Das GSIF Module konnte nicht gestartet werden." + kLast, kInit}},
        {-35, {kPrefix + L"PCI Bus Fehler erkannt." + kLast, kInit}},
        {-36, {kPrefix + L"DMA Transfer Fehler erkannt." + kLast, kInit}},
        {-37, {kPrefix + L"DMA Maschine nicht bereit." + kLast, kInit}},
        {-39, {kPrefix + L"Fehler bei der WDM-Audio Initialisierung." + kLast, kInit}},
    };
    // The codes the driver has no text for, and any other code.
    for (int code : {-5, -9, -10, -11, -12, -13, -14, -15, -16, -32, -40, -45, 2, 3})
        m[code] = {L"Undefined ErrId", L"Internal Error"};
    return m;
}

TEST(HwInitError, EveryCodeShowsItsMessage) {
    const auto expected = Expected();
    for (int code : {-45, -40, -39, -37, -36, -35, -34, -33, -32, -31, -30, -29, -28, -27, -26, -25, -24, -23, -22,
                     -21, -20, -19, -18, -17, -16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3,
                     -2, -1, 0, 1, 2, 3, -38}) {
        SCOPED_TRACE(code);
        ui::DialogScript script;
        const bool silent = code == 1 || code == 0 || code == -38;
        const auto it = expected.find(code);
        if (!silent) {
            ASSERT_NE(it, expected.end());
            script.expect({ui::DialogKind::message, it->second.caption, it->second.text, std::nullopt,
                           ui::DialogIcon::error, std::vector<int>{IDOK}},
                          {IDOK, {}});
        }
        EXPECT_EQ(ShowHwInitError(L"Tavrin ZX8 (1)", code), !silent);
        if (silent) {
            EXPECT_TRUE(script.shown().empty());
        }
    }
    ui::DialogScript script;
    script.expect({ui::DialogKind::message, L"Internal Error", L"Undefined ErrId", std::nullopt, ui::DialogIcon::error,
                   std::vector<int>{IDOK}},
                  {IDOK, {}});
    EXPECT_TRUE(ShowHwInitError(L"x", -1000));
}

}  // namespace
