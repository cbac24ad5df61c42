// The history of stored operations (the lists the restore section shares, details, the
// dictionary, deletion) and the settings that act: preferences and the package clean-up.
#include <QCheckBox>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>
#include <filesystem>
#include <set>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

namespace {

// Shown in history_detail whenever no row is selected: when the page is built and again each time
// history_selected finds no id.
const char* const kNoSelection = "Выберите операцию, чтобы посмотреть файлы.";

// Plain UTF-8 literals, so the tables below can be constexpr; the combos turn them into QString
// while they are filled.
struct Choice {
  const char* text;
  const char* value;
};

// The values are compared as they stand with a file's "kind" in filter_history, so a new entry
// must be spelled exactly like the kind it selects.
constexpr Choice kFormats[] = {{"Все форматы", ""}, {"XLSX", "xlsx"},  {"XLS", "xls"},
                               {"CSV", "csv"},      {"DOCX", "docx"},  {"TXT", "txt"},
                               {"PDF", "pdf"},      {"IMAGE", "image"}};
// The values are day counts kept as text and converted with toInt when the combo is filled. Zero
// means no limit; N keeps operations whose age in days is below N, so 1 is today and 7 is today
// plus the six days before it, counted by UTC dates.
constexpr Choice kPeriods[] = {{"За всё время", "0"}, {"Сегодня", "1"}, {"За 7 дней", "7"}};

// Whole days from the date of an ISO time (UTC) to today's UTC date; 999999 when unreadable.
long long age_in_days(const QString& created) {
  // Qt reads an ISO time without an offset as local time, hence the toUTC below before the dates
  // are compared.
  QDateTime when = QDateTime::fromString(created, Qt::ISODate);
  // The large value makes an unreadable date fail both limited periods, while the unlimited one
  // still shows the operation.
  if (!when.isValid()) return 999999;
  // Calendar days are counted, not 24-hour spans: something created an hour ago but before
  // midnight UTC has age 1, which fails 1 < 1 for today and passes 1 < 7 for the week.
  return when.toUTC().date().daysTo(QDateTime::currentDateTimeUtc().date());
}

// Collects the names from an operation's details. Details without "files" give an empty list, and
// a file without a name gives an empty string, so the result keeps one entry per file.
std::vector<std::string> file_names(const Json& details) {
  std::vector<std::string> names;
  if (!details.is_object() || !details.contains("files")) return names;
  for (const Json& file : details.at("files"))
    names.push_back(file.value("name", std::string()));
  return names;
}

}  // namespace

