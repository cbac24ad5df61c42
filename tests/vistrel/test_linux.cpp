// The Linux backend end to end: PDFs and images drawn here with Qt, read back through Poppler,
// Tesseract and Qt as vistrel does.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <set>

#include "base64.hpp"
#include "dispatch.hpp"
#include "layout.hpp"
#include "platform.hpp"
#include "records.hpp"
#include "spawn.hpp"

namespace vistrel {

// One backend for all tests, released before the libraries' own statics are (see main).
std::unique_ptr<Backend> shared;

Backend& backend() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  if (!shared) shared = makePlatformBackend(argc, argv);
  return *shared;
}

namespace {

std::string bytesOf(const QByteArray& a) {
  return std::string(a.constData(), size_t(a.size()));
}

std::string encode(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytesOf(out);
}

QImage decode(const std::string& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()))
      .convertToFormat(QImage::Format_RGB32);
}

RasterPtr rasterOf(const QImage& image) {
  static std::vector<std::string> keep;  // image sources borrow their bytes
  keep.push_back(encode(image, "png"));
  return backend().openImage(keep.back())->decode(0, 0);
}

QImage imageOf(const Raster& raster) {
  auto writer = backend().createImageWriter(ImageFormat::Png);
  writer->add(raster);
  return decode(*writer->finish());
}

QFont font(const char* family, double pixels) {
  QFont f{QString::fromUtf8(family)};
  f.setPixelSize(int(pixels));
  return f;
}

// Boxes of planted words in the drawing's own units.
struct Planted {
  std::string text;
  QRectF box;
};

// Draws lines of text with DejaVu Sans; every word's box comes from the font's metrics.
std::vector<Planted> drawLines(QPainter& p, const QFont& f,
                               const std::vector<std::pair<QPointF, std::string>>& lines) {
  p.setFont(f);
  p.setPen(Qt::black);
  QFontMetricsF m(f, p.device());
  std::vector<Planted> planted;
  for (const auto& [at, text] : lines) {
    const QString q = QString::fromStdString(text);
    p.drawText(at, q);
    for (const auto& span : nonSpaceSpans(text)) {
      const QString before = q.left(int(span.start));
      const QString word = q.mid(int(span.start), int(span.end - span.start));
      planted.push_back(
          {word.toStdString(), QRectF(at.x() + m.horizontalAdvance(before), at.y() - m.ascent(),
                                      m.horizontalAdvance(word), m.ascent() + m.descent())});
    }
  }
  return planted;
}

// A PDF with a real text layer, one page of 595 × 842 points.
std::string textPdf(const std::vector<std::pair<QPointF, std::string>>& lines, double size,
                    std::vector<Planted>* planted = nullptr) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setResolution(72);
  writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point, {}, QPageSize::ExactMatch));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter p(&writer);
  auto words = drawLines(p, font("DejaVu Sans", size), lines);
  p.end();
  if (planted) *planted = words;
  return bytesOf(out);
}

// A PDF whose pages are only pictures, written by hand so that rotation is under control.
struct PicturePage {
  QImage image;
  double width, height;  // media box in points
  int rotate = 0;
};

std::string assemble(const std::vector<std::string>& objects);

std::string picturePdf(const std::vector<PicturePage>& pages) {
  std::vector<std::string> objects = {"", ""};  // catalog and page tree come first
  std::string kids;
  for (const auto& page : pages) {
    const QImage rgb = page.image.convertToFormat(QImage::Format_RGB888);
    std::string raw;
    for (int y = 0; y < rgb.height(); ++y)
      raw.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), size_t(rgb.width()) * 3);
    const size_t n = objects.size();  // page n+1, contents n+2, picture n+3
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Rotate %d /Resources << "
                  "/XObject << /Im0 %zu 0 R >> >> /Contents %zu 0 R >>",
                  page.width, page.height, page.rotate, n + 3, n + 2);
    objects.push_back(buf);
    std::snprintf(buf, sizeof buf, "q %g 0 0 %g 0 0 cm /Im0 Do Q", page.width, page.height);
    const std::string content = buf;
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    std::snprintf(buf, sizeof buf,
                  "<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8 /Length %zu >>\nstream\n",
                  rgb.width(), rgb.height(), raw.size());
    objects.push_back(buf + raw + "\nendstream");
    kids += std::to_string(n + 1) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return assemble(objects);
}

