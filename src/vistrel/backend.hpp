// What vistrel needs from its platform: recognition, PDF pages, image frames, a canvas and
// writers. Everything else (protocol, dispatch, records, geometry) is platform-independent and
// talks only to this interface, so another platform adds a backend and touches nothing else.
//
// Failure convention: operations return null / nullopt / false where the plain logic decides
// which failure identity that is; a backend throws Failure(Domain::Backend, n) only for errors
// no identity covers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

using Bytes = std::string;

// A rectangle; the unit and origin are stated where it is used.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// A decoded picture owned by the backend; the plain logic only asks for its size.
class Raster {
 public:
  virtual ~Raster() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};
using RasterPtr = std::unique_ptr<Raster>;

struct RecognizedWord {
  std::string text;
  Rect box;  // pixels, origin top-left
};

struct RecognizedLine {
  std::string text;       // as the recognizer gives it, possibly with a trailing line feed
  double confidence = 0;  // 0..100
  Rect box;               // pixels, origin top-left
  std::vector<RecognizedWord> words;  // in order
};

// One word of a PDF text layer.
struct TextWord {
  std::string text;  // UTF-8
  Rect box;          // points, origin top-left of the crop box as displayed (page rotation applied)
};

class PdfPage {
 public:
  virtual ~PdfPage() = default;
  // Boxes in PDF user space (points, origin bottom-left), before the page rotation.
  virtual Rect mediaBox() const = 0;
  virtual Rect cropBox() const = 0;
  // Clockwise rotation in degrees: 0, 90, 180 or 270.
  virtual int rotation() const = 0;
  // The text layer in reading order; empty when the page has none.
  virtual std::vector<TextWord> textWords() const = 0;
  // The crop box at 72 × scale dots per inch with the rotation applied, on white; null when the
  // renderer gives no raster.
  virtual RasterPtr render(double scale) const = 0;
};

// Pages borrow from their document, and the document borrows the bytes it was opened from:
// both must outlive what is taken from them.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual bool locked() const = 0;
  virtual int pageCount() const = 0;
  virtual std::unique_ptr<PdfPage> page(int index) const = 0;  // null when it cannot be opened
};

struct PixelSize {
  int64_t width = 0, height = 0;
};

// The frames of an image file. Borrows the bytes it was opened from.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual int frameCount() const = 0;
  // Stored pixel size of a frame; nullopt when unknown.
  virtual std::optional<PixelSize> frameSize(int index) const = 0;
  // Decodes a frame with its stored orientation applied; maxSide > 0 scales it down so the longer
  // side is at most maxSide pixels. Null on failure.
  virtual RasterPtr decode(int index, int maxSide) const = 0;
};

struct Color {
  double red = 0, green = 0, blue = 0;  // 0..1
};

// An RGB drawing surface without alpha, white when created. Pixel coordinates, origin top-left.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Draws the raster with its top-left corner at (x, y); transparent areas stay white.
  virtual void draw(const Raster& raster, double x, double y) = 0;
  virtual void fillWhite(int64_t x, int64_t y, int64_t width, int64_t height) = 0;
  // Label text in the monospace label font (DejaVu Sans Mono on Linux).
  virtual double labelWidth(const std::string& text, double pixelSize) = 0;
  // Draws the label from the top-left corner of box, kept inside box.
  virtual void drawLabel(const std::string& text, const Rect& box, double pixelSize,
                         const Color& color) = 0;
  virtual RasterPtr image() = 0;  // null on failure
};

enum class ImageFormat { Png, Jpeg, Tiff, Bmp };

class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  virtual bool add(const Raster& raster) = 0;  // one image (page) after another
  virtual std::optional<Bytes> finish() = 0;
};

// A PDF of raster pages only: it never holds text.
class PdfWriter {
 public:
  virtual ~PdfWriter() = default;
  // A page whose media box is (0, 0, width, height) in points, filled exactly by the raster.
  virtual bool addPage(const Raster& raster, double width, double height) = 0;
  virtual std::optional<Bytes> finish() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Recognizer language names available, e.g. "rus", "eng".
  virtual std::vector<std::string> recognitionLanguages() = 0;
  // Text lines of the raster in the recognizer's order, with the given languages in that order.
  virtual std::vector<RecognizedLine> recognize(const Raster& raster,
                                                const std::vector<std::string>& languages) = 0;

  virtual std::unique_ptr<PdfDocument> openPdf(const Bytes& bytes) = 0;    // null when unreadable
  virtual std::unique_ptr<ImageSource> openImage(const Bytes& bytes) = 0;  // null when unreadable

  virtual std::unique_ptr<Canvas> createCanvas(int64_t width,
                                               int64_t height) = 0;  // null on failure
  virtual std::unique_ptr<ImageWriter> createImageWriter(ImageFormat format) = 0;
  virtual std::unique_ptr<PdfWriter> createPdfWriter() = 0;
};

}  // namespace vistrel
