// The review step: the findings table with its filters, the edits of values (details, joining,
// kinds, exclusion rules, fragments by hand), the coefficient dialog and the list of exclusion
// rules.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/findings.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

namespace {

// Builds the review step and carries out its edits, which change session->findings, the numeric
// factors or the stored exclusion rules. The table shows groups of findings through a filter over
// the model, so selected_groups maps the visible rows back before an edit collects the members. An
// edit changes the session first and then rebuilds or refreshes the model, so that the table, the
// counts and the previews follow. If copies were already built, _choice_changed says that they no
// longer reflect the choice. Dialogs block until closed, while exclusion rules are read and stored
// in jobs.
const char* const kChoiceChanged =
    "Выбор изменён. Сохраните новую копию; ранее сохранённые файлы не изменены.";

// Draws the check box of the "Скрыть" column in the middle of its cell and takes clicks there.
class CentredCheck : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The row's background (selection, alternation) over the whole cell, the box in the middle.
    QStyleOptionViewItem background(option);
    // Fills the option with text and check state from the model, so the two removals must come
    // after it, or they would be overwritten.
    initStyleOption(&background, index);
    background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    background.text.clear();
    // Drawn before the box and over the full cell; in the other order the background would cover
    // the box.
    style(option)->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
    QStyledItemDelegate::paint(painter, centred(option, index), index);
  }

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // Uses the same narrowed rectangle as paint, so a click is tested against the place where the
    // box is drawn and not against the left edge of the cell.
    return QStyledItemDelegate::editorEvent(event, model, centred(option, index), index);
  }

 private:
  static QStyle* style(const QStyleOptionViewItem& option) {
    // An option may come without a widget; the application style then stands in.
    return option.widget != nullptr ? option.widget->style() : QApplication::style();
  }

  // The cell narrowed around the check box, so that the usual layout puts it in the middle.
  QStyleOptionViewItem centred(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem narrowed(option);
    // The style can place the indicator only if the option says there is one, and that flag comes
    // from the model here.
    initStyleOption(&narrowed, index);
    QStyle* look = style(option);
    const QRect box =
        look->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &narrowed, option.widget);
    // Takes the left margin of the box on both sides. With a margin of 3 and a box of 16 the width
    // is 2 * 3 + 16 = 22. Centred in a cell of 60, the strip starts at 19 and the box at 22, so it
    // ends at 38 with equal space on either side.
    const int width = 2 * (box.left() - option.rect.left()) + box.width();
    narrowed.rect = QStyle::alignedRect(option.direction, Qt::AlignCenter,
                                        QSize(width, option.rect.height()), option.rect);
    return narrowed;
  }
};

}  // namespace

// ---- building the page ----

