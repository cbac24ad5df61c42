// A backend made of plain data: it records what the logic asked for, and its writers describe
// the rasters they were given as text, so every decision of the dispatch is visible to a test.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend.hpp"
#include "failure.hpp"

namespace vistrel::testing {

struct FakeRaster : Raster {
  FakeRaster(int w, int h, std::string origin) : w(w), h(h), origin(std::move(origin)) {}
  int width() const override { return w; }
  int height() const override { return h; }
  int w, h;
  std::string origin;            // where the picture came from, e.g. "pdf1@2"
  std::vector<std::string> ops;  // what was painted on it, in order
};

inline const FakeRaster& fake(const Raster& r) {
  return static_cast<const FakeRaster&>(r);
}

struct FakePdfPage {
  std::vector<TextWord> words;
  Rect media{0, 0, 600, 800};
  Rect crop{0, 0, 600, 800};
  int rotation = 0;
  bool opens = true;
  bool renders = true;
};

class FakeBackend : public Backend {
 public:
  // ---- configuration
  std::vector<std::string> languages{"eng", "osd", "rus"};
  bool pdfReadable = true, pdfLocked = false;
  std::vector<FakePdfPage> pdfPages;
  bool imageReadable = true;
  std::vector<PixelSize> frames;
  int failDecodeAt = -1;
  bool canvasOk = true, canvasImageOk = true, pdfWriterOk = true, imageWriterOk = true;
  // Recognition result for a raster; by default one line naming the raster's origin.
  std::function<std::vector<RecognizedLine>(const FakeRaster&)> lines = [](const FakeRaster& r) {
    return std::vector<RecognizedLine>{
        {r.origin + "\n", 87.5, {0, 0, double(r.w), double(r.h)}, {}}};
  };

  // ---- record
  std::vector<std::string> calls;
  std::string lastBytes;
  std::vector<std::string> lastLanguages;

  std::vector<std::string> recognitionLanguages() override { return languages; }

  std::vector<RecognizedLine> recognize(const Raster& raster,
                                        const std::vector<std::string>& langs) override {
    calls.push_back("recognize " + fake(raster).origin);
    lastLanguages = langs;
    return lines(fake(raster));
  }

  std::unique_ptr<PdfDocument> openPdf(const Bytes& bytes) override;
  std::unique_ptr<ImageSource> openImage(const Bytes& bytes) override;

  std::unique_ptr<Canvas> createCanvas(int64_t width, int64_t height) override;
  std::unique_ptr<ImageWriter> createImageWriter(ImageFormat format) override;
  std::unique_ptr<PdfWriter> createPdfWriter() override;
};

class FakePage : public PdfPage {
 public:
  FakePage(const FakePdfPage& p, int index) : p_(p), index_(index) {}
  Rect mediaBox() const override { return p_.media; }
  Rect cropBox() const override { return p_.crop; }
  int rotation() const override { return p_.rotation; }
  std::vector<TextWord> textWords() const override { return p_.words; }
  RasterPtr render(double scale) const override {
    if (!p_.renders) return nullptr;
    const bool turned = p_.rotation == 90 || p_.rotation == 270;
    const double w = turned ? p_.crop.height : p_.crop.width;
    const double h = turned ? p_.crop.width : p_.crop.height;
    return std::make_unique<FakeRaster>(int(w * scale), int(h * scale),
                                        "pdf" + std::to_string(index_) + "@" + fmt(scale));
  }
  static std::string fmt(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }

 private:
  FakePdfPage p_;
  int index_;
};

class FakeDocument : public PdfDocument {
 public:
  explicit FakeDocument(const FakeBackend& b) : b_(b) {}
  bool locked() const override { return b_.pdfLocked; }
  int pageCount() const override { return static_cast<int>(b_.pdfPages.size()); }
  std::unique_ptr<PdfPage> page(int index) const override {
    if (index < 0 || index >= pageCount() || !b_.pdfPages[index].opens) return nullptr;
    return std::make_unique<FakePage>(b_.pdfPages[index], index);
  }

