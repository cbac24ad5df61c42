/*
 * Builds the main window and runs its long work as one background job at a time. The pages are
 * created once; navigate() switches sections and go_step() moves through the wizard up to the
 * furthest step reached. _start_job() sets busy, which locks navigation and refuses a second job.
 * The worker's signals are queued to the main thread, where the result or error is stored until
 * _job_finished() clears busy and either shows the error or runs the completion callback. Closing
 * during a job asks first, then cancels and closes once the worker has ended.
 */
#include "anonymizer/ui/window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <system_error>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/base/version.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/store.hpp"

namespace anonymizer::ui {

namespace {

// Vault account under which the settings are kept as one JSON object.
const char* const kPreferencesAccount = "ui-preferences";
const char* const kPreferencesUnreadable =
    "Не удалось прочитать настройки. Используются настройки по умолчанию.";
const char* const kScreenNotUpdated =
    "Не удалось обновить экран. Повторите действие; исходный файл не изменён.";

struct SectionText {
  const char* title;
  const char* subtitle;
};

// Sidebar section index -> header texts.
constexpr SectionText kSections[] = {
    {"Обезличивание файлов", "Подготовьте документы для внешней обработки"},
    {"Восстановление данных", "Верните исходные значения из локального словаря"},
    {"История операций", "Ваши файлы и словари остаются на этом компьютере"},
    {"Настройки", "Управляйте локальной обработкой и правилами"},
    {"Справка", "Путь от исходного файла до безопасной обратимой копии"},
};

struct NavEntry {
  const char* text;
  const char* icon;
};

// The index is the section number: the order has to match kSections and the pages added to
// `sections` in _build(), or a button would open one page under another's title.
constexpr NavEntry kNavigation[] = {
    {"Обезличить", "shield"},  {"Восстановить", "restore"}, {"История", "history"},
    {"Настройки", "settings"}, {"Справка", "help"},
};

struct TextPair {
  const char* heading;
  const char* text;
};

constexpr TextPair kUploadPoints[] = {
    {"Локальный анализ", "Содержимое не передаётся на сервер."},
    {"Финансы под контролем",
     "Числа сохраняются по умолчанию. Коэффициент применяется только по вашему выбору."},
    {"Обратимое обезличивание", "Словарь операции хранится отдельно от копий."},
};

constexpr TextPair kHelpSteps[] = {
    {"1. Подготовка", "Загрузите документы одного пакета. Оригиналы не изменяются."},
    {"2. Проверка",
     "Дождитесь анализа, включите нужные категории. Просмотрите значения и добавьте "
     "пропущенные фрагменты."},
    {"3. Сохранение",
     "Выберите локальную папку. После повторного сканирования подтвердите сохранение. Словарь "
     "останется на этом компьютере."},
    {"4. Внешняя обработка",
     "Передавайте только обезличенные копии. Сохраняйте токены [[TYPE_001]] без изменений."},
    {"5. Восстановление",
     "Верните файл в приложение, выберите операцию, проверьте отчёт и сохраните "
     "восстановленную копию."},
};

}  // namespace

// Takes over the session it is given, or opens the user's own store under default_root() when the
// pointer is null; run() passes one only for the smoke check. A failure to open the store leaves
// as an exception, so no window exists and run() reports the text.
MainWindow::MainWindow(std::unique_ptr<Session> session_, QWidget* parent)
    : QMainWindow(parent), session(std::move(session_)) {
  QApplication::setStyle(QStringLiteral("Fusion"));
  setAcceptDrops(true);
  if (!session) {
    const std::filesystem::path root = default_root();
    session = std::make_unique<Session>(open_store(root), root);
  }
  setStyleSheet(QSS);
}

SaasWindow::SaasWindow(std::unique_ptr<Session> session_, QWidget* parent)
    : MainWindow(std::move(session_), parent) {
  // Has to run first: reading the preferences fills the folder field, mode list and scan switch,
  // and show_notice() writes to the notice label, which are created here.
  _build();
  setWindowTitle(QStringLiteral("Обезличиватель — Тевсара · ") +
                 QString::fromUtf8(version().data(), static_cast<qsizetype>(version().size())));
  resize(1360, 900);
  setMinimumSize(1024, 700);
  const QString preferences_message = _read_preferences();
  QStringList recovery;
  for (const std::string& message : session->recovery_messages)
    recovery << qs(message);
  // There is one notice area, so recovery messages, one per line, take precedence and the
  // preferences message appears only when there are none.
  show_notice(recovery.isEmpty() ? preferences_message : recovery.join(QLatin1Char('\n')));
}

SaasWindow::~SaasWindow() {
  // The thread object is a child of this window; it must not be destroyed while it runs.
  if (task != nullptr) {
    // Cancelling comes before waiting because a worker blocked in Task::review() would otherwise
    // wait for an answer that this blocked main thread could no longer give. wait() then lasts
    // until the job function returns.
    task->cancel();
    task->wait();
  }
}

// Empty page with a margin-free vertical layout. The page builders static_cast page->layout() to
// QVBoxLayout, so the layout type set here must not change without changing them.
QWidget* SaasWindow::_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("page"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  return page;
}

// Starts with no rows; `headers` fixes the number of columns. Cells are read-only and a click
// selects one whole row. The last column is not stretched, so callers choose which column takes
// the spare width.
QTableWidget* SaasWindow::_table(const QString& name, const QStringList& headers) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
  // A table has no text of its own for a screen reader to announce.
  table->setAccessibleName(name);
  table->setHorizontalHeaderLabels(headers);
  table->setAlternatingRowColors(true);
  table->verticalHeader()->setVisible(false);
  table->verticalHeader()->setDefaultSectionSize(48);
  table->setShowGrid(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->horizontalHeader()->setStretchLastSection(false);
  return table;
}

void SaasWindow::_build() {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("root"));
  auto* main_row = new QHBoxLayout(root);
  main_row->setContentsMargins(16, 16, 20, 16);
  main_row->setSpacing(22);
  main_row->addWidget(_build_sidebar());