QWidget* SaasWindow::_build_review_step() {
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  review_tabs = new QTabWidget;
  review_tabs->setDocumentMode(true);

  auto* list_tab = new QWidget;
  auto* list_column = new QVBoxLayout(list_tab);
  list_column->setContentsMargins(0, 8, 0, 0);
  auto* card = new Card(
      QStringLiteral("4. Проверьте найденные значения"),
      QStringLiteral("Снимите отметку с конкретной сущности или добавьте пропущенный фрагмент."));
  auto* filters = row_layout();
  search_edit = new QLineEdit;
  search_edit->setPlaceholderText(QStringLiteral("Поиск значения, токена или файла"));
  search_edit->setAccessibleName(QStringLiteral("Поиск значения, токена или файла"));
  QAction* search_mark = search_edit->addAction(icon(QStringLiteral("search"), QColor(MUTED), 18),
                                                QLineEdit::LeadingPosition);
  search_mark->setText(QStringLiteral("Поиск"));
  filters->addWidget(search_edit, 3);
  kind_filter = new Combo;
  kind_filter->setAccessibleName(QStringLiteral("Категория"));
  source_filter = new Combo;
  source_filter->setAccessibleName(QStringLiteral("Файл"));
  confidence_filter = new Combo;
  confidence_filter->setAccessibleName(QStringLiteral("Уверенность"));
  // The data strings, not the labels, are passed to the filter. The empty one stands for any
  // confidence.
  confidence_filter->addItem(QStringLiteral("Любая уверенность"), QString());
  confidence_filter->addItem(QStringLiteral("Нужно проверить"), QStringLiteral("low"));
  confidence_filter->addItem(QStringLiteral("Высокая"), QStringLiteral("high"));
  for (Combo* picker : {kind_filter, source_filter, confidence_filter}) {
    filters->addWidget(picker);
    // Connected after the fixed entries were added, so filling the box does not start filtering.
    // filter_findings also returns at once while findings_filter does not exist.
    connect(picker, &QComboBox::currentIndexChanged, this, [this] { filter_findings(); });
  }
  connect(search_edit, &QLineEdit::textChanged, this, [this] { filter_findings(); });
  card->body->addLayout(filters);

  findings_model = new FindingsModel(*session, this);
  // The table sees the filter and not the model, so its row numbers differ from model rows as soon
  // as it is sorted or narrowed. Edits must map them back, as selected_groups does.
  findings_filter = new FindingsFilter(*findings_model, this);
  findings_table = new QTableView;
  findings_table->setObjectName(QStringLiteral("findingsTable"));
  findings_table->setAccessibleName(QStringLiteral("Найденные значения"));
  findings_table->setModel(findings_filter);
  findings_table->setAlternatingRowColors(true);
  findings_table->setShowGrid(false);
  findings_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  findings_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  findings_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  findings_table->verticalHeader()->hide();
  findings_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  findings_table->verticalHeader()->setDefaultSectionSize(39);
  // No sort until the user clicks a header: the rows keep the order of first appearance.
  findings_table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  // Turning sorting on sorts at once by the current indicator, so the indicator has to be cleared
  // before this line for the original order to survive.
  findings_table->setSortingEnabled(true);
  // The design's widths, widened where a header would not fit in this font.
  const int widths[] = {60, 120, 0, 85, 105, 145, 155};
  QHeaderView* header = findings_table->horizontalHeader();
  // widths must have an entry for each column up to kColumnCount. Zero marks the value column,
  // which is stretched below. A width of 60 stays 60 if the header needs 52 and becomes 74 if it
  // needs 74.
  for (int i = 0; i < FindingsModel::kColumnCount; ++i) {
    if (widths[i] > 0)
      findings_table->setColumnWidth(i, std::max(widths[i], header->sectionSizeHint(i)));
  }
  findings_table->horizontalHeader()->setSectionResizeMode(FindingsModel::kValue,
                                                           QHeaderView::Stretch);
  findings_table->setMinimumHeight(220);
  // A view does not own its delegates; giving the table as parent has the delegate deleted with
  // it.
  findings_table->setItemDelegateForColumn(FindingsModel::kHide, new CentredCheck(findings_table));
  connect(findings_table, &QTableView::doubleClicked, this, [this] { show_finding(); });
  // A change made in the model itself, such as a tick in the table, updates the counts and
  // previews first and then marks saved copies as outdated.
  connect(findings_model, &FindingsModel::changed, this, [this] {
    selection_changed();
    _choice_changed();
  });
  card->body->addWidget(findings_table, 1);
  review_count = label(QString(), QStringLiteral("hint"));
  card->body->addWidget(review_count);
  auto* actions_holder = new QWidget;
  auto* actions = new FlowLayout(actions_holder);
  actions->addWidget(button(QStringLiteral("Добавить вручную"), [this] { manual_dialog(); }));
  actions->addWidget(button(QStringLiteral("Подробности"), [this] { show_finding(); }));
  actions->addWidget(button(QStringLiteral("Объединить токены"), [this] { link_selected(); }));
  auto* split = button(QStringLiteral("Разделить"), [this] { split_selected(); });
  split->setObjectName(QStringLiteral("split_values"));
  split->setToolTip(QStringLiteral("Отменить объединение: каждая форма получит свой токен"));
  actions->addWidget(split);
  actions->addWidget(button(QStringLiteral("Изменить тип"), [this] { retype_selected(); }));
  actions->addWidget(
      button(QStringLiteral("Не распознавать впредь"), [this] { suppress_selected(); }));
  card->body->addWidget(actions_holder);
  list_column->addWidget(card, 1);
  review_tabs->addTab(list_tab, QStringLiteral("Найденные значения"));
  review_tabs->addTab(_build_preview_tab(), QStringLiteral("Предпросмотр файлов"));
  // _preview_dirty tells that the views still have to be drawn; switching tabs is the moment to
  // catch up.
  connect(review_tabs, &QTabWidget::currentChanged, this, [this] {
    if (_preview_dirty) _render_views();
  });
  column->addWidget(review_tabs, 1);

  auto* bottom = row_layout();
  bottom->addWidget(button(QStringLiteral("← Категории"), [this] { go_step(2); }));
  review_finances = label(QString(), QStringLiteral("hint"));
  bottom->addWidget(review_finances, 1);
  bottom->addWidget(button(
      QStringLiteral("Обезличить и сохранить"), [this] { export_dialog(); }, true,
      QStringLiteral("lock")));
  column->addLayout(bottom);
  return page;
}

// ---- the table ----

