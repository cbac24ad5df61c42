// The Linux backend: Tesseract 5 recognizes, Poppler (libpoppler-cpp) reads and renders PDF
// pages, Qt Gui decodes images, paints masks and labels and writes images and raster PDFs,
// libtiff writes multi-page TIFF.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <leptonica/allheaders.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <tiffio.h>
#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include "../failure.hpp"
#include "../platform.hpp"

namespace vistrel {
namespace {

class QtRaster : public Raster {
 public:
  explicit QtRaster(QImage image) : image(std::move(image)) {}
  int width() const override { return image.width(); }
  int height() const override { return image.height(); }
  QImage image;
};

const QImage& qimage(const Raster& raster) {
  return static_cast<const QtRaster&>(raster).image;
}

RasterPtr wrap(QImage image) {
  if (image.isNull()) return nullptr;
  return std::make_unique<QtRaster>(std::move(image));
}

// ---------------------------------------------------------------- PDF (Poppler)

class PopplerPage : public PdfPage {
 public:
  explicit PopplerPage(std::unique_ptr<poppler::page> page) : page_(std::move(page)) {}

  static Rect rect(const poppler::rectf& r) { return {r.x(), r.y(), r.width(), r.height()}; }

  // Page boxes for the canvas size and the crop offset: page::page_rect gives the box as stored,
  // in user space before rotation.
  Rect mediaBox() const override { return rect(page_->page_rect(poppler::media_box)); }
  Rect cropBox() const override { return rect(page_->page_rect(poppler::crop_box)); }

  int rotation() const override {
    switch (page_->orientation()) {
      case poppler::page::landscape:
        return 90;
      case poppler::page::upside_down:
        return 180;
      case poppler::page::seascape:
        return 270;
      default:
        return 0;
    }
  }

  // The text layer: page::text_list lays the words out as displayed (rotation applied), in
  // points from the top-left corner of the crop box, in reading order.
  std::vector<TextWord> textWords() const override {
    std::vector<TextWord> words;
    for (const poppler::text_box& box : page_->text_list()) {
      poppler::byte_array utf8 = box.text().to_utf8();
      words.push_back({std::string(utf8.begin(), utf8.end()), rect(box.bbox())});
    }
    return words;
  }

  // Rendering for recognition and for the visual work: page_renderer draws the crop box with the
  // page rotation applied, on white paper.
  RasterPtr render(double scale) const override {
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing |
                              poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    poppler::image image = renderer.render_page(page_.get(), 72 * scale, 72 * scale);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return nullptr;
    QImage view(reinterpret_cast<const uchar*>(image.const_data()), image.width(), image.height(),
                image.bytes_per_row(), QImage::Format_ARGB32);
    return wrap(view.copy());
  }

 private:
  std::unique_ptr<poppler::page> page_;
};

class PopplerDocument : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
  // Lock and page count for the page limits; a password-protected file loads locked.
  bool locked() const override { return doc_->is_locked(); }
  int pageCount() const override { return doc_->pages(); }
  std::unique_ptr<PdfPage> page(int index) const override {
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) return nullptr;
    return std::make_unique<PopplerPage>(std::move(page));
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

// ---------------------------------------------------------------- images (Qt)

class QtImageSource : public ImageSource {
 public:
  explicit QtImageSource(const Bytes& bytes)
      : data_(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))) {}

  bool readable() const {
    QBuffer buffer(const_cast<QByteArray*>(&data_));
    QImageReader reader(&buffer);
    return reader.canRead();
  }

  int frameCount() const override {
    QBuffer buffer(const_cast<QByteArray*>(&data_));
    QImageReader reader(&buffer);
    return std::max(0, reader.imageCount());
  }

  std::optional<PixelSize> frameSize(int index) const override {
    QBuffer buffer(const_cast<QByteArray*>(&data_));
    QImageReader reader(&buffer);
    if (index > 0 && !reader.jumpToImage(index)) return std::nullopt;
    QSize size = reader.size();
    if (!size.isValid()) return std::nullopt;
    return PixelSize{size.width(), size.height()};
  }

  RasterPtr decode(int index, int maxSide) const override {
    QBuffer buffer(const_cast<QByteArray*>(&data_));
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);  // the stored orientation (EXIF, TIFF) applied
    // Callers bound the pixels themselves (40 million for the visual work); this only keeps an
    // absurd frame from exhausting memory before scaling.
    reader.setAllocationLimit(1024);
    if (index > 0 && !reader.jumpToImage(index)) return nullptr;
    const QSize stored = reader.size();
    // Decoders that can (JPEG) scale while decoding; the stored orientation does not change
    // which side is the longer one.
    if (maxSide > 0 && stored.isValid() && std::max(stored.width(), stored.height()) > maxSide)
      reader.setScaledSize(stored.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return nullptr;
    if (maxSide > 0 && std::max(image.width(), image.height()) > maxSide)
      image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return wrap(std::move(image));
  }

