// The first half of the wizard: taking files in (dialog, drops, the import job, the file list,
// the sheet choice of workbooks), the analysis step and the categories step.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>

#include "anonymizer/core/formats/folders.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

namespace {

// import_paths shows this text when no path survives its checks and the scan switch is off;
// kFormatsWithScansNotice is its twin for when the switch is on. Both are plain UTF-8 char arrays,
// so they go through QString::fromUtf8.
const char* const kFormatsNotice =
    "Поддерживаются XLSX, XLS, CSV, DOCX и TXT. PDF, сканы и фотографии временно отключены. "
    "Старый Word (.doc) сохраните локально как DOCX.";
const char* const kFormatsWithScansNotice =
    "Поддерживаются XLSX, XLS, CSV, DOCX, TXT, PDF и изображения (PNG, JPG, TIFF, BMP, HEIC). "
    "Старый Word (.doc) сохраните локально как DOCX.";

// Expects the suffix without its dot and ignores case: "XLSX" and "xls" pass, "csv" and ".xlsx" do
// not.
bool is_workbook_suffix(const QString& suffix) {
  const QString lower = suffix.toLower();
  return lower == QLatin1String("xlsx") || lower == QLatin1String("xls");
}

// Compares the kind's name as if it were a file suffix, so this holds only as long as kind_name
// spells the workbook kinds "xlsx" and "xls".
bool is_workbook(const Source& source) {
  return is_workbook_suffix(qs(kind_name(source.kind)));
}

// First cell of a row in the file list, with a green icon for workbooks and a blue one for the
// rest. Loaded sources pass their kind name as `suffix`, rejected files the suffix of their path,
// so both sorts of row are coloured alike.
QTableWidgetItem* file_item(const QString& name, const QString& suffix) {
  auto* cell = table_item(name);
  cell->setIcon(
      icon(QStringLiteral("file"), QColor(is_workbook_suffix(suffix) ? "#15804F" : "#3478F6"), 20));
  return cell;
}

}  // namespace

// ---- intake ----

void SaasWindow::choose_files() {
  // The name filter only narrows what the dialog lists; import_paths tests every path again,
  // because drops reach it without passing through here. A cancelled dialog gives an empty list
  // and changes nothing.
  const QStringList paths = QFileDialog::getOpenFileNames(
      this, QStringLiteral("Выберите документы"), _last_dir.value_or(QDir::homePath()),
      scans_enabled() ? QStringLiteral("Документы, PDF и изображения (*.xlsx *.xls *.csv *.docx "
                                       "*.txt *.pdf *.png *.jpg *.jpeg *.tif *.tiff *.bmp *.heic)")
                      : QStringLiteral("Excel, CSV и Word (*.xlsx *.xls *.csv *.docx *.txt)"),
      nullptr, QFileDialog::DontUseNativeDialog);
  if (!paths.isEmpty()) import_paths(paths);
}

// Gathers the acceptable files first and touches the wizard only once at least one is found, so a
// useless drop leaves the current analysis and step as they were. The import itself runs as a job,
// and _imported takes its results on the main thread.
void SaasWindow::import_paths(const QStringList& paths) {
  if (busy || paths.isEmpty()) return;
  std::vector<std::filesystem::path> kept;
  // The single gate for files named directly and files found in folders: documents always pass,
  // scans only while the settings switch is on. Anything else is dropped silently unless nothing
  // at all remains.
  const auto take = [&](const QString& path) {
    if (is_document_path(path) || (scans_enabled() && is_scan_path(path)))
      kept.emplace_back(path.toStdString());
  };
  for (const QString& path : paths) {
    // A dropped folder brings every document in it and in its subfolders.
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a path that cannot be
    // examined is handled as a file and left to the import job to report.
    if (!std::filesystem::is_directory(path.toStdString(), error)) {
      take(path);
      continue;
    }
    // A folder that cannot be read ends the whole import, including files already collected from
    // earlier paths; no partial batch is started.
    try {
      for (const std::filesystem::path& file : readable_files_in(path.toStdString(), true))
        take(path_text(file));
    } catch (const std::filesystem::filesystem_error&) {
      show_notice(QStringLiteral("Не удалось прочитать папку %1").arg(path));
      return;
    }
  }
  if (kept.empty()) {
    show_notice(QString::fromUtf8(scans_enabled() ? kFormatsWithScansNotice : kFormatsNotice));
    return;
  }
  // Remembers the folder of the first accepted file, not the dropped path: dropping /a whose first
  // accepted file is /a/b/x.docx stores /a/b. The next file dialog opens there.
  _last_dir = QFileInfo(path_text(kept.front())).absolutePath();
  // A drop may arrive while another section is open, so the wizard section is brought up first.
  // New files make the earlier analysis out of date, hence the return to step 0 with no later step
  // open.
  navigate(0);
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  // The worker's function captures `kept` by value because it outlives this call. It only touches
  // the Session; all widget work waits for the second function, which runs on the main thread.
  _start_job(
      QStringLiteral("Загрузка файлов"),
      [this, kept](Task& job) -> std::any {
        return session->import_files(kept, job.progress_callback(), job.cancel_check());
      },
      [this](const std::any& value) {
        _imported(std::any_cast<const std::vector<ImportResult>&>(value));
      });
}

