// The restore section: a returned file, the operation it belongs to, the check against the
// stored snapshot, the restoration after acknowledging what the check found, and the report.
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>
#include <filesystem>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/page_view.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

// Builds the restore page and takes it from a returned file to a saved restored copy. Choosing a
// file or an operation drops the earlier check, a new check fills validation, and restoring needs
// that result plus a tick for whatever doubt it raised. restore_to hands the source name and file
// digest from the check back to the session, so a check has to come first. Slow work goes through
// _start_job: one function produces a std::any, another shows it in the widgets. The state of the
// check and restore buttons is derived in update_restore_controls from these shared fields.
QWidget* SaasWindow::_build_restore_page() {
  QWidget* page = _page();
  auto* row = row_layout(16);
  auto* left =
      new Card(QStringLiteral("Восстановление исходных данных"),
               QStringLiteral("Загрузите обработанную копию и выберите локальный словарь."), true);
  auto* dropzone = new Dropzone(true);
  // Both ways in, the file dialog and a drop, end in set_restore_file, so the type and existence
  // checks live there once.
  connect(dropzone, &Dropzone::choose, this, &SaasWindow::choose_restore_file);
  connect(dropzone, &Dropzone::files, this, &SaasWindow::restore_dropped);
  left->body->addWidget(dropzone);
  restore_file_label = label(QStringLiteral("Файл не выбран"), QStringLiteral("hint"));
  left->body->addWidget(restore_file_label);
  left->body->addWidget(
      label(QStringLiteral("Операция / локальный словарь"), QStringLiteral("heading")));
  operation_pick = new Combo;
  operation_pick->setAccessibleName(QStringLiteral("Операция / локальный словарь"));
  // The first entry carries an empty string as data. The rest of the code reads that as no
  // operation chosen, and set_restore_file counts on it standing at index 0.
  operation_pick->addItem(QStringLiteral("Выберите операцию"), QString());
  left->body->addWidget(operation_pick);
  restore_source_pick = new Combo;
  restore_source_pick->setAccessibleName(QStringLiteral("Исходный файл операции"));
  // Empty data here means automatic matching: validate_dialog turns it into nullopt.
  // _reset_source_pick keeps this entry and removes those after it.
  restore_source_pick->addItem(QStringLiteral("Сопоставить исходный файл автоматически"),
                               QString());
  restore_source_pick->setToolTip(
      QStringLiteral("Выберите исходный файл, если внешняя система переименовала копию."));
  restore_source_pick->hide();
  left->body->addWidget(restore_source_pick);
  validate_button = button(
      QStringLiteral("Проверить токены и целостность"), [this] { validate_dialog(); }, true);
  left->body->addWidget(validate_button);
  left->body->addStretch(1);
  row->addWidget(left, 2);

  auto* right = new Card(QStringLiteral("Проверка и отчёт"),
                         QStringLiteral("Сравнение с локальным снимком перед восстановлением."));
  integrity_banner =
      label(QStringLiteral("Сначала выберите файл и словарь."), QStringLiteral("hint"));
  right->body->addWidget(integrity_banner);
  integrity_stats = label(QString(), QStringLiteral("hint"));
  right->body->addWidget(integrity_stats);
  integrity_report = new QPlainTextEdit;
  integrity_report->setAccessibleName(QStringLiteral("Отчёт проверки"));
  integrity_report->setReadOnly(true);
  integrity_report->setPlaceholderText(
      QStringLiteral("Здесь появятся реальные результаты проверки."));
  integrity_report->setMinimumHeight(200);
  right->body->addWidget(integrity_report, 1);
  restore_ack = new QCheckBox(QStringLiteral("Допускаю восстановление с расхождениями"));
  restore_ack->setToolTip(QStringLiteral("Я проверил отчёт и допускаю частичное восстановление"));
  restore_ack->hide();
  identity_ack = new QCheckBox(QStringLiteral("Подтверждаю принадлежность операции"));
  identity_ack->hide();
  for (QCheckBox* ack : {restore_ack, identity_ack}) {
    right->body->addWidget(ack);
    // The restore button depends on these ticks. Code that clears them blocks this signal and
    // calls update_restore_controls itself, so the state is worked out once.
    connect(ack, &QCheckBox::toggled, this, [this] { update_restore_controls(); });
  }
  restore_button = button(
      QStringLiteral("Восстановить и сохранить"), [this] { restore_dialog(); }, true,
      QStringLiteral("restore"));
  restore_button->setEnabled(false);
  right->body->addWidget(restore_button);
  auto* after = row_layout();
  open_restored_button = button(
      QStringLiteral("Открыть файл"), [this] { open_restored(); }, false, QStringLiteral("file"));
  save_report_button = button(QStringLiteral("Сохранить отчёт"), [this] { save_report(); });
  for (QPushButton* b : {open_restored_button, save_report_button}) {
    b->setEnabled(false);
    after->addWidget(b);
  }
  after->addStretch(1);
  right->body->addLayout(after);
  row->addWidget(right, 3);
  // The cast is unchecked: _page() has to give a page whose layout is a QVBoxLayout.
  static_cast<QVBoxLayout*>(page->layout())->addLayout(row, 1);

  // Connected after the first entries were added. Adding an item to an empty combo box moves its
  // index from -1 to 0 and emits this signal, which would run the handler on a half-built page.
  connect(operation_pick, &QComboBox::currentIndexChanged, this,
          [this] { restore_operation_changed(); });
  // The check is made against one source file, so another choice here makes its result void.
  connect(restore_source_pick, &QComboBox::currentIndexChanged, this,
          [this] { invalidate_validation(); });
  return scroll_page(page);
}