// Builds the page: filters on top, then the table, the detail line and the action buttons. The
// table starts without rows; _reload_operations fills it, and history_selected later keeps the
// detail line and buttons in step with the selection.
QWidget* SaasWindow::_build_history_page() {
  QWidget* page = _page();
  auto* card = new Card(QStringLiteral("История локальных операций"),
                        QStringLiteral("Словарь нужен для восстановления. Удаление операции "
                                       "необратимо."));
  auto* filters = row_layout();
  history_search = new QLineEdit;
  history_search->setPlaceholderText(QStringLiteral("Поиск ID или имени файла"));
  history_search->setAccessibleName(QStringLiteral("Поиск ID или имени файла"));
  filters->addWidget(history_search, 1);
  history_type = new Combo;
  history_type->setAccessibleName(QStringLiteral("Формат"));
  for (const Choice& c : kFormats)
    history_type->addItem(QString::fromUtf8(c.text), QString::fromUtf8(c.value));
  history_period = new Combo;
  history_period->setAccessibleName(QStringLiteral("Период"));
  for (const Choice& c : kPeriods)
    history_period->addItem(QString::fromUtf8(c.text), QString::fromUtf8(c.value).toInt());
  filters->addWidget(history_type);
  filters->addWidget(history_period);
  filters->addWidget(button(QStringLiteral("Обновить"), [this] { refresh_history_details(); }));
  card->body->addLayout(filters);
  // Connected after the combos are filled, because adding the first item changes the current index
  // and would call filter_history before history_table exists.
  connect(history_search, &QLineEdit::textChanged, this, [this] { filter_history(); });
  connect(history_type, &QComboBox::currentIndexChanged, this, [this] { filter_history(); });
  connect(history_period, &QComboBox::currentIndexChanged, this, [this] { filter_history(); });

  history_table =
      _table(QStringLiteral("История операций"),
             {QStringLiteral("Операция"), QStringLiteral("Создана"), QStringLiteral("Файлов"),
              QStringLiteral("Токенов"), QStringLiteral("Файлы"), QStringLiteral("Состояние")});
  history_table->setObjectName(QStringLiteral("historyTable"));
  // Fixed widths for the first four columns; the file names in column 4 stretch over the space
  // left by these and the state column.
  const int widths[] = {180, 100, 65, 70};
  for (int i = 0; i < 4; ++i)
    history_table->setColumnWidth(i, widths[i]);
  history_table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
  history_table->setColumnWidth(5, 150);  // "Словарь сохранён" on one line
  connect(history_table, &QTableWidget::itemSelectionChanged, this, [this] { history_selected(); });
  card->body->addWidget(history_table, 1);
  history_detail = label(QString::fromUtf8(kNoSelection), QStringLiteral("hint"));
  card->body->addWidget(history_detail);
  auto* actions = row_layout();
  // The buttons that need a selected operation. history_selected enables and disables them as a
  // group, so a new action of this kind belongs in this list.
  history_actions = {
      button(
          QStringLiteral("Восстановить"), [this] { history_restore_selected(); }, false,
          QStringLiteral("restore")),
      button(
          QStringLiteral("Открыть результаты"), [this] { history_open_selected(); }, false,
          QStringLiteral("folder")),
      button(
          QStringLiteral("Локальный словарь"), [this] { history_dictionary_selected(); }, false,
          QStringLiteral("lock")),
  };
  for (QPushButton* b : history_actions)
    actions->addWidget(b);
  actions->addStretch(1);
  QPushButton* remove = button(QStringLiteral("Удалить операцию"), [this] { delete_history(); });
  remove->setObjectName(QStringLiteral("danger"));
  actions->addWidget(remove);
  // Added to the list after the loop that lays out the others: deletion stands apart behind the
  // stretch, yet is enabled and disabled together with them.
  history_actions.push_back(remove);
  card->body->addLayout(actions);
  // The cast is unchecked, so the page returned by _page must have a QVBoxLayout; the stretch of 1
  // gives the card the free height.
  static_cast<QVBoxLayout*>(page->layout())->addWidget(card, 1);
  return page;
}

// ---- the lists ----

QString SaasWindow::_when(const QString& created) {
  // Only the length and the two dashes are checked. YYYY-MM-DD followed by any time becomes
  // DD.MM.YYYY, with no time zone conversion; other text is shown as it is, and an empty value
  // gets a general word.
  if (created.size() >= 10 && created[4] == QLatin1Char('-') && created[7] == QLatin1Char('-')) {
    return created.mid(8, 2) + QLatin1Char('.') + created.mid(5, 2) + QLatin1Char('.') +
           created.left(4);
  }
  return created.isEmpty() ? QStringLiteral("Операция") : created;
}

// Reads only _history_cache and never the session, so it is cheap enough to call per row. An
// operation not in the cache yet gets the loading text; one cached with an error has an empty file
// list and gives an empty string.
QString SaasWindow::history_files_text(const std::string& operation_id) const {
  const auto cached = _history_cache.find(operation_id);
  if (cached == _history_cache.end()) return QStringLiteral("Загрузка сведений…");
  QStringList names;
  for (const std::string& name : file_names(cached->second))
    names << qs(name);
  return names.join(QStringLiteral(", "));
}

