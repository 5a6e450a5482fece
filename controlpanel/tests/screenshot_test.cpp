// A strip of every control on the skin pictures, grabbed offscreen and
// compared with the golden picture within a small tolerance. With
// ZX_UPDATE_GOLDEN=1 the test writes the golden picture instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/ControlStrip.h"
#include "support/UiSupport.h"
#include "base/build_paths.h"

namespace {

TEST(Screenshot, ControlStripMatchesTheGoldenPicture) {
    ui::application();
    const std::string golden = base::build_file("CP_TEST_DATA", "control_strip.png").string();
    auto form = uitest::ControlStrip();
    const QImage shot = form->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (const char* u = std::getenv("ZX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        ASSERT_TRUE(shot.save(QString::fromStdString(golden)));
        GTEST_SKIP() << "golden picture written";
    }
    QImage want(QString::fromStdString(golden));
    ASSERT_FALSE(want.isNull()) << golden;
    want = want.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), want.size());
    int off = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor a = shot.pixelColor(x, y), b = want.pixelColor(x, y);
            if (std::abs(a.red() - b.red()) > 24 || std::abs(a.green() - b.green()) > 24 || std::abs(a.blue() - b.blue()) > 24)
                ++off;
        }
    // Font rendering may move a few pixels of the label's text.
    EXPECT_LE(off, shot.width() * shot.height() / 200) << off << " pixels differ";
    // And the strip is not blank: the knob's marker and the meter's bar show.
    EXPECT_NE(shot.pixelColor(120 + 5, 8 + 131), shot.pixelColor(120 + 5, 8 + 2));
}

}  // namespace