void SaasWindow::_render_findings() {
  if (findings_model == nullptr) return;
  // Must come before the loop below, which reads the kinds from the rebuilt rows.
  findings_model->rebuild();
  // Holds views and not copies of the kind codes, so the findings must not change while the set is
  // in use.
  std::set<std::string_view> present;
  for (int row = 0; row < findings_model->rowCount(); ++row)
    present.insert(findings_model->first(row).entity_type);
  std::vector<std::pair<QString, QString>> kinds;
  // Walking TYPE_LABELS gives the filter a fixed order, and only kinds that occur in the table are
  // offered.
  for (const auto& [code, text] : TYPE_LABELS) {
    if (present.contains(code)) kinds.emplace_back(qs(text), qs(code));
  }
  refill(kind_filter, QStringLiteral("Все категории"), kinds);
  // The data is the file id, so two files with the same name remain separate choices.
  std::vector<std::pair<QString, QString>> files;
  for (const Source& source : session->sources)
    files.emplace_back(qs(source.name), qs(source.file_id));
  refill(source_filter, QStringLiteral("Все файлы"), files);
  // selection_changed counts the selection once for both.
  _apply_filter();
  selection_changed();
}

// Runs for each keystroke and filter choice. It renews only the filter and the count line, because
// hiding rows does not change what is selected and the previews need no redraw.
void SaasWindow::filter_findings() {
  if (findings_filter == nullptr) return;
  _apply_filter();
  update_review_count();
}

void SaasWindow::_apply_filter() {
  findings_filter->update_filter(search_edit->text(), kind_filter->currentData().toString(),
                                 source_filter->currentData().toString(),
                                 confidence_filter->currentData().toString());
}

void SaasWindow::update_review_count() {
  // Counts over all findings, including rows the filter hides. Narrowing 40 rows to 3 changes the
  // shown number to 3 and leaves the selected tokens and mentions as they were.
  const SelectionCounts counts = selection_counts(session->findings);
  review_count->setText(
      QStringLiteral("Показано значений: %1 · Выбрано: %2 токенов / %3 упоминаний")
          .arg(findings_filter->rowCount())
          .arg(counts.tokens)
          .arg(counts.mentions));
}

// To be called after anything that alters which findings are selected or which numbers get a
// factor: it renews both count lines and then the previews.
void SaasWindow::selection_changed() {
  update_review_count();
  review_finances->setText(QStringLiteral("Финансовых ячеек: %1 · Скрыть: %2 · С коэффициентом: %3")
                               .arg(findings_model->financial_count())
                               .arg(findings_model->financial_selected_count())
                               .arg(session->numeric_change_count()));
  _render_views();
}

void SaasWindow::_choice_changed() {
  // Before a first build there is no saved copy that could be outdated, so the banner is left
  // alone.
  if (build_result) result_banner->setText(QString::fromUtf8(kChoiceChanged));
}

// Returns model rows in ascending order without duplicates, whatever the sorting on screen. If the
// two selected lines map to model rows 7 and 2, the result is 2, 7, so front() is the lowest model
// row and not the topmost visible one.
std::vector<int> SaasWindow::selected_groups() const {
  std::set<int> rows;
  for (const QModelIndex& index : findings_table->selectionModel()->selectedRows())
    rows.insert(findings_filter->mapToSource(index).row());
  return {rows.begin(), rows.end()};
}

// ---- edits of values ----

void SaasWindow::show_finding() {
  const std::vector<int> rows = selected_groups();
  if (rows.empty()) {
    show_notice(QStringLiteral("Выберите строку в таблице найденных значений."));
    return;
  }
  // With several rows selected, the details cover just the first one in model order.
  const int row = rows.front();
  // Positions in session->findings, kept in a copy. Table row i belongs to members[i], both when
  // the ticks are shown and when they are written back.
  const std::vector<size_t> members = findings_model->group(row);
  const Finding& lead = findings_model->first(row);
  QDialog* box = dialog(this, QStringLiteral("Найденное значение"), 680, 460);
  box->setObjectName(QStringLiteral("findingDialog"));
  QVBoxLayout* column = column_of(box);
  column->addWidget(label(qs32(lead.surface), QStringLiteral("heading")));
  column->addWidget(
      label(QStringLiteral("Нормализовано: ") + qs32(lead.norm), QStringLiteral("hint")));
  column->addWidget(label(qs(lead.reason), QStringLiteral("hint")));
  QTableWidget* places =
      _table(QStringLiteral("Упоминания"),
             {QStringLiteral("Источник"), QStringLiteral("Место"), QStringLiteral("Выбор")});
  places->setObjectName(QStringLiteral("findingPlaces"));
  places->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  places->setColumnWidth(1, 230);
  places->setColumnWidth(2, 110);
  places->setRowCount(static_cast<int>(members.size()));
  for (int i = 0; i < static_cast<int>(members.size()); ++i) {
    const Finding& f = session->findings[members[static_cast<size_t>(i)]];
    places->setItem(i, 0, table_item(qs(f.file_name)));
    places->setItem(i, 1, table_item(qs(f.sheet) + QStringLiteral(" · ") + qs(f.cell)));
    auto* hide = new QCheckBox(QStringLiteral("Скрыть"));
    hide->setAccessibleName(QStringLiteral("Скрыть: ") + qs(f.file_name) + QStringLiteral(" · ") +
                            qs(f.cell));
    hide->setChecked(f.selected);
    places->setCellWidget(i, 2, check_cell(hide));
  }
  column->addWidget(places, 1);
  QDialogButtonBox* buttons = save_cancel();
  connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  column->addWidget(buttons);
  if (box->exec() == QDialog::Accepted) {
    for (int i = 0; i < static_cast<int>(members.size()); ++i) {
      // Ticks reach the findings only after the dialog was accepted, so cancelling needs no undo.
      // Single mentions of one value may end up with different choices.
      session->findings[members[static_cast<size_t>(i)]].selected =
          checkbox_in(places, i, 2)->isChecked();
    }
    // Tokens depend on the selection, so they are assigned again before the table is refreshed to
    // show them.
    session->assign_tokens();
    findings_model->refresh();
  }
  // The dialog has the window as its parent and would otherwise stay in memory until the window
  // closes. It goes last because the ticks are read from its table.
  delete box;
}