// Rebuilds the table and the restore section's operation list from the session. File names and
// states come from _history_cache, so refresh_history_details has to run for those to be filled
// in. If reading the operations fails, the notice is shown and both lists are rebuilt empty.
void SaasWindow::_reload_operations() {
  if (history_table == nullptr) return;
  Json newest_first = Json::array();
  try {
    const Json stored = session->operations();
    // The stored list is walked backwards, so the operation stored last gets the first row.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it)
      newest_first.push_back(*it);
  } catch (const AnonymizerError& error) {
    show_notice(qs(error.message()));
  }
  // Row n of the table shows _history_ops[n]. filter_history looks operations up by row number, so
  // the two must be replaced together and keep the same order.
  _history_ops = newest_first;
  // Keeps itemSelectionChanged from calling history_selected while the rows are half built. The
  // blocker lasts to the end of the method, which is why history_selected is called directly
  // below.
  const QSignalBlocker quiet_table(history_table);
  history_table->setRowCount(0);
  for (const Json& op : _history_ops) {
    const std::string id = op.value("id", std::string());
    const int row = history_table->rowCount();
    history_table->insertRow(row);
    const auto cached = _history_cache.find(id);
    // The "error" key is put in the cache by refresh_history_details for an operation whose
    // details could not be read. An operation not cached yet counts as available.
    const bool unavailable = cached != _history_cache.end() && cached->second.contains("error");
    const QStringList texts = {
        qs(id),
        _when(qs(op.value("created", std::string()))),
        QString::number(op.value("files", 0LL)),
        QString::number(op.value("tokens", 0LL)),
        history_files_text(id),
        unavailable ? QStringLiteral("Недоступен") : QStringLiteral("Словарь сохранён")};
    for (int column = 0; column < texts.size(); ++column) {
      QTableWidgetItem* item = table_item(texts[column]);
      item->setData(Qt::UserRole, qs(id));
      history_table->setItem(row, column, item);
    }
  }
  std::vector<std::pair<QString, QString>> operations;
  for (const Json& op : _history_ops) {
    const QString id = qs(op.value("id", std::string()));
    operations.emplace_back(QStringLiteral("%1 · %2 файл(ов)").arg(id).arg(op.value("files", 0LL)),
                            id);
  }
  refill(operation_pick, QStringLiteral("Выберите операцию"), operations);
  // New rows start out visible, so the current filters have to be applied again after each
  // rebuild.
  filter_history();
  history_selected();
  update_restore_controls();
}

// Reads the details of all stored operations in a job, then swaps in the whole cache and rebuilds
// the lists. With nothing stored no job is started and the lists are simply rebuilt; if the list
// itself cannot be read, the table keeps its present rows.
void SaasWindow::refresh_history_details() {
  if (busy) return;
  Json stored = Json::array();
  try {
    stored = session->operations();
  } catch (const AnonymizerError& error) {
    show_notice(qs(error.message()));
    return;
  }
  if (stored.empty()) {
    _reload_operations();
    return;
  }
  std::vector<std::string> ids;
  for (const Json& op : stored)
    ids.push_back(op.value("id", std::string()));
  _start_job(
      QStringLiteral("Чтение истории"),
      [this, ids](Task& job) -> std::any {
        // Filled locally and handed over as the job's result, so _history_cache changes only in
        // the completion callback and never holds a partly read set.
        std::map<std::string, Json> cache;
        const CancelCheck cancelled = job.cancel_check();
        const Progress progress = job.progress_callback();
        for (size_t i = 0; i < ids.size(); ++i) {
          // Stands outside the try below, so whatever it throws ends the loop instead of being
          // recorded as an unreadable operation.
          check_cancel(cancelled);
          try {
            cache[ids[i]] = session->operation_details(ids[i], false);
          } catch (const AnonymizerError& error) {
            // One unreadable operation does not stop the rest. The empty "files" array is needed
            // because filter_history reads that key with at(), which throws when it is missing.
            cache[ids[i]] = Json{{"error", error.message()}, {"files", Json::array()}};
          }
          progress(static_cast<int>(i + 1), static_cast<int>(ids.size()), ids[i]);
        }
        return cache;
      },
      [this](const std::any& value) {
        // any_cast needs the exact type the worker returned; changing the map type in one lambda
        // and not the other throws std::bad_any_cast.
        _history_cache = std::any_cast<const std::map<std::string, Json>&>(value);
        _reload_operations();
      });
}

