// The main window of the program and its start-up. The window owns the one Session and runs
// every long action as one background Task at a time.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/formats/docx/docx_preview.hpp"
#include "anonymizer/core/session/preview.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/ui/full_preview.hpp"
#include "anonymizer/ui/page_view.hpp"
#include "anonymizer/ui/task.hpp"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTextEdit;

namespace anonymizer::ui {

class Combo;
class FindingsFilter;
class FindingsModel;
class ProgressRing;
class Stepper;
class Toggle;

// Starts the desktop program: `--smoke-screenshot PATH` (exactly) runs the start-up check;
// any other command line starts normally with the files it names added to the batch. Returns
// the process exit status.
int run(int argc, char** argv);

// Loads Qt's Russian texts for standard buttons and dialogs, when the system has them.
void install_qt_translations();

// Check mode: saves an image of `window` as PNG at `path` (creating missing folders) and ends
// the event loop with 0 when saving succeeded, else 1.
void capture_startup(QWidget& window, const QString& path);

// The base window: look, file drops and the Session, opened on the system's secret store for
// the default data folder when none is given.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(std::unique_ptr<Session> session = nullptr, QWidget* parent = nullptr);

  std::unique_ptr<Session> session;
};

// The production window: sidebar sections, the five-step wizard and the background jobs.
class SaasWindow : public MainWindow {
  Q_OBJECT
 public:
  using Done = std::function<void(const std::any&)>;

  explicit SaasWindow(std::unique_ptr<Session> session = nullptr, QWidget* parent = nullptr);
  ~SaasWindow() override;

  // Runs `fn` on a worker thread under the display name `name`; `done` gets its result on the
  // main thread. Returns false and does nothing while another job runs.
  bool _start_job(const QString& name, Task::Fn fn, Done done = {});
  // Asks the running job to stop; it ends when it next polls, or at once from a review wait.
  void cancel_job();
  // Enables exactly the controls that may change the Session while `busy` is false.
  void set_busy_controls(bool busy);

  void navigate(int section);
  void go_step(int step);
  // Shows `text` in the notice line under the header; an empty text hides it.
  void show_notice(const QString& text);

  // A page: object name "page", vertical layout without margins, 14 px spacing.
  static QWidget* _page();
  // A list table: alternating rows, no vertical header, grid or editing, whole-row single
  // selection, rows 48 px high.
  static QTableWidget* _table(const QString& name, const QStringList& headers);

  // Job state.
  bool busy = false;
  Task* task = nullptr;
  QString _job_name;
  Done _pending_done;
  std::optional<std::any> _job_result;
  std::optional<JobError> _job_error;
  bool close_pending = false;

  // ---- Intake: choosing, dropping and importing files; the file list ----
  void choose_files();
  void import_paths(const QStringList& paths);
  void _imported(const std::vector<ImportResult>& results);
  void _render_files();
  // "1.5 МБ" from 1048576 bytes on, else whole kilobytes ("1 КБ" at least), halves to even.
  static QString size_text(qint64 bytes);
  // A source row by its file id, or an error row by its index in import_errors.
  void remove_file(const std::string& file_id, int error_index = -1);
  void clear_files();
  // The sheet choice of a workbook (non-modal): the one of `file_id`, else the one shown in the
  // preview, else the first of the batch.
  void choose_sheets(const std::optional<std::string>& file_id = {});
  // After a sheet choice: back to the upload step, analysed again when it had been analysed.
  void _sheets_chosen(bool was_analyzed);
  QPointer<QDialog> sheets_dialog;

  // ---- Analysis and categories ----
  void start_analysis();
  void _analyzed();
  void render_categories();
  void category_changed(const std::string& kind, bool checked);
  void recommended_selection();
  void select_all(bool selected);

  // ---- Review (step 3) ----
  void _render_findings();
  void filter_findings();
  // Passes the search text and the three pickers to the filter.
  void _apply_filter();
  void update_review_count();
  void selection_changed();
  // Model rows of the selected table rows, each once, in model order.
  std::vector<int> selected_groups() const;
  void show_finding();
  void link_selected();
  // Undoes the links of the chosen values: each form of a joined person gets its own token.
  void split_selected();
  void retype_selected();
  void suppress_selected();
  // Adds a fragment by hand; the caller may name the source and the fragment. Returns whether
  // the dialog was accepted.
  bool manual_dialog(const std::optional<std::string>& file_id = {},
                     const std::optional<QString>& fragment = {});
  // Hides a rectangle of a scanned page after the user picked its kind; returns whether Save
  // was pressed.
  bool manual_region(const std::string& file_id, int page, const Region& region);
  void coefficient_dialog();
  void manage_exclusions();
  void exclusions_dialog(const ExclusionRules& rules);
  void exclusions_saved();
  // After an edit of the choice: saved copies no longer match it.
  void _choice_changed();

