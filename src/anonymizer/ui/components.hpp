// The widget kit every page is assembled from. It holds no application state and knows
// nothing of the Session; looks come from the style roles of design.hpp.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLayout>
#include <QList>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QDialog;
class QDialogButtonBox;
class QDropEvent;
class QHBoxLayout;
class QLabel;
class QMimeData;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace anonymizer::ui {

// UTF-8 text of the engine as a QString.
QString qs(std::string_view text);
// Code-point text of the engine as a QString.
QString qs32(std::u32string_view text);
// A path of the engine as a QString.
QString path_text(const std::filesystem::path& path);
// A file name or path the program takes as a document: .xlsx, .xls, .csv, .txt or .docx, in
// any letter case.
bool is_document_path(const QString& path);
// A table item showing `text`, also as its tool tip, in `color` when one is given.
QTableWidgetItem* table_item(const QString& text, const QString& color = {});
// Text selected in a text box with its paragraph separators (U+2029) as line breaks.
QString plain_text(QString selected);

// A horizontal layout without margins.
QHBoxLayout* row_layout(int spacing = 8);

// A word-wrapping label that never interprets markup; `role`, when given, is its object name.
QLabel* label(const QString& text, const QString& role = {});

// A push button; primary buttons get the object name "primary". With an icon name it shows
// that icon at 20 x 20 px, white on primary buttons and PRIMARY otherwise.
QPushButton* button(const QString& text, std::function<void()> slot = {}, bool primary = false,
                    const QString& icon_name = {});

// A scroll area without frame that keeps `widget` as wide as itself.
QScrollArea* scroll_page(QWidget* widget);

// A dialog of `parent` titled `title`, `width` x `height` px, with an empty vertical layout
// (column_of). Modal when run with exec(), non-modal when shown.
QDialog* dialog(QWidget* parent, const QString& title, int width, int height);
QVBoxLayout* column_of(QDialog* box);

// Save and Cancel, relabelled when texts are given and named by their texts for screen readers;
// connecting them is left to the caller.
QDialogButtonBox* save_cancel(const QString& save = {}, const QString& cancel = {});

// A check box centred in a table cell, and the one a cell holds (nullptr when none).
QWidget* check_cell(QCheckBox* box);
QCheckBox* checkbox_in(QTableWidget* table, int row, int column);

// The local paths of a drag, or nothing unless it carries addresses that are all local files.
std::optional<QStringList> local_paths(const QMimeData* data);

// Accepts a drag (entering or moving) that carries only local files, and refuses any other.
void accept_local_drag(QDropEvent* event);

// A white card; callers add content to `body`, which starts with the title and subtitle.
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(const QString& title = {}, const QString& subtitle = {}, bool shadow = false,
                QWidget* parent = nullptr);
  QVBoxLayout* body;
};

// A combo box at least 10 characters wide that paints its own chevron.
class Combo : public QComboBox {
  Q_OBJECT
 public:
  explicit Combo(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Refills a picker without emitting change signals: `all` (empty value), then `entries` (text,
// value); the previous choice stays when it is still there, else the first entry is chosen.
void refill(Combo* picker, const QString& all,
            const std::vector<std::pair<QString, QString>>& entries);

// A checkable on/off switch, 42 x 26 px; emits the usual toggled signal.
class Toggle : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Toggle(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A 130 x 130 px ring showing a percentage.
class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressRing(QWidget* parent = nullptr);
  void set_value(int value);
  int value = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One numbered step of the wizard; `state` is "pending", "active" or "complete".
class StepButton : public QAbstractButton {
  Q_OBJECT
 public:
  StepButton(int index, const QString& title, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int index;
  QString title;
  QString state = QStringLiteral("pending");

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The row of wizard steps. Clicking step i emits chosen(i).
class Stepper : public QWidget {
  Q_OBJECT
 public:
  static const QStringList titles;
  explicit Stepper(QWidget* parent = nullptr);
  // Step i is enabled exactly when i <= maximum and not busy; `current` is active, the ones
  // before it complete, the rest pending.
  void set_step(int current, int maximum, bool busy = false);
  std::vector<StepButton*> items;

 signals:
  void chosen(int index);
};

// The dashed area that takes dropped files; `restore` picks the texts of the restore section.
class Dropzone : public QFrame {
  Q_OBJECT
 public:
  explicit Dropzone(bool restore = false, QWidget* parent = nullptr);

 signals:
  void files(const QStringList& paths);
  void choose();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// Places items left to right at their preferred sizes, 8 px apart, wrapping to new lines.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (moving them unless `test_only`); returns the height used.
  int place(const QRect& rect, bool test_only) const;
  QList<QLayoutItem*> items_;
};

}  // namespace anonymizer::ui