  auto* workspace = new QVBoxLayout;
  workspace->setSpacing(12);
  auto* header = row_layout();
  auto* header_text = new QVBoxLayout;
  header_text->setSpacing(4);
  title_label = label(qs(kSections[0].title), QStringLiteral("title"));
  subtitle_label = label(qs(kSections[0].subtitle), QStringLiteral("subtitle"));
  header_text->addWidget(title_label);
  header_text->addWidget(subtitle_label);
  header->addLayout(header_text, 1);
  auto* pill = label(QStringLiteral("Защищённое локальное хранилище"), QStringLiteral("pill"));
  pill->setWordWrap(false);
  header->addWidget(pill, 0, Qt::AlignTop);
  workspace->addLayout(header);

  notice = label(QString(), QStringLiteral("warning"));
  notice->hide();
  workspace->addWidget(notice);

  // The strip sits outside the stacked pages because set_busy_controls() disables most of them
  // during a job, while the cancel button has to stay usable.
  job_strip = new QWidget;
  auto* strip = row_layout();
  job_strip->setLayout(strip);
  job_line = label(QString(), QStringLiteral("hint"));
  job_cancel = button(QStringLiteral("Отменить"), [this] { cancel_job(); });
  strip->addWidget(job_line, 1);
  strip->addWidget(job_cancel);
  job_strip->hide();
  workspace->addWidget(job_strip);

  auto* wizard = new QWidget;
  auto* wizard_column = new QVBoxLayout(wizard);
  wizard_column->setContentsMargins(0, 0, 0, 0);
  wizard_column->setSpacing(12);
  stepper = new Stepper;
  connect(stepper, &Stepper::chosen, this, &SaasWindow::go_step);
  wizard_column->addWidget(stepper);
  steps = new QStackedWidget;
  // Position is the step number used by go_step(), the stepper and set_busy_controls(): 0 upload,
  // 1 analysis, 2 categories, 3 review, 4 result.
  step_pages = {_build_upload_step(), _build_analysis_step(), _build_categories_step(),
                _build_review_step(), _build_result_step()};
  for (QWidget* page : step_pages)
    steps->addWidget(page);
  wizard_column->addWidget(steps, 1);

  restore_page = _build_restore_page();
  history_page = _build_history_page();
  settings_page = _build_settings_page();
  help_page = _build_help_page();
  sections = new QStackedWidget;
  for (QWidget* section : {wizard, restore_page, history_page, settings_page, help_page}) {
    sections->addWidget(section);
  }
  workspace->addWidget(sections, 1);
  main_row->addLayout(workspace, 1);
  setCentralWidget(root);

  // This fires the toggled handler, which calls navigate(0), so the title labels, the section
  // stack and the full list of buttons must exist by now. Moving it earlier would reach widgets
  // that are not yet created.
  nav_buttons[0]->setChecked(true);
  stepper->set_step(0, 0);
  _reload_operations();
  _render_files();
}

