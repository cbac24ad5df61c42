// Saving the reviewed batch: the folder, the job that builds the copies with its pre-save
// review, the result step, copying the results elsewhere, opening them and a new batch.
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "anonymizer/core/copies/outputs.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/findings.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

namespace {

// The order matters: _exported fills the counters by position from its own array of four values,
// so a caption added, removed or moved here needs the same change there.
const char* const kResultCounters[] = {"Обработано файлов", "Стабильных токенов",
                                       "Заменено упоминаний", "Финансовых изменений"};

}  // namespace

// ---- the result page ----

QWidget* SaasWindow::_build_result_step() {
  // Relies on _page() giving a widget whose layout is a QVBoxLayout, since the static_cast does
  // not check it.
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  result_banner = label(QString(), QStringLiteral("success"));
  column->addWidget(result_banner);

  auto* counters = row_layout(12);
  for (const char* caption : kResultCounters) {
    auto* card = new Card;
    QLabel* value = label(QStringLiteral("—"), QStringLiteral("title"));
    // The number and its caption are separate labels, so the number carries the caption as its
    // accessible name; otherwise a screen reader would announce a bare figure.
    value->setAccessibleName(QString::fromUtf8(caption));
    card->body->addWidget(value);
    card->body->addWidget(label(QString::fromUtf8(caption), QStringLiteral("hint")));
    counters->addWidget(card, 1);
    // Kept in caption order. The dash stays on the card until _exported replaces it.
    result_values.push_back(value);
  }
  column->addLayout(counters);

  auto* copies = new Card(QStringLiteral("Готовые обезличенные копии"));
  outputs_table = _table(QStringLiteral("Готовые обезличенные копии"),
                         {QStringLiteral("Файл"), QStringLiteral("Размер"), QString()});
  outputs_table->setObjectName(QStringLiteral("outputsTable"));
  outputs_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  outputs_table->setColumnWidth(1, 100);
  // The column with the empty heading holds the view button of each row, which _exported puts in
  // as a cell widget.
  outputs_table->setColumnWidth(2, 165);
  // The page scrolls by its preferred height, so the table asks for its minimum only and takes
  // what room is left.
  outputs_table->setMinimumHeight(110);
  outputs_table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  copies->body->addWidget(outputs_table, 1);
  column->addWidget(copies, 1);

  result_report = new QPlainTextEdit;
  result_report->setObjectName(QStringLiteral("resultReport"));
  result_report->setAccessibleName(QStringLiteral("Отчёт операции"));
  result_report->setReadOnly(true);
  result_report->setMaximumHeight(130);
  column->addWidget(result_report);
  column->addWidget(label(QStringLiteral("Словарь хранится в защищённом локальном хранилище. "
                                         "Передавайте только обезличенные копии."),
                          QStringLiteral("warning")));

  auto* actions_holder = new QWidget;
  auto* actions = new FlowLayout(actions_holder);
  actions->addWidget(button(QStringLiteral("Новый пакет"), [this] { new_batch(); }));
  actions->addWidget(
      button(QStringLiteral("Просмотреть обезличенный файл"), [this] { preview_output(); }));
  actions->addWidget(button(
      QStringLiteral("Просмотреть словарь"), [this] { view_dictionary(); }, false,
      QStringLiteral("lock")));
  actions->addWidget(
      button(QStringLiteral("Сохранить копии в другую папку"), [this] { save_copies(); }));
  actions->addWidget(button(
      QStringLiteral("Открыть папку с результатами"), [this] { open_results(); }, true,
      QStringLiteral("folder")));
  column->addWidget(actions_holder);
  return scroll_page(page);
}

// ---- saving ----