 private:
  QByteArray data_;
};

// ---------------------------------------------------------------- canvas (Qt)

class QtCanvas : public Canvas {
 public:
  explicit QtCanvas(QImage image) : image_(std::move(image)) {
    if (image_.format() != QImage::Format_RGB32)
      image_ = image_.convertToFormat(QImage::Format_RGB32);
    image_.fill(Qt::white);
    // 72 dots per inch, so a font's point size is its size in pixels.
    image_.setDotsPerMeterX(2835);
    image_.setDotsPerMeterY(2835);
  }

  void draw(const Raster& raster, double x, double y) override {
    QPainter painter(&image_);
    painter.drawImage(QPointF(x, y), qimage(raster));
  }

  // Straight into the pixels (the canvas is RGB32): masks come by the thousand, and a painter
  // for each would cost more than the filling.
  void fillWhite(int64_t x, int64_t y, int64_t width, int64_t height) override {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + width, image_.width());
    const int64_t y1 = std::min<int64_t>(y + height, image_.height());
    for (int64_t row = y0; row < y1 && x0 < x1; ++row) {
      auto* line = reinterpret_cast<QRgb*>(image_.scanLine(static_cast<int>(row)));
      std::fill(line + x0, line + x1, qRgb(255, 255, 255));
    }
  }

  double labelWidth(const std::string& text, double pixelSize) override {
    return QFontMetricsF(font(pixelSize), &image_).horizontalAdvance(QString::fromStdString(text));
  }

  void drawLabel(const std::string& text, const Rect& box, double pixelSize,
                 const Color& color) override {
    QPainter painter(&image_);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF r(box.x, box.y, box.width, box.height);
    painter.setClipRect(r.toAlignedRect());
    painter.setFont(font(pixelSize));
    painter.setPen(QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                                    static_cast<float>(color.blue)));
    painter.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     QString::fromStdString(text));
  }

  RasterPtr image() override { return wrap(image_.copy()); }

 private:
  QFont font(double pixelSize) const {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setStyleHint(QFont::Monospace);
    f.setWeight(QFont::Normal);
    f.setPointSizeF(pixelSize * 72.0 / image_.logicalDpiY());
    return f;
  }

  QImage image_;
};

// ---------------------------------------------------------------- writers

// Formats that hold one image keep the first page; TIFF keeps every page (see TiffWriter).
class QtImageWriter : public ImageWriter {
 public:
  explicit QtImageWriter(QByteArray format) : format_(std::move(format)) {}
  bool add(const Raster& raster) override {
    if (image_.isNull()) image_ = qimage(raster);
    return !qimage(raster).isNull();
  }
  std::optional<Bytes> finish() override {
    if (image_.isNull()) return std::nullopt;
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, format_);
    if (format_ == "jpeg") writer.setQuality(100);
    if (!writer.write(image_)) return std::nullopt;
    return Bytes(out.constData(), static_cast<size_t>(out.size()));
  }

 private:
  QByteArray format_;
  QImage image_;
};

// Qt's TIFF writer writes one image per file; libtiff writes one directory per page.
class TiffWriter : public ImageWriter {
 public:
  bool add(const Raster& raster) override {
    QImage page = qimage(raster).convertToFormat(QImage::Format_RGB888);
    if (page.isNull()) return false;
    pages_.push_back(std::move(page));
    return true;
  }

