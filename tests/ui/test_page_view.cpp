// The page view of scans on a stand-in renderer that the test holds back and lets go page by
// page: drawing a region with the mouse, late results of pages no longer shown, the cache, the
// failure messages and trying again.
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/page_view.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;

namespace {

// A PNG whose width tells the page apart: 200 + 10 × page px wide, 300 px high.
Bytes page_png(int page) {
  QImage image(200 + 10 * page, 300, QImage::Format_RGB32);
  image.fill(Qt::white);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(out.constData(), static_cast<size_t>(out.size()));
}

int shown_page(const PageView& view) {
  return view.canvas->pixmap.isNull() ? -1 : (view.canvas->pixmap.width() - 200) / 10;
}

std::shared_ptr<const Source> scan_of(int pages, const std::string& file_id = "file-1",
                                      const Bytes& raw = "scan bytes") {
  auto source = std::make_shared<Source>();
  source->file_id = file_id;
  source->name = "скан.png";
  source->path = "/tmp/скан.png";
  source->kind = SourceKind::image;
  source->raw = SharedBytes(raw);
  source->visual = std::make_shared<VisualBook>();
  source->visual->texts.assign(static_cast<size_t>(pages), U"текст");
  return source;
}

// Pages are rendered only once the test lets them go; every call is counted.
class Gate {
 public:
  PageRenderer renderer() {
    return [this](const Source&, int page, const std::vector<Mask>&) {
      {
        std::unique_lock lock(mutex_);
        ++calls_;
        // Bounded only so that a broken test ends instead of hanging.
        opened_.wait_for(lock, std::chrono::seconds(20),
                         [&] { return open_all_ || released_.contains(page); });
      }
      return page_png(page);
    };
  }
  void release(int page) {
    const std::lock_guard lock(mutex_);
    released_.insert(page);
    opened_.notify_all();
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_all_ = true;
    opened_.notify_all();
  }
  int calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  ~Gate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::set<int> released_;
  bool open_all_ = false;
  int calls_ = 0;
};

// Everything sent to the pool has come back.
bool settled(PageView& view) {
  return QTest::qWaitFor([&] { return view._jobs.empty(); }, 20000);
}

}  // namespace

class PageViewTest : public QObject {
  Q_OBJECT

  // A shown view 700 × 600 px on the stand-in renderer, with page 0 of `pages` on screen.
  std::unique_ptr<PageView> shown_view(Gate& gate, int pages = 3) {
    auto view = std::make_unique<PageView>();
    view->renderer = gate.renderer();
    view->resize(700, 600);
    view->show();
    gate.open();
    QSignalSpy finished(view.get(), &PageView::render_finished);
    view->set_source(scan_of(pages), {});
    if (!finished.wait(20000)) return nullptr;
    return view;
  }

 private slots:
  void the_toolbar_and_names() {
    PageView view;
    QCOMPARE(view.retry->text(), QStringLiteral("Повторить просмотр"));
    QCOMPARE(view.canvas->cursor().shape(), Qt::CrossCursor);
    view.set_source(scan_of(3), {});
    QCOMPARE(view.pages->count(), 3);
    QCOMPARE(view.pages->itemText(2), QStringLiteral("3"));
    QCOMPARE(view.message->text(), QStringLiteral("Подготавливаем страницу 1…"));
    QVERIFY(view.rendering);
    for (QWidget* control : {static_cast<QWidget*>(view.pages), static_cast<QWidget*>(view.retry),
                             static_cast<QWidget*>(view.canvas)}) {
      QVERIFY(!control->objectName().isEmpty());
      QVERIFY(!control->accessibleName().isEmpty());
    }
    view.clear();
    QVERIFY(settled(view));
  }

