/*
 * Shows a whole source in a dialog: spreadsheets and tables in a grid, documents and text in a
 * text view, scans as pages. The constructor builds the widgets and ends in display_source(),
 * which picks the view and fills it; update_source() goes through the same path when the source is
 * replaced. Search, zoom and the selection for anonymizing branch on the view in use. Sheet models
 * are created when a sheet is first opened and kept by name until the source is displayed anew.
 */
#include "anonymizer/ui/full_preview.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/formats/docx/docx_preview.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/page_view.hpp"

namespace anonymizer::ui {

namespace {

// Packs a cell position into one map key, unique while columns stay below 2^24: row 2, column 3
// gives 2 * 16777216 + 3 = 33554435. The long long type keeps the product from overflowing int.
constexpr long long kColumnSpan = 1LL << 24;

// Halves to the even neighbour, as the default rounding mode does.
int rounded(double value) {
  // 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int>(std::rint(value));
}

bool is_table(const Source& source) {
  return source.book || source.table || source.xls;
}

}  // namespace

// Stores just the cells it receives and an index by position; the grid size is one past the
// greatest row and column. Cells at (0, 0) and (9, 4) alone make a grid of 10 by 5 with two
// entries. If a position occurs twice, the later cell is the one shown.
SheetModel::SheetModel(const Source& source, const std::string& sheet, QObject* parent)
    : QAbstractTableModel(parent), cells(preview::sheet_cells(source, sheet)) {
  at_.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const preview::GridCell& c = cells[i];
    rows = std::max(rows, c.row + 1);
    cols = std::max(cols, c.col + 1);
    at_[c.row * kColumnSpan + c.col] = i;
  }
}

int SheetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows;
}

int SheetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : cols;
}

// Gaps in the sparse grid are normal and yield empty text.
std::u32string SheetModel::text(int row, int column) const {
  const auto it = at_.find(row * kColumnSpan + column);
  return it == at_.end() ? std::u32string() : cells[it->second].text;
}

QVariant SheetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  // The tool tip repeats the cell so that text cut off by the column width can still be read.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return qs32(text(index.row(), index.column()));
  // Cells containing "[[" are painted in the accent colour, which makes replaced values stand out.
  if (role == Qt::ForegroundRole &&
      text(index.row(), index.column()).find(U"[[") != std::u32string::npos)
    return QColor(PRIMARY);
  return {};
}

QVariant SheetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return qs(column_letter(section));
  return section + 1;
}

