// A strip with one of each control on the skin pictures, as the screenshot
// test and the painting benchmark show it.
#pragma once

#include <memory>

#include <QWidget>

#include "controlpanel/actrlmix_tavrin.h"
#include "base/build_paths.h"

namespace uitest {

// Maps -90..0 dB onto the meters' 1320 range units.
inline int dBToRange(double dB) { return dB <= -90 ? 0 : static_cast<int>((dB + 90) * 1320 / 90); }

// A bitmap level meter at (x, y) on the skin's strips, loaded.
inline TImgLevelMeter* SkinMeter(QWidget* parent, int x, int y) {
    // The parent owns the meter; callers get a plain pointer to set a level on and must not delete
    // it.
    auto* m = new TImgLevelMeter(parent);
    m->SetBounds(x, y, 10, 132);
    // Meters take bitmaps: the PNG strips are turned into bitmaps first.
    for (auto [pic, file] : {std::pair{&m->PicOff(), base::build_file("CP_SKIN_DIR", "meter_off.png")},
                             {&m->PicOn(), base::build_file("CP_SKIN_DIR", "meter_on.png")}}) {
        TPicture png;
        png.LoadFromFile(file);
        // Called for its effect: it turns the loaded PNG into a bitmap in place. Without it Assign
        // would throw, as the meter's pictures refuse a PNG.
        png.Bitmap();
        pic->Assign(png);
    }
    // At 40 ms a tick, 20 dB per second is 0.8 dB a tick, and the peak hold of 1 s lasts 25 ticks.
    m->SetTickUnitMs(40);
    m->SetDropdBperSec(20);
    m->SetPeakHoldSec(1);
    m->ConvertdB2RangeON = dBToRange;
    m->show();
    m->Loaded();
    return m;
}

// The returned form owns the controls. Positions, sizes and values are fixed because the golden
// picture depends on them, and the screenshot test also reads two pixels inside the meter at (120,
// 8).
inline std::unique_ptr<QWidget> ControlStrip() {
    auto form = std::make_unique<QWidget>();
    form->resize(220, 172);
    form->setAutoFillBackground(true);
    QPalette pal = form->palette();
    pal.setColor(QPalette::Window, QColor(38, 40, 44));
    pal.setColor(QPalette::WindowText, QColor(220, 220, 220));
    form->setPalette(pal);
    QFont font = form->font();
    // A size in pixels keeps the text independent of the screen's DPI.
    font.setPixelSize(11);
    form->setFont(font);
    // Shown before it has children, so Qt does not show them along with it; each control needs its
    // own show.
    form->show();
    QWidget* f = form.get();

    for (int i = 0; i < 2; ++i) {
        auto* b = new TPicButton(f);
        b->SetBounds(8, 8 + 36 * i, 32, 32);
        b->SetStyle(TPicButtonStyle::pbsRaster);
        b->PicUp().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_up.png"));
        b->PicDown().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_down.png"));
        b->PicOver().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_over.png"));
        b->PicDisabled().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_disabled.png"));
        b->show();
        b->Loaded();
        // The first button stays up and the second is down, so both pictures appear in the strip.
        b->SetDown(i == 1);
    }
    auto* led = new TVeyl(f);
    led->move(16, 84);
    led->SetOn(true);
    led->show();

    auto* knob = new TKnob(f);
    knob->SetBounds(48, 8, 64, 64);
    knob->Picture().LoadFromFile(base::build_file("CP_SKIN_DIR", "knob_face.jpg"));
    // The range goes in before the position, so 65 is set against 0 to 100.
    knob->SetMin(0);
    knob->SetMax(100);
    knob->SetPosition(65);
    knob->show();
    knob->Loaded();
    auto* label = new TNumericLabel(f);
    label->setGeometry(48, 76, 64, 16);
    label->setAlignment(Qt::AlignCenter);
    label->show();
    label->SetControl(knob);

    // -24 dB maps to 66 * 1320 / 90 = 968 of 1320 units, a bar of a little under three quarters.
    SkinMeter(f, 120, 8)->SetdBValue(-24);

    auto* fader = new TSlider(f);
    fader->SetBounds(150, 12, 4, 149);
    fader->BtnPicture().LoadFromFile(base::build_file("CP_SKIN_DIR", "fader_button.png"));
    fader->show();
    fader->Loaded();
    fader->SetPosition(30);

    auto* bars = new TBarGraph(f);
    bars->move(170, 4);
    bars->show();
    bars->SetLevel(40000);
    auto* meter = new TLevelMeter(f);
    meter->move(196, 4);
    meter->show();
    meter->SetLevel(12000);
    return form;
}

}  // namespace uitest