  // ---- Saving and the result (step 4) ----
  // A folder chosen in the Qt-drawn folder dialog titled `title`, or nothing.
  std::optional<QString> output_folder(const QString& title);
  void export_dialog();
  // Saves into `folder`; a batch with scans whose pages are not confirmed yet first opens the
  // full preview of the first of them.
  void export_to(const QString& folder);
  // The pre-save review of what the second scan still finds; true lets the copies be saved.
  bool _review_copy(const std::vector<RemainingItem>& items);
  void _exported(const BuildResult& result);
  int selected_financial_count() const;
  void save_copies();
  void saved_copies(const std::vector<std::filesystem::path>& created, const QString& folder);
  void open_local(const QString& path);
  void open_results();
  void new_batch();

  // ---- Previews ----
  // The two sides of the side-by-side preview: a grid or a text view, whichever fits the file.
  struct PreviewView {
    QLabel* empty = nullptr;
    QTableWidget* grid = nullptr;
    QTextEdit* text = nullptr;
    QLabel* note = nullptr;
    QVBoxLayout* column = nullptr;
    PageView* pages = nullptr;  // made the first time the card shows a scan
  };
  QWidget* _preview_card(const QString& title, const QString& hint, PreviewView& view);
  // Redraws both sides; while the preview tab is not shown, only remembers to.
  void _render_views();
  void _sync_preview_combos(const Source* source);
  const Source* _preview_source() const;
  void _preview_file_changed();
  void _preview_sheet_changed();
  void _paint_view(PreviewView& view, const Source* source, bool replaced);
  void _paint_scan(PreviewView& view, const Source& source, bool replaced);
  // The sheet picker's entries: one "Страницы" for a scan.
  static std::vector<preview::SheetChoice> _sheet_choices(const Source& source);
  // A shared copy of a scanned batch source for the page views, made once per file.
  std::shared_ptr<const Source> _shared_scan(const Source& source);
  void _fill_grid(QTableWidget* grid, const preview::Grid& cells);
  void _align_columns();
  void preview_anonymized();
  // `save_folder`: opened by saving into that folder, which goes on once the pages are
  // confirmed.
  void _show_full_preview(std::shared_ptr<const Source> shown,
                          const std::optional<std::filesystem::path>& path = {},
                          const std::optional<std::string>& batch_file_id = {},
                          const std::optional<QString>& save_folder = {});
  // The saved copy at `path`, else the one of the outputs table's current row, else the first.
  void preview_output(const std::optional<std::filesystem::path>& path = {});
  void _preview_failed(const QString& message);

  std::string _preview_file_id;
  std::string _preview_sheet;
  bool _preview_dirty = true;
  std::map<std::string, DocxRunStyles> _docx_styles;  // file id -> run formatting
  QTextEdit* _manual_selection_editor = nullptr;      // the preview side that last had a selection
  PreviewView source_view;
  PreviewView copy_view;
  QPointer<FullPreview> full_preview;
  QPointer<PageView> _marking_view;  // the page view where a region was last drawn
  std::map<std::string, std::shared_ptr<const Source>> _scan_shares;  // file id -> copy

  // ---- Restore section ----
  void choose_restore_file();
  void restore_dropped(const QStringList& paths);
  void set_restore_file(const QString& path);
  void restore_operation_changed();
  // The source picker back to its automatic entry alone, hidden, without change signals.
  void _reset_source_pick();
  // Forgets the last check and restoration: the file, operation or source choice changed.
  void invalidate_validation();
  void update_restore_controls();
  // Re-applies the style after a label's role (object name) changed.
  static void _repolish(QWidget* widget);
  void validate_dialog();
  void validate_file(const std::string& operation_id, const QString& path,
                     const std::optional<std::string>& source_name);
  void _validated(const ValidationResult& result);
  void restore_dialog();
  void restore_to(const QString& folder);
  void _restored(const RestoreResult& result);
  void open_restored();
  void save_report();
  void saved_report(const QString& path);

  std::optional<QString> restore_path;
  std::optional<ValidationResult> validation;
  std::optional<RestoreResult> restored_result;

  // ---- History, settings ----
  // Refills the history table and the restore section's operation picker from the registry.
  void _reload_operations();
  QString history_files_text(const std::string& operation_id) const;
  void refresh_history_details();
  void filter_history();
  std::optional<std::string> history_id() const;
  void history_selected();
  void history_restore_selected();
  void history_open_selected();
  void history_dictionary_selected();
  void history_details(const Json& details);
  void delete_history();
  // The dictionary of `operation_id`, or of the last saving without one.
  void view_dictionary(const std::optional<std::string>& operation_id = {});
  void dictionary_dialog(const std::string& operation_id, const Json& details);
  // "2025-03-01T09:30:00Z" -> "01.03.2025".
  static QString _when(const QString& created);
  void choose_default_folder();
  // The intake takes PDF files and images (the settings switch is on).
  bool scans_enabled() const;
  void save_preferences();
  void apply_cleanup();