// ---- the file and the operation ----

void SaasWindow::choose_restore_file() {
  // The filter offers scan formats only when scans_enabled() is true. It merely helps the user
  // choose, as set_restore_file tests the path again. A cancelled dialog gives an empty path and
  // changes nothing.
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Обработанный файл"), _last_dir.value_or(QString()),
      scans_enabled() ? QStringLiteral("Документы, PDF и изображения (*.xlsx *.xls *.csv *.txt "
                                       "*.docx *.pdf *.png *.jpg *.jpeg *.tif *.tiff *.bmp *.heic)")
                      : QStringLiteral("Документы (*.xlsx *.xls *.csv *.txt *.docx)"),
      nullptr, QFileDialog::DontUseNativeDialog);
  if (!path.isEmpty()) set_restore_file(path);
}

void SaasWindow::restore_dropped(const QStringList& paths) {
  if (busy) return;
  // One check and one restoration handle a single file, so a drop of two files is refused as a
  // whole rather than cut down to the first.
  if (paths.size() != 1) {
    show_notice(
        QStringLiteral("Для восстановления выберите один файл. Каждый файл пакета "
                       "восстанавливается с общим словарём операции."));
    return;
  }
  set_restore_file(paths.front());
}

void SaasWindow::set_restore_file(const QString& path) {
  if (busy) return;
  const QFileInfo info(path);
  // A scan path counts only while scans are enabled; otherwise a PDF is refused like any unknown
  // type. isFile() also turns away folders and paths that do not exist.
  const bool scan = scans_enabled() && is_scan_path(path);
  if ((!is_document_path(path) && !scan) || !info.isFile()) {
    show_notice(scans_enabled()
                    ? QStringLiteral("Выберите существующий XLSX, XLS, CSV, TXT, DOCX, PDF или "
                                     "изображение.")
                    : QStringLiteral("Выберите существующий XLSX, XLS, CSV, TXT или DOCX."));
    return;
  }
  // Set before the update below, because update_restore_controls reads restore_path to decide
  // whether checking is possible.
  restore_path = path;
  restore_file_label->setText(info.fileName());
  restore_file_label->setToolTip(info.absoluteFilePath());
  _last_dir = info.absolutePath();
  invalidate_validation();
  update_restore_controls();
  // The operation: by the id in the name, the copies the registry lists, or the tokens the file
  // holds (which reads dictionaries, so in the background).
  const std::filesystem::path file = path.toStdString();
  _start_job(
      QStringLiteral("Поиск операции"),
      [this, file](Task& job) -> std::any {
        return session->find_operation(file, job.cancel_check());
      },
      [this](const std::any& value) {
        // The any_cast must name the exact type that the work function returned; another type
        // would throw std::bad_any_cast. The same holds for the other completion functions here.
        const auto& guess = std::any_cast<const OperationGuess&>(value);
        // No match: the reason is shown and the operation already picked is left alone.
        if (guess.operation_id.empty()) {
          show_notice(qs(guess.reason));
          return;
        }
        const int index = operation_pick->findData(qs(guess.operation_id));
        // findData gives -1 for an operation that is not listed, and 0 is the placeholder, so only
        // a positive index is selected. A changed index then runs restore_operation_changed, which
        // loads the file names of the operation.
        if (index > 0) operation_pick->setCurrentIndex(index);
        show_notice(
            QStringLiteral("Операция %1: %2").arg(qs(guess.operation_id), qs(guess.reason)));
      });
}

