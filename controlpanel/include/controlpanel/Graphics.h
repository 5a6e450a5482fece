// Pictures of the skinned controls: a graphic of one class (bitmap, PNG or
// JPEG) held by a TPicture. The class identity is what the controls check
// (a button's pictures must share one class; meters take bitmaps only) and
// what a parked picture is re-created from. Every graphic keeps its pixels
// decoded (a JPEG through libjpeg) and streams itself in its own format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

class TGraphic;

// A graphic class: its name and how to make an empty graphic of it.
struct TGraphicClassInfo {
    const char* ClassName;
    std::unique_ptr<TGraphic> (*Create)();
};
using TGraphicClass = const TGraphicClassInfo*;

class TGraphic {
public:
    virtual ~TGraphic() = default;
    virtual TGraphicClass ClassType() const = 0;
    std::wstring ClassName() const;
    bool Empty() const { return image_.isNull(); }
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    // The decoded pixels (ARGB32 premultiplied or RGB32).
    const QImage& Image() const { return image_; }
    // Writes the graphic in its format; reads it back, raising EInvalidGraphic
    // for data that is not of the format.
    virtual std::vector<uint8_t> SaveToStream() const = 0;
    virtual void LoadFromStream(const uint8_t* data, size_t size) = 0;
    std::unique_ptr<TGraphic> Clone() const;

protected:
    QImage image_;
};

class EInvalidGraphic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device-independent bitmap whose pixels can be drawn on; streams as BMP.
class TBitmap : public TGraphic {
public:
    static const TGraphicClassInfo Class;
    TBitmap() = default;
    TBitmap(int width, int height, QColor fill = Qt::black);
    explicit TBitmap(const QImage& pixels);
    TGraphicClass ClassType() const override { return &Class; }
    std::vector<uint8_t> SaveToStream() const override;
    void LoadFromStream(const uint8_t* data, size_t size) override;
    // The pixels to draw on.
    QImage& Canvas() { return image_; }
    void SetSize(int width, int height);
};

// A PNG picture (Qt's PNG codec).
class TPngImage : public TGraphic {
public:
    static const TGraphicClassInfo Class;
    TGraphicClass ClassType() const override { return &Class; }
    std::vector<uint8_t> SaveToStream() const override;
    void LoadFromStream(const uint8_t* data, size_t size) override;
};

// A JPEG picture decoded with libjpeg; keeps its compressed bytes.
class TJPEGImage : public TGraphic {
public:
    static const TGraphicClassInfo Class;
    TGraphicClass ClassType() const override { return &Class; }
    std::vector<uint8_t> SaveToStream() const override { return data_; }
    void LoadFromStream(const uint8_t* data, size_t size) override;

private:
    std::vector<uint8_t> data_;
};

// Decodes a JPEG stream with libjpeg (RGB32); raises EInvalidGraphic.
QImage DecodeJpeg(const uint8_t* data, size_t size);

// Holds at most one graphic; OnChange fires when it is replaced.
class TPicture {
public:
    TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    TGraphic* Graphic() const { return graphic_.get(); }
    void SetGraphic(std::unique_ptr<TGraphic> g);
    // A copy of the other picture's graphic (or none).
    void Assign(const TPicture& other);
    void Clear() { SetGraphic(nullptr); }
    bool Empty() const { return !graphic_ || graphic_->Empty(); }
    TGraphicClass GraphicClass() const { return graphic_ ? graphic_->ClassType() : nullptr; }
    int Width() const { return graphic_ ? graphic_->Width() : 0; }
    int Height() const { return graphic_ ? graphic_->Height() : 0; }
    // By extension: ".bmp", ".png", ".jpg"/".jpeg"; raises EInvalidGraphic.
    void LoadFromFile(const std::filesystem::path& file);
    // The graphic as a bitmap: converted in place when it is of another class.
    TBitmap& Bitmap();

    // Called with the new graphic before it replaces the old one; raising
    // refuses it and keeps the old one.
    std::function<void(const TGraphic* incoming)> OnValidate;
    std::function<void()> OnChange;

private:
    std::unique_ptr<TGraphic> graphic_;
};
