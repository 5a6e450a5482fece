// Draws the skin pictures of the controls (knob face, button states, meter
// strips, fader button) into a folder: drawskin <folder>. Run once; the
// pictures are kept in the repository beside this program.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace {

bool saveJpeg(const QImage& src, const std::string& file, int quality) {
    const QImage img = src.convertToFormat(QImage::Format_RGB888);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(img.width());
    c.image_height = static_cast<JDIMENSION>(img.height());
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.constScanLine(static_cast<int>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return true;
}

QImage knobFace() {
    QImage img(64, 64, QImage::Format_RGB32);
    img.fill(QColor(38, 40, 44));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Scale ticks around the dead zone at the bottom.
    p.setPen(QPen(QColor(150, 155, 160), 1.2));
    for (int i = 0; i <= 10; ++i) {
        const double a = (0.15 + 1.7 * i / 10.0) * M_PI;  // clockwise from the bottom
        const double sx = -std::sin(a), sy = std::cos(a);
        p.drawLine(QPointF(32 + 27 * sx, 32 + 27 * sy), QPointF(32 + 31 * sx, 32 + 31 * sy));
    }
    QRadialGradient body(QPointF(26, 24), 30);
    body.setColorAt(0, QColor(120, 124, 130));
    body.setColorAt(0.7, QColor(62, 65, 70));
    body.setColorAt(1, QColor(30, 31, 34));
    p.setBrush(body);
    p.setPen(QPen(QColor(15, 15, 17), 1.5));
    p.drawEllipse(QPointF(32, 32), 24, 24);
    p.setPen(QPen(QColor(90, 94, 100), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 32), 18, 18);
    return img;
}

QImage button(QColor face, QColor edge, bool pressed) {
    QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(38, 40, 44));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 2, 0, 30);
    g.setColorAt(0, pressed ? face.darker(130) : face.lighter(130));
    g.setColorAt(1, pressed ? face.lighter(110) : face.darker(140));
    p.setBrush(g);
    p.setPen(QPen(edge, 1.5));
    p.drawRoundedRect(QRectF(3, 3, 26, 26), 5, 5);
    // The lamp in the middle.
    p.setPen(Qt::NoPen);
    p.setBrush(pressed ? QColor(255, 220, 60) : QColor(70, 66, 50));
    p.drawEllipse(QPointF(16, 16), 4.5, 4.5);
    return img;
}

// A meter strip of 10 x 132 in LED segments of 3 rows lit and 1 dark.
QImage meter(bool lit) {
    QImage img(10, 132, QImage::Format_RGB32);
    img.fill(QColor(12, 12, 12));
    for (int y = 0; y < 132; ++y) {
        if (y % 4 == 3) continue;
        const double level = 1.0 - y / 131.0;  // 1 at the top
        QColor c = level > 0.9 ? QColor(230, 30, 30) : level > 0.7 ? QColor(240, 200, 20) : QColor(40, 220, 60);
        if (!lit) c = QColor(c.red() / 5 + 10, c.green() / 5 + 10, c.blue() / 5 + 10);
        for (int x = 1; x < 9; ++x) img.setPixelColor(x, y, c);
    }
    return img;
}

QImage faderButton() {
    QImage img(24, 14, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 14);
    g.setColorAt(0, QColor(210, 210, 214));
    g.setColorAt(0.5, QColor(150, 150, 156));
    g.setColorAt(1, QColor(90, 90, 96));
    p.fillRect(img.rect(), g);
    p.setPen(QColor(20, 20, 20));
    p.drawRect(0, 0, 23, 13);
    p.setPen(QColor(250, 250, 250));
    p.drawLine(2, 7, 21, 7);
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: drawskin <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = saveJpeg(knobFace(), dir + "/knob_face.jpg", 92);
    ok = ok && button(QColor(70, 74, 80), QColor(10, 10, 12), false).save(QString::fromStdString(dir + "/button_up.png"));
    ok = ok && button(QColor(70, 74, 80), QColor(10, 10, 12), true).save(QString::fromStdString(dir + "/button_down.png"));
    ok = ok && button(QColor(95, 100, 110), QColor(160, 170, 190), false).save(QString::fromStdString(dir + "/button_over.png"));
    ok = ok && button(QColor(55, 55, 55), QColor(40, 40, 40), false).save(QString::fromStdString(dir + "/button_disabled.png"));
    ok = ok && meter(false).save(QString::fromStdString(dir + "/meter_off.png"));
    ok = ok && meter(true).save(QString::fromStdString(dir + "/meter_on.png"));
    ok = ok && faderButton().save(QString::fromStdString(dir + "/fader_button.png"));
    if (!ok) {
        std::fprintf(stderr, "drawskin: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
