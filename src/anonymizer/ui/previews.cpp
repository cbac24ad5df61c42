// The previews: the review step's side-by-side view of a source and its copy, and the full
// preview of a freshly rendered or a saved copy.
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

// ---- the preview tab ----

QWidget* SaasWindow::_build_preview_tab() {
  preview_tab = new QWidget;
  auto* column = new QVBoxLayout(preview_tab);
  column->setContentsMargins(0, 8, 0, 0);
  auto* header = row_layout();
  header->addWidget(
      label(QStringLiteral("Исходный файл → обезличенная копия"), QStringLiteral("heading")), 1);
  header->addWidget(button(QStringLiteral("Выбрать листы"), [this] { choose_sheets(); }));
  header->addWidget(button(QStringLiteral("Полный просмотр"), [this] { preview_anonymized(); }));
  header->addWidget(button(
      QStringLiteral("Обезличить фрагмент"), [this] { manual_dialog(); }, false,
      QStringLiteral("shield")));
  column->addLayout(header);

  auto* pickers = row_layout();
  preview_file = new Combo;
  preview_file->setAccessibleName(QStringLiteral("Файл предпросмотра"));
  preview_file->setMaximumWidth(330);
  preview_sheet = new Combo;
  preview_sheet->setAccessibleName(QStringLiteral("Лист предпросмотра"));
  preview_sheet->setMaximumWidth(200);
  pickers->addWidget(preview_file);
  pickers->addWidget(preview_sheet);
  pickers->addStretch(1);
  column->addLayout(pickers);
  // Connected while both pickers are still empty, so building the tab triggers no repaint.
  connect(preview_file, &QComboBox::currentIndexChanged, this, [this] { _preview_file_changed(); });
  connect(preview_sheet, &QComboBox::currentIndexChanged, this,
          [this] { _preview_sheet_changed(); });

  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->addWidget(_preview_card(
      QStringLiteral("Исходный файл"),
      QStringLiteral("Выберите ячейку или текст для ручного обезличивания."), source_view));
  splitter->addWidget(_preview_card(QStringLiteral("Обезличенная копия"),
                                    QStringLiteral("Фиолетовым отмечены токены. Оригинал не "
                                                   "изменяется."),
                                    copy_view));
  splitter->setSizes({500, 500});
  // The source side is the default for manual anonymizing until text is selected in one of the
  // editors. The card call above has already created this editor.
  _manual_selection_editor = source_view.text;
  column->addWidget(splitter, 1);
  return preview_tab;
}

// Builds one half of the splitter and stores its widgets in `view`, which the drawing methods then
// fill. The placeholder, the table and the text editor share one column, and painting shows the
// one that fits the source. The page view for scans is not made here: _paint_scan adds it on first
// use, through the column kept in `view`.
QWidget* SaasWindow::_preview_card(const QString& title, const QString& hint, PreviewView& view) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("card"));
  auto* column = new QVBoxLayout(card);
  view.column = column;
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(8);
  QLabel* heading = label(title);
  heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
  column->addWidget(heading);
  column->addWidget(label(hint, QStringLiteral("hint")));
  view.empty = label(QStringLiteral("Прикрепите файл — здесь появится его содержимое."),
                     QStringLiteral("hint"));
  column->addWidget(view.empty);
  view.grid = new QTableWidget;
  view.grid->setAccessibleName(title);
  view.grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view.grid->setWordWrap(false);
  view.grid->verticalHeader()->setDefaultSectionSize(28);
  // The splitter decides the width.
  view.grid->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  view.grid->setMinimumHeight(160);
  column->addWidget(view.grid, 1);
  view.text = new QTextEdit;
  view.text->setAccessibleName(title);
  view.text->setReadOnly(true);
  view.text->setFrameShape(QFrame::NoFrame);
  view.text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  view.text->setMinimumHeight(160);
  view.text->hide();
  QTextEdit* editor = view.text;
  connect(editor, &QTextEdit::selectionChanged, this, [this, editor] {
    // Only a real selection switches the editor. Losing one, as when new HTML is set, also fires
    // the signal and must not redirect the manual action to the other side.
    if (editor->textCursor().hasSelection()) _manual_selection_editor = editor;
  });
  column->addWidget(view.text, 1);
  view.note = label(QString(), QStringLiteral("hint"));
  view.note->hide();
  column->addWidget(view.note);
  return card;
}

// ---- drawing ----

const Source* SaasWindow::_preview_source() const {
  // An id that is no longer in the batch falls back to the first file. The pointer leads into
  // session->sources, so it must not be kept across changes to that list.
  for (const Source& source : session->sources) {
    if (source.file_id == _preview_file_id) return &source;
  }
  return session->sources.empty() ? nullptr : &session->sources.front();
}