FullPreview::FullPreview(std::shared_ptr<const Source> source_, QWidget* parent, Actions actions)
    : QDialog(parent), source(std::move(source_)) {
  setObjectName(QStringLiteral("fullPreview"));
  // Closing deletes the dialog, so it has to be created with new, and callers must not use their
  // pointer afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Полный просмотр — ") + qs(source->name));
  resize(1280, 850);
  setMinimumSize(800, 550);
  auto* column = new QVBoxLayout(this);
  file_label = label(QString(), QStringLiteral("heading"));
  column->addWidget(file_label);

  auto* controls = row_layout();
  sheet_pick = new Combo;
  sheet_pick->setAccessibleName(QStringLiteral("Лист"));
  controls->addWidget(sheet_pick);
  search = new QLineEdit;
  search->setAccessibleName(QStringLiteral("Поиск"));
  search->setPlaceholderText(QStringLiteral("Поиск по всему листу / документу"));
  controls->addWidget(search, 1);
  controls->addWidget(button(QStringLiteral("Найти далее"), [this] { find_next(); }));
  controls->addWidget(label(QStringLiteral("Масштаб")));
  zoom = new QSpinBox;
  zoom->setAccessibleName(QStringLiteral("Масштаб"));
  zoom->setRange(50, 200);
  zoom->setSuffix(QStringLiteral("%"));
  // Set before valueChanged is connected: set_zoom() uses the table and the text view, which do
  // not exist yet at this point.
  zoom->setValue(100);
  controls->addWidget(zoom);
  column->addLayout(controls);
  connect(search, &QLineEdit::returnPressed, this, [this] { find_next(); });
  connect(zoom, &QSpinBox::valueChanged, this, [this](int percent) { set_zoom(percent); });
  // Reads the sheet name from the item's data. display_source() blocks this signal while it
  // refills the list.
  connect(sheet_pick, &QComboBox::currentIndexChanged, this,
          [this] { change_sheet(sheet_pick->currentData().toString()); });

  // The grid and the text view are both created here, and display_source() hides whichever is not
  // needed.
  table = new QTableView;
  table->setObjectName(QStringLiteral("fullPreviewTable"));
  table->setAccessibleName(QStringLiteral("Лист"));
  table->setWordWrap(false);
  table->setAlternatingRowColors(true);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setDefaultSectionSize(220);
  // Fixed rows take their height from the default section size, which set_zoom() changes, and
  // cannot be dragged by the user.
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(32);
  column->addWidget(table, 1);
  text = new QTextEdit;
  text->setObjectName(QStringLiteral("fullPreviewText"));
  text->setAccessibleName(QStringLiteral("Документ"));
  text->setReadOnly(true);
  column->addWidget(text, 1);
  // The page view is created only here, and update_source() neither adds nor removes it. A
  // replacement source therefore has to stay on the same side of this test.
  if (is_scan(*source)) {
    page_view = new PageView;
    page_view->setObjectName(QStringLiteral("fullPreviewPages"));
    page_view->fit_page = true;
    column->addWidget(page_view, 1);
    connect(page_view, &PageView::render_finished, this, [this] { update_confirm(); });
    connect(page_view->pages, &QComboBox::currentIndexChanged, this, [this] { update_confirm(); });
  }
  status = label(QString(), QStringLiteral("hint"));
  column->addWidget(status);

  auto* actions_row = row_layout();
  // Buttons for optional actions appear only if the caller supplied the matching hook.
  if (actions.open_native) {
    actions_row->addWidget(
        button(QStringLiteral("Открыть файл в программе по умолчанию"), actions.open_native));
  }
  if (actions.anonymize) {
    actions_row->addWidget(
        button(QStringLiteral("Обезличить фрагмент"),
               [this, hook = actions.anonymize, mark = actions.anonymize_region] {
                 // A marked page area goes to the region hook if there is one. In all other cases
                 // the text hook gets the fragment, which is empty for page views.
                 const auto region = selected_region();
                 if (region && mark) {
                   mark(region->first, region->second);
                 } else {
                   hook(selected_fragment());
                 }
               }));
  }
  if (actions.confirm_review && page_view != nullptr) {
    // Its object name is "primary", which gives it the look of the main action.
    confirm_button = button(QStringLiteral("Подтвердить просмотр страниц"), {}, true);
    confirm_button->setAccessibleName(QStringLiteral("Подтвердить просмотр страниц"));
    // Stays disabled until update_confirm() finds a page on display and no rendering in progress.
    confirm_button->setEnabled(false);
    connect(confirm_button, &QPushButton::clicked, this, [this, hook = actions.confirm_review] {
      if (confirmed) return;
      // Set before the hook runs, so a second click or a late render signal can neither confirm
      // again nor enable the button.
      confirmed = true;
      confirm_button->setText(QStringLiteral("Просмотр подтверждён"));
      confirm_button->setAccessibleName(QStringLiteral("Просмотр подтверждён"));
      confirm_button->setEnabled(false);
      hook();
    });
    actions_row->addWidget(confirm_button);
  }
  if (actions.save_copy) {
    actions_row->addWidget(
        button(QStringLiteral("Сохранить новую обезличенную копию"), actions.save_copy));
  }
  actions_row->addStretch(1);
  actions_row->addWidget(button(QStringLiteral("Закрыть"), [this] { close(); }));
  column->addLayout(actions_row);
  // Comes last because it touches the widgets created above.
  display_source();
}

// Null when no model is attached, as after the reset in display_source().
SheetModel* FullPreview::current_model() const {
  return qobject_cast<SheetModel*>(table->model());
}