// Collects the ids of all mentions in the selected groups and leaves the decision whether they can
// be joined to the session. A refusal arrives as an AnonymizerError, whose message is shown while
// the table stays as it is.
void SaasWindow::link_selected() {
  std::vector<std::string> ids;
  for (int row : selected_groups()) {
    for (size_t i : findings_model->group(row))
      ids.push_back(session->findings[i].id);
  }
  try {
    session->link(ids);
  } catch (const AnonymizerError& error) {
    show_notice(qs(error.message()));
    return;
  }
  _render_findings();
  // Fewer than two mentions cannot be joined, so saved copies are not called outdated in that
  // case.
  if (ids.size() >= 2) _choice_changed();
}

void SaasWindow::split_selected() {
  std::vector<std::string> ids;
  for (int row : selected_groups()) {
    for (size_t i : findings_model->group(row)) {
      const Finding& f = session->findings[i];
      // One id per table row is passed on: the first mention that belongs to a joined group. A row
      // of five joined mentions gives one call of split, and a row without joined mentions gives
      // none.
      if (!f.group.empty()) {
        ids.push_back(f.id);
        break;
      }
    }
  }
  // Nothing in the selection was joined, so the user is told and the session is not touched.
  if (ids.empty()) {
    show_notice(QStringLiteral("Выберите объединённое значение"));
    return;
  }
  for (const std::string& id : ids)
    session->split(id);
  _render_findings();
  _choice_changed();
}

void SaasWindow::retype_selected() {
  const std::vector<int> rows = selected_groups();
  if (rows.empty()) return;
  QStringList labels;
  // The labels are listed in the order of TYPE_LABELS, because the position of the chosen label is
  // used below to look up its code.
  for (const auto& entry : TYPE_LABELS)
    labels << qs(entry.second);
  bool accepted = false;
  const QString chosen =
      QInputDialog::getItem(this, QStringLiteral("Изменить тип"), QStringLiteral("Категория"),
                            labels, 0, false, &accepted);
  if (!accepted) return;
  // Leads from the displayed text back to the entry. The guard keeps -1 from being used as an
  // index.
  const auto index = labels.indexOf(chosen);
  if (index < 0) return;
  std::vector<std::string> ids;
  for (int row : rows) {
    for (size_t i : findings_model->group(row))
      ids.push_back(session->findings[i].id);
  }
  session->set_type(ids, std::string(TYPE_LABELS[static_cast<size_t>(index)].first));
  _render_findings();
  _choice_changed();
}