// The source is settled first, then the pickers, and only then both sides are painted, because the
// table preview reads the sheet name that _sync_preview_combos may correct. Columns are aligned
// last, when both tables have their final widths.
void SaasWindow::_render_views() {
  if (preview_tab == nullptr) return;
  // Drawing is bounded but not free: it waits until the tab is shown.
  if (review_tabs->currentWidget() != preview_tab) {
    // Records that a repaint is owed, since the state on screen is now out of date.
    _preview_dirty = true;
    return;
  }
  _preview_dirty = false;
  const Source* source = _preview_source();
  // Writes the fallback choice back, so the file picker below selects the file that is really
  // drawn.
  _preview_file_id = source ? source->file_id : std::string();
  _sync_preview_combos(source);
  _paint_view(source_view, source, false);
  _paint_view(copy_view, source, true);
  _align_columns();
}

std::vector<preview::SheetChoice> SaasWindow::_sheet_choices(const Source& source) {
  // Scans have no sheets; the single choice with an empty name keeps the sheet picker hidden.
  if (is_scan(source)) return {{"", "Страницы"}};
  return preview::sheet_choices(source);
}

// Brings both pickers in line with the batch and corrects _preview_sheet when the file has no such
// sheet. With sheets "A" and "B", a remembered "C" becomes "A"; with no choices it becomes empty.
void SaasWindow::_sync_preview_combos(const Source* source) {
  const std::vector<preview::SheetChoice> choices =
      source ? _sheet_choices(*source) : std::vector<preview::SheetChoice>();
  const bool known = std::any_of(choices.begin(), choices.end(), [this](const auto& choice) {
    return choice.name == _preview_sheet;
  });
  if (!known) _preview_sheet = choices.empty() ? std::string() : choices.front().name;
  // Without the blocker, clear() and addItem() would call _preview_file_changed, which forgets the
  // sheet and starts another repaint from inside this one.
  const QSignalBlocker quiet_files(preview_file);
  preview_file->clear();
  for (const Source& s : session->sources)
    preview_file->addItem(qs(s.name), qs(s.file_id));
  // findData returns -1 when there is no such file, which leaves the picker without a selection.
  preview_file->setCurrentIndex(preview_file->findData(qs(_preview_file_id)));
  preview_file->setVisible(session->sources.size() > 1);
  const QSignalBlocker quiet_sheets(preview_sheet);
  preview_sheet->clear();
  for (const preview::SheetChoice& choice : choices)
    preview_sheet->addItem(qs(choice.label), qs(choice.name));
  preview_sheet->setCurrentIndex(preview_sheet->findData(qs(_preview_sheet)));
  preview_sheet->setVisible(choices.size() > 1);
}

void SaasWindow::_preview_file_changed() {
  _preview_file_id = preview_file->currentData().toString().toStdString();
  // Keeps the old file's sheet from carrying over to a sheet of the same name in the new file;
  // _sync_preview_combos picks one again.
  _preview_sheet.clear();
  _render_views();
}

void SaasWindow::_preview_sheet_changed() {
  _preview_sheet = preview_sheet->currentData().toString().toStdString();
  _render_views();
}

// Gives the page views a copy of the scan that they and their render jobs can hold while the batch
// changes. Returning the same pointer on each repaint also matters: PageView::set_source takes the
// digest again when the pointer differs.
std::shared_ptr<const Source> SaasWindow::_shared_scan(const Source& source) {
  // Files gone from the batch let go of their copies.
  for (auto it = _scan_shares.begin(); it != _scan_shares.end();) {
    const bool kept = std::any_of(session->sources.begin(), session->sources.end(),
                                  [&](const Source& s) { return s.file_id == it->first; });
    it = kept ? std::next(it) : _scan_shares.erase(it);
  }
  // The index operator adds an empty pointer for a file seen for the first time, which the check
  // below then fills.
  std::shared_ptr<const Source>& shared = _scan_shares[source.file_id];
  // A file id comes back after the batch was cleared, with another recognition; comparing the
  // bytes themselves on every repaint would cost more than the copy.
  if (!shared || shared->visual != source.visual || shared->raw.size() != source.raw.size())
    shared = std::make_shared<const Source>(source);
  return shared;
}

