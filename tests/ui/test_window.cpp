// Background jobs of the main window: the worker thread, progress and results on the main
// thread, failures, cancellation, review hand-off, busy controls, closing, and preferences.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <system_error>
#include <thread>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/window.hpp"
#include "faulty_vault.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;

namespace {

// A store whose reads fail with a chosen error.
std::shared_ptr<Vault> failing_reads(const std::string& code, const std::string& message) {
  // The fault is tied to the get call, which the window uses to read its preferences while it is
  // being built. A window made over this store has therefore met the error by the time its
  // constructor returns.
  auto vault = std::make_shared<test_support::FaultyVault>();
  vault->fail_every(test_support::FaultyVault::Call::get,
                    test_support::Fault::error(code, message));
  return vault;
}

// A window whose pre-save review answers as the test says, counting the questions.
class ReviewWindow : public SaasWindow {
 public:
  using SaasWindow::SaasWindow;
  // The reply given to the worker's question. It counts only while the job is not cancelled: after
  // a cancellation the worker gets no even when this is true.
  bool answer = true;
  // Stays 0 when the job was cancelled before it asked, which tells "never asked" apart from
  // "asked and refused".
  int asked = 0;
  // Runs while the question is open and the worker is still waiting, so a test can change the
  // state of the window in the middle of a review.
  std::function<void()> during_review;

 protected:
  bool _presave_review(const std::any&) override {
    ++asked;
    // Calling an empty std::function throws std::bad_function_call, so tests that set no hook
    // depend on this check.
    if (during_review) during_review();
    return answer;
  }
};

// Spins the event loop until the window is idle again.
bool wait_idle(SaasWindow& window, int timeout_ms = 10000) {
  // The result of a job reaches the window through the event loop, so the wait has to process
  // events; a plain sleep would leave busy set until the end. On a timeout this returns false,
  // which fails the QVERIFY around the call.
  return QTest::qWaitFor([&] { return !window.busy; }, timeout_ms);
}

}  // namespace

