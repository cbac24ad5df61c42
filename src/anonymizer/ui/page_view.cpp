/*
 * Renders the pages of scanned sources away from the GUI thread and shows them on a canvas where a
 * region can be marked with the mouse. A new source, a picked page and the retry button all lead
 * to change_page, which reuses a kept picture, waits for a job already running, or starts a
 * RenderJob on the shared pool. Results come together in _rendered, which uses _jobs, _generation
 * and _active_key to tell whether a picture is still wanted. Regions travel as fractions of the
 * page, so zoom and window size don't affect them. Only RenderJob::run works on a pool thread; the
 * widgets stay on the GUI thread.
 */
#include "anonymizer/ui/page_view.hpp"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"

namespace anonymizer::ui {

namespace {

const char* const kNoSpace =
    "Недостаточно свободного места для построения страницы. Освободите место и повторите "
    "просмотр.";
const char* const kReadFailed = "Не удалось прочитать страницу. Повторите просмотр.";
const char* const kBuildFailed = "Не удалось построить страницу. Повторите просмотр.";
const char* const kDecodeFailed =
    "Не удалось декодировать изображение страницы. Повторите просмотр.";

Bytes render_page(const Source& source, int page, const std::vector<Mask>& regions) {
  return render_visual(source.raw, visual_suffix(source), page, regions);
}

// The recognized texts decide first, then an integer "pages" in ocr_info, and otherwise the answer
// is 1, so a source without recognition can still be opened. A stored count of 0 is raised to 1 as
// well.
int page_count(const Source& source) {
  if (source.visual && !source.visual->texts.empty())
    return static_cast<int>(source.visual->texts.size());
  if (source.ocr_info && source.ocr_info->is_object()) {
    const auto pages = source.ocr_info->find("pages");
    if (pages != source.ocr_info->end() && pages->is_number_integer())
      return std::max(1, pages->get<int>());
  }
  return 1;
}

}  // namespace

bool is_scan(const Source& source) {
  return format_of(source.kind).pages;
}

// Anything but an explicit boolean true counts as not reviewed: a missing "reviewed" key, a string
// or a number all return true here. Without an ocr_info object there is nothing to confirm, so the
// answer is false.
bool scan_unreviewed(const Source& source) {
  if (!is_scan(source) || !source.ocr_info || !source.ocr_info->is_object()) return false;
  const auto reviewed = source.ocr_info->find("reviewed");
  return reviewed == source.ocr_info->end() || !reviewed->is_boolean() || !reviewed->get<bool>();
}

bool is_scan_path(const QString& path) {
  const QString suffix = QFileInfo(path).suffix();
  // QFileInfo returns the suffix without its dot and the lookup takes it with one: "act.2.pdf"
  // gives "pdf" and is looked up as ".pdf".
  const Format* format =
      suffix.isEmpty() ? nullptr : format_for_extension("." + suffix.toStdString());
  return format != nullptr && format->pages;
}

QThreadPool& page_pool() {
  // Destroyed at exit, after waiting for the pages still being rendered.
  static QThreadPool pool;
  // The initializer of a function-local static runs once even when threads race here, so the limit
  // is set before any caller gets the pool.
  static const bool sized = [] {
    pool.setMaxThreadCount(2);
    return true;
  }();
  (void)sized;
  return pool;
}

// ---- the canvas ----

PageCanvas::PageCanvas(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pageCanvas"));
  setAccessibleName(QStringLiteral("Изображение страницы"));
  setCursor(Qt::CrossCursor);
  resize_page();
}

void PageCanvas::set_page(const QPixmap& image, std::vector<Region> shown) {
  pixmap = image;
  regions = std::move(shown);
  // A selection is in pixels of the previous picture and would mean another area on the new one;
  // dropping begin also ends a drag in progress.
  selection.reset();
  begin.reset();
  resize_page();
  update();
}

void PageCanvas::resize_page() {
  // The lower bound gives an empty pixmap a 1x1 canvas instead of a zero size. A 1000x1400 picture
  // at scale 0.5 takes 500x700.
  const int width = std::max(1, static_cast<int>(std::lround(pixmap.width() * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(pixmap.height() * scale)));
  setFixedSize(width, height);
  update();
}

// Both ends are included, so a drag that leaves the canvas stops at the edge and a region can
// reach exactly 1.0 of the page.
QPoint PageCanvas::clamp(const QPoint& point) const {
  return {std::clamp(point.x(), 0, width()), std::clamp(point.y(), 0, height())};
}

// Precondition: begin is set, since it is dereferenced unchecked. The result has its corner at the
// top left whichever way the drag went: from (50, 80) to (20, 100) it is 30x20 at (20, 80).
QRect PageCanvas::span_to(const QPoint& end) const {
  const QPoint to = clamp(end);
  return {QPoint(std::min(begin->x(), to.x()), std::min(begin->y(), to.y())),
          QSize(std::abs(to.x() - begin->x()), std::abs(to.y() - begin->y()))};
}

void PageCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
  QPen pen{QColor(PRIMARY)};
  pen.setWidth(2);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const double w = width();
  const double h = height();
  // The picture fills the whole widget, so multiplying the fractions by the widget's size puts
  // each outline over its place at any zoom.
  for (const Region& r : regions)
    painter.drawRect(QRectF(r.x * w, r.y * h, r.width * w, r.height * h));
  if (selection) {
    painter.setBrush(QColor(100, 80, 250, 50));
    painter.drawRect(*selection);
  }
}

void PageCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  begin = clamp(event->position().toPoint());
  selection = QRect(*begin, QSize(0, 0));
  update();
}

void PageCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (!begin) return QWidget::mouseMoveEvent(event);
  selection = span_to(event->position().toPoint());
  update();
}

void PageCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !begin) return QWidget::mouseReleaseEvent(event);
  const QRect span = span_to(event->position().toPoint());
  selection = span;
  // Reset only after span_to has used it; from here on mouse moves no longer change the selection.
  begin.reset();
  update();
  // A click or a tiny slip of up to 3 pixels in either direction reports nothing. On an 800x1000
  // canvas, a 400x50 span at (200, 100) is reported as x 0.25, y 0.1, width 0.5, height 0.05.
  if (span.width() > 3 && span.height() > 3) {
    const double w = width();
    const double h = height();
    emit selected(Region{span.x() / w, span.y() / h, span.width() / w, span.height() / h});
  }
}

// ---- rendering on the pool ----

RenderJob::RenderJob(int generation_, QString key_, std::shared_ptr<const Source> source, int page,
                     std::vector<Mask> regions, PageRenderer renderer)
    : generation(generation_),
      key(std::move(key_)),
      source_(std::move(source)),
      page_(page),
      regions_(std::move(regions)),
      renderer_(std::move(renderer)) {
  // The pool deletes the job after run returns, so nobody may keep a pointer to it once it is
  // started.
  setAutoDelete(true);
}

// Turns every outcome into one completed signal: no exception leaves the pool thread, and the view
// can always close its _jobs entry.
void RenderJob::run() {
  QByteArray bytes;
  QString error;
  try {
    const Bytes image = renderer_(*source_, page_, regions_);
    bytes = QByteArray(image.data(), static_cast<qsizetype>(image.size()));
  } catch (const AnonymizerError& failure) {
    error = QString::fromStdString(failure.message());
  } catch (const std::system_error& failure) {
    error =
        QString::fromUtf8(failure.code() == std::errc::no_space_on_device ? kNoSpace : kReadFailed);
  } catch (...) {
    error = QString::fromUtf8(kBuildFailed);
  }
  // An error must never come back as an empty text, or it would read as success.
  if (error.isEmpty() && bytes.isEmpty()) error = QString::fromUtf8(kBuildFailed);
  emit completed(generation, key, bytes, error);
}

// ---- the view ----

PageView::PageView(QWidget* parent) : QWidget(parent), renderer(render_page) {
  setObjectName(QStringLiteral("pageView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* toolbar = row_layout();
  toolbar->addWidget(label(QStringLiteral("Страница")));
  pages = new Combo;
  pages->setObjectName(QStringLiteral("pagePick"));
  pages->setAccessibleName(QStringLiteral("Страница"));
  toolbar->addWidget(pages);
  toolbar->addStretch(1);
  retry = button(QStringLiteral("Повторить просмотр"),
                 [this] { change_page(pages->currentIndex(), true); });
  retry->setObjectName(QStringLiteral("pageRetry"));
  retry->setAccessibleName(QStringLiteral("Повторить просмотр"));
  toolbar->addWidget(retry);
  column->addLayout(toolbar);
  message = label(QString(), QStringLiteral("hint"));
  message->hide();
  column->addWidget(message);
  scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("pageScroll"));
  scroll->setAccessibleName(QStringLiteral("Страница документа"));
  scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll->setWidgetResizable(false);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  scroll->setMinimumHeight(160);
  canvas = new PageCanvas;
  scroll->setWidget(canvas);
  // Installed once the canvas exists, because a resize of the viewport leads to fit_width, which
  // reads it.
  scroll->viewport()->installEventFilter(this);
  column->addWidget(scroll, 1);
  connect(pages, &QComboBox::currentIndexChanged, this, [this](int index) { change_page(index); });
  connect(canvas, &PageCanvas::selected, this, [this](const Region& r) { select_region(r); });
}

bool PageView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll->viewport() && event->type() == QEvent::Resize) fit_width();
  return QWidget::eventFilter(watched, event);
}

int PageView::current_page() const {
  return source ? pages->currentIndex() : -1;
}

bool PageView::showing() const {
  return !canvas->pixmap.isNull();
}

// The masks of all pages go into the key, so a change on one page also gives the other pages new
// keys and they are rendered again.
QString PageView::page_key(int page) const {
  JsonStyle sorted;
  sorted.sort_keys = true;
  return QString::fromStdString(digest_ + "\n" + std::to_string(page) + "\n" +
                                dumps(masks_json(regions), sorted));
}