void SaasWindow::_paint_scan(PreviewView& view, const Source& source, bool replaced) {
  view.empty->hide();
  view.grid->hide();
  view.text->hide();
  // Made on the first scan and kept for later ones, so its cached pictures survive repaints.
  if (view.pages == nullptr) {
    view.pages = new PageView;
    view.pages->setObjectName(replaced ? QStringLiteral("copyPages")
                                       : QStringLiteral("sourcePages"));
    // Placed just before the note, so the hint stays below the page.
    view.column->insertWidget(view.column->indexOf(view.note), view.pages, 1);
    PageView* pages = view.pages;
    connect(pages, &PageView::region_selected, this,
            [this, pages](int, const Region&) { _marking_view = pages; });
    connect(pages, &PageView::render_failed, this,
            [this](const QString& message) { show_notice(message); });
  }
  view.pages->show();
  // Stays empty for the source side, which therefore shows the page with no outlines; only the
  // copy gets the masks of the findings.
  std::vector<Mask> regions;
  if (replaced) {
    try {
      regions = masks(source, session->findings);
    } catch (const AnonymizerError& error) {
      // Clearing removes the page drawn earlier and discards its pending renders, so a picture
      // with outdated masks doesn't stay beside the error text.
      view.pages->clear();
      view.note->setText(qs(error.message()));
      view.note->show();
      show_notice(qs(error.message()));
      return;
    }
  }
  view.pages->set_source(_shared_scan(source), std::move(regions));
  view.note->setText(QStringLiteral("Исходный вид страницы сохранён. Выделите мышью область и "
                                    "нажмите «Обезличить фрагмент». ") +
                     (replaced ? QStringLiteral("Фиолетовым отмечены замены.") : QString()));
  view.note->show();
}

// Picks the presentation by the kind of source, in a fixed order: scan, DOCX, nothing attached,
// plain text, and a table for the rest. Each branch hides the widgets of the others, because a
// view is reused when the user switches files.
void SaasWindow::_paint_view(PreviewView& view, const Source* source, bool replaced) {
  if (source && is_scan(*source)) {
    _paint_scan(view, *source, replaced);
    return;
  }
  if (view.pages != nullptr) {
    // Merely hiding the page view would let a render that is still running finish into it; clear()
    // makes it ignore that result and releases its pictures.
    view.pages->clear();
    view.pages->hide();
  }
  if (source && source->docx) {
    view.empty->hide();
    view.grid->hide();
    view.text->show();
    // Run styles are worked out once per file id and reused by both sides and by later repaints.
    auto styles = _docx_styles.find(source->file_id);
    if (styles == _docx_styles.end())
      styles = _docx_styles.emplace(source->file_id, docx_run_styles(*source->docx)).first;
    const HtmlPreview html =
        document_html(*source->docx, selected_of(*source, session->findings, "value"), replaced,
                      preview::kDocxParagraphs, !replaced, &styles->second);
    view.text->setHtml(QString::fromStdString(html.html));
    view.note->setText(
        (replaced ? QStringLiteral("Фиолетовым отмечены замены. ")
                  : QStringLiteral("Оранжевым отмечен текст, выбранный для "
                                   "скрытия. ")) +
        QStringLiteral("Текст и таблицы DOCX. Точная пагинация — в Word / "
                       "LibreOffice.") +
        (html.clipped ? QStringLiteral(" Показаны первые 300 абзацев.") : QString()));
    view.note->show();
    return;
  }
  // Changed numbers are needed only for the copy; the source side passes an empty set and shows
  // the original values.
  const preview::NumericValues numbers =
      source && replaced ? preview::numeric_values(session->numeric_changes(*source))
                         : preview::NumericValues();
  // Drops the previous file's cells, text and note before the branches below decide what to show,
  // so nothing from another file is left behind.
  view.grid->clear();
  view.grid->setRowCount(0);
  view.grid->setColumnCount(0);
  view.grid->setSelectionMode(QAbstractItemView::SingleSelection);
  view.text->clear();
  view.note->hide();
  if (!source) {
    view.empty->setText(QStringLiteral("Прикрепите файл — здесь появится его содержимое."));
    view.empty->show();
    view.grid->hide();
    view.text->hide();
    return;
  }
  view.empty->hide();
  if (source->text) {
    view.grid->hide();
    view.text->show();
    const HtmlPreview html = preview::text_preview(*source, session->findings, replaced);
    view.text->setHtml(QString::fromStdString(html.html));
    if (html.clipped) {
      view.note->setText(QStringLiteral("Показано начало файла. В копию попадёт весь текст."));
      view.note->show();
    }
    return;
  }
  view.text->hide();
  const preview::Grid grid = preview::grid_preview(
      *source, _preview_sheet, replaced, preview::span_index(*source, session->findings), numbers);
  // A sheet without rows gets a message instead of an empty table.
  if (grid.rows.empty()) {
    view.grid->hide();
    view.empty->setText(QStringLiteral("На этом листе нет текста."));
    view.empty->show();
    return;
  }
  view.grid->show();
  // The items must exist before the loop below can colour them.
  _fill_grid(view.grid, grid);
  if (grid.rows_cut) {
    view.note->setText(QStringLiteral("Показаны первые %1 строк. Остальные строки остаются в "
                                      "файле и попадут в копию.")
                           .arg(grid.rows.size()));
    view.note->show();
  }
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    for (size_t c = 0; c < grid.rows[r].size(); ++c) {
      // `financial` is indexed by the same row and column as `rows`, so it needs the same shape.
      if (!grid.financial[r][c]) continue;
      QTableWidgetItem* item = view.grid->item(static_cast<int>(r), static_cast<int>(c));
      // A cell with a "[[" token keeps the violet colours from _fill_grid; green is only for
      // financial cells without one.
      if (item == nullptr || item->text().contains(QStringLiteral("[["))) continue;
      item->setForeground(QColor("#117752"));
      item->setBackground(QColor("#EDF9F3"));
    }
  }
  if (view.grid->columnCount() == preview::kGridColumns) {
    view.note->setText(
        QStringLiteral("Показаны первые 100 столбцов; все данные остаются в файле."));
    view.note->show();
  }
}