// Each test builds its own window over a fresh in-memory store unless it passes one in, so stored
// preferences do not leak from one test to the next. The temporary folder, in contrast, is shared
// by all sessions of the class and is removed with the test object.
class WindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir root_;

  std::unique_ptr<Session> session(std::shared_ptr<Vault> vault = nullptr) {
    // A null store means "any empty one". The tests that care about stored values or read errors
    // pass their own.
    if (!vault) vault = std::make_shared<MemoryVault>();
    return std::make_unique<Session>(vault, root_.path().toStdString());
  }

  // A template so that the same set-up also makes a ReviewWindow. The window takes ownership of
  // the session, and the tests reach it afterwards through w->session.
  template <typename W = SaasWindow>
  std::unique_ptr<W> window(std::shared_ptr<Vault> vault = nullptr) {
    return std::make_unique<W>(session(std::move(vault)));
  }

 private slots:
  void starts_idle_on_the_upload_step() {
    auto w = window();
    // The title carries the program's version, so a change of version has to change this line as
    // well.
    QCOMPARE(w->windowTitle(), QStringLiteral("Обезличиватель — Тевсара · 0.4.8"));
    QCOMPARE(w->minimumSize(), QSize(1024, 700));
    QVERIFY(!w->busy);
    QVERIFY(w->task == nullptr);
    QVERIFY(w->nav_buttons[0]->isChecked());
    QCOMPARE(w->title_label->text(), QStringLiteral("Обезличивание файлов"));
    QCOMPARE(w->stepper->items[0]->state, QStringLiteral("active"));
    QVERIFY(!w->stepper->items[1]->isEnabled());
    // The window is not shown here, and a child of an unshown window is never visible. isHidden
    // still tells whether the widget itself was hidden, so it is the check that means something in
    // these tests.
    QVERIFY(w->notice->isHidden());
    QVERIFY(w->job_strip->isHidden());
    QVERIFY(!w->analyze_button->isEnabled());
  }

  // A screen reader presses a checkable button with its "toggle" action, which checks it
  // without a click; the section must open either way, and the open one stays marked.
  void navigation_works_by_click_and_by_the_accessibility_action() {
    auto w = window();
    w->show();
    QTest::mouseClick(w->nav_buttons[3], Qt::LeftButton);
    QCOMPARE(w->sections->currentIndex(), 3);
    QTest::mouseClick(w->nav_buttons[3], Qt::LeftButton);  // the open section, clicked again
    QCOMPARE(w->sections->currentIndex(), 3);
    // A plain checkable button would turn itself off on the second click, leaving no section
    // marked although one is open.
    QVERIFY(w->nav_buttons[3]->isChecked());

    // Goes through the accessible interface, with no mouse event, as assistive technology does.
    // The button is therefore checked without a click being sent, and navigation tied to clicks
    // alone would miss it.
    QAccessibleInterface* history = QAccessible::queryAccessibleInterface(w->nav_buttons[2]);
    QVERIFY(history && history->actionInterface());
    QVERIFY(history->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::toggleAction()));
    history->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(w->sections->currentIndex(), 2);
    // Exactly one button may be checked: section 3 was open before, so its button must have been
    // released when 2 was chosen.
    for (int i = 0; i < static_cast<int>(w->nav_buttons.size()); ++i)
      QCOMPARE(w->nav_buttons[i]->isChecked(), i == 2);
  }

  // Every control of the window has a name a screen reader can announce.
  void every_control_has_an_accessible_name() {
    auto w = window();
    for (QWidget* control : w->findChildren<QWidget*>()) {
      // The four base classes cover push buttons, check boxes, tables, lists, text fields and
      // combo boxes, including subclasses. Labels and plain containers are left out, since the
      // user does not operate them.
      if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QAbstractItemView*>(control) &&
          !qobject_cast<QLineEdit*>(control) && !qobject_cast<QComboBox*>(control)) {
        continue;
      }
      // Internals of views and the popups of combo boxes are named by what holds them.
      if (qobject_cast<QAbstractItemView*>(control->parentWidget())) continue;
      // The popup of a combo box sits in a top-level window of its own, so its window() differs
      // from the window under test.
      if (control->window() != w.get()) continue;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
      QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(),
               qPrintable(control->metaObject()->className() + QStringLiteral(" ") +
                          control->objectName()));
    }
  }

  void job_reports_progress_and_result_on_the_main_thread() {
    auto w = window();
    QList<QThread*> slot_threads;
    QStringList lines;
    QThread* worker = nullptr;
    Event go;  // holds the worker until the observer below is connected
    std::any received;
    QThread* done_thread = nullptr;
    // The worker blocks on go at once, so the checks after this call see the job in its first
    // state, before any progress. It also keeps w->task alive for the connect below, since the
    // window resets that pointer when the job ends.
    const bool started = w->_start_job(
        "Загрузка файлов",
        [&worker, &go](Task& task) -> std::any {
          // The limit lets the worker end by itself if a check fails before go is set.
          go.wait(std::chrono::seconds(10));
          worker = QThread::currentThread();
          const Progress progress = task.progress_callback();
          progress(1, 2, "a.txt");
          progress(2, 2, "b.txt");
          return std::string("готово");
        },
        [&](const std::any& value) {
          received = value;
          done_thread = QThread::currentThread();
        });
    QVERIFY(started);
    QVERIFY(w->busy);
    QVERIFY(!w->job_strip->isHidden());
    QCOMPARE(w->job_line->text(), QStringLiteral("Загрузка файлов…"));
    // With w as the context object and a queued connection, the lambda runs in the thread the
    // window lives in. It was connected after the window's own slot, so the job line it reads
    // already shows the same progress step.
    connect(
        w->task, &Task::progress, w.get(),
        [&](int, int, const QString&) {
          slot_threads << QThread::currentThread();
          lines << w->job_line->text();
        },
        Qt::QueuedConnection);
    go.set();
    QVERIFY(wait_idle(*w));
    // The null check comes first because a job that never ran would leave worker null, which also
    // differs from the current thread.
    QVERIFY(worker != nullptr && worker != QThread::currentThread());
    QCOMPARE(done_thread, QThread::currentThread());
    QCOMPARE(std::any_cast<std::string>(received), std::string("готово"));
    // The window's progress slot ran before each of these observers, on the main thread.
    QCOMPARE(lines,
             QStringList({"Загрузка файлов: 1 из 2 · a.txt", "Загрузка файлов: 2 из 2 · b.txt"}));
    for (QThread* t : slot_threads)
      QCOMPARE(t, QThread::currentThread());
    QVERIFY(w->job_strip->isHidden());
    QVERIFY(w->task == nullptr);
    QVERIFY(w->notice->isHidden());
  }

  void failures_reach_the_notice_with_their_code() {
    // One way for a worker to fail and what the window makes of it. The name is printed when a
    // check fails, since all cases run through the same lines.
    struct Case {
      const char* name;
      std::function<void()> raise;
      QString message;
      QString code;
    };
    // An engine error keeps its own text and code. A full disk gets one fixed text with the code
    // disk-space, other system errors show the system's text with the code io, and whatever is
    // left, even a thrown int, ends as unexpected with a general text.
    const QList<Case> cases = {
        {"engine error", [] { throw AnonymizerError("Файл повреждён", "xlsx-zip"); },
         "Файл повреждён", "xlsx-zip"},
        {"full disk", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
         "Недостаточно свободного места для сохранения файла. Освободите место и повторите "
         "действие.",
         "disk-space"},
        {"full disk, filesystem",
         [] {
           // This differs from the case above in two ways: a filesystem_error, which derives from
           // system_error, and the system category in place of the generic one. ENOSPC has to be
           // recognised in both categories, so comparing the category alone would not do.
           throw std::filesystem::filesystem_error("copy", "/tmp/x",
                                                   std::error_code(ENOSPC, std::system_category()));
         },
         "Недостаточно свободного места для сохранения файла. Освободите место и повторите "
         "действие.",
         "disk-space"},
        {"other system error",
         [] { throw std::system_error(EACCES, std::generic_category(), "open"); },
         QString::fromStdString(std::generic_category().message(EACCES)), "io"},
        {"anything else", [] { throw std::runtime_error("boom"); },
         "Не удалось завершить обработку. Исходный файл не изменён.", "unexpected"},
        {"not an exception object", [] { throw 42; },
         "Не удалось завершить обработку. Исходный файл не изменён.", "unexpected"},
    };
    // One window serves all cases, which also shows that a failed job leaves it able to start the
    // next one and that each new error replaces the last.
    auto w = window();
    for (const Case& c : cases) {
      bool done_called = false;
      QVERIFY(w->_start_job(
          "Чтение истории",
          [&c](Task&) -> std::any {
            c.raise();
            return {};
          },
          [&](const std::any&) { done_called = true; }));
      QVERIFY(wait_idle(*w));
      // Checked before the optional is read in the next lines; reading an empty one would be
      // undefined.
      QVERIFY2(w->_job_error.has_value(), c.name);
      QCOMPARE(w->_job_error->message, c.message);
      QCOMPARE(w->_job_error->code, c.code);
      QCOMPARE(w->notice->text(), c.message);
      QVERIFY(!w->notice->isHidden());
      QVERIFY2(!done_called, c.name);
    }
  }

  void a_failing_completion_is_reported_without_leaving_the_window_busy() {
    struct Case {
      std::function<void()> raise;
      QString message;
    };
    // Here the worker succeeds and the exception comes from the completion callback on the main
    // thread. Engine errors and a full disk read the same as in a worker, but other exceptions get
    // a text about updating the screen, because the processing itself had finished.
    const QList<Case> cases = {
        {[] { throw AnonymizerError("Операция не найдена", "operation"); }, "Операция не найдена"},
        {[] { throw std::system_error(ENOSPC, std::generic_category()); },
         "Недостаточно свободного места для сохранения файла. Освободите место и повторите "
         "действие."},
        {[] { throw std::out_of_range("row"); },
         "Не удалось обновить экран. Повторите действие; исходный файл не изменён."},
    };
    auto w = window();
    for (const Case& c : cases) {
      QVERIFY(w->_start_job(
          "Чтение истории", [](Task&) -> std::any { return 1; },
          [&c](const std::any&) { c.raise(); }));
      QVERIFY(wait_idle(*w));
      QCOMPARE(w->notice->text(), c.message);
      QVERIFY(!w->busy);
    }
  }

  void a_second_job_request_while_one_runs_is_dropped() {
    auto w = window();
    Event release;
    // Atomic because the worker thread would do the counting if the second job ran by mistake. The
    // two completion counters are plain ints, as completions run on the main thread.
    std::atomic<int> second_runs{0};
    int first_done = 0, second_done = 0;
    QVERIFY(w->_start_job(
        "Анализ",
        [&release](Task&) -> std::any {
          release.wait(std::chrono::seconds(10));
          return 1;
        },
        [&](const std::any&) { ++first_done; }));
    // Kept to show that the refused request did not replace the running task. The job name is
    // compared for the same reason.
    Task* first = w->task;
    QVERIFY(!w->_start_job(
        "Чтение истории",
        [&second_runs](Task&) -> std::any {
          ++second_runs;
          return 2;
        },
        [&](const std::any&) { ++second_done; }));
    QCOMPARE(w->task, first);
    QCOMPARE(w->_job_name, QStringLiteral("Анализ"));
    release.set();
    QVERIFY(wait_idle(*w));
    // Turns the event loop a little longer, so that a request that had been queued instead of
    // dropped would have time to start and be counted.
    QTest::qWait(50);
    QCOMPARE(first_done, 1);
    QCOMPARE(second_done, 0);
    QCOMPARE(second_runs.load(), 0);
    // Once idle, a new request runs.
    QVERIFY(w->_start_job("Чтение истории", [](Task&) -> std::any { return 3; }));
    QVERIFY(wait_idle(*w));
  }

  void busy_controls_lock_everything_but_the_analysis_page_and_the_strip() {
    auto w = window();
    Event release;
    QVERIFY(w->_start_job("Анализ", [&release](Task& task) -> std::any {
      // Waits in slices of 20 ms: the loop ends when release is set, and between slices it notices
      // a cancellation, which leaves the job through the exception from check_cancel.
      while (!release.wait(std::chrono::milliseconds(20)))
        check_cancel(task.cancel_check());
      return {};
    }));
    for (QPushButton* nav : w->nav_buttons)
      QVERIFY(!nav->isEnabled());
    for (StepButton* step : w->stepper->items)
      QVERIFY(!step->isEnabled());
    // Page 1, the analysis, is left out because it holds the cancel button. A disabled page also
    // disables everything on it, so locking that page as a whole would leave the user unable to
    // stop the job from there.
    for (int i : {0, 2, 3, 4})
      QVERIFY(!w->step_pages[i]->isEnabled());
    QVERIFY(w->step_pages[1]->isEnabled());
    QVERIFY(!w->restore_page->isEnabled());
    QVERIFY(!w->history_page->isEnabled());
    QVERIFY(!w->settings_page->isEnabled());
    QVERIFY(w->help_page->isEnabled());
    QVERIFY(w->job_strip->isEnabled());
    QVERIFY(w->job_cancel->isEnabled());
    QVERIFY(w->cancel_button->isEnabled());
    // The page stays enabled, so these three buttons have to be locked one by one.
    QVERIFY(!w->analysis_back->isEnabled());
    QVERIFY(!w->retry_button->isEnabled());
    QVERIFY(!w->continue_analysis->isEnabled());
    // Navigation requests are ignored while busy.
    w->navigate(3);
    QCOMPARE(w->sections->currentIndex(), 0);
    release.set();
    QVERIFY(wait_idle(*w));
    for (QPushButton* nav : w->nav_buttons)
      QVERIFY(nav->isEnabled());
    QVERIFY(w->step_pages[0]->isEnabled());
    QVERIFY(w->settings_page->isEnabled());
    // The cancel button works the other way round from the rest: it is enabled only while a job
    // runs.
    QVERIFY(!w->cancel_button->isEnabled());
    QVERIFY(w->analysis_back->isEnabled());
  }

  void cancelled_analysis_leaves_only_upload_and_analysis_reachable() {
    struct Case {
      AnonymizerError error;
      QString title;
    };
    const QList<Case> cases = {
        {AnonymizerError("Операция отменена", "cancelled"), "Анализ отменён"},
        {AnonymizerError("Файл повреждён", "docx-zip"), "Не удалось завершить анализ"},
    };
    for (const Case& c : cases) {
      auto w = window();
      // Set by hand to what a finished analysis allows, so that the drop to 1 after the failure
      // can be seen.
      w->maximum_step = 3;
      QVERIFY(w->_start_job("Анализ", [&c](Task&) -> std::any { throw c.error; }));
      QVERIFY(wait_idle(*w));
      QCOMPARE(w->maximum_step, 1);
      // The title depends on the error: the code cancelled gives "cancelled", and docx-zip gives
      // "could not finish". The detail line shows the message of the error in both cases.
      QCOMPARE(w->analysis_title->text(), c.title);
      QCOMPARE(w->analysis_detail->text(), QString::fromStdString(c.error.message()));
      QCOMPARE(w->stepper->items[1]->state, QStringLiteral("active"));
      // Steps 0 and 1 stay open so the user can change the files or try again. The later ones are
      // locked, because there is no complete analysis for them to work on.
      for (int i = 0; i < 5; ++i)
        QCOMPARE(w->stepper->items[i]->isEnabled(), i <= 1);
    }
  }

  void cancel_stops_a_polling_job_and_reports_cancelled() {
    auto w = window();
    QVERIFY(w->_start_job("Восстановление", [](Task& task) -> std::any {
      // The loop has no exit of its own and the lambda returns nothing; the exception thrown by
      // check_cancel is the only way out.
      for (;;) {
        check_cancel(task.cancel_check());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }));
    w->job_cancel->click();
    // These two checks run before the event loop turns again, so the button locks and the text
    // changes within the click itself, not when the worker gets round to stopping.
    QVERIFY(!w->job_cancel->isEnabled());
    QCOMPARE(w->analysis_detail->text(), QStringLiteral("Отменяем текущую задачу…"));
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->_job_error->code, QStringLiteral("cancelled"));
    QCOMPARE(w->notice->text(), QStringLiteral("Операция отменена"));
  }

  void a_job_cancelled_before_its_worker_began_never_runs() {
    std::atomic<bool> ran{false};
    Task task(
        [&ran](Task&) -> std::any {
          ran = true;
          return {};
        },
        nullptr);
    QSignalSpy failed(&task, &Task::failed);
    QSignalSpy result(&task, &Task::result);
    // Cancelled before start, so the flag is already set when the thread begins. The task must
    // look at it before calling the job and report the same error as a job stopped halfway.
    task.cancel();
    task.start();
    // The wait blocks without an event loop. The spies still have their entries afterwards,
    // because a QSignalSpy records a signal directly in the thread that emits it.
    QVERIFY(task.wait(5000));
    QVERIFY(!ran);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Операция отменена"));
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("cancelled"));
    QCOMPARE(result.count(), 0);
  }

  void cancel_wakes_a_worker_waiting_for_review_with_no() {
    // -1 means the worker has no answer yet, 0 is no and 1 is yes, so "still waiting" can be told
    // from "refused".
    std::atomic<int> answer{-1};
    Task task(
        [&answer](Task& t) -> std::any {
          answer = t.review(std::vector<std::string>{"[[PERSON_001]]"}) ? 1 : 0;
          return {};
        },
        nullptr);
    QSignalSpy asked(&task, &Task::review_requested);
    task.start();
    QVERIFY(asked.wait(5000));
    // The argument is wrapped twice: the spy keeps it as a QVariant, which holds a std::any, which
    // holds the vector.
    QCOMPARE(std::any_cast<std::vector<std::string>>(asked.at(0).at(0).value<std::any>()),
             std::vector<std::string>{"[[PERSON_001]]"});
    // Nobody answers; the worker must stay in the review until cancelled.
    QVERIFY(!task.wait(300));
    QCOMPARE(answer.load(), -1);
    task.cancel();
    QVERIFY(task.wait(5000));
    // Cancelling both wakes the waiting worker and decides the answer. Without the wake-up, the
    // wait above would run into its five seconds.
    QCOMPARE(answer.load(), 0);
  }

  void review_answer_reaches_the_worker_unless_cancelled() {
    for (bool cancel_first : {false, true}) {
      auto w = window<ReviewWindow>();
      w->answer = true;
      std::atomic<int> answer{-1};
      QVERIFY(w->_start_job("Обезличивание", [&](Task& task) -> std::any {
        // The flag is set from inside the job, so it is certain to come before the question and
        // the outcome does not depend on timing.
        if (cancel_first) task.cancel_event.set();
        answer = task.review(std::any(3)) ? 1 : 0;
        return {};
      }));
      QVERIFY(wait_idle(*w));
      QCOMPARE(answer.load(), cancel_first ? 0 : 1);
      // A cancelled job gets its no without the window being asked: answer 0 with asked 0, against
      // answer 1 with asked 1 for the normal run.
      QCOMPARE(w->asked, cancel_first ? 0 : 1);
    }
  }

  void cancelling_while_the_review_is_open_answers_no() {
    auto w = window<ReviewWindow>();
    w->answer = true;
    // The user cancels the job while the pre-save review is still open, then confirms it.
    w->during_review = [&w] { w->cancel_job(); };
    std::atomic<int> answer{-1};
    QVERIFY(w->_start_job("Обезличивание", [&](Task& task) -> std::any {
      answer = task.review(std::any()) ? 1 : 0;
      // A no from the review does not end the job by itself. This call turns the cancellation into
      // the error checked below; without it the job would return normally and leave no error
      // behind.
      check_cancel(task.cancel_check());
      return {};
    }));
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->asked, 1);
    // The window answered yes, since answer is true, yet the worker receives no: the cancellation
    // made during the review outweighs the confirmation that follows it.
    QCOMPARE(answer.load(), 0);
    QCOMPARE(w->_job_error->code, QStringLiteral("cancelled"));
  }

  void analysis_progress_moves_the_ring_and_the_file_states() {
    struct Case {
      int completed, total, ring;
      QStringList states;
    };
    // The ring is the rounded percentage with halves going to the even number: 1 of 8 is 12.5 and
    // gives 12, 3 of 8 is 37.5 and gives 38. A total of 0 gives 0 instead of a division by zero.
    // Rows before completed are done, the row equal to it is being analysed and later ones wait,
    // so with 3 completed all three rows are done.
    const QList<Case> cases = {
        {0, 3, 0, {"Анализируем…", "В очереди", "В очереди"}},
        {1, 8, 12, {"Готово", "Анализируем…", "В очереди"}},
        {3, 8, 38, {"Готово", "Готово", "Готово"}},
        {2, 3, 67, {"Готово", "Готово", "Анализируем…"}},
        {0, 0, 0, {"Анализируем…", "В очереди", "В очереди"}},
    };
    auto w = window();
    // No job is started. job_progress looks at the job name to decide whether the analysis page is
    // moved too, so setting the name is enough to drive it directly.
    w->_job_name = "Анализ";
    // This makes rows without items; the state items in column 1 read below come from
    // job_progress.
    w->analysis_files->setRowCount(3);
    for (const Case& c : cases) {
      w->job_progress(c.completed, c.total, "отчёт.xlsx");
      QCOMPARE(w->ring->value, c.ring);
      QCOMPARE(
          w->analysis_detail->text(),
          QStringLiteral("Обработано %1 из %2 файлов · отчёт.xlsx").arg(c.completed).arg(c.total));
      for (int r = 0; r < 3; ++r)
        QCOMPARE(w->analysis_files->item(r, 1)->text(), c.states[r]);
    }
    // Other jobs only move the job line.
    w->_job_name = "Восстановление";
    w->job_progress(1, 2, "a.docx");
    // Still the 0 left by the last case; 1 of 2 would have made it 50.
    QCOMPARE(w->ring->value, 0);
    QCOMPARE(w->job_line->text(), QStringLiteral("Восстановление: 1 из 2 · a.docx"));
  }

  void the_event_loop_keeps_turning_during_a_two_second_job() {
    auto w = window();
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(w->_start_job("Анализ", [](Task& task) -> std::any {
      // 40 sleeps of 50 ms make the two seconds. A sleep can last longer than asked but not
      // shorter, so the lower bound checked below holds on a slow machine too.
      for (int i = 0; i < 40; ++i) {
        check_cancel(task.cancel_check());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return {};
    }));
    // Starting a job has to return at once; a start that ran the job in place would already have
    // used up the two seconds.
    QVERIFY(clock.elapsed() < 500);
    QVERIFY(wait_idle(*w));
    QVERIFY(clock.elapsed() >= 2000);
    // A blocked loop would give a handful of ticks; a free one about 200.
    QVERIFY2(ticks > 50, qPrintable(QString::number(ticks)));
  }

  void closing_while_busy_asks_and_no_keeps_everything() {
    auto w = window();
    w->show();
    Event release;
    QVERIFY(w->_start_job("Анализ", [&release](Task&) -> std::any {
      release.wait(std::chrono::seconds(10));
      return {};
    }));
    QString asked;
    // Queued before close() is called, because close() does not return while the question is open.
    // The timer fires in the event loop of the message box and presses the button from there. If
    // no box appears, asked stays empty and the comparison below fails.
    QTimer::singleShot(0, [&asked] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      asked = box->windowTitle() + " | " + box->text();
      box->button(QMessageBox::No)->click();
    });
    QVERIFY(!w->close());
    QCOMPARE(asked, QStringLiteral(
                        "Операция выполняется | Отменить текущую задачу и закрыть приложение?"));
    QVERIFY(w->isVisible());
    QVERIFY(!w->close_pending);
    // Answering no must leave the job alone as well as the window, so the cancel flag has to be
    // unset.
    QVERIFY(!w->task->cancel_event.is_set());
    release.set();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->isVisible());
    // With the job done, the same call closes the window without a question.
    QVERIFY(w->close());
  }

  void closing_while_busy_and_answering_yes_closes_after_the_job() {
    auto w = window();
    w->show();
    bool done_called = false;
    QVERIFY(w->_start_job(
        "Анализ",
        [](Task& task) -> std::any {
          for (;;) {
            check_cancel(task.cancel_check());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        [&](const std::any&) { done_called = true; }));
    QTimer::singleShot(0, [] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box != nullptr) box->button(QMessageBox::Yes)->click();
    });
    // Even after yes the close is refused at first: the worker is still running, so the window
    // only notes the wish in close_pending and cancels the job. It closes itself once the job has
    // ended.
    QVERIFY(!w->close());
    QVERIFY(w->close_pending);
    QVERIFY(w->isVisible());
    QVERIFY(wait_idle(*w));
    QVERIFY(!w->isVisible());
    QVERIFY(!done_called);
    // The cancellation error is not shown on the way out.
    QVERIFY(w->notice->isHidden());
  }

  void preferences_are_read_when_the_window_opens() {
    struct Case {
      const char* name;
      // No value means the key is absent from the store, which differs from a stored empty object,
      // although both lead to the defaults.
      std::optional<Bytes> stored;
      QString folder;
      QString mode;
      QString notice;
    };
    const QString unreadable =
        "Не удалось прочитать настройки. Используются настройки по умолчанию.";
    // A missing mode and an unknown one end differently: without the key the mode is standard,
    // while "turbo" matches no entry and the first one, quick, is taken. Only data that cannot be
    // read as a JSON object raises the notice.
    const QList<Case> cases = {
        {"nothing stored", std::nullopt, "", "standard", ""},
        {"folder and mode", Bytes("{\"export_folder\": \"/home/мы/Копии\", \"mode\": \"full\"}"),
         "/home/мы/Копии", "full", ""},
        {"unknown mode picks the first", Bytes("{\"export_folder\": \"\", \"mode\": \"turbo\"}"),
         "", "quick", ""},
        {"missing keys", Bytes("{}"), "", "standard", ""},
        {"not json", Bytes("export_folder=/tmp"), "", "standard", unreadable},
        {"json but not an object", Bytes("[1, 2]"), "", "standard", unreadable},
        {"not utf-8", Bytes("{\"export_folder\": \"\xff\"}"), "", "standard", unreadable},
    };
    for (const Case& c : cases) {
      auto vault = std::make_shared<MemoryVault>();
      if (c.stored) vault->put("ui-preferences", *c.stored);
      auto w = window(vault);
      QCOMPARE(w->folder_edit->text(), c.folder);
      QCOMPARE(w->mode_pick->currentData().toString(), c.mode);
      // The list on the screen and the session must agree, since a fallback applied to one of them
      // alone would show one mode and hold another.
      QCOMPARE(QString::fromStdString(w->session->mode), c.mode);
      QVERIFY2(w->notice->isHidden() == c.notice.isEmpty(), c.name);
      if (!c.notice.isEmpty()) QCOMPARE(w->notice->text(), c.notice);
    }
  }

  void store_errors_other_than_missing_are_shown_with_defaults() {
    auto w = window(failing_reads("vault-access", "Хранилище недоступно"));
    QCOMPARE(w->notice->text(), QStringLiteral("Хранилище недоступно"));
    QVERIFY(!w->notice->isHidden());
    QCOMPARE(w->mode_pick->currentData().toString(), QStringLiteral("standard"));

    // vault-missing is the normal state before anything was saved, so it is treated as "no
    // preferences" and not as an error.
    auto quiet = window(failing_reads("vault-missing", "нет"));
    QVERIFY(quiet->notice->isHidden());
  }

  void recovery_messages_replace_the_preferences_message() {
    auto vault = std::make_shared<MemoryVault>();
    vault->put("ui-preferences", "not json");
    auto s = session(vault);
    // Filled in before the window is made, because the constructor reads the messages. Both they
    // and the unreadable preferences want the one notice; the recovery messages win and are joined
    // by a line break.
    s->recovery_messages = {"Восстановлена операция QZ-2024-000001", "Удалены временные файлы"};
    SaasWindow w(std::move(s));
    QCOMPARE(w.notice->text(),
             QStringLiteral("Восстановлена операция QZ-2024-000001\nУдалены временные файлы"));
  }
};

// Supplies a main() with a QApplication, which has to exist before any widget is built.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