QWidget* SaasWindow::_build_sidebar() {
  auto* sidebar = new QFrame;
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(202);
  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(14, 23, 14, 20);
  column->setSpacing(7);

  auto* brand = row_layout();
  auto* mark = new QLabel;
  mark->setPixmap(icon(QStringLiteral("shield"), Qt::white, 30).pixmap(30, 30));
  brand->addWidget(mark);
  auto* names = new QVBoxLayout;
  names->setSpacing(3);
  names->addWidget(label(QStringLiteral("Тевсара")));
  auto* product = label(QStringLiteral("Обезличиватель"));
  product->setStyleSheet(QStringLiteral("font-size: 12px; color: #B8C4E7;"));
  names->addWidget(product);
  brand->addLayout(names, 1);
  column->addLayout(brand);
  column->addSpacing(25);

  for (int i = 0; i < static_cast<int>(std::size(kNavigation)); ++i) {
    // The stretch before the last entry, help, pushes it and the note below it to the bottom of
    // the sidebar.
    if (i == 4) column->addStretch(1);
    auto* nav = new QPushButton(qs(kNavigation[i].text));
    nav->setCheckable(true);
    nav->setIcon(icon(qs(kNavigation[i].icon), QColor("#E8E8FF"), 20));
    nav->setIconSize(QSize(20, 20));
    // Toggled rather than clicked: a screen reader's "toggle" checks the button without a click.
    connect(nav, &QPushButton::toggled, this, [this, i](bool on) {
      // With section 0 open, checking button 2 calls navigate(2), which shows the page and
      // unchecks button 0; that button's own handler then finds section 2 open and does nothing.
      // Unchecking the open section's button checks it again, which navigates to the same section
      // once more. The recursion ends because setChecked() emits nothing when the state does not
      // change.
      if (on) {
        navigate(i);
        if (sections->currentIndex() != i) nav_buttons[i]->setChecked(false);  // refused: busy
      } else if (sections->currentIndex() == i) {
        nav_buttons[i]->setChecked(true);  // the open section stays marked
      }
    });
    column->addWidget(nav);
    // Appended in loop order, so the position equals the section number that navigate() compares
    // with.
    nav_buttons.push_back(nav);
  }
  auto* local = label(QStringLiteral("●  Полностью локально\nФайлы остаются на компьютере"));
  local->setStyleSheet(QStringLiteral("font-size: 11px; color: #B5C6E7; padding: 10px 4px;"));
  column->addWidget(local);
  return sidebar;
}

QWidget* SaasWindow::_build_upload_step() {
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());

  auto* top = row_layout(16);
  auto* upload =
      new Card(QStringLiteral("1. Загрузите файлы"),
               QStringLiteral("Один файл или несколько документов в одном пакете"), true);
  auto* dropzone = new Dropzone(false);
  connect(dropzone, &Dropzone::choose, this, &SaasWindow::choose_files);
  connect(dropzone, &Dropzone::files, this, &SaasWindow::import_paths);
  upload->body->addWidget(dropzone);
  upload->body->addWidget(
      label(QStringLiteral("Оригиналы сохраняются. Вы получите отдельную обезличенную копию."),
            QStringLiteral("hint")));
  top->addWidget(upload, 3);
  auto* safety = new Card(
      QStringLiteral("Безопасная внешняя обработка"),
      QStringLiteral("Стабильные токены связывают одинаковые значения во всех файлах пакета."));
  for (const TextPair& point : kUploadPoints) {
    safety->body->addWidget(
        label(QStringLiteral("✓  ") + qs(point.heading), QStringLiteral("heading")));
    safety->body->addWidget(label(qs(point.text), QStringLiteral("hint")));
  }
  safety->body->addStretch(1);
  top->addWidget(safety, 2);
  column->addLayout(top);

  auto* files = new Card(QStringLiteral("Файлы пакета"));
  file_list = _table(QStringLiteral("Файлы пакета"),
                     {QStringLiteral("Файл"), QStringLiteral("Формат"), QStringLiteral("Размер"),
                      QStringLiteral("Состояние"), QString(), QStringLiteral("Листы")});
  // One width per header above. Column 0 is then set to stretch, so its 340 does not hold once the
  // table is laid out; column 4, which has no title, is fixed at 45 pixels and cannot be dragged.
  const int widths[] = {340, 90, 100, 170, 45, 130};
  for (int i = 0; i < 6; ++i)
    file_list->setColumnWidth(i, widths[i]);
  file_list->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  file_list->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Fixed);
  file_list->setMinimumHeight(160);
  files->body->addWidget(file_list);
  column->addWidget(files, 1);

  auto* actions = row_layout();
  actions->addWidget(button(
      QStringLiteral("Добавить файлы"), [this] { choose_files(); }, false, QStringLiteral("file")));
  clear_button = button(QStringLiteral("Очистить список"), [this] { clear_files(); });
  actions->addWidget(clear_button);
  actions->addStretch(1);
  analyze_button = button(
      QStringLiteral("Анализировать файлы →"), [this] { start_analysis(); }, true);
  actions->addWidget(analyze_button);
  column->addLayout(actions);
  return scroll_page(page);
}