  // A rectangle counts only when it is wider and taller than 3 px; the pointer is held to the
  // canvas, so a drag past its edge ends on the edge.
  void drawing_a_region() {
    Gate gate;
    auto view = shown_view(gate);
    QVERIFY(view);
    PageCanvas* canvas = view->canvas;
    view->pages->setCurrentIndex(2);
    QTRY_COMPARE(shown_page(*view), 2);
    const QSize size = canvas->size();
    QVERIFY(size.width() > 100 && size.height() > 100);

    struct Case {
      QPoint from;
      QPoint to;
      bool region;
    };
    const QPoint out_right(size.width() + 80, 60);
    for (const Case& c : {Case{{20, 20}, {23, 60}, false}, Case{{20, 20}, {60, 23}, false},
                          Case{{20, 20}, {24, 24}, true}, Case{{50, 40}, {10, 10}, true},
                          Case{{size.width() - 30, 20}, out_right, true}}) {
      QSignalSpy selected(view.get(), &PageView::region_selected);
      view->selected_region.reset();
      QTest::mousePress(canvas, Qt::LeftButton, {}, c.from);
      QTest::mouseMove(canvas, (c.from + c.to) / 2);
      QTest::mouseMove(canvas, c.to);
      QTest::mouseRelease(canvas, Qt::LeftButton, {}, c.to);
      QCOMPARE(selected.count(), c.region ? 1 : 0);
      QCOMPARE(view->selected_region.has_value(), c.region);
      if (!c.region) continue;
      QCOMPARE(selected.at(0).at(0).toInt(), 2);
      const QPoint end = canvas->clamp(c.to);
      const Region& r = *view->selected_region;
      QCOMPARE(r.x, std::min(c.from.x(), end.x()) / double(size.width()));
      QCOMPARE(r.y, std::min(c.from.y(), end.y()) / double(size.height()));
      QCOMPARE(r.width, std::abs(end.x() - c.from.x()) / double(size.width()));
      QCOMPARE(r.height, std::abs(end.y() - c.from.y()) / double(size.height()));
      QVERIFY(r.x + r.width <= 1.0 + 1e-9);
    }
    // The last rectangle stays drawn; a new page forgets it.
    QVERIFY(canvas->selection.has_value());
    view->pages->setCurrentIndex(0);
    QVERIFY(!view->selected_region);
    QTRY_COMPARE(shown_page(*view), 0);
    QVERIFY(!canvas->selection);
  }