 private:
  const FakeBackend& b_;
};

class FakeImage : public ImageSource {
 public:
  explicit FakeImage(const FakeBackend& b) : b_(b) {}
  int frameCount() const override { return static_cast<int>(b_.frames.size()); }
  std::optional<PixelSize> frameSize(int index) const override { return b_.frames.at(index); }
  RasterPtr decode(int index, int maxSide) const override {
    if (index == b_.failDecodeAt) return nullptr;
    PixelSize s = b_.frames.at(index);
    double k =
        maxSide > 0 ? std::min(1.0, double(maxSide) / double(std::max(s.width, s.height))) : 1;
    return std::make_unique<FakeRaster>(int(s.width * k), int(s.height * k),
                                        "frame" + std::to_string(index));
  }

 private:
  const FakeBackend& b_;
};

class FakeCanvas : public Canvas {
 public:
  FakeCanvas(int64_t w, int64_t h) : r_(int(w), int(h), "canvas") {}
  void draw(const Raster& raster, double x, double y) override {
    r_.origin = fake(raster).origin;
    for (const auto& op : fake(raster).ops)
      r_.ops.push_back(op);
    r_.ops.push_back("draw " + FakePage::fmt(x) + "," + FakePage::fmt(y));
  }
  void fillWhite(int64_t x, int64_t y, int64_t w, int64_t h) override {
    r_.ops.push_back("fill " + std::to_string(x) + "," + std::to_string(y) + "," +
                     std::to_string(w) + "," + std::to_string(h));
  }
  // Each character 7 px wide at 12 px, like a monospace font.
  double labelWidth(const std::string& text, double px) override {
    return 7.0 * double(text.size()) * px / 12.0;
  }
  void drawLabel(const std::string& text, const Rect& box, double px, const Color&) override {
    r_.ops.push_back("label " + text + " " + FakePage::fmt(box.x) + "," + FakePage::fmt(box.y) +
                     " " + FakePage::fmt(px));
  }
  RasterPtr image() override {
    if (!imageOk) return nullptr;
    return std::make_unique<FakeRaster>(r_);
  }
  bool imageOk = true;

 private:
  FakeRaster r_;
};

inline std::string describe(const Raster& raster) {
  const auto& r = fake(raster);
  std::string s = r.origin + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
  for (const auto& op : r.ops)
    s += "; " + op;
  return s;
}

class FakeImageWriter : public ImageWriter {
 public:
  explicit FakeImageWriter(ImageFormat f) : format_(f) {}
  bool add(const Raster& r) override {
    pages_.push_back(describe(r));
    return true;
  }
  std::optional<Bytes> finish() override {
    static const char* names[] = {"png", "jpeg", "tiff", "bmp"};
    std::string s = names[static_cast<int>(format_)];
    for (const auto& p : pages_)
      s += "\n" + p;
    return s;
  }

 private:
  ImageFormat format_;
  std::vector<std::string> pages_;
};

class FakePdfWriter : public PdfWriter {
 public:
  bool addPage(const Raster& r, double w, double h) override {
    out_ += "\npage " + FakePage::fmt(w) + "x" + FakePage::fmt(h) + ": " + describe(r);
    return true;
  }
  std::optional<Bytes> finish() override { return "pdf" + out_; }

 private:
  std::string out_;
};

inline std::unique_ptr<PdfDocument> FakeBackend::openPdf(const Bytes& bytes) {
  calls.push_back("openPdf");
  lastBytes = bytes;
  if (!pdfReadable) return nullptr;
  return std::make_unique<FakeDocument>(*this);
}

inline std::unique_ptr<ImageSource> FakeBackend::openImage(const Bytes& bytes) {
  calls.push_back("openImage");
  lastBytes = bytes;
  if (!imageReadable) return nullptr;
  return std::make_unique<FakeImage>(*this);
}

inline std::unique_ptr<Canvas> FakeBackend::createCanvas(int64_t width, int64_t height) {
  if (!canvasOk) return nullptr;
  auto c = std::make_unique<FakeCanvas>(width, height);
  c->imageOk = canvasImageOk;
  return c;
}

inline std::unique_ptr<ImageWriter> FakeBackend::createImageWriter(ImageFormat format) {
  if (!imageWriterOk) return nullptr;
  return std::make_unique<FakeImageWriter>(format);
}

inline std::unique_ptr<PdfWriter> FakeBackend::createPdfWriter() {
  if (!pdfWriterOk) return nullptr;
  return std::make_unique<FakePdfWriter>();
}

}  // namespace vistrel::testing