// Drops the old check and the old file names first, so that nothing of the previous operation
// stays on screen while the new list is read, or when the placeholder was picked.
void SaasWindow::restore_operation_changed() {
  invalidate_validation();
  _reset_source_pick();
  const std::string operation_id = operation_pick->currentData().toString().toStdString();
  if (operation_id.empty() || busy) return;
  _start_job(
      QStringLiteral("Чтение состава операции"),
      [this, operation_id](Task&) -> std::any { return session->operation_files(operation_id); },
      [this](const std::any& value) {
        const auto& names = std::any_cast<const std::vector<std::string>&>(value);
        // Filling the list is not a choice by the user, so it must not reach invalidate_validation
        // through the index signal.
        const QSignalBlocker quiet(restore_source_pick);
        for (const std::string& name : names)
          restore_source_pick->addItem(qs(name), qs(name));
        // With one file there is nothing to choose and automatic matching stays in force. With
        // three names the box shows four entries: the automatic one and the three files.
        restore_source_pick->setVisible(names.size() > 1);
        update_restore_controls();
      });
}

// Returns the source box to its single automatic entry. Item 1 is removed repeatedly because later
// items move down: four entries take three removals. Signals are blocked, so callers must void the
// check themselves.
void SaasWindow::_reset_source_pick() {
  const QSignalBlocker quiet(restore_source_pick);
  while (restore_source_pick->count() > 1)
    restore_source_pick->removeItem(1);
  restore_source_pick->setCurrentIndex(0);
  restore_source_pick->hide();
}

// Forgets both the check and the restoration, then brings the widgets in line. Called whenever the
// file, the operation or the source file changes, since a result is valid only for that
// combination.
void SaasWindow::invalidate_validation() {
  validation.reset();
  restored_result.reset();
  // Without the report widget the page is not built; the stored results are still dropped, but no
  // widget is touched.
  if (integrity_report == nullptr) return;
  integrity_report->clear();
  integrity_stats->clear();
  // The object name selects the style of the banner, so each change of it is followed by
  // _repolish.
  integrity_banner->setObjectName(QStringLiteral("hint"));
  integrity_banner->setText(QStringLiteral("Файл или словарь изменён. Выполните проверку."));
  _repolish(integrity_banner);
  for (QCheckBox* ack : {restore_ack, identity_ack}) {
    // A tick given for an earlier report must not carry over to the next one. The signal is
    // blocked because the controls are updated once at the end.
    const QSignalBlocker quiet(ack);
    ack->setChecked(false);
    ack->hide();
  }
  open_restored_button->setEnabled(false);
  save_report_button->setEnabled(false);
  update_restore_controls();
}

void SaasWindow::update_restore_controls() {
  if (validate_button == nullptr) return;
  validate_button->setEnabled(restore_path.has_value() &&
                              !operation_pick->currentData().toString().isEmpty() && !busy);
  // validation is tested first, so its fields are read only when present. Each tick counts only
  // where its doubt exists: a critical diff with verified identity needs restore_ack alone, while
  // a clean diff with unverified identity needs identity_ack alone.
  restore_button->setEnabled(validation.has_value() &&
                             (!critical(validation->diff) || restore_ack->isChecked()) &&
                             (validation->identity_verified || identity_ack->isChecked()) && !busy);
}

// Qt matches style rules when a widget is polished, so a new object name alone would leave the old
// look. Unpolishing and polishing again applies the new rules.
void SaasWindow::_repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

// ---- checking ----