void PageView::set_source(std::shared_ptr<const Source> shown, std::vector<Mask> all_regions) {
  int page = 0;
  // Read before source and the picker are replaced below, as current_page depends on both.
  if (source && shown && source->file_id == shown->file_id) page = std::max(0, current_page());
  // The digest of a large scan is not free: it is taken again only for other bytes.
  if (!source || !shown || source.get() != shown.get() || digest_.empty())
    digest_ = shown ? sha256_hex(shown->raw) : std::string();
  source = std::move(shown);
  regions = std::move(all_regions);
  selected_region.reset();
  const int count = source ? page_count(*source) : 0;
  {
    // Refilling the picker would otherwise fire currentIndexChanged and start renders for pages
    // passed through on the way; change_page is called once at the end instead.
    const QSignalBlocker quiet(pages);
    pages->clear();
    for (int i = 1; i <= count; ++i)
      pages->addItem(QString::number(i));
    // A file that now has fewer pages falls back to its last one: page 4 with a count of 3 becomes
    // 2. Without a source this gives -1, which change_page ignores.
    page = std::min(page, count - 1);
    pages->setCurrentIndex(page);
  }
  change_page(page);
}

void PageView::clear() {
  // Together with emptying _jobs, this makes _rendered drop the results of jobs that are still
  // running; the jobs themselves are not stopped.
  ++_generation;
  source.reset();
  digest_.clear();
  cache.clear();
  _jobs.clear();
  rendering = false;
  _active_key.reset();
  selected_region.reset();
  canvas->set_page(QPixmap(), {});
  show_message(QString());
  const QSignalBlocker quiet(pages);
  pages->clear();
}

void PageView::change_page(int index, bool force) {
  if (!source || index < 0) return;
  selected_region.reset();
  const QString key = page_key(index);
  _active_key = key;
  // _rendered accepts a result by its key, not by the newest generation, so a job started earlier
  // for the same picture can still serve a page the user has returned to.
  for (const auto& [generation, running] : _jobs) {
    if (running == key) return;  // its result will do
  }
  const int generation = ++_generation;
  if (force) cache.erase(key);
  if (cache.contains(key)) {
    // A direct call with empty bytes and no error: _rendered finds the picture in the cache and
    // decodes nothing.
    _rendered(generation, key, {}, {});
    return;
  }
  rendering = true;
  canvas->set_page(QPixmap(), {});
  show_message(QStringLiteral("Подготавливаем страницу %1…").arg(index + 1));
  auto* job = new RenderJob(generation, key, source, index, regions, renderer);
  // The signal is emitted on a pool thread; queueing it makes _rendered run on the view's own
  // thread, where widgets may be touched.
  connect(job, &RenderJob::completed, this, &PageView::_rendered, Qt::QueuedConnection);
  _jobs[generation] = key;
  page_pool().start(job);
}

void PageView::_rendered(int generation, const QString& key, const QByteArray& bytes,
                         const QString& error) {
  const bool pooled = _jobs.erase(generation) > 0;
  // A cached page is shown straight from change_page, without a job.
  const bool direct = !pooled && generation == _generation && cache.contains(key);
  if (!pooled && !direct) return;  // cleared since
  // The user has moved to another picture meanwhile. The result is dropped without being cached,
  // and rendering is left for the wanted job to reset.
  if (!_active_key || key != *_active_key) return;
  rendering = false;
  QString failure = error;
  if (failure.isEmpty() && !cache.contains(key)) {
    QImage image;
    if (!image.loadFromData(bytes)) {
      failure = QString::fromUtf8(kDecodeFailed);
    } else {
      // The cache is emptied as a whole, not by age: with four pictures kept, a fifth one clears
      // them and stays alone.
      if (cache.size() >= 4) cache.clear();
      cache.emplace(key, std::move(image));
    }
  }
  if (!failure.isEmpty()) {
    canvas->set_page(QPixmap(), {});
    show_message(failure);
    emit render_failed(failure);
  } else {
    std::vector<Region> shown;
    for (const Mask& m : regions) {
      if (m.page == pages->currentIndex()) shown.push_back(m.box);
    }
    canvas->set_page(QPixmap::fromImage(cache.at(key)), std::move(shown));
    show_message(QString());
    fit_width();
  }
  emit render_finished();
}

void PageView::fit_width() {
  if (canvas->pixmap.isNull()) return;
  const QSize room = scroll->viewport()->size();
  // The 12 pixels leave a margin around the page. A viewport 812 wide and a picture 1600 wide give
  // 0.5, and a zoom of 150 percent makes it 0.75; the result never goes below 0.08.
  double scale = (room.width() - 12.0) / canvas->pixmap.width();
  if (fit_page) scale = std::min(scale, (room.height() - 12.0) / canvas->pixmap.height());
  canvas->scale = std::max(0.08, scale * zoom_factor);
  canvas->resize_page();
}

void PageView::set_zoom(int percent) {
  // Zoom is relative to the fitted size, not to the picture's own pixels: 100 means exactly
  // fitted.
  zoom_factor = percent / 100.0;
  fit_width();
}

void PageView::select_region(const Region& region) {
  selected_region = region;
  emit region_selected(pages->currentIndex(), region);
}

void PageView::show_message(const QString& text) {
  message->setText(text);
  message->setVisible(!text.isEmpty());
}

}  // namespace anonymizer::ui