void SaasWindow::suppress_selected() {
  const std::vector<int> rows = selected_groups();
  if (rows.empty()) return;
  // No is the default button, so pressing Enter by habit does not store a lasting rule.
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Локальное исключение"),
      QStringLiteral("Больше не выбирать эти значения автоматически? Правило будет храниться "
                     "локально."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  ExclusionRules added;
  for (int row : rows) {
    // A rule holds the normalised value and not a finding id, so it can also apply to documents
    // analysed later.
    for (size_t i : findings_model->group(row))
      added.insert(session->findings[i].norm);
  }
  _start_job(
      QStringLiteral("Сохранение исключений"),
      [this, added](Task&) -> std::any {
        session->change_exclusion_rules(added, {});
        return {};
      },
      [this, added](const std::any&) {
        // Marked in the completion function, after the rules have been stored, so the table does
        // not run ahead of them. It uses the same set of values that the job received.
        session->mark_excluded(added);
        findings_model->refresh();
      });
}

// Adds a fragment by hand and returns true only if something was added and the dialog closed with
// that. The file is the one given, else the one in the preview, else the first source. A given
// fragment takes the place of any selection in the views.
bool SaasWindow::manual_dialog(const std::optional<std::string>& file_id,
                               const std::optional<QString>& fragment) {
  if (session->sources.empty()) return false;
  std::string source_id = session->sources.front().file_id;
  if (file_id) {
    source_id = *file_id;
  } else if (const Source* shown = _preview_source()) {
    source_id = shown->file_id;
  }
  // The id may match no source, so the iterator is compared with end() before it is used to ask
  // about a scan.
  const auto shown = std::find_if(session->sources.begin(), session->sources.end(),
                                  [&](const Source& s) { return s.file_id == source_id; });
  const bool scanned = shown != session->sources.end() && is_scan(*shown);
  // A scan is marked by the rectangle last drawn over one of its pages.
  if (scanned && !fragment && _marking_view && _marking_view->source &&
      _marking_view->source->file_id == source_id && _marking_view->selected_region) {
    // Taken only if the rectangle belongs to the chosen file. One drawn on another scan must not
    // be applied to a page of this file.
    return manual_region(source_id, _marking_view->current_page(), *_marking_view->selected_region);
  }
  QString text;
  if (fragment) {
    text = *fragment;
  } else if (scanned) {
    // The text views hold no scan text to take a selection from.
  } else if (_manual_selection_editor != nullptr) {
    // selectedText() separates paragraphs with U+2029 and not with a line feed, so it is passed
    // through plain_text here and in the dialog below; toPlainText() needs no such step.
    text = plain_text(_manual_selection_editor->textCursor().selectedText());
  }
  const std::string sheet = _preview_sheet;
  std::string cell;
  QTableWidget* grid = source_view.grid;
  // A current grid cell counts only while the preview tab and its grid are in view; otherwise a
  // cell clicked long ago would decide the scope.
  if (!fragment && !scanned && review_tabs->currentWidget() == preview_tab && !grid->isHidden() &&
      grid->currentItem() != nullptr) {
    // Grid rows start at 0 and cell names at 1, so row index 4 becomes 5 in the name. The text of
    // the cell then replaces a selection taken from a text editor.
    cell = column_letter(grid->currentColumn()) + std::to_string(grid->currentRow() + 1);
    text = grid->currentItem()->text();
  }

  QDialog* box = dialog(this, QStringLiteral("Обезличить вручную"), 600, 420);
  box->setObjectName(QStringLiteral("manualDialog"));
  QVBoxLayout* column = column_of(box);
  column->addWidget(label(QStringLiteral("Выделите фрагмент или укажите точный текст"),
                          QStringLiteral("heading")));
  auto* editor = new QPlainTextEdit(text);
  editor->setObjectName(QStringLiteral("manualText"));
  editor->setAccessibleName(QStringLiteral("Фрагмент"));
  column->addWidget(editor, 1);
  auto* kind_pick = new Combo;
  kind_pick->setObjectName(QStringLiteral("manualKind"));
  kind_pick->setAccessibleName(QStringLiteral("Тип фрагмента"));
  for (const auto& [code, name] : TYPE_LABELS)
    kind_pick->addItem(qs(name) + QStringLiteral(" (") + qs(code) + QLatin1Char(')'), qs(code));
  // Selects the kind by its code, so the order of TYPE_LABELS may change without affecting the
  // default.
  kind_pick->setCurrentIndex(kind_pick->findData(QStringLiteral("CUSTOM")));
  auto* scope_pick = new Combo;
  scope_pick->setObjectName(QStringLiteral("manualScope"));
  scope_pick->setAccessibleName(QStringLiteral("Где искать"));
  scope_pick->addItem(QStringLiteral("Во всём пакете"), QStringLiteral("package"));
  scope_pick->addItem(QStringLiteral("В текущем файле"), QStringLiteral("file"));
  if (!cell.empty()) {
    scope_pick->addItem(QStringLiteral("Только в выбранной ячейке / абзаце"),
                        QStringLiteral("cell"));
    // Index 2 is the cell entry just added as the third one. Knowing the cell, the dialog starts
    // with the narrowest scope.
    scope_pick->setCurrentIndex(2);
  }
  auto* pickers = row_layout();
  pickers->addWidget(kind_pick, 1);
  pickers->addWidget(scope_pick, 1);
  column->addLayout(pickers);
  column->addWidget(label(QStringLiteral("Если выделен текст в поле выше, будет скрыт только "
                                         "выделенный фрагмент."),
                          QStringLiteral("hint")));
  QLabel* feedback = label(QString(), QStringLiteral("hint"));
  feedback->setObjectName(QStringLiteral("manualFeedback"));
  column->addWidget(feedback);
  QDialogButtonBox* buttons = save_cancel();
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  // Capturing local variables by reference works because exec() keeps this function running until
  // the dialog closes, and the dialog is deleted before they go out of scope.
  connect(buttons, &QDialogButtonBox::accepted, box, [&] {
    const QTextCursor cursor = editor->textCursor();
    // A selection inside the field wins over the whole text: with "Договор 15" in the field and
    // "15" selected, just "15" is hidden. Outer spaces are cut off in both cases.
    const QString chosen =
        (cursor.hasSelection() ? plain_text(cursor.selectedText()) : editor->toPlainText())
            .trimmed();
    if (chosen.isEmpty()) {
      feedback->setText(QStringLiteral("Выделите или введите текст, который нужно скрыть."));
      return;
    }
    // Double brackets mark tokens, and hiding a token again would mix up replaced and original
    // text.
    if (chosen.contains(QStringLiteral("[[")) || chosen.contains(QStringLiteral("]]"))) {
      feedback->setText(QStringLiteral("Выберите исходный текст, а не уже созданный токен."));
      return;
    }
    const QString scope = scope_pick->currentData().toString();
    std::vector<std::string> targets;
    if (scope == QLatin1String("package")) {
      for (const Source& source : session->sources)
        targets.push_back(source.file_id);
    } else {
      // File scope and cell scope both aim at the one chosen source; they differ in the sheet and
      // cell passed below.
      targets.push_back(source_id);
    }
    const bool in_cell = scope == QLatin1String("cell");
    const std::u32string wanted = chosen.toStdU32String();
    const std::string kind = kind_pick->currentData().toString().toStdString();
    int count = 0;
    for (const std::string& target : targets) {
      try {
        // Empty sheet and cell names are passed when the search is not limited to one cell. The
        // return value is added up over the files.
        count += session->add_manual(target, in_cell ? sheet : std::string(),
                                     in_cell ? cell : std::string(), wanted, kind);
      } catch (const AnonymizerError& error) {
        // This code does not stop the search, as a fragment need not occur in each file. With 2
        // mentions in the first file, kManual for the second and 1 mention in the third, count
        // ends at 3.
        if (error.code() == errc::kManual) continue;
        feedback->setText(qs(error.message()));
        // Mentions added in earlier files stay; the table shows them.
        if (count > 0) _render_findings();
        return;
      }
    }
    // Reached when no target gave a mention. The dialog stays open so that the text or scope can
    // be corrected.
    if (count == 0) {
      feedback->setText(
          QStringLiteral("Фрагмент не найден. Проверьте текст или выберите поиск во всём файле."));
      return;
    }
    // The table is rebuilt before accept(), while the dialog is still open, and the caller learns
    // from the result that something was added.
    _render_findings();
    show_notice(
        QStringLiteral("Обезличено вручную: %1 упоминаний. Сохраните новую обезличенную копию.")
            .arg(count));
    _choice_changed();
    box->accept();
  });
  const bool accepted = box->exec() == QDialog::Accepted;
  delete box;
  return accepted;
}

// The counterpart of manual_dialog for scans: no text is searched, and the given rectangle on one
// page is added under the chosen kind. Returns true only after add_region has succeeded and the
// dialog was accepted.
bool SaasWindow::manual_region(const std::string& file_id, int page, const Region& region) {
  QDialog* box = dialog(this, QStringLiteral("Обезличить область страницы"), 520, 190);
  box->setObjectName(QStringLiteral("manualRegionDialog"));
  QVBoxLayout* column = column_of(box);
  column->addWidget(label(QStringLiteral("Выбранная область будет удалена из копии и заменена "
                                         "токеном."),
                          QStringLiteral("hint")));
  auto* kind_pick = new Combo;
  kind_pick->setObjectName(QStringLiteral("regionKind"));
  kind_pick->setAccessibleName(QStringLiteral("Тип фрагмента"));
  for (const auto& [code, name] : TYPE_LABELS)
    kind_pick->addItem(qs(name) + QStringLiteral(" (") + qs(code) + QLatin1Char(')'), qs(code));
  kind_pick->setCurrentIndex(kind_pick->findData(QStringLiteral("CUSTOM")));
  column->addWidget(kind_pick);
  QLabel* feedback = label(QString(), QStringLiteral("hint"));
  feedback->setObjectName(QStringLiteral("regionFeedback"));
  column->addWidget(feedback);
  column->addStretch(1);
  QDialogButtonBox* buttons = save_cancel();
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, box, [&] {
    // Built when the user saves and passed on without scaling, so region must already be in the
    // page units that add_region works with.
    const Json box_json = {
        {"x", region.x}, {"y", region.y}, {"width", region.width}, {"height", region.height}};
    try {
      session->add_region(file_id, page, box_json,
                          kind_pick->currentData().toString().toStdString());
    } catch (const AnonymizerError& error) {
      // The dialog stays open: another kind or a new rectangle may do.
      feedback->setText(qs(error.message()));
      return;
    }
    // Runs only when add_region did not throw, so a refused region changes neither the table nor
    // the notice about saved copies.
    _render_findings();
    show_notice(QStringLiteral("Область скрыта. Сохраните новую обезличенную копию."));
    _choice_changed();
    box->accept();
  });
  const bool accepted = box->exec() == QDialog::Accepted;
  delete box;
  return accepted;
}