// Hides the rows that fail any of the three filters, without rebuilding the table. The query is
// matched, ignoring case, as a substring of the id followed by the cached file names.
void SaasWindow::filter_history() {
  const std::string query = case_fold_utf8(history_search->text().toStdString());
  const std::string format = history_type->currentData().toString().toStdString();
  const int period = history_period->currentData().toInt();
  for (int row = 0; row < history_table->rowCount(); ++row) {
    const Json& op = _history_ops.at(static_cast<size_t>(row));
    const std::string id = op.value("id", std::string());
    std::string text = id;
    std::set<std::string> formats;
    // Without cached details a row can be found by its id alone, and choosing a format hides it
    // because its set of formats is empty.
    if (const auto cached = _history_cache.find(id); cached != _history_cache.end()) {
      for (const Json& file : cached->second.at("files")) {
        text += ' ' + file.value("name", std::string());
        formats.insert(file.value("kind", std::string()));
      }
    }
    // One file of the chosen format is enough: an operation with a DOCX and a PDF shows under
    // both. An empty query, an empty format and period 0 each switch their own test off.
    const bool shown =
        (query.empty() || case_fold_utf8(text).find(query) != std::string::npos) &&
        (format.empty() || formats.contains(format)) &&
        (period == 0 || age_in_days(qs(op.value("created", std::string()))) < period);
    history_table->setRowHidden(row, !shown);
  }
}

// Takes the id from the text of column 0, so that column must keep showing the bare id. No current
// row gives nullopt, which callers treat as nothing to do.
std::optional<std::string> SaasWindow::history_id() const {
  const int row = history_table->currentRow();
  const QTableWidgetItem* item = row < 0 ? nullptr : history_table->item(row, 0);
  if (item == nullptr) return std::nullopt;
  return item->text().toStdString();
}

// Actions are enabled only with a selected row and no job running, so this has to be called again
// when either changes.
void SaasWindow::history_selected() {
  const std::optional<std::string> id = history_id();
  for (QPushButton* b : history_actions)
    b->setEnabled(id.has_value() && !busy);
  history_detail->setText(id ? qs(*id) + QStringLiteral(" · ") + history_files_text(*id)
                             : QString::fromUtf8(kNoSelection));
}

// ---- actions ----

void SaasWindow::history_restore_selected() {
  const std::optional<std::string> id = history_id();
  if (!id) return;
  navigate(1);
  const int index = operation_pick->findData(qs(*id));
  // findData returns -1 for an id the list does not have; then, as for index 0, the current choice
  // is left alone.
  if (index > 0) operation_pick->setCurrentIndex(index);
}

void SaasWindow::history_open_selected() {
  const std::optional<std::string> id = history_id();
  if (!id) return;
  // The id is copied into the job, so selecting another row meanwhile does not change which
  // operation is read.
  const std::string operation_id = *id;
  _start_job(
      QStringLiteral("Поиск результатов операции"),
      [this, operation_id](Task&) -> std::any {
        return session->operation_details(operation_id, false);
      },
      [this](const std::any& value) { history_details(std::any_cast<const Json&>(value)); });
}

