// What the widget tests of the wizard share: a window on a throw-away data folder, files
// written for it, waiting for its jobs and answering its question boxes.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>

#include "anonymizer/core/store/vault_linux.hpp"
#include "anonymizer/ui/window.hpp"

namespace window_support {

// A window on the data folder `data`: on the real Secret Service when the tests run on their
// private bus, else on a store in memory.
inline std::unique_ptr<anonymizer::ui::SaasWindow> window_in(const QString& data) {
  std::shared_ptr<anonymizer::Vault> vault;
  if (std::getenv("ANONYMIZER_PRIVATE_BUS") != nullptr) {
    vault = std::make_shared<anonymizer::SecretServiceVault>();
  } else {
    vault = std::make_shared<anonymizer::MemoryVault>();
  }
  auto session = std::make_unique<anonymizer::Session>(vault, data.toStdString());
  return std::make_unique<anonymizer::ui::SaasWindow>(std::move(session));
}

// Writes `bytes` to `folder`/`name` and returns the path.
inline QString write_file(const QString& folder, const QString& name, const QByteArray& bytes) {
  const QString path = folder + QLatin1Char('/') + name;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
  return path;
}

inline bool wait_idle(anonymizer::ui::SaasWindow& window, int timeout_ms = 60000) {
  return QTest::qWaitFor([&] { return !window.busy; }, timeout_ms);
}

// Runs `act` on the next modal widget of type T as soon as it opens.
template <class T>
void on_next_modal(std::function<void(T&)> act) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
    if (modal == nullptr) return;
    poll->stop();
    poll->deleteLater();
    act(*modal);
  });
  poll->start(20);
}

// Answers the next question box with `answer` as soon as it opens.
inline void answer_next_question(QMessageBox::StandardButton answer) {
  on_next_modal<QMessageBox>([answer](QMessageBox& box) { box.button(answer)->click(); });
}

// Chooses `folder` in the next folder dialog.
inline void choose_folder_next(const QString& folder) {
  on_next_modal<QFileDialog>([folder](QFileDialog& dialog) {
    dialog.setDirectory(folder);
    static_cast<QDialog&>(dialog).accept();
  });
}

// Presses the accepting button of the next pre-save review as soon as it opens.
inline void accept_next_review() {
  on_next_modal<QMessageBox>([](QMessageBox& box) {
    for (QAbstractButton* b : box.buttons()) {
      if (box.buttonRole(b) == QMessageBox::AcceptRole) b->click();
    }
  });
}

}  // namespace window_support