// One page of Helvetica text with its own crop box and rotation.
std::string turnedTextPdf(const std::string& crop, int rotate) {
  const std::string content =
      "BT /F1 14 Tf 150 600 Td (Contract number seventeen between parties) Tj ET";
  return assemble(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /CropBox [" + crop + "] /Rotate " +
           std::to_string(rotate) + " /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

std::string assemble(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

QImage blank(int w, int h, QColor color = Qt::white) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// A 300 dpi scan of a short Russian business text.
QImage scan(std::vector<Planted>* planted) {
  QImage image = blank(2480, 700);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  *planted = drawLines(p, font("DejaVu Sans", 50),
                       {{{150, 150}, "Договор поставки № 15"},
                        {{150, 300}, "Покупатель: Иванов Иван Петрович"},
                        {{150, 450}, "ИНН 7707083893"}});
  return image;
}

const Planted& find(const std::vector<Planted>& planted, const std::string& text) {
  for (const auto& p : planted)
    if (p.text == text) return p;
  throw std::runtime_error("not planted: " + text);
}

std::string wordText(const Item& item, const Word& word) {
  for (const auto& span : nonSpaceSpans(item.text))
    if (span.start == word.start && span.end == word.end)
      return item.text.substr(span.byteBegin, span.byteEnd - span.byteBegin);
  return {};
}

QRectF scaled(const Box& b, double w, double h) {
  return QRectF(b.x * w, b.y * h, b.width * w, b.height * h);
}

std::string pdftotext(const std::string& pdf) {
  QTemporaryDir dir;
  const QString path = dir.filePath("out.pdf");
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(pdf.data(), qint64(pdf.size()));
  file.close();
  testing::Ran ran = testing::runProgram("/usr/bin/pdftotext", {path.toStdString(), "-"}, "");
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  return ran.out;
}

// ------------------------------------------------------------------ recognition

TEST(Linux, TextLayerGivesExactTextAndBoxesNearTheDrawnOnes) {
  std::vector<Planted> planted;
  const std::string pdf = textPdf({{{50, 100}, "Договор поставки № 15 от 12.03.2024"},
                                   {{50, 130}, "Покупатель: Иванов Иван Петрович"},
                                   {{400, 130}, "ИНН 7707083893"},
                                   {{50, 160}, "Сумма 150000 руб."}},
                                  14, &planted);
  std::vector<Page> pages = recognizePages(pdf, true, backend());
  ASSERT_EQ(pages.size(), 1u);
  // The program gives the same, as one JSON text without a line feed.
  testing::Ran ran = testing::runProgram(VISTREL_PATH, {".pdf"}, pdf);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, toJson(pages));
  std::map<std::string, Box> byText;
  for (const auto& item : pages[0].items) {
    EXPECT_EQ(item.confidence, 1.0f);
    EXPECT_TRUE(item.words.empty());
    byText[item.text] = item.box;
  }
  const std::set<std::string> expected = {"Договор поставки № 15 от 12.03.2024",
                                          "Покупатель: Иванов Иван Петрович", "ИНН 7707083893",
                                          "Сумма 150000 руб."};
  std::set<std::string> texts;
  for (const auto& [t, b] : byText)
    texts.insert(t);
  EXPECT_EQ(texts, expected);
  // The run box against the planted words it spans, in points.
  struct Check {
    std::string item, first, last;
  };
  for (const Check& c : {Check{"Покупатель: Иванов Иван Петрович", "Покупатель:", "Петрович"},
                         Check{"ИНН 7707083893", "ИНН", "7707083893"},
                         Check{"Сумма 150000 руб.", "Сумма", "руб."}}) {
    ASSERT_TRUE(byText.count(c.item)) << c.item;
    const QRectF got = scaled(byText[c.item], 595, 842);
    const QRectF want = find(planted, c.first).box.united(find(planted, c.last).box);
    EXPECT_NEAR(got.left(), want.left(), 2) << c.item;
    EXPECT_NEAR(got.right(), want.right(), 2) << c.item;
    EXPECT_NEAR(got.center().y(), want.center().y(), 3) << c.item;
    EXPECT_NEAR(got.height(), want.height(), 6) << c.item;
  }
}

TEST(Linux, TextLayerBoxesAreFractionsOfTheMediaBoxUnderCropAndRotation) {
  std::vector<Page> plain = recognizePages(turnedTextPdf("0 0 600 800", 0), true, backend());
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(plain[0].items.size(), 1u);
  const Box p = plain[0].items[0].box;
  EXPECT_EQ(plain[0].items[0].text, "Contract number seventeen between parties");
  EXPECT_NEAR(p.x, 150.0 / 600, 1e-3);
  EXPECT_NEAR(p.y + p.height, 1 - 595.0 / 800, 6.0 / 800);  // the baseline at 600, descent below
  struct Case {
    std::string crop;
    int rotate;
  };
  for (const Case& c :
       {Case{"100 50 500 750", 0}, Case{"0 0 600 800", 90}, Case{"100 50 500 750", 90}}) {
    std::vector<Page> pages = recognizePages(turnedTextPdf(c.crop, c.rotate), true, backend());
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_FALSE(pages[0].items.empty()) << c.crop << " " << c.rotate;
    const Box b = pages[0].items[0].box;
    if (c.rotate == 0) {
      EXPECT_EQ(pages[0].items[0].text, plain[0].items[0].text);
      EXPECT_NEAR(b.x, p.x, 1e-9);
      EXPECT_NEAR(b.y, p.y, 1e-9);
      EXPECT_NEAR(b.width, p.width, 1e-9);
    } else {
      // Turned clockwise the page is 800 wide and 600 high; the line runs downwards, so the
      // words become lines of their own, the first one starting where the text starts.
      EXPECT_EQ(pages[0].items[0].text, "Contract");
      EXPECT_NEAR(b.x * 800, 800 - (p.y + p.height) * 800, 1e-6) << c.crop;
      EXPECT_NEAR(b.y * 600, 150, 1e-6) << c.crop;
      EXPECT_NEAR(b.width * 800, p.height * 800, 1e-6) << c.crop;
    }
  }
}

TEST(Linux, ShortTextLayersAndPicturePdfsAreRecognized) {
  std::vector<Planted> planted;
  const QImage picture =
      scan(&planted).scaled(1240, 350, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const std::string pictures = picturePdf({{picture, 595, 168}});
  const std::string shortText = textPdf({{{60, 120}, "Итого 12"}}, 40);
  struct Case {
    const char* name;
    std::string pdf;
    std::string wanted;
  };
  for (const Case& c :
       {Case{"short text layer", shortText, "Итого"}, Case{"picture only", pictures, "Иванов"}}) {
    std::vector<Page> pages = recognizePages(c.pdf, true, backend());
    ASSERT_EQ(pages.size(), 1u) << c.name;
    bool found = false;
    for (const auto& item : pages[0].items) {
      EXPECT_LT(item.confidence, 1.0f) << c.name;  // recognized, not read from a text layer
      found = found || item.text.find(c.wanted) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(Linux, ScanIsRecognizedWithThePlantedWordsInTheirPlaces) {
  std::vector<Planted> planted;
  const QImage image = scan(&planted);
  std::vector<Page> pages = recognizePages(encode(image, "png"), false, backend());
  ASSERT_EQ(pages.size(), 1u);
  std::map<std::string, QRectF> found;
  for (const auto& item : pages[0].items) {
    EXPECT_GT(item.confidence, 0.5f) << item.text;
    for (const auto& word : item.words)
      found[wordText(item, word)] = scaled(word.box, 2480, 700);
  }
  for (const char* word : {"Договор", "Иванов", "7707083893", "Покупатель:", "Петрович"}) {
    ASSERT_TRUE(found.count(word)) << word;
    const QRectF want = find(planted, word).box;
    const QRectF got = found[word];
    const QRectF common = want.intersected(got);
    EXPECT_GT(common.width() * common.height(), 0.6 * got.width() * got.height()) << word;
    EXPECT_GT(common.width(), 0.8 * want.width()) << word;
  }
}

// ------------------------------------------------------------------ masked export

// White, or a blend of white and the label colour (0.38, 0.30, 0.92) at the glyph edges: blue
// stays highest and near full. Covered black or grey content is neither.
bool whiteOrLabel(QRgb c) {
  const int r = qRed(c), g = qGreen(c), b = qBlue(c);
  return b >= 225 && b >= r && b >= g;
}

TEST(Linux, MaskedPdfExportHoldsOnlyPicturesWithWhiteMasks) {
  // Page 0: black blocks; page 1: dark all over and turned by 90°; page 2: square, unmasked.
  QImage first = blank(500, 666);
  QPainter(&first).fillRect(QRectF(50, 66.6, 200, 66.6), Qt::black);
  QPainter(&first).fillRect(QRectF(300, 466, 150, 66), Qt::black);
  std::vector<Planted> planted;
  const QImage third = scan(&planted).scaled(400, 400, Qt::KeepAspectRatio);
  const std::string pdf = picturePdf({{first, 300, 400, 0},
                                      {blank(300, 400, QColor(40, 40, 40)), 300, 400, 90},
                                      {third, 200.5, 199.25, 0}});
  VisualCommand command{"export",
                        encodeBase64(pdf),
                        "pdf",
                        std::nullopt,
                        {{0, {0.1, 0.1, 0.4, 0.1}, "ФИО_1"},
                         {1, {0.25, 0.25, 0.5, 0.5}, ""},
                         {1, {0.0, 0.8, 0.5, 0.2}, "ИНН_1"}},
                        100};
  testing::Ran ran = testing::runProgram(VISTREL_PATH, {"--visual"}, toJson(command));
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  ASSERT_EQ(ran.out.substr(0, 5), "%PDF-");

  std::string text = pdftotext(ran.out);
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return std::isspace(uint8_t(c)) || c == '\f'; }),
             text.end());
  EXPECT_EQ(text, "");  // pictures only

  auto doc = backend().openPdf(ran.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pageCount(), 3);
  const std::vector<std::pair<double, double>> sizes = {{300, 400}, {400, 300}, {200.5, 199.25}};
  for (int i = 0; i < 3; ++i) {
    auto page = doc->page(i);
    const Rect shown = displayedBox(page->cropBox(), page->rotation());
    EXPECT_DOUBLE_EQ(shown.width, sizes[i].first) << i;
    EXPECT_DOUBLE_EQ(shown.height, sizes[i].second) << i;
    EXPECT_EQ(page->mediaBox(), page->cropBox()) << i;
    EXPECT_EQ(page->rotation(), 0) << i;
    const QImage image = imageOf(*page->render(2));
    for (const Mask& m : command.masks) {
      if (m.page != i) continue;
      const QRect r = scaled(m.box, image.width(), image.height()).toRect().adjusted(3, 3, -3, -3);
      int label = 0;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
          const QRgb c = image.pixel(x, y);
          ASSERT_TRUE(whiteOrLabel(c)) << "page " << i << " at " << x << "," << y << ": " << qRed(c)
                                       << " " << qGreen(c) << " " << qBlue(c);
          label += c != qRgb(255, 255, 255);
        }
      EXPECT_EQ(label > 0, !m.label.empty()) << "page " << i;
    }
  }
  // What no mask covers stays as it was.
  const QImage page0 = imageOf(*doc->page(0)->render(2));
  EXPECT_LT(qGray(page0.pixel(int(0.75 * page0.width()), int(0.75 * page0.height()))), 60);
  const QImage page1 = imageOf(*doc->page(1)->render(2));
  EXPECT_LT(qGray(page1.pixel(int(0.9 * page1.width()), int(0.1 * page1.height()))), 60);
}

TEST(Linux, ImageExportsKeepFramesAndTurnTransparencyWhite) {
  QImage transparent(120, 80, QImage::Format_ARGB32);
  transparent.fill(Qt::transparent);
  QPainter(&transparent).fillRect(0, 0, 40, 40, Qt::black);
  VisualCommand png{"export", encodeBase64(encode(transparent, "png")), "png", std::nullopt, {},
                    {}};
  const QImage white = decode(visualOutput(png, backend()));
  EXPECT_EQ(white.size(), QSize(120, 80));
  EXPECT_EQ(white.pixel(100, 60), qRgb(255, 255, 255));
  EXPECT_EQ(white.pixel(10, 10), qRgb(0, 0, 0));

  // Two frames in, two frames out, the second one masked.
  auto writer = backend().createImageWriter(ImageFormat::Tiff);
  writer->add(*rasterOf(blank(64, 48, Qt::black)));
  writer->add(*rasterOf(blank(32, 96, Qt::black)));
  const std::string tiff = *writer->finish();
  VisualCommand export2{"export", encodeBase64(tiff), "tiff", 1, {{1, {0, 0, 0.5, 0.5}, ""}}, {}};
  const std::string out = visualOutput(export2, backend());
  QByteArray data = QByteArray::fromStdString(out);
  QBuffer buffer(&data);
  QImageReader reader(&buffer, "tiff");
  ASSERT_EQ(reader.imageCount(), 2);
  const QImage a = reader.read().convertToFormat(QImage::Format_RGB32);
  ASSERT_TRUE(reader.jumpToNextImage());
  const QImage b = reader.read().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(a.size(), QSize(64, 48));
  EXPECT_EQ(b.size(), QSize(32, 96));
  EXPECT_EQ(a.pixel(5, 5), qRgb(0, 0, 0));
  EXPECT_EQ(b.pixel(5, 5), qRgb(255, 255, 255));
  EXPECT_EQ(b.pixel(20, 60), qRgb(0, 0, 0));

  // JPEG and BMP by their kinds; a preview is a PNG of one page.
  struct Case {
    std::string kind, action;
    const char* format;
  };
  for (const Case& c : {Case{"jpg", "export", "jpeg"}, Case{"bmp", "export", "bmp"},
                        Case{"JPG", "export", "png"}, Case{"tif", "show", "png"}}) {
    VisualCommand cmd{c.action, encodeBase64(tiff), c.kind, 0, {}, {}};
    QByteArray bytes = QByteArray::fromStdString(visualOutput(cmd, backend()));
    QBuffer b2(&bytes);
    b2.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader::imageFormat(&b2), c.format) << c.kind;
  }
}

TEST(Linux, StoredOrientationIsAppliedAndLargeScansAreScaledForRecognition) {
  // A TIFF stored on its side: 60 × 40 with a black left half, to be shown turned by 90°.
  QImage sideways = blank(60, 40);
  QPainter(&sideways).fillRect(0, 0, 30, 40, Qt::black);
  QByteArray stored;
  QBuffer buffer(&stored);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "tiff");
  writer.setTransformation(QImageIOHandler::TransformationRotate90);
  ASSERT_TRUE(writer.write(sideways));
  VisualCommand show{"show", encodeBase64(bytesOf(stored)), "tif", 0, {}, {}};
  const QImage shown = decode(visualOutput(show, backend()));
  EXPECT_EQ(shown.size(), QSize(40, 60));
  EXPECT_EQ(shown.pixel(20, 5), qRgb(0, 0, 0));  // the left half is now on top
  EXPECT_EQ(shown.pixel(20, 55), qRgb(255, 255, 255));

  // A scan wider than 4000 pixels is read at 4000: the boxes stay fractions of the page.
  std::vector<Planted> planted;
  QImage wide = blank(5000, 700);
  QPainter p(&wide);
  planted = drawLines(p, font("DejaVu Sans", 60), {{{300, 300}, "Договор 7707083893"}});
  p.end();
  std::vector<Page> pages = recognizePages(encode(wide, "png"), false, backend());
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_FALSE(pages[0].items.empty());
  const Item& item = pages[0].items[0];
  EXPECT_EQ(item.text, "Договор 7707083893");
  ASSERT_EQ(item.words.size(), 2u);
  const QRectF got = scaled(item.words[1].box, 5000, 700);
  const QRectF want = find(planted, "7707083893").box;
  EXPECT_NEAR(got.left(), want.left(), 12);
  EXPECT_NEAR(got.right(), want.right(), 12);
}

TEST(Linux, ProgramRecognizesAPictureForTheVisualReader) {
  std::vector<Planted> planted;
  const std::string png = encode(scan(&planted), "png");
  testing::Ran ran = testing::runProgram(VISTREL_PATH, {"--visual-ocr", ".png"}, png);
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  std::vector<Page> pages = pagesFromJson(ran.out);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(ran.out.find("7707083893"), std::string::npos);
  EXPECT_EQ(ran.out.back(), ']');
}

}  // namespace
}  // namespace vistrel

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  vistrel::shared.reset();
  return result;
}