void FullPreview::display_source() {
  file_label->setText(qs(source->name));
  // The table lets go of its model before the map that owns the models is cleared; the other order
  // would destroy a model still in use.
  table->setModel(nullptr);
  models.clear();
  // With -1 the next search moves to hit 0.
  cursor = -1;
  {
    // The spin box is set silently and set_zoom() is called by hand, so it runs exactly once, even
    // if the value already was 100.
    const QSignalBlocker quiet(zoom);
    zoom->setValue(100);
  }
  set_zoom(100);
  // Blocks the list until the method returns. Otherwise clearing and filling it would trigger
  // change_sheet() on the way; the table branch calls it once itself when the list is complete.
  const QSignalBlocker quiet(sheet_pick);
  sheet_pick->clear();
  if (is_table(*source)) {
    text->hide();
    table->show();
    for (const std::string& name : preview::cell_sheets(*source))
      sheet_pick->addItem(qs(name), qs(name));
    // A picker with one entry offers no choice, so it is hidden.
    sheet_pick->setVisible(sheet_pick->count() > 1);
    change_sheet(sheet_pick->currentData().toString());
    return;
  }
  sheet_pick->hide();
  table->hide();
  if (page_view != nullptr) {
    text->hide();
    page_view->show();
    // Missing preview regions are passed on as an empty list.
    page_view->set_source(source, source->preview_regions.value_or(std::vector<Mask>()));
    status->setText(
        QStringLiteral("Исходный вид страниц. Выделите область мышью для ручного обезличивания."));
    update_confirm();
    return;
  }
  text->show();
  if (source->docx) {
    text->setHtml(QString::fromStdString(
        document_html(*source->docx, {}, false, source->docx->paragraphs.size()).html));
    status->setText(
        QStringLiteral("Весь документ: текст, абзацы и таблицы. Точное расположение "
                       "страниц проверяйте в Word или LibreOffice."));
  } else {
    text->setPlainText(source->text ? qs32(*source->text) : QString());
    status->setText(QStringLiteral("Весь текст без ограничения строк."));
  }
  // Runs after the text is set, since the marks are positions in the current document.
  highlight_tokens();
}

// Extra selections lie over the text without altering the document, so copying and searching are
// unaffected. Setting the list replaces earlier marks, and an empty list removes them.
void FullPreview::highlight_tokens() {
  // Matches two brackets, capital letters, an underscore and digits, such as "[[ORG_001]]". Being
  // static, it is compiled once.
  static const QRegularExpression token(QStringLiteral("\\[\\[[A-Z]+_\\d+\\]\\]"));
  QList<QTextEdit::ExtraSelection> marks;
  const QString plain = text->toPlainText();
  for (auto it = token.globalMatch(plain); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(text->document());
    // The plain text has one character per document position, so match offsets serve directly as
    // cursor positions. Moving with KeepAnchor selects from start to end.
    mark.cursor.setPosition(static_cast<int>(m.capturedStart()));
    mark.cursor.setPosition(static_cast<int>(m.capturedEnd()), QTextCursor::KeepAnchor);
    mark.format.setBackground(QColor("#EFEAFF"));
    mark.format.setForeground(QColor(PRIMARY));
    marks << mark;
  }
  text->setExtraSelections(marks);
}

void FullPreview::change_sheet(const QString& sheet) {
  const std::string name = sheet.toStdString();
  // Looking up an unknown name inserts a null pointer, which the next line fills. Returning to a
  // sheet reuses its model instead of reading the cells again.
  auto& model = models[name];
  if (!model) model = std::make_unique<SheetModel>(*source, name);
  table->setModel(model.get());
  // The old position counted hits on another sheet.
  cursor = -1;
  status->setText(QStringLiteral("Весь лист: %1 строк × %2 колонок. Прокрутка доступна до "
                                 "последней ячейки.")
                      .arg(model->rows)
                      .arg(model->cols));
}

// Called when rendering ends, when the page changes and after the source is displayed, so the
// button follows the state of the page view. Once confirmed, it is left disabled.
void FullPreview::update_confirm() {
  if (confirm_button == nullptr || confirmed) return;
  confirm_button->setEnabled(page_view->showing() && !page_view->rendering);
}

// Pairs the area with the page on display; without a page view or a marked area there is no
// result.
std::optional<std::pair<int, Region>> FullPreview::selected_region() const {
  if (page_view == nullptr || !page_view->selected_region) return std::nullopt;
  return std::make_pair(page_view->current_page(), *page_view->selected_region);
}

// Table sizes are computed from their 100% values, so repeated changes add no rounding error: 150%
// gives a font of 16.5 points, rows of 48 and columns of 330 pixels.
void FullPreview::set_zoom(int percent) {
  if (page_view != nullptr) page_view->set_zoom(percent);
  QFont font = table->font();
  font.setPointSizeF(11.0 * percent / 100.0);
  table->setFont(font);
  table->verticalHeader()->setDefaultSectionSize(rounded(32.0 * percent / 100.0));
  table->horizontalHeader()->setDefaultSectionSize(rounded(220.0 * percent / 100.0));
  // The text view can only zoom relative to its present size, so the steps come from the change
  // since the last call: 100 to 150 gives 5, and 150 to 100 gives -5.
  const int steps = rounded((percent - _last_zoom) / 10.0);
  if (steps > 0) text->zoomIn(steps);
  if (steps < 0) text->zoomOut(-steps);
  _last_zoom = percent;
}

