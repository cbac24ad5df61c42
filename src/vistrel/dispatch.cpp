#include "dispatch.hpp"

#include <algorithm>
#include <cmath>

#include "base64.hpp"
#include "failure.hpp"
#include "layout.hpp"

namespace vistrel {
namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int firstCodePointLength(const std::string& s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min<int>(n, static_cast<int>(s.size()));
}

// Page recognition: a PDF page drawn on a white canvas of its media box, then recognized. No
// entry when the renderer gives nothing.
std::optional<Page> recognizeRendered(const PdfPage& page, Backend& backend) {
  const int rotation = page.rotation();
  const Rect media = page.mediaBox();
  const Rect shown = displayedBox(media, rotation);
  const double longer = std::max(shown.width, shown.height);
  const double scale = longer > 0 ? std::min(3.0, 3000.0 / longer) : 3.0;
  const auto width =
      std::max<int64_t>(1, static_cast<int64_t>(std::clamp(shown.width * scale, 0.0, 1e6)));
  const auto height =
      std::max<int64_t>(1, static_cast<int64_t>(std::clamp(shown.height * scale, 0.0, 1e6)));
  auto canvas = backend.createCanvas(width, height);
  if (!canvas) fail(Domain::Vistrel, 5);
  // The renderer gives the crop box; placing it where it lies in the media box crops the drawing
  // to the media box and leaves the rest white.
  RasterPtr drawn = page.render(scale);
  if (!drawn) return std::nullopt;
  const Rect at = cropInMedia(media, page.cropBox(), rotation);
  canvas->draw(*drawn, at.x * scale, at.y * scale);
  RasterPtr raster = canvas->image();
  if (!raster) return std::nullopt;
  return recognize(*raster, backend);
}

ImageFormat exportFormat(const std::string& kind) {
  if (kind == "jpg" || kind == "jpeg") return ImageFormat::Jpeg;
  if (kind == "tif" || kind == "tiff") return ImageFormat::Tiff;
  if (kind == "bmp") return ImageFormat::Bmp;
  return ImageFormat::Png;  // also "heic": no HEIC writer here
}

// A frame whose stored size is over the limit is refused before it is decoded: its header alone
// can ask for gigabytes.
bool overLimit(const PixelSize& size, int64_t limit) {
  return size.width <= 0 || size.height <= 0 || size.width > limit / size.height;
}

std::vector<Mask> masksOf(const std::vector<Mask>& masks, int page) {
  std::vector<Mask> out;
  for (const auto& m : masks)
    if (m.page == page) out.push_back(m);
  return out;
}

}  // namespace

Mode modeOf(const std::vector<std::string>& args) {
  if (has(args, "--visual")) return Mode::Visual;
  if (has(args, "--visual-ocr")) return Mode::VisualRecognition;
  return Mode::PageRecognition;
}

std::string kindOf(const std::vector<std::string>& args, Mode mode) {
  if (args.empty()) return "";
  const std::string& last = args.back();
  if (mode == Mode::VisualRecognition) return last.substr(firstCodePointLength(last));
  return last == ".pdf" ? "pdf" : "";
}

Page recognize(const Raster& raster, Backend& backend) {
  std::vector<std::string> available = backend.recognitionLanguages();
  std::vector<std::string> languages;
  for (const char* wanted : {"rus", "eng"})
    if (std::find(available.begin(), available.end(), wanted) != available.end())
      languages.push_back(wanted);
  if (languages.empty() || languages.front() != "rus") fail(Domain::Vistrel, 2);
  return pageFromLines(backend.recognize(raster, languages), raster.width(), raster.height());
}