// Lists all file names in the detail line, then opens the folder of the first copy still found at
// its recorded path. Copies in other folders are not opened; when none is found, a notice explains
// this instead.
void SaasWindow::history_details(const Json& details) {
  QStringList names;
  QStringList existing;
  for (const Json& file : details.at("files")) {
    names << qs(file.value("name", std::string()));
    const QString path = qs(file.value("output_path", std::string()));
    if (!path.isEmpty() && QFileInfo::exists(path)) existing << path;
  }
  history_detail->setText(names.join(QLatin1Char('\n')));
  if (existing.isEmpty()) {
    show_notice(
        QStringLiteral("Словарь сохранён, но путь к копиям отсутствует или файлы "
                       "перемещены. Их можно выбрать вручную для восстановления."));
    return;
  }
  open_local(QFileInfo(existing.front()).absolutePath());
}

void SaasWindow::history_dictionary_selected() {
  view_dictionary(history_id());
}

// Uses the given id, or else the operation of the latest build result; with neither it does
// nothing. The details are requested with true here, unlike the other calls, and the dialog reads
// "aliases" from them.
void SaasWindow::view_dictionary(const std::optional<std::string>& operation_id) {
  std::optional<std::string> id = operation_id;
  if (!id && build_result) id = build_result->operation_id;
  if (!id) return;
  const std::string chosen = *id;
  _start_job(
      QStringLiteral("Чтение локального словаря"),
      [this, chosen](Task&) -> std::any { return session->operation_details(chosen, true); },
      [this, chosen](const std::any& value) {
        dictionary_dialog(chosen, std::any_cast<const Json&>(value));
      });
}

void SaasWindow::dictionary_dialog(const std::string& operation_id, const Json& details) {
  // Lives on the stack: exec blocks until the dialog is closed, so the close button may capture it
  // by reference, and its child widgets are destroyed with it.
  QDialog box(this);
  box.setObjectName(QStringLiteral("dictionaryDialog"));
  box.setWindowTitle(QStringLiteral("Локальный словарь · ") + qs(operation_id));
  box.resize(760, 560);
  auto* column = new QVBoxLayout(&box);
  column->addWidget(label(QStringLiteral("Содержимое доступно только локально. Не передавайте этот "
                                         "словарь вместе с копией."),
                          QStringLiteral("warning")));
  QTableWidget* entries = _table(QStringLiteral("Локальный словарь"),
                                 {QStringLiteral("Токен"), QStringLiteral("Исходное значение")});
  entries->setObjectName(QStringLiteral("dictionaryEntries"));
  entries->setColumnWidth(0, 200);
  entries->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  for (const Json& alias : details.value("aliases", Json::array())) {
    const int row = entries->rowCount();
    entries->insertRow(row);
    entries->setItem(row, 0, new QTableWidgetItem(qs(alias.value("token", std::string()))));
    entries->setItem(row, 1, new QTableWidgetItem(qs(alias.value("value", std::string()))));
  }
  column->addWidget(entries, 1);
  auto* close = button(
      QStringLiteral("Закрыть"), [&box] { box.accept(); }, true);
  column->addWidget(close, 0, Qt::AlignRight);
  box.exec();
}

// Deletes the selected operation after a confirmation whose default answer is No. The session
// deletes inside the job; the cache and the lists are updated in the completion callback.
void SaasWindow::delete_history() {
  const std::optional<std::string> id = history_id();
  if (!id || busy) return;
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Удалить локальную операцию"),
      QStringLiteral("Удалить словарь %1? Восстановление по этой операции станет недоступно. "
                     "Сохранённые копии останутся на диске.")
          .arg(qs(*id)),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  const std::string operation_id = *id;
  _start_job(
      QStringLiteral("Удаление операции"),
      [this, operation_id](Task&) -> std::any {
        session->delete_operation(operation_id);
        return {};
      },
      [this, operation_id](const std::any&) {
        _history_cache.erase(operation_id);
        // Compared before _reload_operations refills operation_pick. If the restore section was
        // set to the deleted operation, its validation and chosen source no longer apply and are
        // dropped.
        if (operation_pick->currentData().toString() == qs(operation_id)) {
          invalidate_validation();
          _reset_source_pick();
        }
        _reload_operations();
      });
}