// Files that did not load are appended to import_errors, duplicates included, and stay there as
// rows of the list until removed one by one or cleared. With five results, of which three are
// ready, one is a duplicate and one failed, the notice reports 1 not loaded and 1 already listed.
void SaasWindow::_imported(const std::vector<ImportResult>& results) {
  int errors = 0;
  int duplicates = 0;
  for (const ImportResult& r : results) {
    if (r.status == "ready") continue;
    import_errors.push_back(r);
    (r.status == "duplicate" ? duplicates : errors) += 1;
  }
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  _render_files();
  if (errors + duplicates > 0) {
    show_notice(QStringLiteral("Не загружено: %1. Уже в списке: %2. Причины указаны в списке "
                               "файлов.")
                    .arg(errors)
                    .arg(duplicates));
  }
}

// Worked values: 0 bytes gives "1 КБ" by the lower bound, 2560 bytes (2.5) gives "2 КБ", 3584
// bytes (3.5) gives "4 КБ", and 1572864 bytes gives "1.5 МБ". One byte below the megabyte limit
// still reads "1024 КБ".
QString SaasWindow::size_text(qint64 bytes) {
  if (bytes >= 1048576) {
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" МБ");
  }
  // rint rounds halves to the even neighbour in the default rounding mode.
  const double kilobytes = std::max(1.0, std::rint(static_cast<double>(bytes) / 1024.0));
  return QString::number(static_cast<qint64>(kilobytes)) + QStringLiteral(" КБ");
}