// The one wizard page that stays enabled during a job, because it carries its own cancel button.
// Its buttons are therefore switched one by one in set_busy_controls(). Cancel and continue start
// disabled, as there is neither a running job nor a finished analysis yet.
QWidget* SaasWindow::_build_analysis_step() {
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  auto* card = new Card(
      QStringLiteral("2. Анализ и обнаружение данных"),
      QStringLiteral("Проверяем содержимое, контекст колонок, листы и структуру документов."),
      true);
  auto* state = row_layout(18);
  ring = new ProgressRing;
  state->addWidget(ring);
  auto* texts = new QVBoxLayout;
  analysis_title = label(QStringLiteral("Подготовка анализа"), QStringLiteral("heading"));
  analysis_detail = label(QString(), QStringLiteral("hint"));
  texts->addStretch(1);
  texts->addWidget(analysis_title);
  texts->addWidget(analysis_detail);
  texts->addStretch(1);
  state->addLayout(texts, 1);
  card->body->addLayout(state);
  analysis_files = _table(QStringLiteral("Файлы анализа"),
                          {QStringLiteral("Файл"), QStringLiteral("Состояние")});
  analysis_files->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  card->body->addWidget(analysis_files, 1);
  analysis_summary = label(QString(), QStringLiteral("hint"));
  card->body->addWidget(analysis_summary);
  column->addWidget(card, 1);

  auto* actions = row_layout();
  analysis_back = button(QStringLiteral("← К загрузке"), [this] { go_step(0); });
  cancel_button = button(QStringLiteral("Отменить анализ"), [this] { cancel_job(); });
  cancel_button->setEnabled(false);
  retry_button = button(QStringLiteral("Повторить"), [this] { start_analysis(); });
  continue_analysis = button(
      QStringLiteral("Выбрать категории →"), [this] { go_step(2); }, true);
  continue_analysis->setEnabled(false);
  actions->addWidget(analysis_back);
  actions->addWidget(cancel_button);
  actions->addWidget(retry_button);
  actions->addStretch(1);
  actions->addWidget(continue_analysis);
  column->addLayout(actions);
  return page;
}