void SaasWindow::validate_dialog() {
  const std::string operation_id = operation_pick->currentData().toString().toStdString();
  if (!restore_path || operation_id.empty()) return;
  const QString source = restore_source_pick->currentData().toString();
  validate_file(operation_id, *restore_path,
                source.isEmpty() ? std::nullopt : std::optional<std::string>(source.toStdString()));
}

// Clears the old result and ticks before the job starts, so restoring stays disabled until
// _validated stores a new result. The arguments are copied into the job, because it may run on
// after this call returns.
void SaasWindow::validate_file(const std::string& operation_id, const QString& path,
                               const std::optional<std::string>& source_name) {
  validation.reset();
  restored_result.reset();
  for (QCheckBox* ack : {restore_ack, identity_ack}) {
    const QSignalBlocker quiet(ack);
    ack->setChecked(false);
  }
  update_restore_controls();
  const std::filesystem::path file = path.toStdString();
  _start_job(
      QStringLiteral("Проверка целостности"),
      [this, operation_id, file, source_name](Task& job) -> std::any {
        return session->validate_restoration(operation_id, file, source_name, job.cancel_check());
      },
      [this](const std::any& value) { _validated(std::any_cast<const ValidationResult&>(value)); });
}

void SaasWindow::_validated(const ValidationResult& result) {
  validation = result;
  const Diff& diff = result.diff;
  const bool is_critical = critical(diff);
  integrity_banner->setObjectName(is_critical ? QStringLiteral("warning")
                                              : QStringLiteral("success"));
  integrity_banner->setText(is_critical ? QStringLiteral("⚠ Обнаружены расхождения — изучите отчёт")
                                        : QStringLiteral("✓ Проверка завершена. Расхождений со "
                                                         "снимком нет."));
  _repolish(integrity_banner);
  // Folds five kinds of structural difference into the single word shown last in the statistics;
  // one of them is enough to report changes.
  const bool structure = diff.sheet_changed || diff.structure_changed ||
                         diff.document_structure_changed || !diff.layout_changed.empty() ||
                         !diff.part_changes.empty();
  // Each arg() fills the lowest marker still open, so the order of the calls must follow the
  // markers: %1 is the expected number of tokens and %8 the structure text.
  integrity_stats->setText(
      QStringLiteral("Упоминаний токенов: %1 → %2\nОтсутствует: %3 · Дополнительных: %4\n"
                     "Финансовых значений проверено: %5 · Изменено: %6\n"
                     "Формул изменено: %7 · Структура: %8")
          .arg(diff.tokens_expected)
          .arg(diff.tokens_found)
          .arg(diff.tokens_missing.size())
          .arg(diff.tokens_extra.size())
          .arg(result.financial_checked)
          .arg(diff.financial_changes.size())
          .arg(diff.formula_changes.size())
          .arg(structure ? QStringLiteral("есть изменения") : QStringLiteral("соответствует")));
  QString report = qs(result.report);
  if (!result.identity_verified) {
    // Added to the displayed text and not to result.report. save_report reads the widget, so a
    // report saved at this point includes the warning.
    report += QStringLiteral(
        "\n\nВ имени файла нет ID операции. Автоматически подтвердить "
        "принадлежность словарю нельзя. Проверьте выбранную операцию и "
        "исходный файл.");
  }
  integrity_report->setPlainText(report);
  // The ticks were cleared in validate_file, so a box that becomes visible here starts unticked
  // for this report.
  restore_ack->setVisible(is_critical);
  identity_ack->setVisible(!result.identity_verified);
  save_report_button->setEnabled(true);
  update_restore_controls();
}

// ---- restoring ----

void SaasWindow::restore_dialog() {
  if (const std::optional<QString> folder =
          output_folder(QStringLiteral("Куда сохранить восстановленную копию"))) {
    restore_to(*folder);
  }
}

