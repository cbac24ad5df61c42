/*
 * Runs one job function on a worker thread and reports its outcome through the result or failed
 * signal. Cancelling a job and asking the main thread a question both go through Event, a
 * mutex-guarded flag with a condition variable. The cancel flag is never cleared here, while the
 * review flag is cleared before each question.
 */
#include "anonymizer/ui/task.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace anonymizer::ui {

namespace {

const char* const kDiskFull =
    "Недостаточно свободного места для сохранения файла. Освободите место и повторите действие.";
const char* const kUnexpected = "Не удалось завершить обработку. Исходный файл не изменён.";

bool is_system_error(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category();
}

}  // namespace

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex again.
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when the flag was set before the
  // wait began.
  return changed_.wait_for(lock, timeout, [this] { return flag_; });
}

JobError describe_current_exception() {
  try {
    throw;
  } catch (const AnonymizerError& error) {
    return {QString::fromStdString(error.message()), QString::fromStdString(error.code())};
  } catch (const std::system_error& error) {
    if (!is_system_error(error.code())) {
      return {QString::fromUtf8(kUnexpected), QStringLiteral("unexpected")};
    }
    if (error.code().value() == ENOSPC) {
      return {QString::fromUtf8(kDiskFull), QStringLiteral("disk-space")};
    }
    return {QString::fromStdString(error.code().message()), QStringLiteral("io")};
  } catch (...) {
    return {QString::fromUtf8(kUnexpected), QStringLiteral("unexpected")};
  }
}

Task::Task(Fn fn_, QObject* parent) : QThread(parent), fn(std::move(fn_)) {
  static const int registered = qRegisterMetaType<std::any>("std::any");
  (void)registered;
}

void Task::cancel() {
  // Cancel flag first: a worker woken by the review flag must already see it.
  cancel_event.set();
  review_event.set();
}

bool Task::review(const std::any& items) {
  review_answer = false;
  // Cleared before the question is sent; clearing later could wipe out an answer that had already
  // arrived.
  review_event.clear();
  emit review_requested(items);
  // A cancel() that lands just before the clear above loses its wake-up, so the cancel flag is
  // polled every 100 ms.
  while (!review_event.wait(std::chrono::milliseconds(100))) {
    if (cancel_event.is_set()) return false;
  }
  return review_answer && !cancel_event.is_set();
}

Progress Task::progress_callback() {
  return [this](int completed, int total, const std::string& name) {
    emit progress(completed, total, QString::fromStdString(name));
  };
}

CancelCheck Task::cancel_check() {
  return [this] { return cancel_event.is_set(); };
}

void Task::run() {
  if (cancel_event.is_set()) {
    emit failed(QStringLiteral("Операция отменена"), QStringLiteral("cancelled"));
    return;
  }
  // Nothing may escape the worker: an exception here would end the process.
  try {
    std::any value = fn(*this);
    emit result(value);
  } catch (...) {
    const JobError error = describe_current_exception();
    emit failed(error.message, error.code);
  }
}

}  // namespace anonymizer::ui