QWidget* SaasWindow::_build_settings_page() {
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  auto* card = new Card(QStringLiteral("Настройки обработки"),
                        QStringLiteral("Применяются к следующему анализу. Уже созданные операции "
                                       "сохраняют свои словари."));
  card->body->addWidget(
      label(QStringLiteral("Папка сохранения по умолчанию"), QStringLiteral("heading")));
  auto* folder_row = row_layout();
  folder_edit = new QLineEdit;
  folder_edit->setPlaceholderText(QStringLiteral("Выбирать папку перед сохранением"));
  folder_edit->setAccessibleName(QStringLiteral("Папка сохранения по умолчанию"));
  folder_row->addWidget(folder_edit, 1);
  folder_row->addWidget(button(
      QStringLiteral("Выбрать"), [this] { choose_default_folder(); }, false,
      QStringLiteral("folder")));
  card->body->addLayout(folder_row);
  card->body->addWidget(label(QStringLiteral("Режим распознавания"), QStringLiteral("heading")));
  mode_pick = new Combo;
  mode_pick->setAccessibleName(QStringLiteral("Режим распознавания"));
  // The key travels as item data next to the visible text, so a stored mode is looked up by key
  // and rewording a label does not break saved settings.
  for (const auto& [key, text] : MODE_LABELS)
    mode_pick->addItem(qs(text), qs(key));
  // Provisional choice: _read_preferences() replaces it with the saved mode or the session's mode
  // before the constructor ends.
  mode_pick->setCurrentIndex(1);
  card->body->addWidget(mode_pick, 0, Qt::AlignLeft);
  card->body->addWidget(label(QStringLiteral("Быстрый: основные категории. Стандартный: "
                                             "реквизиты и документы. Полный: все "
                                             "поддерживаемые типы."),
                              QStringLiteral("hint")));
  auto* scans_row = row_layout(10);
  scans_toggle = new Toggle;
  scans_toggle->setObjectName(QStringLiteral("scanSetting"));
  const QString scans_text =
      QStringLiteral("Сканы и фотографии (распознавание на этом компьютере)");
  scans_toggle->setAccessibleName(scans_text);
  scans_toggle->setToolTip(scans_text);
  scans_row->addWidget(scans_toggle);
  scans_row->addWidget(label(scans_text), 1);
  card->body->addLayout(scans_row);
  card->body->addWidget(label(QStringLiteral("PDF и изображения распознаются без отправки в "
                                             "сеть. Перед сохранением проверьте страницы."),
                              QStringLiteral("hint")));
  card->body->addWidget(
      button(
          QStringLiteral("Сохранить настройки"), [this] { save_preferences(); }, true),
      0, Qt::AlignLeft);
  column->addWidget(card);
  auto* cleanup = new Card(QStringLiteral("Очистка скрытого содержимого"),
                           QStringLiteral("Не включена по умолчанию. После изменения выполняется "
                                          "новый анализ, ручные отметки DOCX могут потребовать "
                                          "повторной проверки."));
  cleanup_docx =
      new QCheckBox(QStringLiteral("DOCX: принять правки, удалить комментарии и явно "
                                   "скрытый текст"));
  remove_images = new QCheckBox(QStringLiteral("Удалить рисунки и диаграммы из DOCX / XLSX"));
  remove_attachments =
      new QCheckBox(QStringLiteral("Удалить вложенные объекты и активное содержимое"));
  freeze_fields =
      new QCheckBox(QStringLiteral("DOCX: заменить небезопасные поля их видимым текстом"));
  // The boxes start unchecked, and _read_preferences() restores none of them, unlike the folder,
  // mode and scan settings above.
  for (QCheckBox* box : {cleanup_docx, remove_images, remove_attachments, freeze_fields})
    cleanup->body->addWidget(box);
  cleanup->body->addWidget(
      button(QStringLiteral("Применить очистку к текущему пакету"), [this] { apply_cleanup(); }), 0,
      Qt::AlignLeft);
  column->addWidget(cleanup);
  auto* security = new Card(QStringLiteral("Локальная безопасность"));
  security->body->addWidget(label(QStringLiteral("Словари защищены средствами операционной "
                                                 "системы. Исходные значения не попадают в "
                                                 "обычные журналы. Программа не выполняет сетевую "
                                                 "обработку."),
                                  QStringLiteral("success")));
  security->body->addWidget(label(QStringLiteral("Правила исключения можно создать для выбранных "
                                                 "находок на шаге «Проверка»."),
                                  QStringLiteral("hint")));
  security->body->addWidget(
      button(QStringLiteral("Посмотреть и удалить исключения"), [this] { manage_exclusions(); }), 0,
      Qt::AlignLeft);
  column->addWidget(security);
  column->addStretch(1);
  return scroll_page(page);
}

QWidget* SaasWindow::_build_help_page() {
  QWidget* page = _page();
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  auto* card = new Card(QStringLiteral("Как пользоваться обезличивателем"));
  // The steps come straight from kHelpSteps, so a new entry there appears here without further
  // changes.
  for (const TextPair& step : kHelpSteps) {
    card->body->addWidget(label(qs(step.heading), QStringLiteral("heading")));
    card->body->addWidget(label(qs(step.text), QStringLiteral("hint")));
  }
  card->body->addWidget(
      label(QStringLiteral(
                "Рабочие форматы: XLSX, XLS, CSV, DOCX и TXT. Распознаются русские и английские "
                "данные. Проверяйте найденные значения и добавляйте пропуски кнопкой «Обезличить "
                "фрагмент». PDF, сканы и фотографии по умолчанию отключены; распознавание на этом "
                "компьютере включается в разделе «Настройки». Изображения и вложения "
                "внутри Word требуют отдельной проверки. Предпросмотр DOCX показывает текст и "
                "таблицы; точную пагинацию проверяйте в Word или LibreOffice."),
            QStringLiteral("warning")));
  card->body->addWidget(label(QStringLiteral("При удалении операции словарь и служебные данные "
                                             "удаляются. Уже сохранённые пользователем копии "
                                             "остаются в выбранной папке."),
                              QStringLiteral("hint")));
  card->body->addStretch(1);
  column->addWidget(card);
  column->addStretch(1);
  return scroll_page(page);
}