// ---- numeric factors ----

void SaasWindow::coefficient_dialog() {
  QDialog* box = dialog(this, QStringLiteral("Коэффициент для числовых колонок"), 820, 600);
  box->setObjectName(QStringLiteral("coefficientDialog"));
  QVBoxLayout* column = column_of(box);
  column->addWidget(label(QStringLiteral("Исходный файл не изменяется. При восстановлении вернутся "
                                         "исходные числа. Формулы, даты, идентификаторы и "
                                         "выделенные для скрытия ячейки пропускаются."),
                          QStringLiteral("hint")));
  auto* file_pick = new Combo;
  file_pick->setObjectName(QStringLiteral("factorFile"));
  file_pick->setAccessibleName(QStringLiteral("Файл"));
  for (const Source& source : session->sources) {
    // Only formats with number columns are offered. If no source has one, the list stays empty and
    // the save button is disabled below.
    if (format_of(source.kind).numeric_columns)
      file_pick->addItem(qs(source.name), qs(source.file_id));
  }
  column->addWidget(file_pick, 0, Qt::AlignLeft);
  column->addWidget(label(QStringLiteral("Коэффициент умножения"), QStringLiteral("heading")));
  auto* factor = new QLineEdit(QStringLiteral("1,5"));
  factor->setObjectName(QStringLiteral("factorText"));
  factor->setAccessibleName(QStringLiteral("Коэффициент умножения"));
  factor->setPlaceholderText(QStringLiteral("Например: 1,5 или 2"));
  column->addWidget(factor, 0, Qt::AlignLeft);
  QTableWidget* table =
      _table(QStringLiteral("Числовые колонки"),
             {QStringLiteral("Выбрать"), QStringLiteral("Лист"), QStringLiteral("Колонка"),
              QStringLiteral("Название"), QStringLiteral("Числовых ячеек")});
  table->setObjectName(QStringLiteral("factorColumns"));
  // Zero stands for the title column, which takes the remaining width. The loop, this list and the
  // five headings have to change together.
  const int widths[] = {80, 110, 85, 0, 160};
  for (int i = 0; i < 5; ++i) {
    if (widths[i] > 0) table->setColumnWidth(i, widths[i]);
  }
  table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
  column->addWidget(table, 1);

  // Runs parallel to the table: row n shows offered[n]. fill renews both together, and the ticks
  // are later translated back through it.
  std::vector<NumericColumn> offered;
  const auto fill = [&] {
    const std::string file_id = file_pick->currentData().toString().toStdString();
    // Cleared first, so that an empty or unknown file id leads to a table without rows and not to
    // the columns of the previous file.
    offered.clear();
    for (const Source& source : session->sources) {
      if (source.file_id == file_id) offered = offered_columns(source);
    }
    table->setRowCount(static_cast<int>(offered.size()));
    for (int row = 0; row < static_cast<int>(offered.size()); ++row) {
      const NumericColumn& c = offered[static_cast<size_t>(row)];
      const QString letter = qs(column_letter(c.col));
      auto* pick = new QCheckBox;
      pick->setAccessibleName(QStringLiteral("Выбрать колонку ") + letter);
      // Factors are stored by file, sheet and column, so a column with an earlier factor appears
      // ticked again.
      pick->setChecked(session->numeric_factors.contains({file_id, c.sheet, c.col}));
      table->setCellWidget(row, 0, check_cell(pick));
      table->setItem(row, 1, table_item(c.sheet.empty() ? QStringLiteral("Таблица") : qs(c.sheet)));
      table->setItem(row, 2, table_item(letter));
      table->setItem(
          row, 3, table_item(c.header.empty() ? QStringLiteral("Без заголовка") : qs32(c.header)));
      table->setItem(row, 4, table_item(QString::number(c.count)));
    }
    // Shows the first factor stored for this file. If there is none, the field keeps its text: 1,5
    // at the start, or whatever was there before the file was switched.
    for (const auto& [key, text] : session->numeric_factors) {
      if (std::get<0>(key) != file_id) continue;
      factor->setText(qs(text));
      break;
    }
  };
  // Sets each row by a test on its column, so the three buttons below replace the ticks and do not
  // add to them. The recommended choice unticks other columns.
  const auto check_rows = [&](const std::function<bool(const NumericColumn&)>& wanted) {
    for (int row = 0; row < table->rowCount(); ++row)
      checkbox_in(table, row, 0)->setChecked(wanted(offered[static_cast<size_t>(row)]));
  };
  auto* choices = row_layout();
  choices->addWidget(button(QStringLiteral("Рекомендуемые"), [&] {
    check_rows([](const NumericColumn& c) { return c.recommended; });
  }));
  choices->addWidget(button(QStringLiteral("Все числовые"),
                            [&] { check_rows([](const NumericColumn&) { return true; }); }));
  choices->addWidget(button(QStringLiteral("Снять все"),
                            [&] { check_rows([](const NumericColumn&) { return false; }); }));
  choices->addStretch(1);
  column->addLayout(choices);
  QLabel* error_line = label(QString(), QStringLiteral("warning"));
  error_line->setObjectName(QStringLiteral("factorError"));
  error_line->hide();
  column->addWidget(error_line);
  QDialogButtonBox* buttons = save_cancel(QStringLiteral("Применить"), QStringLiteral("Отмена"));
  buttons->button(QDialogButtonBox::Save)->setEnabled(file_pick->count() > 0);
  column->addWidget(buttons);
  // Connected after the files were added, so the first filling does not come from the signal and
  // is called by hand before exec().
  connect(file_pick, &QComboBox::currentIndexChanged, box, fill);
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, box, [&] {
    const std::string file_id = file_pick->currentData().toString().toStdString();
    std::vector<std::pair<std::string, int>> chosen;
    for (int row = 0; row < table->rowCount(); ++row) {
      const NumericColumn& c = offered[static_cast<size_t>(row)];
      if (checkbox_in(table, row, 0)->isChecked()) chosen.emplace_back(c.sheet, c.col);
    }
    try {
      // The session reads the factor text and reports a bad one by throwing. The message then
      // appears in the dialog, which stays open with the ticks intact.
      session->set_numeric_factor(file_id, chosen, factor->text().toStdU32String());
    } catch (const AnonymizerError& error) {
      error_line->setText(qs(error.message()));
      error_line->show();
      return;
    }
    // numeric_factors covers all files, so the number is a total: two columns here and three set
    // earlier in another file are shown as 5.
    factor_status->setText(QStringLiteral("Коэффициент задан для %1 колонок. Чисел: %2")
                               .arg(session->numeric_factors.size())
                               .arg(session->numeric_change_count()));
    _render_findings();
    _choice_changed();
    box->accept();
  });
  fill();
  // The result is not needed: the accepted handler has already applied the factor and updated the
  // table.
  box->exec();
  delete box;
}