std::vector<Page> recognizePages(const Bytes& bytes, bool pdf, Backend& backend) {
  std::vector<Page> pages;
  if (pdf) {
    auto doc = backend.openPdf(bytes);
    if (!doc || doc->locked() || doc->pageCount() > kMaxPages) fail(Domain::Vistrel, 4);
    for (int i = 0; i < doc->pageCount(); ++i) {
      auto page = doc->page(i);
      if (!page) fail(Domain::Vistrel, 4);
      std::vector<Item> items =
          textLayerItems(page->textWords(), page->mediaBox(), page->cropBox(), page->rotation());
      if (!items.empty()) {
        pages.push_back({std::move(items)});
      } else if (auto recognized = recognizeRendered(*page, backend)) {
        pages.push_back(std::move(*recognized));
      }
    }
    return pages;
  }
  auto image = backend.openImage(bytes);
  if (!image || image->frameCount() > kMaxPages) fail(Domain::Vistrel, 6);
  for (int i = 0; i < image->frameCount(); ++i) {
    // A size the decoder cannot tell in advance is left to its own allocation limit.
    const auto size = image->frameSize(i);
    if (size && overLimit(*size, kMaxRecognitionPixels)) fail(Domain::Vistrel, 8);
    RasterPtr frame = image->decode(i, 4000);
    if (!frame) fail(Domain::Vistrel, 7);
    pages.push_back(recognize(*frame, backend));
  }
  return pages;
}

std::vector<Page> recognizeVisual(const Bytes& bytes, const std::string& kind, Backend& backend) {
  std::vector<Page> pages;
  const int count = visualCount(bytes, kind, backend);
  for (int i = 0; i < count; ++i) {
    VisualImage image = visualImage(bytes, kind, i, kVisualRecognitionDpi, backend);
    pages.push_back(recognize(*image.raster, backend));
  }
  return pages;
}

int visualCount(const Bytes& bytes, const std::string& kind, Backend& backend) {
  if (kind == "pdf") {
    auto doc = backend.openPdf(bytes);
    if (!doc || doc->locked() || doc->pageCount() <= 0 || doc->pageCount() > kMaxPages)
      fail(Domain::Visual, 1);
    return doc->pageCount();
  }
  auto image = backend.openImage(bytes);
  if (!image) fail(Domain::Visual, 2);
  const int frames = image->frameCount();
  if (frames <= 0 || frames > kMaxPages) fail(Domain::Visual, 3);
  return frames;
}

VisualImage visualImage(const Bytes& bytes, const std::string& kind, int index, double dpi,
                        Backend& backend) {
  if (kind == "pdf") {
    auto doc = backend.openPdf(bytes);
    if (!doc || doc->locked() || index < 0 || index >= doc->pageCount()) fail(Domain::Visual, 4);
    auto page = doc->page(index);
    if (!page) fail(Domain::Visual, 4);
    const Rect shown = displayedBox(page->cropBox(), page->rotation());
    const double longer = std::max(shown.width, shown.height);
    if (!(longer > 0)) fail(Domain::Visual, 5);
    // Bounded in pixels too, so that a page of absurd size costs what a large sheet does.
    const double area = shown.width * shown.height;
    const double scale = std::min({dpi / 72.0, 6000.0 / longer, std::sqrt(kMaxPagePixels / area)});
    if (!(scale > 0) || !std::isfinite(scale)) fail(Domain::Visual, 5);
    RasterPtr raster = page->render(scale);
    if (!raster) fail(Domain::Visual, 5);
    return {std::move(raster), shown.width, shown.height};
  }
  auto image = backend.openImage(bytes);
  if (!image || index < 0 || index >= image->frameCount()) fail(Domain::Visual, 6);
  const auto size = image->frameSize(index);
  if (!size || overLimit(*size, kMaxVisualPixels)) fail(Domain::Visual, 7);
  RasterPtr raster = image->decode(index, 0);
  if (!raster) fail(Domain::Visual, 8);
  const double w = raster->width(), h = raster->height();
  return {std::move(raster), w, h};
}

