// The full preview: a whole file in a large non-modal window, sheets served cell by cell as the
// view asks for them, with search, zoom, marking a missed fragment and saving a new copy.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "anonymizer/core/model/source.hpp"
#include "anonymizer/core/session/preview.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class QTextEdit;

namespace anonymizer::ui {

class Combo;
class PageView;

// Every cell of one sheet of a table source; only the cells on screen are turned into text.
class SheetModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  SheetModel(const Source& source, const std::string& sheet, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // The text of a cell; empty for cells without text.
  std::u32string text(int row, int column) const;

  std::vector<preview::GridCell> cells;
  int rows = 0;
  int cols = 0;

 private:
  std::unordered_map<long long, size_t> at_;  // row * 2^24 + column -> index into cells
};

class FullPreview : public QDialog {
  Q_OBJECT
 public:
  using Action = std::function<void()>;
  struct Actions {
    Action open_native;  // open the file in the desktop's program
    std::function<void(const QString& fragment)> anonymize;
    // A scan: the region drawn on a page instead of a text fragment.
    std::function<void(int page, const Region& region)> anonymize_region;
    Action save_copy;
    // A scan whose pages are not confirmed yet: the user confirms them here.
    Action confirm_review;
  };

  FullPreview(std::shared_ptr<const Source> source, QWidget* parent, Actions actions = {});

  void display_source();
  // The current cell's text with the table shown, else the text view's selection; empty for a
  // scan, whose fragment is selected_region.
  QString selected_fragment() const;
  // A scan: the current page and the region drawn on it, when there is one.
  std::optional<std::pair<int, Region>> selected_region() const;
  // The confirmation button is usable only while a page is shown and none is being rendered.
  void update_confirm();
  void highlight_tokens();
  // Shows a freshly rendered copy, keeping the text view's scroll position.
  void update_source(std::shared_ptr<const Source> source);
  void change_sheet(const QString& sheet);
  void set_zoom(int percent);
  void find_next();

  std::shared_ptr<const Source> source;
  std::map<std::string, std::unique_ptr<SheetModel>> models;
  int cursor = -1;
  int _last_zoom = 100;

  QLabel* file_label = nullptr;
  Combo* sheet_pick = nullptr;
  QLineEdit* search = nullptr;
  QSpinBox* zoom = nullptr;
  QTableView* table = nullptr;
  QTextEdit* text = nullptr;
  QLabel* status = nullptr;
  PageView* page_view = nullptr;  // scans only
  QPushButton* confirm_button = nullptr;
  bool confirmed = false;

 private:
  SheetModel* current_model() const;
};

}  // namespace anonymizer::ui