// ---- settings ----

void SaasWindow::choose_default_folder() {
  const QString start =
      folder_edit->text().trimmed().isEmpty() ? QDir::homePath() : folder_edit->text().trimmed();
  const QString folder = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Папка сохранения по умолчанию"), start,
      QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  // A cancelled dialog returns an empty string and leaves the field as it was. The choice is
  // stored only by save_preferences.
  if (!folder.isEmpty()) folder_edit->setText(folder);
}

bool SaasWindow::scans_enabled() const {
  return scans_toggle != nullptr && scans_toggle->isChecked();
}

// An empty folder is accepted as no default; a non-empty one must exist. The settings are stored
// in a job, and session->mode and preferences change only in its completion callback.
void SaasWindow::save_preferences() {
  const QString folder = folder_edit->text().trimmed();
  if (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
    show_notice(QStringLiteral("Указанная папка не существует. Выберите другую папку."));
    return;
  }
  const std::string mode = mode_pick->currentData().toString().toStdString();
  // The two keys in this order, as the stored format has them.
  Json saved = Json::object();
  saved["export_folder"] = folder.toStdString();
  saved["mode"] = mode;
  // Written only when switched on, so the stored layout stays as it was for everyone else.
  if (scans_toggle->isChecked()) saved["scans"] = true;
  _start_job(
      QStringLiteral("Сохранение настроек"),
      [this, saved](Task&) -> std::any {
        session->store_shared("ui-preferences", dumps(saved));
        return {};
      },
      [this, saved, mode](const std::any&) {
        // Must be worked out before the assignment below, which would make the two modes equal.
        const bool changed = session->mode != mode;
        session->mode = mode;
        preferences = saved;
        // An analysis made in the old mode no longer counts, so the steps go back to the first one
        // and the later ones are closed until a new analysis.
        if (changed) {
          analyzed = false;
          maximum_step = 0;
          current_step = 0;
          steps->setCurrentIndex(0);
          stepper->set_step(0, 0);
        }
        show_notice(QStringLiteral("Настройки сохранены локально.") +
                    (changed ? QStringLiteral(" Выполните анализ заново.") : QString()));
      });
}

// Applies the clean-up options to the session in a job and redraws the findings and categories.
// The check boxes are read before the job starts and captured by value, so the worker touches no
// widgets.
void SaasWindow::apply_cleanup() {
  const bool clean_docx = cleanup_docx->isChecked();
  const ExportOptions options{remove_images->isChecked(), remove_attachments->isChecked(),
                              freeze_fields->isChecked()};
  _start_job(
      QStringLiteral("Очистка пакета"),
      [this, clean_docx, options](Task&) -> std::any {
        // The old options are saved first so that the catch block can put them back; the exception
        // is then rethrown, and the job still ends as failed.
        const bool previous_clean = session->clean_docx;
        const ExportOptions previous = session->export_options;
        try {
          return session->_set_package_options(clean_docx, options);
        } catch (...) {
          session->_set_package_options(previous_clean, previous);
          throw;
        }
      },
      [this](const std::any& value) {
        // The number of manually marked DOCX fragments that were lost; above zero, the notice asks
        // the user to mark them again.
        const int dropped = std::any_cast<int>(value);
        analyzed = !session->sources.empty();
        // With sources loaded the steps up to index 3 are open; with none, only the first.
        maximum_step = analyzed ? 3 : 0;
        _render_findings();
        render_categories();
        show_notice(
            QStringLiteral("Очистка применена. Проверьте категории и значения.") +
            (dropped > 0
                 ? QStringLiteral(" Повторно отметьте ручные фрагменты DOCX: %1.").arg(dropped)
                 : QString()));
      });
}

}  // namespace anonymizer::ui