// The first row sets the number of columns and every row is indexed up to it, so no row may be
// shorter than the first. An empty preview gives a table of 0 by 0.
void SaasWindow::_fill_grid(QTableWidget* grid, const preview::Grid& cells) {
  const int rows = static_cast<int>(cells.rows.size());
  const int columns = rows == 0 ? 0 : static_cast<int>(cells.rows.front().size());
  grid->setRowCount(rows);
  grid->setColumnCount(columns);
  QStringList letters;
  for (int c = 0; c < columns; ++c)
    letters << qs(column_letter(c));
  grid->setHorizontalHeaderLabels(letters);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const QString text = qs32(cells.rows[static_cast<size_t>(r)][static_cast<size_t>(c)]);
      auto* item = new QTableWidgetItem(text);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      // Columns are capped in width and lines don't wrap, so the tooltip is where a long value can
      // be read in full.
      item->setToolTip(text);
      if (text.contains(QStringLiteral("[["))) {
        item->setForeground(QColor(PRIMARY));
        item->setBackground(QColor("#F0ECFF"));
      }
      grid->setItem(r, c, item);
    }
    grid->setRowHeight(r, 32);
  }
  grid->resizeColumnsToContents();
  // Fitting to the contents comes first, then the limits: a column of 40 pixels becomes 88, one of
  // 300 becomes 168, and one of 120 stays.
  for (int c = 0; c < columns; ++c)
    grid->setColumnWidth(c, std::clamp(grid->columnWidth(c), 88, 168));
}

// Gives matching columns the wider of their two widths, so the same cell sits at the same place on
// both sides: 88 in the source and 140 in the copy become 140 in both. Columns that only one table
// has keep their width.
void SaasWindow::_align_columns() {
  const int shared = std::min(source_view.grid->columnCount(), copy_view.grid->columnCount());
  for (int c = 0; c < shared; ++c) {
    const int width = std::max(source_view.grid->columnWidth(c), copy_view.grid->columnWidth(c));
    source_view.grid->setColumnWidth(c, width);
    copy_view.grid->setColumnWidth(c, width);
  }
}

// ---- the full preview ----

void SaasWindow::preview_anonymized() {
  const Source* source = _preview_source();
  if (source == nullptr) return;
  // The job gets the id rather than the pointer, which could dangle if the batch changed before
  // the job runs.
  const std::string file_id = source->file_id;
  _start_job(
      QStringLiteral("Подготовка полного просмотра"),
      [this, file_id](Task&) -> std::any {
        // The std::any_cast in the completion handler needs exactly this type; a shared_ptr to a
        // non-const Source would make it throw.
        return std::make_shared<const Source>(session->render_preview(file_id));
      },
      [this, file_id](const std::any& value) {
        _show_full_preview(std::any_cast<std::shared_ptr<const Source>>(value), {}, file_id);
      });
}

