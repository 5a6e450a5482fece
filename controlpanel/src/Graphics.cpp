#include "controlpanel/Graphics.h"

#include <jpeglib.h>

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <QBuffer>

#include <windows.h>

std::wstring TGraphic::ClassName() const { return base::to_wide(std::string_view(ClassType()->ClassName)); }

std::unique_ptr<TGraphic> TGraphic::Clone() const {
    auto g = ClassType()->Create();
    const auto bytes = SaveToStream();
    if (!Empty()) g->LoadFromStream(bytes.data(), bytes.size());
    return g;
}

namespace {

std::vector<uint8_t> saveQt(const QImage& image, const char* format) {
    if (image.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) throw EInvalidGraphic(std::string("cannot write ") + format);
    return {bytes.begin(), bytes.end()};
}

QImage loadQt(const uint8_t* data, size_t size, const char* format) {
    if (size == 0) return {};
    QImage image;
    if (!image.loadFromData(data, static_cast<int>(size), format))
        throw EInvalidGraphic(std::string("not a ") + format + " picture");
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

}  // namespace

QImage DecodeJpeg(const uint8_t* data, size_t size) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.output_message = [](j_common_ptr) {};
    // Everything that must survive the long jump lives outside this frame's
    // automatic variables that change after setjmp.
    auto image = std::make_unique<QImage>();
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw EInvalidGraphic(std::string("JPEG: ") + err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRX;  // the byte order of QImage::Format_RGB32 on little-endian
    jpeg_start_decompress(&cinfo);
    *image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), QImage::Format_RGB32);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image->scanLine(static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return *image;
}

const TGraphicClassInfo TBitmap::Class{"TBitmap", [] { return std::unique_ptr<TGraphic>(new TBitmap); }};
const TGraphicClassInfo TPngImage::Class{"TPngImage", [] { return std::unique_ptr<TGraphic>(new TPngImage); }};
const TGraphicClassInfo TJPEGImage::Class{"TJPEGImage", [] { return std::unique_ptr<TGraphic>(new TJPEGImage); }};

TBitmap::TBitmap(int width, int height, QColor fill) {
    image_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    image_.fill(fill);
}

TBitmap::TBitmap(const QImage& pixels) { image_ = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied); }

std::vector<uint8_t> TBitmap::SaveToStream() const { return saveQt(image_, "BMP"); }

void TBitmap::LoadFromStream(const uint8_t* data, size_t size) {
    image_ = loadQt(data, size, "BMP").convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TBitmap::SetSize(int width, int height) {
    QImage grown(width, height, QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::black);
    if (!image_.isNull()) {
        for (int y = 0; y < std::min(height, image_.height()); ++y)
            std::memcpy(grown.scanLine(y), image_.constScanLine(y), static_cast<size_t>(std::min(width, image_.width())) * 4);
    }
    image_ = std::move(grown);
}

std::vector<uint8_t> TPngImage::SaveToStream() const { return saveQt(image_, "PNG"); }
void TPngImage::LoadFromStream(const uint8_t* data, size_t size) { image_ = loadQt(data, size, "PNG"); }

void TJPEGImage::LoadFromStream(const uint8_t* data, size_t size) {
    if (size == 0) {
        image_ = QImage();
        data_.clear();
        return;
    }
    image_ = DecodeJpeg(data, size);
    data_.assign(data, data + size);
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> g) {
    if (OnValidate) OnValidate(g.get());
    graphic_ = std::move(g);
    if (OnChange) OnChange();
}

void TPicture::Assign(const TPicture& other) { SetGraphic(other.graphic_ ? other.graphic_->Clone() : nullptr); }

void TPicture::LoadFromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EInvalidGraphic("cannot open " + file.string());
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::unique_ptr<TGraphic> g;
    if (ext == ".bmp") g = TBitmap::Class.Create();
    else if (ext == ".png") g = TPngImage::Class.Create();
    else if (ext == ".jpg" || ext == ".jpeg") g = TJPEGImage::Class.Create();
    else throw EInvalidGraphic("unknown picture file extension " + ext);
    g->LoadFromStream(bytes.data(), bytes.size());
    SetGraphic(std::move(g));
}

TBitmap& TPicture::Bitmap() {
    if (!graphic_ || graphic_->ClassType() != &TBitmap::Class) {
        auto b = std::make_unique<TBitmap>(graphic_ ? TBitmap(graphic_->Image()) : TBitmap());
        graphic_ = std::move(b);
        if (OnChange) OnChange();
    }
    return static_cast<TBitmap&>(*graphic_);
}