  std::optional<Bytes> finish() override {
    if (pages_.empty()) return std::nullopt;
    Memory memory;
    TIFF* tiff = TIFFClientOpen("memory", "w", reinterpret_cast<thandle_t>(&memory), &Memory::read,
                                &Memory::write, &Memory::seek, &Memory::close, &Memory::size,
                                &Memory::map, &Memory::unmap);
    if (!tiff) return std::nullopt;
    bool ok = true;
    const auto count = static_cast<uint16_t>(pages_.size());
    for (uint16_t i = 0; ok && i < count; ++i) {
      const QImage& page = pages_[i];
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tiff, TIFFTAG_PAGENUMBER, i, count);
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width()));
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height()));
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
      for (int y = 0; ok && y < page.height(); ++y)
        ok = TIFFWriteScanline(tiff, const_cast<uchar*>(page.constScanLine(y)),
                               static_cast<uint32_t>(y), 0) >= 0;
      ok = ok && TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    if (!ok) return std::nullopt;
    return std::move(memory.data);
  }

 private:
  struct Memory {
    Bytes data;
    toff_t position = 0;

    static Memory& of(thandle_t h) { return *reinterpret_cast<Memory*>(h); }
    static tmsize_t read(thandle_t h, void* buffer, tmsize_t n) {
      Memory& m = of(h);
      if (m.position >= m.data.size()) return 0;
      auto count = std::min<toff_t>(static_cast<toff_t>(n), m.data.size() - m.position);
      std::memcpy(buffer, m.data.data() + m.position, count);
      m.position += count;
      return static_cast<tmsize_t>(count);
    }
    static tmsize_t write(thandle_t h, void* buffer, tmsize_t n) {
      Memory& m = of(h);
      if (m.position + static_cast<toff_t>(n) > m.data.size()) m.data.resize(m.position + n);
      std::memcpy(m.data.data() + m.position, buffer, static_cast<size_t>(n));
      m.position += static_cast<toff_t>(n);
      return n;
    }
    static toff_t seek(thandle_t h, toff_t offset, int whence) {
      Memory& m = of(h);
      if (whence == SEEK_CUR) offset += m.position;
      if (whence == SEEK_END) offset += m.data.size();
      m.position = offset;
      return offset;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return of(h).data.size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
  };

  std::vector<QImage> pages_;
};

// Raster-only PDF, written directly: QPdfWriter rounds page sizes to whole points and stores
// pictures as JPEG, while a page here must be exactly the source page and a masked area exactly
// white. Each page is one picture, Flate-compressed RGB, drawn over the whole media box; no
// font or text operator is ever written.
class RasterPdfWriter : public PdfWriter {
 public:
  bool addPage(const Raster& raster, double width, double height) override {
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
      return false;
    const QImage rgb = qimage(raster).convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull()) return false;
    QByteArray raw;
    raw.reserve(qsizetype(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
      raw.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), qsizetype(rgb.width()) * 3);
    QByteArray zlib = qCompress(raw);
    if (zlib.size() < 4) return false;
    zlib.remove(0, 4);  // qCompress puts the length first; the rest is a zlib stream
    pages_.push_back({rgb.width(), rgb.height(), width, height, std::move(zlib)});
    return true;
  }

  std::optional<Bytes> finish() override {
    if (pages_.empty()) return std::nullopt;
    Bytes pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    auto object = [&](const std::string& head, const QByteArray* stream = nullptr) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + head;
      if (stream) {
        pdf += "\nstream\n";
        pdf.append(stream->constData(), size_t(stream->size()));
        pdf += "\nendstream";
      }
      pdf += "\nendobj\n";
    };
    std::string kids;
    for (size_t i = 0; i < pages_.size(); ++i)
      kids += std::to_string(3 + 3 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
    for (size_t i = 0; i < pages_.size(); ++i) {
      const Entry& e = pages_[i];
      const std::string w = number(e.width), h = number(e.height);
      const size_t page = 3 + 3 * i;
      object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
             "] /Resources << /XObject << /P0 " + std::to_string(page + 2) +
             " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
      const QByteArray content =
          QByteArray::fromStdString("q " + w + " 0 0 " + h + " 0 0 cm /P0 Do Q");
      object("<< /Length " + std::to_string(content.size()) + " >>", &content);
      object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(e.pixelsWide) +
                 " /Height " + std::to_string(e.pixelsHigh) +
                 " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                 std::to_string(e.data.size()) + " >>",
             &e.data);
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
      char line[21];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
      pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
  }

 private:
  struct Entry {
    int pixelsWide, pixelsHigh;
    double width, height;
    QByteArray data;
  };

  // PDF reals have no exponent: the shortest fixed form that reads back the same.
  static std::string number(double v) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return std::string(buffer, r.ptr);
  }

  std::vector<Entry> pages_;
};

// ---------------------------------------------------------------- the backend

void silentQt(QtMsgType, const QMessageLogContext&, const QString&) {}
void silentPoppler(const std::string&, void*) {}