RasterPtr maskedImage(const Raster& raster, const std::vector<Mask>& masks, Backend& backend) {
  const int width = raster.width(), height = raster.height();
  auto canvas = width > 0 && height > 0 ? backend.createCanvas(width, height) : nullptr;
  if (!canvas) fail(Domain::Visual, 9);
  canvas->draw(raster, 0, 0);
  // Every box is blanked before any label, so a label is never covered by a later box.
  std::vector<PixelRect> boxes;
  boxes.reserve(masks.size());
  for (const auto& m : masks)
    boxes.push_back(widen(maskRect(m.box, width, height)));
  for (const PixelRect& p : coverOf(boxes, width, height))
    canvas->fillWhite(p.x, p.y, p.width, p.height);
  for (const auto& m : masks) {
    if (m.label.empty()) continue;
    const Rect r = maskRect(m.box, width, height);
    const double size = labelPixelSize(r, canvas->labelWidth(m.label, 12));
    canvas->drawLabel(m.label, r, size, kLabelColor);
  }
  RasterPtr out = canvas->image();
  if (!out) fail(Domain::Visual, 10);
  return out;
}

Bytes visualOutput(const VisualCommand& command, Backend& backend) {
  if (command.masks.size() > kMaxMasks) fail(Domain::Visual, 16);
  std::optional<std::string> decoded = decodeBase64(command.data, kMaxInput);
  if (!decoded) fail(Domain::Visual, 11);
  const Bytes& bytes = *decoded;
  const int count = visualCount(bytes, command.kind, backend);
  // A mask for a page the file does not have would be dropped, and the page it was meant for
  // left readable.
  for (const Mask& m : command.masks)
    if (m.page < 0 || m.page >= count) fail(Domain::Visual, 17);

  if (command.action == "export" && command.kind == "pdf") {
    auto writer = backend.createPdfWriter();
    if (!writer) fail(Domain::Visual, 12);
    for (int i = 0; i < count; ++i) {
      VisualImage image = visualImage(bytes, command.kind, i, command.dpi.value_or(240), backend);
      RasterPtr masked = maskedImage(*image.raster, masksOf(command.masks, i), backend);
      if (!writer->addPage(*masked, image.width, image.height)) fail(Domain::Visual, 12);
    }
    auto out = writer->finish();
    if (!out) fail(Domain::Visual, 12);
    return std::move(*out);
  }

  const int64_t page = command.page.value_or(0);
  if (page < 0 || page >= count) fail(Domain::Visual, 13);
  const bool all = command.action == "export";
  auto writer = backend.createImageWriter(all ? exportFormat(command.kind) : ImageFormat::Png);
  if (!writer) fail(Domain::Visual, 14);
  const int first = all ? 0 : static_cast<int>(page);
  const int last = all ? count : first + 1;
  for (int i = first; i < last; ++i) {
    VisualImage image = visualImage(bytes, command.kind, i, command.dpi.value_or(110), backend);
    RasterPtr masked = maskedImage(*image.raster, masksOf(command.masks, i), backend);
    if (!writer->add(*masked)) fail(Domain::Visual, 15);
  }
  auto out = writer->finish();
  if (!out) fail(Domain::Visual, 15);
  return std::move(*out);
}

Outcome run(const std::vector<std::string>& args, const std::string& input, Backend& backend) {
  try {
    if (input.size() > kMaxInput) fail(Domain::Vistrel, 3);
    const Mode mode = modeOf(args);
    switch (mode) {
      case Mode::Visual:
        return {0, visualOutput(visualCommandFromJson(input), backend), {}};
      case Mode::VisualRecognition:
        return {0, toJson(recognizeVisual(input, kindOf(args, mode), backend)), {}};
      case Mode::PageRecognition:
        return {0, toJson(recognizePages(input, kindOf(args, mode) == "pdf", backend)), {}};
    }
    fail(Domain::Vistrel, 1);
  } catch (const std::exception&) {
    // Failure, and whatever a library throws (allocation, JSON): all the same to the caller.
  }
  return {1, {}, std::string(kFailureMessage) + "\n"};
}

}  // namespace vistrel