std::optional<QString> SaasWindow::output_folder(const QString& title) {
  // The dialog starts in the folder typed in the field, then in the last used one, then in the
  // home folder.
  QString start = folder_edit->text().trimmed();
  if (start.isEmpty()) start = _last_dir.value_or(QDir::homePath());
  const QString folder = QFileDialog::getExistingDirectory(
      this, title, start, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  // The dialog returns an empty string when it is cancelled. It becomes nullopt here, so callers
  // have one test for "no folder chosen".
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

// Busy is tested before the dialog opens, so no folder is asked for while a job runs. The dialog
// runs its own event loop, and export_to tests busy again after it.
void SaasWindow::export_dialog() {
  if (busy) return;
  if (const std::optional<QString> folder =
          output_folder(QStringLiteral("Куда сохранить обезличенные копии"))) {
    export_to(*folder);
  }
}

// Either shows one scan that still needs its pages looked at, or starts the build, never both.
// With three sources of which the second and third are unreviewed, a call shows the second and
// returns; the third gets its turn in a later call, once the second no longer counts as
// unreviewed.
void SaasWindow::export_to(const QString& folder) {
  if (busy) return;
  // The copies of a scan are only as good as its recognition: its pages are looked at first.
  for (const Source& source : session->sources) {
    if (!scan_unreviewed(source)) continue;
    const std::string file_id = source.file_id;
    try {
      auto shown = std::make_shared<const Source>(session->render_preview(file_id));
      show_notice(
          QStringLiteral("Перед сохранением проверьте страницы и нажмите «Подтвердить "
                         "просмотр страниц»."));
      // The folder travels with the preview, so the choice already made is not lost while the
      // pages are looked at.
      _show_full_preview(std::move(shown), {}, file_id, folder);
    } catch (const AnonymizerError& error) {
      show_notice(qs(error.message()));
    }
    // Reached after a failed render too: nothing is saved while a scan is still unreviewed.
    return;
  }
  const std::filesystem::path output = folder.toStdString();
  // The job hands its result over as std::any, and the cast in the second lambda must name exactly
  // the type that build_copy returns, or it throws std::bad_any_cast. The output path is captured
  // by value, so it does not depend on this call's locals.
  _start_job(
      QStringLiteral("Обезличивание"),
      [this, output](Task& job) -> std::any {
        // Lets build_copy ask for a decision in the middle of its work: the items go out through
        // the job and the yes or no comes back as the return value.
        const ReviewCallback review = [&job](const std::vector<RemainingItem>& items) {
          return job.review(items);
        };
        return session->build_copy(output, review, job.progress_callback(), job.cancel_check(),
                                   true);
      },
      [this](const std::any& value) { _exported(std::any_cast<const BuildResult&>(value)); });
}

// The std::any must hold exactly a std::vector<RemainingItem>; any other content makes the cast
// throw.
bool SaasWindow::_presave_review(const std::any& remaining) {
  return _review_copy(std::any_cast<const std::vector<RemainingItem>&>(remaining));
}

// Returns true only when the save button was clicked. The counts overlap: for five items, two of
// them package warnings and one of the others both excluded and of low confidence, the box shows 3
// candidates, 2 unchecked parts, 1 excluded and 1 low.
bool SaasWindow::_review_copy(const std::vector<RemainingItem>& items) {
  int package = 0;
  int excluded = 0;
  int low = 0;
  QStringList details;
  for (const RemainingItem& item : items) {
    if (item.package_warning) ++package;
    if (item.excluded) ++excluded;
    // A package warning is reported on its own line, so its confidence is not counted here.
    if (!item.package_warning && item.confidence == "low") ++low;
    QString line =
        qs(item.file_name) + QStringLiteral(" · ") + qs(item.sheet) + QStringLiteral(" · ") +
        qs(item.cell) + QStringLiteral(" · ") + qs(type_label(item.entity_type)) +
        QStringLiteral(": ") +
        QString::fromUcs4(item.surface.data(), static_cast<qsizetype>(item.surface.size()));
    if (item.excluded) line += QStringLiteral(" (оставлено вашим выбором)");
    details << line;
  }
  // A QMessageBox on this platform is always drawn by Qt, never by the desktop.
  QMessageBox box(this);
  box.setObjectName(QStringLiteral("presaveReview"));
  box.setWindowTitle(QStringLiteral("Проверка перед сохранением"));
  box.setIcon(items.empty() ? QMessageBox::Information : QMessageBox::Warning);
  // The subtraction for the candidates cannot wrap below zero, because package counts a subset of
  // items. Excluded items stay among the candidates.
  const QStringList lines = {
      QStringLiteral("Финансовых ячеек выбрано для замены: %1.").arg(selected_financial_count()),
      QStringLiteral("Чисел с коэффициентом: %1.").arg(session->numeric_change_count()),
      QStringLiteral("Повторный скан: осталось кандидатов — %1.")
          .arg(items.size() - static_cast<size_t>(package)),
      QStringLiteral("Непроверенные части документа — %1.").arg(package),
      QStringLiteral("Служебные метаданные автора и описания очищены."),
      QStringLiteral("Оставлено вашим выбором — %1.").arg(excluded),
      QStringLiteral("Низкая уверенность — %1.").arg(low),
      QString(),
      QStringLiteral("Проверьте результат перед внешней передачей. Автоматический анализ может "
                     "пропустить данные."),
  };
  box.setText(lines.join(QLatin1Char('\n')));
  // With nothing left over the box still appears, as plain information and without a details
  // section.
  if (!items.empty()) box.setDetailedText(details.join(QLatin1Char('\n')));
  QPushButton* save =
      box.addButton(package > 0 ? QStringLiteral("Сохранить с непроверенными частями")
                                : QStringLiteral("Сохранить копию"),
                    QMessageBox::AcceptRole);
  QPushButton* back = box.addButton(QStringLiteral("Вернуться к выбору"), QMessageBox::RejectRole);
  // Enter and Escape both lead back to the selection, so saving takes a deliberate choice.
  box.setDefaultButton(back);
  box.setEscapeButton(back);
  box.exec();
  return box.clickedButton() == save;
}

int SaasWindow::selected_financial_count() const {
  return session->financial_selected_count();
}

// Runs when the build has succeeded, and turns its result into the state and widgets of the result
// step.
void SaasWindow::_exported(const BuildResult& result) {
  _output_sources.clear();
  // Outputs and sources are paired by index, so this depends on build_copy returning the copies in
  // the order of session->sources. The loop stops at the shorter list.
  for (size_t i = 0; i < result.outputs.size() && i < session->sources.size(); ++i)
    _output_sources[result.outputs[i]] = session->sources[i].file_id;
  // Kept as a copy, because save_copies and open_results work from it later and do nothing while
  // it is empty.
  build_result = result;
  maximum_step = 4;
  go_step(4);
  result_banner->setText(QStringLiteral("✓  Обезличивание завершено · ") + qs(result.operation_id));

  const SelectionCounts counts = selection_counts(session->findings);
  // Same order as kResultCounters, and at least as long as result_values, which bounds the loop
  // below. Two copies, 5 tokens, 12 mentions, 3 financial cells and 4 changed numbers show as 2,
  // 5, 12 and 7.
  const size_t values[] = {
      result.outputs.size(), counts.tokens, counts.mentions,
      static_cast<size_t>(selected_financial_count()) + session->numeric_change_count()};
  for (size_t i = 0; i < result_values.size(); ++i)
    result_values[i]->setText(QString::number(values[i]));

  // Drops the rows of an earlier save, together with their buttons, so that results do not pile
  // up.
  outputs_table->setRowCount(0);
  for (const std::filesystem::path& output : result.outputs) {
    const int row = outputs_table->rowCount();
    outputs_table->insertRow(row);
    const QFileInfo info(path_text(output));
    auto* name = new QTableWidgetItem(info.fileName());
    name->setToolTip(info.absoluteFilePath());
    outputs_table->setItem(row, 0, name);
    outputs_table->setItem(row, 1, new QTableWidgetItem(size_text(info.size())));
    // The path is captured by value because the click comes long after the loop variable is gone.
    QPushButton* view = button(
        QStringLiteral("Просмотреть"), [this, output] { preview_output(output); }, false,
        QStringLiteral("file"));
    // The buttons share one text, so the file name tells them apart for a screen reader.
    view->setAccessibleName(QStringLiteral("Просмотреть: ") + info.fileName());
    outputs_table->setCellWidget(row, 2, view);
  }
  QString report = qs(result.summary);
  // The summary speaks of replacements to come; by now they are done, so this phrase is put into
  // the past tense.
  report.replace(QStringLiteral("Будет заменено:"), QStringLiteral("Заменено:"));
  result_report->setPlainText(report);
  _reload_operations();
}

// ---- after saving ----

void SaasWindow::save_copies() {
  if (busy || !build_result) return;
  const std::optional<QString> folder =
      output_folder(QStringLiteral("Сохранить готовые копии в другую папку"));
  if (!folder) return;
  // The job works on its own copy of the list and does not touch build_result or the window.
  const std::vector<std::filesystem::path> outputs = build_result->outputs;
  const std::filesystem::path target = folder->toStdString();
  _start_job(
      QStringLiteral("Сохранение копий"),
      [outputs, target](Task& job) -> std::any {
        return copy_outputs(outputs, target, job.progress_callback(), job.cancel_check());
      },
      [this, folder](const std::any& value) {
        saved_copies(std::any_cast<const std::vector<std::filesystem::path>&>(value), *folder);
      });
}

void SaasWindow::saved_copies(const std::vector<std::filesystem::path>& created,
                              const QString& folder) {
  // The folder is filled in last, so a "%1" in its name is not taken for a placeholder.
  show_notice(QStringLiteral("Сохранено копий: %1 · %2").arg(created.size()).arg(folder));
}

void SaasWindow::open_local(const QString& path) {
  // The copies may have been moved or deleted since they were saved, so this case gets its own
  // message.
  if (!QFileInfo::exists(path)) {
    show_notice(QStringLiteral("Файл или папка больше не существуют."));
    return;
  }
  // The desktop's handler for local addresses (xdg-open on Linux desktops); it does not wait.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
    show_notice(QStringLiteral("Не удалось открыть: ") + path);
  }
}

void SaasWindow::open_results() {
  if (!build_result || build_result->outputs.empty()) return;
  // The folder of the first copy stands for the whole batch; the test above keeps front() off an
  // empty list.
  open_local(path_text(build_result->outputs.front().parent_path()));
}

// Starts over after a confirmation whose default answer is No. The state is emptied first and the
// file and finding lists are drawn afterwards, so they show the cleared session.
void SaasWindow::new_batch() {
  if (busy) return;
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Новый пакет"),
      QStringLiteral("Начать новый пакет? Готовые копии и словарь предыдущей операции сохранятся."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  session->clear();
  import_errors.clear();
  _docx_styles.clear();
  // From here save_copies and open_results have nothing to act on until the next build.
  build_result.reset();
  _output_sources.clear();
  analyzed = false;
  maximum_step = 0;
  go_step(0);
  _render_files();
  _render_findings();
}

}  // namespace anonymizer::ui
