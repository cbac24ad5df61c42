// Recognition quality of the Linux backend on generated Russian business pages: how many planted
// identifiers, names and dates come back as words, how many drawn words have a recognized word
// box that overlaps theirs (intersection over union at least 0.5), and the character error rate
// of whole lines, per font, resolution and degradation (noise, a skew of 1°, blur, JPEG). Not a
// test: a measurement (run tests/vistrel/recognition-quality).
#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTransform>
#include <cstdio>
#include <map>

#include "dispatch.hpp"
#include "layout.hpp"
#include "platform.hpp"

namespace {

using namespace vistrel;

struct Line {
  std::string text;
  std::vector<std::string> entities;  // words that must come back exactly
};

std::string pick(QRandomGenerator& g, const std::vector<std::string>& from) {
  return from[g.bounded(int(from.size()))];
}

std::string digits(QRandomGenerator& g, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += char('0' + g.bounded(i == 0 ? 1 : 0, 10));
  return s;
}

std::vector<Line> document(QRandomGenerator& g) {
  const std::vector<std::string> surnames = {"Иванов",  "Петров",  "Смирнов", "Кузнецов", "Соколов",
                                             "Лебедев", "Новиков", "Морозов", "Волков",   "Зайцев"};
  const std::vector<std::string> names = {"Иван", "Пётр", "Сергей", "Алексей", "Дмитрий", "Олег"};
  const std::vector<std::string> patronymics = {"Петрович", "Иванович", "Сергеевич", "Олегович"};
  const std::vector<std::string> firms = {"Ромашка", "Лютик", "Северсталь", "Вектор", "Гранит"};
  const std::string surname = pick(g, surnames), inn = digits(g, 10), inn2 = digits(g, 12);
  const std::string date =
      std::to_string(g.bounded(10, 29)) + ".0" + std::to_string(g.bounded(1, 10)) + ".2024";
  const std::string number = std::to_string(g.bounded(100, 999));
  const std::string account = "40702810" + digits(g, 12);
  return {
      {"ДОГОВОР ПОСТАВКИ № " + number, {"ДОГОВОР", "ПОСТАВКИ", number}},
      {"г. Москва " + date, {"Москва", date}},
      {"ООО «" + pick(g, firms) + "», ИНН " + inn + ", в лице директора", {"ИНН", inn + ","}},
      {surname + " " + pick(g, names) + " " + pick(g, patronymics) +
           ", действующего на основании Устава,",
       {surname}},
      {"и ИП " + pick(g, surnames) + " И. И., ИНН " + inn2 + ", заключили договор.", {inn2 + ","}},
      {"Расчётный счёт " + account + " в ПАО Сбербанк", {account}},
      {"Сумма: " + std::to_string(g.bounded(10, 999)) + " 000 руб. 00 коп.", {"Сумма:"}},
  };
}

struct Variant {
  std::string font;
  int dpi;
  double points;
  std::string damage;  // "", "noise", "blur", "jpeg"
  double skew = 0;     // degrees, clockwise
};

double iou(const QRectF& a, const QRectF& b) {
  const QRectF c = a.intersected(b);
  if (c.isEmpty()) return 0;
  const double shared = c.width() * c.height();
  return shared / (a.width() * a.height() + b.width() * b.height() - shared);
}

QImage draw(const std::vector<Line>& lines, const Variant& v,
            std::vector<std::pair<std::string, QRectF>>* planted) {
  const double px = v.points * v.dpi / 72.0;
  QImage image(int(8.27 * v.dpi), int((1.0 + 0.45 * double(lines.size())) * v.dpi),
               QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  QFont f(QString::fromStdString(v.font));
  f.setPixelSize(int(px));
  p.setFont(f);
  p.setPen(Qt::black);
  QFontMetricsF m(f, &image);
  double y = 0.5 * v.dpi;
  for (const auto& line : lines) {
    const QString q = QString::fromStdString(line.text);
    p.drawText(QPointF(0.8 * v.dpi, y), q);
    for (const auto& span : nonSpaceSpans(line.text)) {
      const QString word = q.mid(int(span.start), int(span.end - span.start));
      // The word's ink, as a recognizer boxes it: the outline of its glyphs where they were drawn.
      QPainterPath ink;
      ink.addText(0.8 * v.dpi + m.horizontalAdvance(q.left(int(span.start))), y, f, word);
      planted->push_back({word.toStdString(), ink.boundingRect()});
    }
    y += 0.45 * v.dpi;
  }
  p.end();
  QRandomGenerator g(7);
  if (v.damage == "noise") {
    for (int yy = 0; yy < image.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(yy));
      for (int x = 0; x < image.width(); ++x) {
        const int d = int(g.bounded(61)) - 30;
        const int k = std::clamp(qGray(row[x]) + d, 0, 255);
        row[x] = qRgb(k, k, k);
      }
    }
  } else if (v.damage == "blur") {
    image =
        image
            .scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio,
                    Qt::SmoothTransformation)
            .scaled(image.width(), image.height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  if (v.skew != 0) {
    // A page fed in slightly askew: the drawn boxes move with it (their bounding rectangles).
    QTransform turn;
    turn.rotate(v.skew);
    const QTransform real = QImage::trueMatrix(turn, image.width(), image.height());
    const QImage turned =
        image.convertToFormat(QImage::Format_ARGB32).transformed(turn, Qt::SmoothTransformation);
    QImage flat(turned.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter on(&flat);
    on.drawImage(0, 0, turned);
    on.end();
    image = flat;
    for (auto& [word, box] : *planted)
      box = real.mapRect(box);
  }
  return image;
}

std::string encode(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return std::string(out.constData(), size_t(out.size()));
}

size_t distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::u32string wide(const std::string& s) {
  return QString::fromStdString(s).toStdU32String();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int documents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  auto backend = makePlatformBackend(argc, argv);

  std::vector<Variant> variants;
  for (const char* font : {"DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"})
    for (int dpi : {150, 300})
      variants.push_back({font, dpi, 11, ""});
  for (const char* font : {"DejaVu Sans", "DejaVu Serif"})
    variants.push_back({font, 200, 11, "noise", 1.0});
  for (const char* damage : {"blur", "jpeg"})
    variants.push_back({"DejaVu Sans", 200, 11, damage});
  variants.push_back({"DejaVu Sans", 200, 8, ""});

  std::printf("%-18s %4s %4s %-6s %4s %9s %9s %11s %7s\n", "font", "dpi", "pt", "damage", "skew",
              "entities", "boxes", "IoU>=0.5", "CER");
  size_t allFound = 0, allPlanted = 0;
  for (const auto& v : variants) {
    size_t found = 0, planted = 0, boxed = 0, errors = 0, characters = 0, drawn = 0, matched = 0;
    QRandomGenerator g(2024);
    for (int d = 0; d < documents; ++d) {
      const auto lines = document(g);
      std::vector<std::pair<std::string, QRectF>> words;
      const QImage image = draw(lines, v, &words);
      const std::string bytes =
          v.damage == "jpeg" ? encode(image, "jpeg", 35) : encode(image, "png");
      std::vector<Page> pages;
      try {
        pages = recognizePages(bytes, false, *backend);
      } catch (const std::exception&) {
        std::fprintf(stderr, "recognition failed\n");
        return 1;
      }
      std::multimap<std::string, QRectF> got;
      std::vector<std::string> texts;
      std::vector<QRectF> boxes;
      for (const auto& item : pages.at(0).items) {
        texts.push_back(item.text);
        for (const auto& w : item.words)
          boxes.emplace_back(w.box.x * image.width(), w.box.y * image.height(),
                             w.box.width * image.width(), w.box.height * image.height());
        for (const auto& w : item.words)
          for (const auto& s : nonSpaceSpans(item.text))
            if (s.start == w.start && s.end == w.end)
              got.insert({item.text.substr(s.byteBegin, s.byteEnd - s.byteBegin),
                          QRectF(w.box.x * image.width(), w.box.y * image.height(),
                                 w.box.width * image.width(), w.box.height * image.height())});
      }
      for (const auto& [text, box] : words) {
        ++drawn;
        double best = 0;
        for (const QRectF& b : boxes)
          best = std::max(best, iou(box, b));
        matched += best >= 0.5;
      }
      for (const auto& line : lines) {
        for (const auto& e : line.entities) {
          ++planted;
          auto it = got.find(e);
          if (it == got.end()) continue;
          ++found;
          for (const auto& [text, box] : words)
            if (text == e && box.intersects(it->second)) {
              const QRectF c = box.intersected(it->second);
              boxed += c.width() > 0.7 * box.width();
              break;
            }
        }
        // Each planted line against its closest recognized line.
        const auto want = wide(line.text);
        size_t best = want.size();
        for (const auto& t : texts)
          best = std::min(best, distance(want, wide(t)));
        errors += best;
        characters += want.size();
      }
    }
    allFound += found, allPlanted += planted;
    std::printf("%-18s %4d %4.0f %-6s %4.0f %4zu/%-4zu %4zu/%-4zu %9.1f%% %6.2f%%\n",
                v.font.c_str(), v.dpi, v.points, v.damage.empty() ? "-" : v.damage.c_str(), v.skew,
                found, planted, boxed, found,
                100.0 * double(matched) / double(std::max<size_t>(1, drawn)),
                100.0 * double(errors) / double(std::max<size_t>(1, characters)));
  }
  std::printf("entities found overall: %zu of %zu (%.1f%%)\n", allFound, allPlanted,
              100.0 * double(allFound) / double(std::max<size_t>(1, allPlanted)));
  backend.reset();
  return 0;
}