// Rebuilds the table from nothing: first one row per source, then one per entry of import_errors.
// It has to run after every change to either list, since the buttons in the rows are bound to what
// the lists held when drawn.
void SaasWindow::_render_files() {
  if (file_list == nullptr) return;
  file_list->setRowCount(0);
  const auto remove_button = [](std::function<void()> remove) {
    auto* cross = button(QStringLiteral("×"), std::move(remove));
    cross->setObjectName(QStringLiteral("quiet"));
    cross->setFixedWidth(36);
    cross->setToolTip(QStringLiteral("Удалить из пакета"));
    cross->setAccessibleName(QStringLiteral("Удалить из пакета"));
    return cross;
  };
  for (const Source& source : session->sources) {
    const int row = file_list->rowCount();
    file_list->insertRow(row);
    const QString kind = qs(kind_name(source.kind));
    file_list->setItem(row, 0, file_item(qs(source.name), kind));
    file_list->setItem(row, 1, table_item(kind.toUpper()));
    file_list->setItem(row, 2, table_item(size_text(static_cast<qint64>(source.raw.size()))));
    if (is_scan(source) && source.ocr_info) {
      const Json& info = *source.ocr_info;
      const auto pages = info.find("pages");
      // A missing or non-integer "pages" entry shows as 0 pages rather than making the JSON access
      // throw.
      const int count = pages != info.end() && pages->is_number_integer() ? pages->get<int>() : 0;
      const bool unchecked = scan_unreviewed(source);
      file_list->setItem(
          row, 3,
          table_item(QStringLiteral("Распознано: %1 стр. · %2")
                         .arg(count)
                         .arg(unchecked ? QStringLiteral("проверьте распознавание")
                                        : QStringLiteral("проверено")),
                     unchecked ? QStringLiteral("#92601C") : QStringLiteral("#15966B")));
    } else {
      file_list->setItem(row, 3, table_item(QStringLiteral("Загружен"), QStringLiteral("#15966B")));
    }
    // The handlers keep a copy of the id, not a reference to the source, so they do not depend on
    // where the source sits in the Session's list.
    const std::string file_id = source.file_id;
    file_list->setCellWidget(row, 4, remove_button([this, file_id] { remove_file(file_id); }));
    if (is_workbook(source)) {
      const int total = static_cast<int>(session->sheet_names(file_id).size());
      // No stored selection means every sheet is kept, so an untouched workbook of three sheets
      // reads "3 из 3".
      const int selected =
          source.selected_sheets ? static_cast<int>(source.selected_sheets->size()) : total;
      const QString count = QStringLiteral("%1 из %2").arg(selected).arg(total);
      QPushButton* sheets = button(count, [this, file_id] { choose_sheets(file_id); });
      sheets->setObjectName(QStringLiteral("sheetChoice"));
      sheets->setToolTip(QStringLiteral("Выбрать вкладки для анализа и сохранения"));
      // "2 из 3" alone says nothing to a screen reader.
      sheets->setAccessibleName(QStringLiteral("Листы: %1 (%2)").arg(qs(source.name), count));
      file_list->setCellWidget(row, 5, sheets);
    }
  }
  for (int i = 0; i < static_cast<int>(import_errors.size()); ++i) {
    const ImportResult& error = import_errors[static_cast<size_t>(i)];
    const int row = file_list->rowCount();
    file_list->insertRow(row);
    const QFileInfo info(path_text(error.path));
    file_list->setItem(row, 0, file_item(info.fileName(), info.suffix()));
    file_list->setItem(row, 1, table_item(info.suffix().toUpper()));
    file_list->setItem(row, 2, table_item(QStringLiteral("—")));
    file_list->setItem(row, 3, table_item(qs(error.error), QStringLiteral("#D95365")));
    // Rejected files have no file id, so the button holds the index in import_errors. Erasing one
    // entry shifts those after it, and only the redraw in remove_file gives the remaining buttons
    // correct indexes again.
    file_list->setCellWidget(row, 4, remove_button([this, i] { remove_file({}, i); }));
  }
  // Analysis needs at least one loaded source, while clearing is also offered when the list holds
  // nothing but rejected files.
  analyze_button->setEnabled(!busy && !session->sources.empty());
  clear_button->setEnabled(!busy && file_list->rowCount() > 0);
}

// An `error_index` of 0 or more selects the error list and `file_id` is then ignored; the default
// -1 selects the Session's source. An index past the end removes nothing, but the wizard still
// returns to the upload step and is redrawn.
void SaasWindow::remove_file(const std::string& file_id, int error_index) {
  if (busy) return;
  if (error_index >= 0) {
    if (error_index < static_cast<int>(import_errors.size())) {
      import_errors.erase(import_errors.begin() + error_index);
    }
  } else {
    session->remove_sources({file_id});
  }
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  _render_files();
  _render_findings();
}