class LinuxBackend : public Backend {
 public:
  LinuxBackend(int& argc, char** argv) {
    // Fonts need a Gui application; no display is used or wanted.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Standard error carries only the failure message, so libraries keep quiet.
    qInstallMessageHandler(silentQt);
    poppler::set_debug_error_function(silentPoppler, nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    setMsgSeverity(L_SEVERITY_NONE);
    if (!QCoreApplication::instance()) app_ = std::make_unique<QGuiApplication>(argc, argv);
    // Tesseract reads its data with the C number format.
    std::setlocale(LC_NUMERIC, "C");
  }

  ~LinuxBackend() override {
    if (api_) api_->End();
  }

  // Recognition, language check: the traineddata files Tesseract can load.
  std::vector<std::string> recognitionLanguages() override {
    if (!languages_) {
      languages_.emplace();
      for (const char* first : {"rus+eng", "rus", "eng"}) {
        if (load(first)) {
          api_->GetAvailableLanguagesAsVector(&*languages_);
          break;
        }
      }
    }
    return *languages_;
  }

  // Recognition: one raster through TessBaseAPI, read back line by line (RIL_TEXTLINE) and word
  // by word (RIL_WORD) for the item and word boxes and the line confidence.
  std::vector<RecognizedLine> recognize(const Raster& raster,
                                        const std::vector<std::string>& languages) override {
    std::string joined;
    for (const auto& l : languages)
      joined += (joined.empty() ? "" : "+") + l;
    if (!load(joined)) fail(Domain::Backend, 1);
    QImage gray = qimage(raster).convertToFormat(QImage::Format_Grayscale8);
    if (gray.isNull()) fail(Domain::Backend, 2);
    api_->SetImage(gray.constBits(), gray.width(), gray.height(), 1,
                   static_cast<int>(gray.bytesPerLine()));
    if (api_->Recognize(nullptr) != 0) fail(Domain::Backend, 3);

    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (!it) return lines;
    auto box = [&](tesseract::PageIteratorLevel level) {
      int l = 0, t = 0, r = 0, b = 0;
      it->BoundingBox(level, &l, &t, &r, &b);
      return Rect{double(l), double(t), double(r - l), double(b - t)};
    };
    auto text = [&](tesseract::PageIteratorLevel level) {
      std::unique_ptr<char[]> s(it->GetUTF8Text(level));
      return s ? std::string(s.get()) : std::string();
    };
    bool more = true;
    while (more) {
      if (it->Empty(tesseract::RIL_TEXTLINE)) {
        more = it->Next(tesseract::RIL_TEXTLINE);
        continue;
      }
      RecognizedLine line;
      line.text = text(tesseract::RIL_TEXTLINE);
      line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
      line.box = box(tesseract::RIL_TEXTLINE);
      do {
        if (!it->Empty(tesseract::RIL_WORD))
          line.words.push_back({text(tesseract::RIL_WORD), box(tesseract::RIL_WORD)});
        more = it->Next(tesseract::RIL_WORD);
      } while (more && !it->IsAtBeginningOf(tesseract::RIL_TEXTLINE));
      lines.push_back(std::move(line));
    }
    api_->Clear();
    return lines;
  }

  // PDF opening and the lock check: document::load_from_raw_data reads the bytes in place.
  std::unique_ptr<PdfDocument> openPdf(const Bytes& bytes) override {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc));
  }

  std::unique_ptr<ImageSource> openImage(const Bytes& bytes) override {
    auto source = std::make_unique<QtImageSource>(bytes);
    if (!source->readable()) return nullptr;
    return source;
  }

  std::unique_ptr<Canvas> createCanvas(int64_t width, int64_t height) override {
    if (width <= 0 || height <= 0 || width > 100'000 || height > 100'000) return nullptr;
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    if (image.isNull()) return nullptr;
    return std::make_unique<QtCanvas>(std::move(image));
  }

  std::unique_ptr<ImageWriter> createImageWriter(ImageFormat format) override {
    switch (format) {
      case ImageFormat::Tiff:
        return std::make_unique<TiffWriter>();
      case ImageFormat::Jpeg:
        return std::make_unique<QtImageWriter>("jpeg");
      case ImageFormat::Bmp:
        return std::make_unique<QtImageWriter>("bmp");
      case ImageFormat::Png:
        return std::make_unique<QtImageWriter>("png");
    }
    return nullptr;
  }

  std::unique_ptr<PdfWriter> createPdfWriter() override {
    return std::make_unique<RasterPdfWriter>();
  }

 private:
  // Tesseract set-up for the language check and recognition: Init with the languages, its
  // diagnostics sent nowhere so standard error stays clean.
  bool load(const std::string& languages) {
    if (api_ && loaded_ == languages) return true;
    if (api_) api_->End();
    api_ = std::make_unique<tesseract::TessBaseAPI>();
    const std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
    if (api_->Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values,
                   false) != 0) {
      loaded_.clear();
      return false;
    }
    loaded_ = languages;
    return true;
  }

  std::unique_ptr<QGuiApplication> app_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  std::string loaded_;
  std::optional<std::vector<std::string>> languages_;
};

}  // namespace

std::unique_ptr<Backend> makePlatformBackend(int& argc, char** argv) {
  return std::make_unique<LinuxBackend>(argc, argv);
}

}  // namespace vistrel
