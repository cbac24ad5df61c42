// Scanned sources shown as page images: the drawing surface that outlines the covered regions
// and lets the user drag a rectangle over a missed one, and the view that renders pages in the
// background, keeps a few of them and picks the page.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QRunnable>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

Q_DECLARE_METATYPE(anonymizer::Region)

class QLabel;
class QPushButton;
class QScrollArea;
class QThreadPool;

namespace anonymizer::ui {

class Combo;

// A scanned source: a PDF file or an image, shown as pages.
bool is_scan(const Source& source);
// A scan whose recognized pages the user has not confirmed yet.
bool scan_unreviewed(const Source& source);
// A file name the intake takes as a scan: .pdf, .bmp, .jpg, .jpeg, .png, .tif, .tiff or .heic.
bool is_scan_path(const QString& path);

// The one pool that renders page images for the whole program, at most two at once.
QThreadPool& page_pool();

// The page image with the regions drawn over it; a left-button drag marks a rectangle.
class PageCanvas : public QWidget {
  Q_OBJECT
 public:
  explicit PageCanvas(QWidget* parent = nullptr);

  // Shows `image` (may be empty) with `regions` of this page; forgets the selection.
  void set_page(const QPixmap& image, std::vector<Region> regions);
  // Takes the size of the image at `scale`.
  void resize_page();
  QPoint clamp(const QPoint& point) const;

  QPixmap pixmap;
  std::optional<QRect> selection;
  std::optional<QPoint> begin;
  double scale = 1.0;
  std::vector<Region> regions;

 signals:
  void selected(const anonymizer::Region& region);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRect span_to(const QPoint& end) const;
};

// Draws one page with its regions into image bytes (PNG). Runs on a pool thread.
using PageRenderer =
    std::function<Bytes(const Source& source, int page, const std::vector<Mask>& regions)>;

// The rendering of one page on a pool thread; `completed` reaches the view on its own thread.
class RenderJob : public QObject, public QRunnable {
  Q_OBJECT
 public:
  RenderJob(int generation, QString key, std::shared_ptr<const Source> source, int page,
            std::vector<Mask> regions, PageRenderer renderer);
  void run() override;

  const int generation;
  const QString key;

 signals:
  void completed(int generation, const QString& key, const QByteArray& bytes, const QString& error);

 private:
  std::shared_ptr<const Source> source_;
  int page_;
  std::vector<Mask> regions_;
  PageRenderer renderer_;
};

class PageView : public QWidget {
  Q_OBJECT
 public:
  explicit PageView(QWidget* parent = nullptr);

  // Shows a file with `regions` (all pages); the current page stays when it is the same file.
  void set_source(std::shared_ptr<const Source> source, std::vector<Mask> regions);
  void clear();
  // Shows page `index`; `force` renders it again even when the picture is kept.
  void change_page(int index, bool force = false);
  void _rendered(int generation, const QString& key, const QByteArray& bytes, const QString& error);
  void fit_width();
  void set_zoom(int percent);
  void select_region(const Region& region);
  // The page picker's current page (-1 without a source).
  int current_page() const;
  // A page image is on the canvas.
  bool showing() const;
  // (digest of the file, page, regions as JSON with sorted keys): equal keys, equal pictures.
  QString page_key(int page) const;

  std::shared_ptr<const Source> source;
  std::vector<Mask> regions;
  std::map<QString, QImage> cache;
  std::optional<Region> selected_region;
  bool fit_page = false;
  double zoom_factor = 1.0;
  int _generation = 0;
  bool rendering = false;
  std::map<int, QString> _jobs;  // generation -> key of its running job
  std::optional<QString> _active_key;
  PageRenderer renderer;

  Combo* pages = nullptr;
  QPushButton* retry = nullptr;
  QLabel* message = nullptr;
  QScrollArea* scroll = nullptr;
  PageCanvas* canvas = nullptr;

 signals:
  void region_selected(int page, const anonymizer::Region& region);
  void render_failed(const QString& message);
  void render_finished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_message(const QString& text);
  std::string digest_;
};

}  // namespace anonymizer::ui