void SaasWindow::clear_files() {
  if (busy) return;
  // "No" is the default button, so pressing Enter by reflex keeps the batch. Closing the question
  // also counts as a refusal, since only an explicit Yes goes on.
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Очистить пакет"),
      QStringLiteral(
          "Убрать все загруженные файлы и текущий выбор? Исходные файлы останутся на компьютере."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  session->clear();
  import_errors.clear();
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  _render_files();
  _render_findings();
}

// Finds the workbook, fills a table with one checkbox per sheet, and applies the choice as a job.
// An id that names no workbook ends with the notice instead of falling back to another file.
void SaasWindow::choose_sheets(const std::optional<std::string>& file_id) {
  if (busy) return;
  const Source* book = nullptr;
  if (file_id) {
    for (const Source& source : session->sources) {
      if (source.file_id == *file_id && is_workbook(source)) book = &source;
    }
  } else {
    book = _preview_source();
    if (book != nullptr && !is_workbook(*book)) {
      const auto first = std::find_if(session->sources.begin(), session->sources.end(),
                                      [](const Source& source) { return is_workbook(source); });
      book = first == session->sources.end() ? nullptr : &*first;
    }
  }
  if (book == nullptr) {
    show_notice(QStringLiteral("Сначала загрузите Excel."));
    return;
  }
  // One choice at a time: a dialog left open for another workbook would apply a stale view.
  if (sheets_dialog) sheets_dialog->close();

  // The dialog is not modal, so the batch can change while it is open. The handlers below
  // therefore use copies of the id and the sheet names and never the `book` pointer, which points
  // into the Session's list.
  const std::string id = book->file_id;
  const std::vector<std::string> names = session->sheet_names(id);
  QDialog* box = dialog(this, QStringLiteral("Листы Excel — ") + qs(book->name), 650, 550);
  box->setObjectName(QStringLiteral("sheetsDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* column = column_of(box);
  column->addWidget(label(QStringLiteral("Отметьте все, несколько или один лист. В копии и при "
                                         "восстановлении будут только выбранные вкладки."),
                          QStringLiteral("hint")));
  QTableWidget* table = _table(QStringLiteral("Листы книги"),
                               {QStringLiteral("Сохранить"), QStringLiteral("Вкладка")});
  table->setObjectName(QStringLiteral("sheetTable"));
  table->setColumnWidth(0, 110);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table->setRowCount(static_cast<int>(names.size()));
  // Row N always stands for names[N]; the accept handler relies on this to turn checked rows back
  // into sheet names, so the table must not be sorted or filtered.
  for (int row = 0; row < static_cast<int>(names.size()); ++row) {
    const std::string& name = names[static_cast<size_t>(row)];
    auto* keep = new QCheckBox;
    keep->setAccessibleName(QStringLiteral("Сохранить лист: ") + qs(name));
    // A workbook without a stored selection opens with every box checked; otherwise only the
    // sheets chosen before are.
    keep->setChecked(!book->selected_sheets || book->selected_sheets->contains(name));
    table->setCellWidget(row, 0, check_cell(keep));
    table->setItem(row, 1, table_item(qs(name)));
  }
  const auto check_all = [table](bool checked) {
    for (int row = 0; row < table->rowCount(); ++row)
      checkbox_in(table, row, 0)->setChecked(checked);
  };
  auto* marks = row_layout();
  marks->addWidget(button(QStringLiteral("Выбрать все"), [check_all] { check_all(true); }));
  marks->addWidget(button(QStringLiteral("Снять все"), [check_all] { check_all(false); }));
  marks->addStretch(1);
  column->addLayout(marks);
  column->addWidget(table, 1);
  const QString freeze_text =
      QStringLiteral("Сохранить текущие значения формул, ссылающихся на исключённые листы");
  auto* freeze = new QCheckBox(freeze_text);
  freeze->setObjectName(QStringLiteral("freezeFormulas"));
  freeze->setAccessibleName(freeze_text);
  column->addWidget(freeze);
  column->addWidget(label(QStringLiteral("Формулы между выбранными листами сохраняются. Если у "
                                         "ссылки нет сохранённого значения, потребуется пересчёт "
                                         "в Excel. Чувствительные текстовые результаты формул "
                                         "заменяются токенами."),
                          QStringLiteral("hint")));
  QLabel* error_line = label(QString(), QStringLiteral("warning"));
  error_line->setObjectName(QStringLiteral("sheetsError"));
  error_line->hide();
  column->addWidget(error_line);
  QDialogButtonBox* buttons = save_cancel(QStringLiteral("Применить выбор"));
  column->addWidget(buttons);

  // The re-analysis after the choice depends on the batch as it was when the dialog opened.
  const bool was_analyzed = analyzed;
  connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
  // Runs on each press of the apply button. `busy` is tested again because a job may have started
  // since the dialog opened, and an empty choice is refused with the line inside the dialog, which
  // stays open.
  connect(buttons, &QDialogButtonBox::accepted, box, [=, this] {
    if (busy) return;
    std::vector<std::string> kept;
    for (int row = 0; row < table->rowCount(); ++row) {
      if (checkbox_in(table, row, 0)->isChecked()) kept.push_back(names[static_cast<size_t>(row)]);
    }
    if (kept.empty()) {
      error_line->setText(QStringLiteral("Выберите хотя бы один лист."));
      error_line->show();
      return;
    }
    error_line->hide();
    const bool frozen = freeze->isChecked();
    // A failure shows in the notice and leaves the dialog open for another choice.
    const QPointer<QDialog> open = box;
    _start_job(
        QStringLiteral("Выбор листов"),
        [this, id, kept, frozen](Task&) -> std::any {
          session->set_sheets(id, kept, frozen);
          return {};
        },
        [this, open, was_analyzed](const std::any&) {
          if (open) open->accept();
          _sheets_chosen(was_analyzed);
        });
  });
  sheets_dialog = box;
  box->show();
}

// Sheets changed, so the earlier analysis no longer holds: the wizard goes back to step 0 first,
// and start_analysis then moves it on to step 1 if the batch had been analysed before.
void SaasWindow::_sheets_chosen(bool was_analyzed) {
  _render_files();
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  // The findings of the dropped sheets are gone from the session.
  _render_findings();
  if (was_analyzed) start_analysis();
  // After the analysis starts, which hides the notice: the message stays while it runs.
  show_notice(
      QStringLiteral("Выбор листов применён. Итоговый файл будет содержать только "
                     "выбранные вкладки."));
}

void SaasWindow::dragEnterEvent(QDragEnterEvent* event) {
  accept_local_drag(event);
}

void SaasWindow::dragMoveEvent(QDragMoveEvent* event) {
  accept_local_drag(event);
}

void SaasWindow::dropEvent(QDropEvent* event) {
  // Without a usable list of local paths the event is ignored, so Qt does not report the drop as
  // taken. During a job the drop is accepted but has no effect.
  const std::optional<QStringList> paths = local_paths(event->mimeData());
  if (!paths) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  if (busy) return;
  // On the restore section a drop is the returned file; elsewhere a batch to import.
  if (sections->currentIndex() == 1) {
    restore_dropped(*paths);
    return;
  }
  import_paths(*paths);
}

// ---- analysis ----

void SaasWindow::start_analysis() {
  if (busy || session->sources.empty()) return;
  // Dates are left unselected after an analysis, so the user's own choices are noted here by
  // normalised value and put back in _analyzed. If one date occurs several times with different
  // choices, the last occurrence counts.
  _previous_dates.clear();
  for (const Finding& f : session->findings) {
    if (f.entity_type == "DATE") _previous_dates[f.norm] = f.selected;
  }
  // Only ever raises the limit: a first analysis goes from 0 to 1, while a repeated one that had
  // already reached 3 keeps 3.
  maximum_step = std::max(maximum_step, 1);
  go_step(1);
  analyzed = false;
  ring->set_value(0);
  analysis_title->setText(QStringLiteral("Анализируем файлы…"));
  analysis_detail->clear();
  analysis_summary->clear();
  analysis_files->setRowCount(0);
  for (const Source& source : session->sources) {
    const int row = analysis_files->rowCount();
    analysis_files->insertRow(row);
    analysis_files->setItem(row, 0, table_item(qs(source.name)));
    analysis_files->setItem(row, 1, table_item(QStringLiteral("В очереди")));
  }
  _start_job(
      QStringLiteral("Анализ"),
      [this](Task& job) -> std::any {
        session->analyze(job.progress_callback(), job.cancel_check());
        return {};
      },
      [this](const std::any&) { _analyzed(); });
}

// Completes a successful analysis on the main thread. The date choices are settled before
// assign_tokens, so that tokens are assigned from the final selection, and the totals and the
// findings table come after that.
void SaasWindow::_analyzed() {
  for (Finding& f : session->findings) {
    if (f.entity_type != "DATE" || f.manual) continue;
    const auto previous = _previous_dates.find(f.norm);
    // A date is selected only if the same value was selected before this analysis; a date seen for
    // the first time starts unselected. Manually added dates were skipped above and keep their
    // state.
    f.selected = previous != _previous_dates.end() && previous->second;
  }
  session->assign_tokens();
  analyzed = true;
  // Opens the categories (2) and the review (3), but not the result step (4).
  maximum_step = 3;
  analysis_title->setText(QStringLiteral("Анализ завершён"));
  ring->set_value(100);
  for (int row = 0; row < analysis_files->rowCount(); ++row)
    analysis_files->setItem(row, 1, table_item(QStringLiteral("Готово")));
  // Uniqueness is by type and normalised value together, so the same text found under two types
  // counts twice. One person mentioned three times and one organisation mentioned once give 2
  // unique values and 4 mentions.
  std::set<std::pair<std::string, std::u32string>> unique;
  for (const Finding& f : session->findings)
    unique.insert({f.entity_type, f.norm});
  analysis_summary->setText(
      QStringLiteral("Найдено %1 уникальных значений · %2 упоминаний · Финансовых ячеек: %3")
          .arg(unique.size())
          .arg(session->findings.size())
          .arg(session->financial_count()));
  continue_analysis->setEnabled(true);
  // The window stays on the analysis step; the stepper is refreshed directly so that it shows the
  // newly opened steps, and the user moves on with the continue button enabled above.
  current_step = 1;
  stepper->set_step(1, maximum_step);
  _render_findings();
}

// ---- categories ----

QWidget* SaasWindow::_build_categories_step() {
  // Builds only the fixed frame of the step. The category rows, the coefficient line and the count
  // of financial cells are filled by render_categories, which writes through category_list,
  // factor_status and finance_count set here.
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  auto* top = row_layout(16);

  auto* choices = new Card(QStringLiteral("3. Что обезличить?"),
                           QStringLiteral("Включите категорию или выберите отдельные значения на "
                                          "следующем шаге."),
                           true);
  auto* area = new QWidget;
  area->setObjectName(QStringLiteral("categoryArea"));
  // The selector names this one widget, so the white background is not inherited by the rows and
  // labels placed inside it.
  area->setStyleSheet(QStringLiteral("QWidget#categoryArea { background: white; }"));
  category_list = new QVBoxLayout(area);
  category_list->setContentsMargins(0, 0, 0, 0);
  category_list->setSpacing(2);
  choices->body->addWidget(scroll_page(area), 1);
  top->addWidget(choices, 3);

  auto* side = new QVBoxLayout;
  auto* finance = new Card(QStringLiteral("Финансовые значения"),
                           QStringLiteral("Оставить без изменений — рекомендуемый режим"));
  finance->body->addWidget(
      button(QStringLiteral("Коэффициент для числовых колонок"), [this] { coefficient_dialog(); }),
      0, Qt::AlignLeft);
  factor_status = label(QStringLiteral("Коэффициент не применяется."), QStringLiteral("hint"));
  finance->body->addWidget(factor_status);
  finance->body->addWidget(label(QStringLiteral("✓  Суммы, выручка, дебет и кредит\n"
                                                "✓  НДС, проценты и показатели\n"
                                                "✓  Формулы и отчётные даты"),
                                 QStringLiteral("success")));
  finance_count = label(QString(), QStringLiteral("hint"));
  finance->body->addWidget(finance_count);
  side->addWidget(finance);
  auto* how = new Card(QStringLiteral("Как работает замена"));
  how->body->addWidget(
      label(QStringLiteral("Одна сущность — один стабильный токен во всём пакете."),
            QStringLiteral("hint")));
  how->body->addWidget(
      label(QStringLiteral("ООО «Название» → [[ORG_001]]\nИмя человека → [[PERSON_001]]"),
            QStringLiteral("hint")));
  how->body->addWidget(label(QStringLiteral("Пример формата токенов. Фактические значения и "
                                            "токены находятся в разделе «Проверка»."),
                             QStringLiteral("small")));
  how->body->addWidget(label(QStringLiteral("Низкую уверенность нужно проверить вручную."),
                             QStringLiteral("warning")));
  side->addWidget(how);
  side->addStretch(1);
  top->addLayout(side, 2);
  column->addLayout(top, 1);

  auto* actions = row_layout();
  actions->addWidget(button(QStringLiteral("← К анализу"), [this] { go_step(1); }));
  actions->addWidget(
      button(QStringLiteral("Рекомендуемый выбор"), [this] { recommended_selection(); }));
  actions->addWidget(button(QStringLiteral("Снять все"), [this] { select_all(false); }));
  actions->addStretch(1);
  actions->addWidget(button(
      QStringLiteral("Проверить значения →"), [this] { go_step(3); }, true));
  column->addLayout(actions);
  return page;
}

// Redraws the rows from the Session's current findings. It returns at once while the step has not
// been built, so it may be called early.
void SaasWindow::render_categories() {
  if (category_list == nullptr) return;
  // takeAt hands the layout item over to the caller, so it is deleted here, spacers included. The
  // widget is a separate object: deleteLater frees it only back in the event loop, and hiding it
  // first keeps the old row from showing beside the new ones.
  while (QLayoutItem* old = category_list->takeAt(0)) {
    if (QWidget* widget = old->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete old;
  }
  // The stored toggles are about to be destroyed, so their pointers must not outlive this point.
  category_boxes.clear();

  struct Counts {
    std::set<std::u32string> values;
    int mentions = 0;
    int selected = 0;
  };
  std::map<std::string, Counts> by_kind;
  for (const Finding& f : session->findings) {
    // `mentions` and `selected` count findings, while `values` counts distinct normalised values.
    // One name found five times gives 1 value and 5 mentions.
    Counts& c = by_kind[f.entity_type];
    c.values.insert(f.norm);
    ++c.mentions;
    if (f.selected) ++c.selected;
  }
  // TYPE_LABELS sets the order of the rows. A type without findings gets no row, and neither does
  // a finding whose type has no label there.
  for (const auto& [kind_view, label_view] : TYPE_LABELS) {
    const std::string kind(kind_view);
    const auto found = by_kind.find(kind);
    if (found == by_kind.end()) continue;
    const Counts& c = found->second;
    auto* row = new QFrame;
    row->setObjectName(QStringLiteral("categoryRow"));
    row->setStyleSheet(
        QStringLiteral("QFrame#categoryRow { background: #FAFBFF; border-radius: 7px; }"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 6, 10, 6);
    auto* mark = new QLabel;
    mark->setPixmap(icon(kind == "PERSON" ? QStringLiteral("person") : QStringLiteral("grid"),
                         QColor(PRIMARY), 20)
                        .pixmap(20, 20));
    line->addWidget(mark);
    const QString name = qs(label_view);
    line->addWidget(label(name), 1);
    line->addWidget(
        label(QStringLiteral("%1 знач. · %2 упом.").arg(c.values.size()).arg(c.mentions),
              QStringLiteral("small")));
    auto* toggle = new Toggle;
    toggle->setAccessibleName(QStringLiteral("Обезличивать: ") + name);
    // One selected mention is enough to switch the toggle on; with 2 of 5 selected it is on and
    // the tooltip says the choice is partial. The state is set before the signal is connected, so
    // drawing the row cannot call category_changed and select the other three.
    toggle->setChecked(c.selected > 0);
    toggle->setToolTip(c.selected > 0 && c.selected < c.mentions
                           ? QStringLiteral("Часть значений выбрана")
                           : name);
    connect(toggle, &Toggle::toggled, this,
            [this, kind](bool checked) { category_changed(kind, checked); });
    line->addWidget(toggle);
    category_list->addWidget(row);
    category_boxes[kind] = toggle;
  }
  if (session->findings.empty()) {
    category_list->addWidget(label(QStringLiteral("Автоматических находок нет. Добавьте фрагменты "
                                                  "вручную на шаге «Проверка»."),
                                   QStringLiteral("hint")));
  }
  if (session->numeric_factors.empty()) {
    factor_status->setText(QStringLiteral("Коэффициент не применяется."));
  } else {
    factor_status->setText(QStringLiteral("Колонок с коэффициентом: %1 · Чисел: %2")
                               .arg(session->numeric_factors.size())
                               .arg(session->numeric_change_count()));
  }
  // The stretch comes last to keep the rows at the top of the area; the next redraw removes it
  // along with them.
  category_list->addStretch(1);
  finance_count->setText(
      QStringLiteral("Найдено финансовых ячеек: %1").arg(session->financial_count()));
}

// Applies to every finding of the type, manual ones and those set singly in the review included,
// so a partial choice is overwritten. The rows are not redrawn, since the toggle already shows its
// new state.
void SaasWindow::category_changed(const std::string& kind, bool checked) {
  for (Finding& f : session->findings) {
    if (f.entity_type == kind) f.selected = checked;
  }
  session->assign_tokens();
  _choice_changed();
}

void SaasWindow::recommended_selection() {
  for (Finding& f : session->findings) {
    // Manual findings are always selected. Others need high confidence, must not be dates and must
    // not come from an exclusion rule: a high-confidence person is selected, a high-confidence
    // date is not. The rule is recognised by the exact text of `reason`, so that wording must stay
    // the same wherever it is set.
    f.selected = f.manual || (f.confidence == "high" && f.entity_type != "DATE" &&
                              f.reason != "локальное правило исключения");
  }
  session->assign_tokens();
  render_categories();
  _choice_changed();
}

// Sets every finding alike, dates and manual ones included. The tokens follow the new selection,
// and the rows are redrawn because the toggles did not cause this change themselves.
void SaasWindow::select_all(bool selected) {
  for (Finding& f : session->findings)
    f.selected = selected;
  session->assign_tokens();
  render_categories();
  _choice_changed();
}

}  // namespace anonymizer::ui
