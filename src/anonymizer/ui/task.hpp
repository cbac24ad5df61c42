// One background job: a worker thread that runs one job function while every widget stays on
// the main thread. The job talks to the window only through the signals below.
#pragma once

#include <QString>
#include <QThread>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "anonymizer/core/base/errors.hpp"

Q_DECLARE_METATYPE(std::any)

namespace anonymizer::ui {

// A flag one thread sets and another waits for.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `timeout` for the flag; returns whether it is set.
  bool wait(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
};

// (message, code) of a failure, as the window shows it.
struct JobError {
  QString message;
  QString code;
};

// Maps the exception in flight (call only inside a catch block) to what the user is told:
// AnonymizerError as it is, a full disk as "disk-space", other system errors as "io", and
// anything else as "unexpected".
JobError describe_current_exception();

class Task : public QThread {
  Q_OBJECT
 public:
  using Fn = std::function<std::any(Task&)>;

  Task(Fn fn, QObject* parent);

  // Asks the job to stop; also wakes a worker waiting for a review answer. Never blocks.
  void cancel();
  // Worker thread: emits review_requested(items) and waits for the main thread's answer.
  // Returns false at once (within 0.1 s) when the job is cancelled.
  bool review(const std::any& items);

  // What the job hands to Session operations: a progress emitter and a cancellation test.
  Progress progress_callback();
  CancelCheck cancel_check();

  Fn fn;
  Event cancel_event;
  Event review_event;
  std::atomic<bool> review_answer{false};

 signals:
  void progress(int completed, int total, const QString& name);
  void result(const std::any& value);
  void failed(const QString& message, const QString& code);
  void review_requested(const std::any& items);

 protected:
  void run() override;
};

}  // namespace anonymizer::ui