  Json _history_ops = Json::array();
  std::map<std::string, Json> _history_cache;

  std::optional<BuildResult> build_result;
  std::map<std::filesystem::path, std::string> _output_sources;  // output -> file id

  // Workflow state.
  int current_step = 0;
  int maximum_step = 0;
  bool analyzed = false;
  Json preferences = Json::object();
  std::vector<ImportResult> import_errors;
  std::map<std::string, Toggle*> category_boxes;
  std::map<std::u32string, bool> _previous_dates;
  std::optional<QString> _last_dir;

  // Widgets the jobs drive.
  QLabel* title_label = nullptr;
  QLabel* subtitle_label = nullptr;
  QLabel* notice = nullptr;
  QWidget* job_strip = nullptr;
  QLabel* job_line = nullptr;
  QPushButton* job_cancel = nullptr;
  std::vector<QPushButton*> nav_buttons;
  QStackedWidget* sections = nullptr;
  Stepper* stepper = nullptr;
  QStackedWidget* steps = nullptr;
  std::vector<QWidget*> step_pages;
  QWidget* restore_page = nullptr;
  QWidget* history_page = nullptr;
  QWidget* settings_page = nullptr;
  QWidget* help_page = nullptr;
  QTableWidget* file_list = nullptr;
  QPushButton* clear_button = nullptr;
  QPushButton* analyze_button = nullptr;
  ProgressRing* ring = nullptr;
  QLabel* analysis_title = nullptr;
  QLabel* analysis_detail = nullptr;
  QTableWidget* analysis_files = nullptr;
  QLabel* analysis_summary = nullptr;
  QPushButton* analysis_back = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* retry_button = nullptr;
  QPushButton* continue_analysis = nullptr;
  QVBoxLayout* category_list = nullptr;
  QLabel* factor_status = nullptr;
  QLabel* finance_count = nullptr;
  FindingsModel* findings_model = nullptr;
  FindingsFilter* findings_filter = nullptr;
  QTabWidget* review_tabs = nullptr;
  QTableView* findings_table = nullptr;
  QLineEdit* search_edit = nullptr;
  Combo* kind_filter = nullptr;
  Combo* source_filter = nullptr;
  Combo* confidence_filter = nullptr;
  QLabel* review_count = nullptr;
  QLabel* review_finances = nullptr;
  QWidget* preview_tab = nullptr;
  Combo* preview_file = nullptr;
  Combo* preview_sheet = nullptr;
  QLabel* result_banner = nullptr;
  std::vector<QLabel*> result_values;
  QTableWidget* outputs_table = nullptr;
  QPlainTextEdit* result_report = nullptr;
  QLabel* restore_file_label = nullptr;
  Combo* operation_pick = nullptr;
  Combo* restore_source_pick = nullptr;
  QPushButton* validate_button = nullptr;
  QLabel* integrity_banner = nullptr;
  QLabel* integrity_stats = nullptr;
  QPlainTextEdit* integrity_report = nullptr;
  QCheckBox* restore_ack = nullptr;
  QCheckBox* identity_ack = nullptr;
  QPushButton* restore_button = nullptr;
  QPushButton* open_restored_button = nullptr;
  QPushButton* save_report_button = nullptr;
  QLineEdit* history_search = nullptr;
  Combo* history_type = nullptr;
  Combo* history_period = nullptr;
  QTableWidget* history_table = nullptr;
  QLabel* history_detail = nullptr;
  std::vector<QPushButton*> history_actions;
  QCheckBox* cleanup_docx = nullptr;
  QCheckBox* remove_images = nullptr;
  QCheckBox* remove_attachments = nullptr;
  QCheckBox* freeze_fields = nullptr;
  QLineEdit* folder_edit = nullptr;
  Combo* mode_pick = nullptr;
  Toggle* scans_toggle = nullptr;

 public slots:
  void job_progress(int completed, int total, const QString& name);
  void _receive_result(const std::any& value);
  void _receive_error(const QString& message, const QString& code);
  void _handle_review(const std::any& remaining);
  void _job_finished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // The modal pre-save review of the remaining items; true lets the copies be saved.
  virtual bool _presave_review(const std::any& remaining);

 private:
  void _build();
  QWidget* _build_sidebar();
  QWidget* _build_upload_step();
  QWidget* _build_analysis_step();
  QWidget* _build_categories_step();
  QWidget* _build_review_step();
  QWidget* _build_preview_tab();
  QWidget* _build_result_step();
  QWidget* _build_restore_page();
  QWidget* _build_history_page();
  QWidget* _build_settings_page();
  QWidget* _build_help_page();
  // Reads "ui-preferences" into the settings; returns the message for the notice, if any.
  QString _read_preferences();
};

}  // namespace anonymizer::ui