// Loads the saved settings into the settings page and the session's mode, and returns the text to
// show, empty when there is nothing to report. A vault error or unreadable data does not stop
// start-up: the lookups below fall back to a default for each value they do not find.
QString SaasWindow::_read_preferences() {
  QString message;
  try {
    const Bytes raw = session->vault->get(kPreferencesAccount);
    // Parsing runs with exceptions off, so broken JSON gives a discarded value; bytes that are not
    // UTF-8 give a null one. Neither is an object, so both end in the same message, as does valid
    // JSON of another kind such as a list.
    Json parsed = is_valid_utf8(raw) ? Json::parse(raw, nullptr, false) : Json();
    if (parsed.is_object()) {
      preferences = std::move(parsed);
    } else {
      message = QString::fromUtf8(kPreferencesUnreadable);
    }
  } catch (const AnonymizerError& error) {
    // No entry under this account simply means that nothing has been saved yet, so it is not
    // reported.
    if (error.code() != "vault-missing") message = QString::fromStdString(error.message());
  }
  // A missing key and a value of the wrong type both count as absent, so one bad entry costs only
  // its own setting.
  const auto text_of = [this](const char* key) -> std::optional<std::string> {
    const auto found = preferences.find(key);
    if (found == preferences.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  folder_edit->setText(qs(text_of("export_folder").value_or("")));
  // The saved mode wins over the session's current one. findData() returns -1 for a key that is
  // not in the list, and index 0 is taken instead, so a mode name that no longer exists selects
  // the first entry.
  const int index = mode_pick->findData(qs(text_of("mode").value_or(session->mode)));
  mode_pick->setCurrentIndex(index < 0 ? 0 : index);
  // Written back from the list, so after such a fallback the session uses the mode that the page
  // shows.
  session->mode = mode_pick->currentData().toString().toStdString();
  const auto scans = preferences.find("scans");
  // Only a stored JSON true switches scans on; a missing value, the number 1 or the text "true"
  // leaves them off.
  scans_toggle->setChecked(scans != preferences.end() && scans->is_boolean() && scans->get<bool>());
  return message;
}

// Empty text hides the label, so passing an empty string also clears an earlier notice.
void SaasWindow::show_notice(const QString& text) {
  notice->setText(text);
  notice->setVisible(!text.isEmpty());
}

// Refuses silently while a job runs or when the number is out of range, leaving the current
// section as it was. The sidebar handler relies on that: it compares the current index afterwards
// to find out whether the move took place.
void SaasWindow::navigate(int section) {
  if (busy || section < 0 || section >= sections->count()) return;
  sections->setCurrentIndex(section);
  title_label->setText(qs(kSections[section].title));
  subtitle_label->setText(qs(kSections[section].subtitle));
  for (int i = 0; i < static_cast<int>(nav_buttons.size()); ++i) {
    // When the call did not come from the sidebar button, checking it re-enters navigate() once
    // through toggled. The inner call finds the marks already right and goes no deeper, but it
    // reloads the lists as well, so the reloads below have to bear repeating.
    nav_buttons[i]->setChecked(i == section);
  }
  // Restore and history both show the stored operations, so the list is read again on each visit.
  if (section == 1) _reload_operations();
  if (section == 2) {
    _reload_operations();
    refresh_history_details();
  }
}

// maximum_step is the furthest step reached, and moves beyond it are ignored: with a maximum of 1,
// go_step(2) does nothing while go_step(0) still works. Categories and findings are rendered on
// entry, so they reflect what changed in the other steps.
void SaasWindow::go_step(int step) {
  if (busy || step < 0 || step > maximum_step) return;
  current_step = step;
  steps->setCurrentIndex(step);
  stepper->set_step(step, maximum_step);
  if (step == 2) render_categories();
  if (step == 3) _render_findings();
}

// Runs `fn` on a worker thread and later `done` on the main thread with its value. Returns false,
// dropping both, when a job is already running. The previous result and error are cleared first,
// or _job_finished() could act on an outcome left by an earlier job.
bool SaasWindow::_start_job(const QString& name, Task::Fn fn, Done done) {
  if (busy) return false;
  busy = true;
  _job_name = name;
  _pending_done = std::move(done);
  _job_result.reset();
  _job_error.reset();

  task = new Task(std::move(fn), this);
  // run() emits these from the worker thread, so queued delivery is what keeps the slots, and the
  // widgets they touch, on the main thread. Events for one receiver arrive in the order posted, so
  // the result or error is stored before _job_finished() looks for it.
  connect(task, &Task::progress, this, &SaasWindow::job_progress, Qt::QueuedConnection);
  connect(task, &Task::result, this, &SaasWindow::_receive_result, Qt::QueuedConnection);
  connect(task, &Task::failed, this, &SaasWindow::_receive_error, Qt::QueuedConnection);
  connect(task, &Task::review_requested, this, &SaasWindow::_handle_review, Qt::QueuedConnection);
  connect(task, &QThread::finished, this, &SaasWindow::_job_finished, Qt::QueuedConnection);

  job_line->setText(name + QStringLiteral("…"));
  job_strip->show();
  job_cancel->setEnabled(true);
  notice->hide();
  set_busy_controls(true);
  // Started last, once the connections exist and the controls are locked; a short job could
  // otherwise finish before anyone listens.
  task->start();
  return true;
}

// Only asks the job to stop: busy stays true and the window stays locked until the worker ends and
// _job_finished() runs. The cancel buttons are disabled to show that the request was taken; the
// next _start_job() enables them again.
void SaasWindow::cancel_job() {
  if (task == nullptr) return;
  task->cancel();
  job_cancel->setEnabled(false);
  cancel_button->setEnabled(false);
  analysis_detail->setText(QStringLiteral("Отменяем текущую задачу…"));
}

// Any job updates the strip, but the ring and the file table belong to the analysis alone. The
// ring shows whole percent: 1 of 8 is 12.5 and becomes 12, 3 of 8 is 37.5 and becomes 38. A total
// of zero shows 0 instead of dividing by it.
void SaasWindow::job_progress(int completed, int total, const QString& name) {
  // The file name is filled in last, so a text like %1 inside it is not taken for a placeholder.
  job_line->setText(
      QStringLiteral("%1: %2 из %3 · %4").arg(_job_name).arg(completed).arg(total).arg(name));
  if (_job_name != QStringLiteral("Анализ")) return;
  // rint rounds halves to the even neighbour in the default rounding mode.
  ring->set_value(total == 0 ? 0 : static_cast<int>(std::rint(100.0 * completed / total)));
  analysis_detail->setText(
      QStringLiteral("Обработано %1 из %2 файлов · %3").arg(completed).arg(total).arg(name));
  for (int row = 0; row < analysis_files->rowCount(); ++row) {
    // Assumes the rows stand in processing order. With 2 of 4 completed, rows 0 and 1 are done,
    // row 2 is being analysed and row 3 is queued; with 4 of 4, no row matches `completed` and the
    // whole table reads as done.
    const QString state = row < completed    ? QStringLiteral("Готово")
                          : row == completed ? QStringLiteral("Анализируем…")
                                             : QStringLiteral("В очереди");
    auto* item = analysis_files->item(row, 1);
    // A cell has no item until one is set, so the first report creates it and later ones only
    // change its text.
    if (item == nullptr) {
      analysis_files->setItem(row, 1, new QTableWidgetItem(state));
    } else {
      item->setText(state);
    }
  }
}

// Only stored: the worker has not finished yet, so busy is still set and `done` could not start
// another job from here.
void SaasWindow::_receive_result(const std::any& value) {
  _job_result = value;
}

// Kept for _job_finished(), where a stored error takes precedence and `done` is not run.
void SaasWindow::_receive_error(const QString& message, const QString& code) {
  _job_error = JobError{message, code};
}

// Answers Task::review(), whose worker waits meanwhile. The answer stays false unless
// _presave_review() returns true, so a cancelled job or a failed dialog never counts as consent to
// save.
void SaasWindow::_handle_review(const std::any& remaining) {
  if (task == nullptr) return;
  // A job cancelled while the dialog is open ends (and its thread object may be deleted) inside
  // the dialog's event loop; the guard then drops the late answer.
  const QPointer<Task> asking = task;
  asking->review_answer = false;
  bool answer = false;
  if (!asking->cancel_event.is_set()) {
    // An exception must not skip the event at the end, or the worker would go on waiting until
    // someone cancelled the job.
    try {
      answer = _presave_review(remaining);
    } catch (...) {
      show_notice(QStringLiteral("Не удалось открыть проверку. Сохранение отменено."));
    }
  }
  if (asking.isNull()) return;
  asking->review_answer = answer;
  // Set last: the worker reads the answer only after it wakes.
  asking->review_event.set();
}

// Runs after the worker's last signal. The job state is reset before anything else, because
// close() and the completion callback both check busy: left set, it would make the close ask again
// and _start_job() refuse a follow-up job.
void SaasWindow::_job_finished() {
  Task* finished = task;
  task = nullptr;
  busy = false;
  job_strip->hide();
  set_busy_controls(false);
  if (finished != nullptr) finished->deleteLater();

  // Moved out before the call, since `done` may start another job, and _start_job() assigns
  // _pending_done while this callback is still running.
  Done done = std::move(_pending_done);
  _pending_done = nullptr;
  // The user has already agreed to close, so the job's outcome is dropped. With busy cleared,
  // closeEvent() now lets the window go without asking.
  if (close_pending) {
    close();
    return;
  }
  if (_job_error) {
    show_notice(_job_error->message);
    // A source that changed on disk no longer matches what was checked, so the earlier validation
    // cannot stand.
    if (_job_error->code == QLatin1String("file-changed")) invalidate_validation();
    // Files imported before a failure or a cancellation stay in the batch, and a file that
    // changed on disk shows its new state.
    if (_job_name == QStringLiteral("Загрузка файлов") ||
        _job_error->code == QLatin1String("file-changed")) {
      _render_files();
    }
    // A failed or cancelled analysis pulls the wizard back: a maximum of 4 from an earlier run
    // drops to 1, and go_step() then refuses categories, review and result until it is raised
    // again.
    if (_job_name == QStringLiteral("Анализ")) {
      maximum_step = 1;
      current_step = 1;
      stepper->set_step(1, 1);
      analysis_title->setText(_job_error->code == QLatin1String("cancelled")
                                  ? QStringLiteral("Анализ отменён")
                                  : QStringLiteral("Не удалось завершить анализ"));
      analysis_detail->setText(_job_error->message);
    }
    return;
  }
  if (!done) return;
  try {
    // A job that delivered neither a result nor an error passes an empty any. Exceptions are
    // caught here because they must not pass through the Qt event loop that called this slot.
    done(_job_result.value_or(std::any()));
  } catch (const AnonymizerError& error) {
    show_notice(QString::fromStdString(error.message()));
  } catch (const std::system_error&) {
    // The text for "unexpected" speaks of failed processing, but at this point the job itself has
    // succeeded and only showing it failed, so the screen message replaces it. Disk-space and
    // input/output errors keep their own text.
    const JobError error = describe_current_exception();
    show_notice(error.code == QLatin1String("unexpected") ? QString::fromUtf8(kScreenNotUpdated)
                                                          : error.message);
  } catch (...) {
    show_notice(QString::fromUtf8(kScreenNotUpdated));
  }
}

// Locks or unlocks the window around a job. Unlocking is not a plain reverse: several buttons also
// depend on the present state, so they are worked out again from it. Callers set busy to the same
// value beforehand.
void SaasWindow::set_busy_controls(bool is_busy) {
  for (QPushButton* nav : nav_buttons)
    nav->setEnabled(!is_busy);
  stepper->set_step(current_step, maximum_step, is_busy);
  // Step 1 is left out because disabling that page would disable its cancel button too.
  for (int i : {0, 2, 3, 4})
    step_pages[i]->setEnabled(!is_busy);
  for (QWidget* page : {restore_page, history_page, settings_page})
    page->setEnabled(!is_busy);
  analysis_back->setEnabled(!is_busy);
  retry_button->setEnabled(!is_busy);
  cancel_button->setEnabled(is_busy);
  // Stays off after a job unless an analysis has been completed, since there would be no
  // categories to choose from.
  continue_analysis->setEnabled(!is_busy && analyzed);
  analyze_button->setEnabled(!is_busy && !session->sources.empty());
  // Judged by the rows in the table, while analysing depends on the sources held by the session.
  clear_button->setEnabled(!is_busy && file_list->rowCount() > 0);
  update_restore_controls();
  if (history_table != nullptr) history_selected();
}

// Closes at once when idle. During a job the event is ignored whatever the answer, because the
// worker still needs the window; the default button is No, so a stray Enter does not cancel the
// work.
void SaasWindow::closeEvent(QCloseEvent* event) {
  if (!busy) {
    QMainWindow::closeEvent(event);
    return;
  }
  const auto answer =
      QMessageBox::question(this, QStringLiteral("Операция выполняется"),
                            QStringLiteral("Отменить текущую задачу и закрыть приложение?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes) {
    // Remembered for _job_finished(), which calls close() again when the cancelled worker has
    // ended. The user thus sees the window stay open for as long as the job takes to stop.
    close_pending = true;
    cancel_job();
  }
  event->ignore();
}

}  // namespace anonymizer::ui