void SaasWindow::restore_to(const QString& folder) {
  // The folder dialog ran between the click and this call, so the conditions are tested again. The
  // button's enabled state stands for the ticks and for busy as well.
  if (!validation || !restore_button->isEnabled() || !restore_path) return;
  const std::string operation_id = operation_pick->currentData().toString().toStdString();
  const std::filesystem::path file = restore_path->toStdString();
  const std::filesystem::path output = folder.toStdString();
  const bool acknowledge = restore_ack->isChecked();
  // Source name and digest come from the check, not from the widgets, so the session can compare
  // the file with the one that was checked. If nothing is written, _restored reports that the file
  // changed.
  const std::string source_name = validation->source_name;
  const std::string digest = validation->file_digest;
  _start_job(
      QStringLiteral("Восстановление"),
      [this, operation_id, file, output, acknowledge, source_name, digest](Task& job) -> std::any {
        return session->restore(operation_id, file, output, acknowledge, source_name, digest,
                                job.cancel_check(), job.progress_callback());
      },
      [this](const std::any& value) { _restored(std::any_cast<const RestoreResult&>(value)); });
}

void SaasWindow::_restored(const RestoreResult& result) {
  restored_result = result;
  integrity_report->setPlainText(qs(result.report));
  save_report_button->setEnabled(true);
  if (result.written) {
    // Judged by the check that allowed this restoration: a copy restored despite critical
    // differences keeps the warning style even though it was saved.
    const bool was_critical = validation && critical(validation->diff);
    integrity_banner->setObjectName(was_critical ? QStringLiteral("warning")
                                                 : QStringLiteral("success"));
    integrity_banner->setText(was_critical
                                  ? QStringLiteral("Восстановленная копия сохранена с отмеченными "
                                                   "расхождениями.")
                                  : QStringLiteral("✓ Восстановление завершено. Копия сохранена."));
    open_restored_button->setEnabled(true);
  } else {
    integrity_banner->setObjectName(QStringLiteral("warning"));
    integrity_banner->setText(
        QStringLiteral("Файл изменился после проверки. Выполните проверку ещё раз."));
    // The check no longer describes the file. Dropping it disables the restore button until a new
    // check has succeeded.
    validation.reset();
    update_restore_controls();
  }
  _repolish(integrity_banner);
}

void SaasWindow::open_restored() {
  if (restored_result && restored_result->written && restored_result->path) {
    open_local(path_text(*restored_result->path));
  }
}

// ---- the report ----

void SaasWindow::save_report() {
  const QString start =
      QDir(_last_dir.value_or(QDir::homePath())).filePath(QStringLiteral("Отчёт проверки.txt"));
  QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить локальный отчёт"),
                                                start, QStringLiteral("Текст (*.txt)"), nullptr,
                                                QFileDialog::DontUseNativeDialog);
  if (chosen.isEmpty()) return;
  // The suffix test ignores case: "report" becomes "report.txt", while "report.TXT" stays as
  // typed. This comes before the path is resolved, so the comparison below sees the final name.
  if (!chosen.toLower().endsWith(QLatin1String(".txt"))) chosen += QStringLiteral(".txt");
  const std::filesystem::path destination = resolved_path(chosen.toStdString());
  // Collects the documents a report must not overwrite: sources, the returned file, built copies
  // and the restored copy. Both sides of the comparison go through resolved_path, so that two
  // spellings of one path can match.
  std::vector<std::filesystem::path> protected_paths;
  for (const Source& source : session->sources)
    protected_paths.push_back(source.path);
  if (restore_path) protected_paths.emplace_back(restore_path->toStdString());
  if (build_result) {
    for (const std::filesystem::path& output : build_result->outputs)
      protected_paths.push_back(output);
  }
  if (restored_result && restored_result->path) protected_paths.push_back(*restored_result->path);
  for (const std::filesystem::path& kept : protected_paths) {
    if (resolved_path(kept) == destination) {
      show_notice(
          QStringLiteral("Выберите отдельный файл отчёта: этот путь используется "
                         "документом операции."));
      return;
    }
  }
  // The text is taken here because widgets may be used only on the GUI thread. The job works on
  // copies of the text and the destination and does not need the window.
  const std::string content = integrity_report->toPlainText().toStdString();
  _start_job(
      QStringLiteral("Сохранение отчёта"),
      [destination, content](Task&) -> std::any {
        replace_file_atomically(destination, content, ".report-");
        return {};
      },
      [this, chosen](const std::any&) { saved_report(chosen); });
}

void SaasWindow::saved_report(const QString& path) {
  show_notice(QStringLiteral("Отчёт сохранён: ") + path);
}

}  // namespace anonymizer::ui