// For pages and tables the hits are collected anew on each call and the cursor is an index into
// them. The modulo wraps around, so three hits are visited as 0, 1, 2, 0, and it keeps the index
// in range when the list gets shorter.
void FullPreview::find_next() {
  const std::string query = case_fold_utf8(search->text().toStdString());
  if (query.empty()) return;
  if (page_view != nullptr) {
    std::vector<int> hits;
    // Without recognised text there are no hits, and the status line asks for a visual check.
    if (source->visual) {
      for (size_t page = 0; page < source->visual->texts.size(); ++page) {
        if (case_fold_utf8(u32_to_utf8(source->visual->texts[page])).find(query) !=
            std::string::npos)
          hits.push_back(static_cast<int>(page));
      }
    }
    if (hits.empty()) {
      status->setText(QStringLiteral(
          "Распознанный текст не содержит совпадений. Проверьте страницу визуально."));
      return;
    }
    cursor = (cursor + 1) % static_cast<int>(hits.size());
    const int page = hits[static_cast<size_t>(cursor)];
    // Hits are page indexes and the page list is set by index; the shown number is one higher.
    page_view->pages->setCurrentIndex(page);
    status->setText(QStringLiteral("Найдено на странице %1. Текст OCR используется только для "
                                   "поиска.")
                        .arg(page + 1));
    return;
  }
  // Asks whether the table was explicitly hidden. isVisible() would also be false while the dialog
  // itself is not on screen.
  if (!table->isHidden()) {
    SheetModel* model = current_model();
    if (model == nullptr) return;
    std::vector<std::pair<int, int>> hits;
    for (const preview::GridCell& c : model->cells) {
      if (case_fold_utf8(u32_to_utf8(c.text)).find(query) != std::string::npos)
        hits.emplace_back(c.row, c.col);
    }
    if (hits.empty()) {
      status->setText(QStringLiteral("Совпадений на этом листе нет."));
      return;
    }
    // Pairs sort by row and then column, so the search runs through the sheet in reading order
    // whatever order the cells are stored in.
    std::sort(hits.begin(), hits.end());
    cursor = (cursor + 1) % static_cast<int>(hits.size());
    const auto [row, col] = hits[static_cast<size_t>(cursor)];
    const QModelIndex at = model->index(row, col);
    table->setCurrentIndex(at);
    table->scrollTo(at);
    status->setText(QStringLiteral("Совпадение %1 из %2: %3%4")
                        .arg(cursor + 1)
                        .arg(hits.size())
                        .arg(qs(column_letter(col)))
                        .arg(row + 1));
    return;
  }
  // The text view searches onward from its cursor and ignores case by default, so it takes the
  // query as typed. When nothing follows, the search starts once more from the top.
  if (!text->find(search->text())) {
    text->moveCursor(QTextCursor::Start);
    text->find(search->text());
  }
}

QString FullPreview::selected_fragment() const {
  // Pages have no text selection; their marked area is returned by selected_region().
  if (page_view != nullptr) return {};
  if (!table->isHidden()) {
    const QModelIndex at = table->currentIndex();
    return at.isValid() ? at.data().toString() : QString();
  }
  // Qt separates paragraphs in selectedText() with U+2029 instead of a line feed; the text passes
  // through plain_text() before it is returned.
  return plain_text(text->textCursor().selectedText());
}

void FullPreview::update_source(std::shared_ptr<const Source> fresh) {
  // Read before the text is replaced, because new content resets the scroll bar; it is restored
  // once the new text is in place.
  const int scroll = text->verticalScrollBar()->value();
  source = std::move(fresh);
  display_source();
  text->verticalScrollBar()->setValue(scroll);
  // Written last, since display_source() puts its own message in the status line.
  status->setText(
      QStringLiteral("Выбор обновлён. Фиолетовым выделены токены. Сохраните новую "
                     "обезличенную копию в основном окне."));
}

}  // namespace anonymizer::ui