  // Pages chosen one after another while the first are still being rendered: only the last
  // chosen is shown, whatever order the results come back in.
  void a_late_page_does_not_replace_the_last_chosen() {
    Gate gate;
    PageView view;
    view.renderer = gate.renderer();
    view.resize(700, 600);
    view.show();
    QSignalSpy finished(&view, &PageView::render_finished);
    view.set_source(scan_of(4), {});
    view.pages->setCurrentIndex(1);
    view.pages->setCurrentIndex(3);
    QVERIFY(view.rendering);
    QCOMPARE(view.message->text(), QStringLiteral("Подготавливаем страницу 4…"));
    // Two threads: pages 0 and 1 hold them. Page 1 comes back first, then page 3 is rendered,
    // and page 0 comes back last.
    gate.release(1);
    gate.release(3);
    QVERIFY(finished.wait(20000));
    QCOMPARE(shown_page(view), 3);
    QVERIFY(!view.rendering);
    QVERIFY(view.message->isHidden());
    gate.release(0);
    QVERIFY(settled(view));
    QTest::qWait(0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(shown_page(view), 3);
    QCOMPARE(view.pages->currentIndex(), 3);
    QCOMPARE(view.cache.size(), size_t(1));  // the dropped results were never kept
  }

  // Back to a page already seen: shown from the cache without rendering; new regions are a new
  // picture; the fifth picture empties the cache first.
  void kept_pictures() {
    Gate gate;
    auto view = shown_view(gate, 6);
    QVERIFY(view);
    view->pages->setCurrentIndex(1);
    QTRY_COMPARE(shown_page(*view), 1);
    const int calls = gate.calls();
    view->pages->setCurrentIndex(0);
    QCOMPARE(shown_page(*view), 0);  // at once
    QCOMPARE(gate.calls(), calls);

    const std::vector<Mask> marks = {{0, {0.1, 0.2, 0.3, 0.1}, "[[PERSON_001]]"},
                                     {1, {0.5, 0.5, 0.2, 0.2}, ""}};
    view->set_source(view->source, marks);  // the same file keeps its page
    QCOMPARE(view->pages->currentIndex(), 0);
    QTRY_COMPARE(shown_page(*view), 0);
    QCOMPARE(gate.calls(), calls + 1);
    QCOMPARE(view->canvas->regions.size(), size_t(1));  // this page's only
    QCOMPARE(view->canvas->regions.front().y, 0.2);

    // Pages 0 and 1 bare, page 0 marked, now page 1 marked: four pictures.
    view->pages->setCurrentIndex(1);
    QTRY_COMPARE(shown_page(*view), 1);
    QCOMPARE(view->cache.size(), size_t(4));
    view->pages->setCurrentIndex(2);
    QTRY_COMPARE(shown_page(*view), 2);
    QCOMPARE(view->cache.size(), size_t(1));

    // Another file starts on its first page.
    view->set_source(scan_of(2, "file-2", "other bytes"), {});
    QCOMPARE(view->pages->currentIndex(), 0);
    QCOMPARE(view->pages->count(), 2);
    QTRY_COMPARE(shown_page(*view), 0);
  }

  // What a failed rendering tells, and that "Повторить просмотр" renders the same page again.
  void failures_and_trying_again() {
    struct Case {
      std::function<Bytes()> render;
      QString message;
    };
    const QString space = QStringLiteral(
        "Недостаточно свободного места для построения страницы. Освободите место и повторите "
        "просмотр.");
    const Case cases[] = {
        {[]() -> Bytes { throw AnonymizerError("Страница не найдена.", "visual-render"); },
         QStringLiteral("Страница не найдена.")},
        {[]() -> Bytes { throw std::system_error(ENOSPC, std::generic_category()); }, space},
        {[]() -> Bytes { throw std::system_error(EACCES, std::generic_category()); },
         QStringLiteral("Не удалось прочитать страницу. Повторите просмотр.")},
        {[]() -> Bytes { throw std::runtime_error("boom"); },
         QStringLiteral("Не удалось построить страницу. Повторите просмотр.")},
        {[]() -> Bytes { return "not a picture"; },
         QStringLiteral("Не удалось декодировать изображение страницы. Повторите просмотр.")},
    };
    for (const Case& c : cases) {
      std::atomic<int> calls = 0;
      PageView view;
      view.resize(700, 600);
      view.show();
      view.renderer = [&calls, render = c.render](const Source&, int page,
                                                  const std::vector<Mask>&) {
        return ++calls == 1 ? render() : page_png(page);
      };
      QSignalSpy failed(&view, &PageView::render_failed);
      QSignalSpy finished(&view, &PageView::render_finished);
      view.set_source(scan_of(2), {});
      QVERIFY(finished.wait(20000));
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.at(0).at(0).toString(), c.message);
      QCOMPARE(view.message->text(), c.message);
      QVERIFY(!view.message->isHidden());
      QVERIFY(!view.showing());
      QVERIFY(!view.rendering);

      view.retry->click();
      QVERIFY(finished.wait(20000));
      QCOMPARE(calls.load(), 2);
      QCOMPARE(shown_page(view), 0);
      QVERIFY(view.message->isHidden());
      QCOMPARE(failed.count(), 1);
    }
  }

  // After clear nothing that was on its way is shown.
  void clear_drops_pending_pages() {
    Gate gate;
    PageView view;
    view.renderer = gate.renderer();
    QSignalSpy finished(&view, &PageView::render_finished);
    view.set_source(scan_of(2), {});
    view.clear();
    QVERIFY(!view.source && !view.rendering && view.message->isHidden());
    QCOMPARE(view.pages->count(), 0);
    gate.open();
    QVERIFY(page_pool().waitForDone(20000));
    // The result was queued to this thread before the job ended.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(gate.calls(), 1);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!view.showing());
    view.change_page(0);  // without a source: nothing
    QVERIFY(!view.rendering);
  }

  // The canvas follows the width, the page fit and the zoom, never under 8 %.
  void fitting() {
    Gate gate;
    auto view = shown_view(gate);
    QVERIFY(view);
    const int room = view->scroll->viewport()->width() - 12;
    QCOMPARE(view->canvas->width(), room);
    view->set_zoom(50);
    QCOMPARE(view->canvas->width(), qRound(room * 0.5));
    view->set_zoom(100);
    view->fit_page = true;
    view->fit_width();
    const int high = view->scroll->viewport()->height() - 12;
    QVERIFY(view->canvas->height() <= high);
    QVERIFY(view->canvas->width() <= room);
    view->set_zoom(1);
    QCOMPARE(view->canvas->scale, 0.08);
    QCOMPARE(view->canvas->width(), qRound(200 * 0.08));
  }
};

QTEST_MAIN(PageViewTest)
#include "test_page_view.moc"