void SaasWindow::_show_full_preview(std::shared_ptr<const Source> shown,
                                    const std::optional<std::filesystem::path>& path,
                                    const std::optional<std::string>& batch_file_id,
                                    const std::optional<QString>& save_folder) {
  // The arguments decide what the window offers: a path allows opening the file itself, and a
  // batch file id allows anonymizing more, saving and confirming the review. An action that isn't
  // set here stays at its default.
  FullPreview::Actions actions;
  if (path) {
    const QString where = path_text(*path);
    actions.open_native = [this, where] { open_local(where); };
  }
  if (batch_file_id) {
    const std::string file_id = *batch_file_id;
    actions.anonymize = [this, file_id](const QString& fragment) {
      // The order matters: while a job runs, the dialog isn't even opened. A false result from
      // manual_dialog means there is nothing to render again.
      if (busy || !manual_dialog(file_id, fragment)) return;
      _start_job(
          QStringLiteral("Обновление полного просмотра"),
          [this, file_id](Task&) -> std::any {
            return std::make_shared<const Source>(session->render_preview(file_id));
          },
          [this](const std::any& value) {
            // The window may have been closed while the copy was rendered.
            if (full_preview) {
              full_preview->update_source(std::any_cast<std::shared_ptr<const Source>>(value));
            }
          });
    };
    actions.anonymize_region = [this, file_id](int page, const Region& region) {
      if (busy || !manual_region(file_id, page, region)) return;
      try {
        // Unlike the text fragment above, a marked region is rendered again right here without a
        // job, so errors are caught in place and the window is updated before the action returns.
        auto fresh = std::make_shared<const Source>(session->render_preview(file_id));
        if (full_preview) full_preview->update_source(std::move(fresh));
      } catch (const AnonymizerError& error) {
        show_notice(qs(error.message()));
      }
    };
    actions.save_copy = [this] { export_dialog(); };
    const auto batch = std::find_if(session->sources.begin(), session->sources.end(),
                                    [&](const Source& s) { return s.file_id == file_id; });
    // Confirming is offered only for a file that is still in the batch and is a scan not yet
    // reviewed.
    if (batch != session->sources.end() && scan_unreviewed(*batch)) {
      actions.confirm_review = [this, file_id, save_folder] {
        if (busy) return;  // the session belongs to the running job until it ends
        for (Source& s : session->sources) {
          // This is the flag scan_unreviewed reads, so the file counts as confirmed from here on;
          // _render_files then redraws the list.
          if (s.file_id == file_id && s.ocr_info) (*s.ocr_info)["reviewed"] = true;
        }
        _render_files();
        // Without a folder the preview was not opened on the way to an export, so confirming ends
        // here and the window stays open.
        if (!save_folder) return;
        // After the button's own click handling: closing deletes the dialog.
        const QString folder = *save_folder;
        // The lambda holds its own copy of the folder, so it doesn't depend on the action stored
        // with the dialog that it closes.
        QTimer::singleShot(0, this, [this, folder] {
          if (full_preview) full_preview->close();
          export_to(folder);
        });
      };
    }
  }
  full_preview = new FullPreview(std::move(shown), this, std::move(actions));
  // The main window stays usable beside the preview, which is why the actions above check `busy`
  // each time they are called.
  full_preview->setWindowModality(Qt::NonModal);
  full_preview->showMaximized();
}

// An explicit path wins, then the row selected in the outputs table, then the first output. Table
// rows are taken to be in the order of build_result->outputs; with nothing selected the row is -1
// and the first output stays.
void SaasWindow::preview_output(const std::optional<std::filesystem::path>& path) {
  if (!build_result || build_result->outputs.empty()) return;
  std::filesystem::path chosen = build_result->outputs.front();
  if (path) {
    chosen = *path;
  } else if (const int row = outputs_table->currentRow();
             row >= 0 && row < static_cast<int>(build_result->outputs.size())) {
    chosen = build_result->outputs[static_cast<size_t>(row)];
  }
  std::optional<std::string> batch_file_id;
  // The id is passed on only if its source is still in the batch. Otherwise the copy opens for
  // reading, without the actions that need the session's source.
  if (const auto it = _output_sources.find(chosen); it != _output_sources.end()) {
    for (const Source& s : session->sources) {
      if (s.file_id == it->second) batch_file_id = s.file_id;
    }
  }
  try {
    auto loaded = std::make_shared<const Source>(session->load_for_preview(chosen));
    _show_full_preview(std::move(loaded), chosen, batch_file_id);
  } catch (const AnonymizerError& error) {
    _preview_failed(qs(error.message()));
  } catch (const std::exception& error) {
    // what() is read in the local 8-bit encoding, as system messages may use it, while the
    // program's own errors go through qs.
    _preview_failed(QString::fromLocal8Bit(error.what()));
  }
}

void SaasWindow::_preview_failed(const QString& message) {
  show_notice(message);
}

}  // namespace anonymizer::ui