// ---- exclusion rules ----

void SaasWindow::manage_exclusions() {
  _start_job(
      QStringLiteral("Чтение исключений"),
      [this](Task&) -> std::any { return session->exclusion_rules(); },
      [this](const std::any& value) {
        exclusions_dialog(std::any_cast<const ExclusionRules&>(value));
      });
}

void SaasWindow::exclusions_dialog(const ExclusionRules& rules) {
  QDialog* box = dialog(this, QStringLiteral("Локальные исключения"), 580, 430);
  box->setObjectName(QStringLiteral("exclusionsDialog"));
  QVBoxLayout* column = column_of(box);
  column->addWidget(
      label(QStringLiteral("Отметьте правила, которые нужно удалить."), QStringLiteral("hint")));
  QTableWidget* table =
      _table(QStringLiteral("Правила исключения"),
             {QStringLiteral("Удалить"), QStringLiteral("Нормализованное значение")});
  table->setObjectName(QStringLiteral("exclusionRules"));
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  // Gives the rules fixed positions, so that table row n can be led back to listed[n] when the
  // ticks are read.
  const std::vector<std::u32string> listed(rules.begin(), rules.end());
  table->setRowCount(static_cast<int>(listed.size()));
  for (int row = 0; row < static_cast<int>(listed.size()); ++row) {
    const QString value = qs32(listed[static_cast<size_t>(row)]);
    auto* remove = new QCheckBox;
    remove->setAccessibleName(QStringLiteral("Удалить правило: ") + value);
    table->setCellWidget(row, 0, check_cell(remove));
    table->setItem(row, 1, table_item(value));
  }
  column->addWidget(table, 1);
  QDialogButtonBox* buttons = save_cancel();
  connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  column->addWidget(buttons);
  if (box->exec() == QDialog::Accepted) {
    // Only the rules ticked here go: rules another instance added meanwhile stay.
    ExclusionRules removed;
    for (int row = 0; row < table->rowCount(); ++row) {
      // Takes the rule from the list and not from the cell text, so the exact stored value is
      // removed even if its display differs.
      if (checkbox_in(table, row, 0)->isChecked()) removed.insert(listed[static_cast<size_t>(row)]);
    }
    // The job has its own copy of the removed rules and uses no widget, so the dialog can be
    // deleted right after the start. With no tick set, the job runs with an empty set.
    _start_job(
        QStringLiteral("Сохранение исключений"),
        [this, removed](Task&) -> std::any {
          session->change_exclusion_rules({}, removed);
          return {};
        },
        [this](const std::any&) { exclusions_saved(); });
  }
  delete box;
}

// Findings already in the table are not changed when rules are removed, which is why the notice
// asks for a new analysis.
void SaasWindow::exclusions_saved() {
  show_notice(
      QStringLiteral("Исключения обновлены. Выполните новый анализ, чтобы применить изменение."));
}

}  // namespace anonymizer::ui
