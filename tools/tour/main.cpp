// The wizard's steps as pictures for the README: the window with a real batch (a text letter, a
// CSV register, the office fixtures and one file that cannot be read), on a store kept in memory,
// photographed at the upload step, during and after the analysis, and at the categories step.
//   anonymizer-tour OUTPUT_FOLDER FILE...
#include <QApplication>
#include <QDir>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <cstdio>
#include <filesystem>

#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/window.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;

namespace {

bool save(QWidget& window, const QDir& folder, const char* name, bool settle = true) {
  if (settle) QTest::qWait(100);  // layouts settle after what the last job showed or hid
  const QString path = folder.filePath(QString::fromUtf8(name));
  const bool saved = window.grab().toImage().save(path, "PNG");
  std::printf("%s %s\n", saved ? "saved" : "FAILED", path.toLocal8Bit().constData());
  return saved;
}

bool wait_idle(SaasWindow& window) {
  return QTest::qWaitFor([&] { return !window.busy; }, 120000);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: anonymizer-tour OUTPUT_FOLDER FILE...\n");
    return 1;
  }
  QApplication::setStyle(QStringLiteral("Fusion"));
  apply_application_font();
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  folder.mkpath(QStringLiteral("."));
  const std::filesystem::path data = std::filesystem::temp_directory_path() / "anonymizer-tour";
  std::filesystem::remove_all(data);
  SaasWindow window(std::make_unique<Session>(std::make_shared<MemoryVault>(), data));
  window.resize(1360, 900);
  window.show();

  QStringList files;
  for (int i = 2; i < argc; ++i)
    files << QString::fromLocal8Bit(argv[i]);
  window.import_paths(files);
  bool ok = wait_idle(window);
  // The file list, with its error row, in view.
  for (QWidget* up = window.file_list->parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(up)) {
      area->ensureWidgetVisible(window.file_list, 0, 0);
      break;
    }
  }
  window.file_list->scrollToBottom();
  ok = save(window, folder, "1-upload.png") && ok;

  // One picture while the analysis runs: taken as it starts, before the first file is done.
  window.start_analysis();
  ok = save(window, folder, "2-analysis-running.png", false) && ok;
  ok = wait_idle(window) && ok;
  ok = save(window, folder, "3-analysis-done.png") && ok;
  window.go_step(2);
  QTest::qWait(50);
  ok = save(window, folder, "4-categories.png") && ok;
  std::filesystem::remove_all(data);
  return ok ? 0 : 1;
}
