// The wizard's steps as pictures for the README: the window with a real batch (a text letter, a
// CSV register, the office fixtures and one file that cannot be read), on a store kept in memory,
// photographed at the upload step, in the sheet choice of the workbook, during and after the
// analysis, at the categories step, at the review step with the details of one value, in the
// previews, at the pre-save review, at the result step, in the restore section after a check, in
// the history, the settings and the help. Then a scan drawn here, in a second window with scans
// switched on: its page with the covered regions, a missed region drawn by hand and the
// confirmation of the pages that saving asks for.
//   anonymizer-tour OUTPUT_FOLDER FILE...
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QImage>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/page_view.hpp"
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

// The window with its open dialog drawn over it, centred, on a dimmed background.
bool save_with_dialog(QWidget& window, QWidget& dialog, const QDir& folder, const char* name) {
  QTest::qWait(100);
  QPixmap shot = window.grab();
  {
    QPainter painter(&shot);
    painter.fillRect(shot.rect(), QColor(20, 28, 50, 90));
    const QPixmap box = dialog.grab();
    const QSize logical = box.deviceIndependentSize().toSize();
    painter.drawPixmap(QRect(QPoint((window.width() - logical.width()) / 2,
                                    (window.height() - logical.height()) / 2),
                             logical),
                       box);
  }
  const QString path = folder.filePath(QString::fromUtf8(name));
  const bool saved = shot.toImage().save(path, "PNG");
  std::printf("%s %s\n", saved ? "saved" : "FAILED", path.toLocal8Bit().constData());
  return saved;
}

// Photographs the next modal dialog as soon as it opens, then presses `press` on it.
void when_dialog_opens(QWidget& window, const QDir& folder, const char* name, bool* ok,
                       const std::function<void(QWidget&)>& press) {
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, folder, name, ok, press, poll] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == &window) return;
    poll->stop();
    poll->deleteLater();
    *ok = save_with_dialog(window, *modal, folder, name) && *ok;
    press(*modal);
  });
  poll->start(50);
}

bool wait_idle(SaasWindow& window) {
  return QTest::qWaitFor([&] { return !window.busy; }, 120000);
}

// A letter as a 200 dpi scan of an A5 page, saved as PNG at `path`.
bool draw_scan(const QString& path) {
  QImage page(1654, 1166, QImage::Format_RGB32);
  page.fill(QColor("#FCFCFA"));
  QPainter painter(&page);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(QColor("#202020"));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(46);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QPointF(130, 170), QStringLiteral("Договор поставки № 15-П"));
  font.setBold(false);
  font.setPixelSize(40);
  painter.setFont(font);
  const char* const lines[] = {"г. Москва, 12.03.2024",
                               "Поставщик: ООО «Техносфера», ИНН 7707083893",
                               "Директор Иванов Иван Иванович",
                               "Телефон +7 999 123-45-67",
                               "Покупатель: ООО «Северный ветер»",
                               "Подпись: ____________  Иванов И. И."};
  double y = 300;
  for (const char* line : lines) {
    painter.drawText(QPointF(130, y), QString::fromUtf8(line));
    y += 120;
  }
  painter.end();
  return page.save(path, "PNG");
}

bool settle_pages(PageView* view) {
  return view != nullptr && QTest::qWaitFor([&] { return view->showing(); }, 60000);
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
  install_qt_translations();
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

  // The sheet choice of the workbook, one sheet left out, then cancelled: the batch stays whole.
  for (const Source& source : window.session->sources) {
    if (!source.name.ends_with(".xlsx")) continue;
    window.choose_sheets(source.file_id);
    if (!window.sheets_dialog) {
      ok = false;
      break;
    }
    auto* sheets = window.sheets_dialog->findChild<QTableWidget*>(QStringLiteral("sheetTable"));
    if (sheets != nullptr && sheets->rowCount() > 1)
      checkbox_in(sheets, sheets->rowCount() - 1, 0)->setChecked(false);
    ok = save_with_dialog(window, *window.sheets_dialog, folder, "16-sheets.png") && ok;
    window.sheets_dialog->reject();
    break;
  }

  // One picture while the analysis runs: taken as it starts, before the first file is done.
  window.start_analysis();
  ok = save(window, folder, "2-analysis-running.png", false) && ok;
  ok = wait_idle(window) && ok;
  ok = save(window, folder, "3-analysis-done.png") && ok;
  window.go_step(2);
  QTest::qWait(50);
  ok = save(window, folder, "4-categories.png") && ok;

  window.go_step(3);
  // The details of one value: the first row that is in more than one place.
  int row = 0;
  for (int r = 0; r < window.findings_table->model()->rowCount(); ++r) {
    const QModelIndex mentions = window.findings_table->model()->index(r, 3);
    if (mentions.data().toInt() > 1) {
      row = r;
      break;
    }
  }
  window.findings_table->selectRow(row);
  ok = save(window, folder, "5-review.png") && ok;
  when_dialog_opens(window, folder, "6-review-details.png", &ok,
                    [](QWidget& dialog) { static_cast<QDialog&>(dialog).reject(); });
  window.show_finding();

  // The side-by-side preview of a DOCX and of a workbook, and the full preview of a workbook.
  window.review_tabs->setCurrentWidget(window.preview_tab);
  const auto show_file = [&](const char* suffix) {
    for (int i = 0; i < window.preview_file->count(); ++i) {
      if (window.preview_file->itemText(i).endsWith(QLatin1String(suffix)))
        window.preview_file->setCurrentIndex(i);
    }
  };
  show_file(".docx");
  ok = save(window, folder, "7-preview-docx.png") && ok;
  show_file(".xlsx");
  ok = save(window, folder, "8-preview-xlsx.png") && ok;
  window.preview_anonymized();
  ok = wait_idle(window) && ok;
  if (window.full_preview) {
    window.full_preview->showNormal();
    window.full_preview->resize(1280, 850);
    ok = save(*window.full_preview, folder, "9-full-preview.png") && ok;
    window.full_preview->close();
  } else {
    ok = false;
  }
  window.review_tabs->setCurrentIndex(0);

  const QString output = QString::fromStdString((data / "copies").string());
  QDir().mkpath(output);
  when_dialog_opens(window, folder, "10-presave-review.png", &ok, [](QWidget& dialog) {
    auto& box = static_cast<QMessageBox&>(dialog);
    for (QAbstractButton* b : box.buttons()) {
      if (box.buttonRole(b) == QMessageBox::AcceptRole) b->click();
    }
  });
  window.export_to(output);
  ok = wait_idle(window) && ok;
  ok = window.current_step == 4 && ok;
  ok = save(window, folder, "11-result.png") && ok;

  // The letter comes back edited around its tokens: the restore section after its check, then
  // the history with the operation chosen, the settings and the help.
  if (window.build_result && !window.build_result->outputs.empty()) {
    const std::filesystem::path letter = window.build_result->outputs.front();
    std::string text = read_whole_file(letter);
    const size_t at = text.find("Подписал:");
    if (at != std::string::npos) text.replace(at, std::string("Подписал:").size(), "Подписала:");
    replace_file_atomically(letter, text, ".tour-");
    window.navigate(1);
    window.set_restore_file(QString::fromStdString(letter.string()));
    ok = wait_idle(window) && ok;
    window.validate_dialog();
    ok = wait_idle(window) && ok;
    ok = save(window, folder, "12-restore.png") && ok;
  }
  window.navigate(2);
  ok = wait_idle(window) && ok;
  if (window.history_table->rowCount() > 0) window.history_table->setCurrentCell(0, 0);
  ok = save(window, folder, "13-history.png") && ok;
  window.navigate(3);
  ok = save(window, folder, "14-settings.png") && ok;
  window.navigate(4);
  ok = save(window, folder, "15-help.png") && ok;

  // A scan in a window of its own: the setting on, recognized, analysed, in the preview.
  const std::filesystem::path scans_data = data / "scans";
  SaasWindow scans(std::make_unique<Session>(std::make_shared<MemoryVault>(), scans_data));
  scans.resize(1360, 900);
  scans.show();
  scans.scans_toggle->setChecked(true);
  const QString letter = QString::fromStdString((data / "Договор-скан.png").string());
  ok = draw_scan(letter) && ok;
  scans.import_paths({letter});
  ok = wait_idle(scans) && !scans.session->sources.empty() && ok;
  scans.start_analysis();
  ok = wait_idle(scans) && ok;
  scans.go_step(3);
  scans.review_tabs->setCurrentWidget(scans.preview_tab);
  ok = settle_pages(scans.copy_view.pages) && settle_pages(scans.source_view.pages) && ok;
  ok = save(scans, folder, "17-scan-preview.png") && ok;

  // The city was not found: a rectangle over it, hidden as a custom value.
  if (scans.source_view.pages != nullptr) {
    PageCanvas* canvas = scans.source_view.pages->canvas;
    const auto at = [canvas](double x, double y) {
      return QPoint(qRound(x * canvas->width()), qRound(y * canvas->height()));
    };
    QTest::mousePress(canvas, Qt::LeftButton, {}, at(0.07, 0.215));
    QTest::mouseMove(canvas, at(0.22, 0.275));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, at(0.22, 0.275));
    when_dialog_opens(scans, folder, "18-scan-region.png", &ok, [](QWidget& dialog) {
      if (auto* buttons = dialog.findChild<QDialogButtonBox*>())
        buttons->button(QDialogButtonBox::Save)->click();
    });
    ok = scans.manual_dialog() && ok;
    ok = settle_pages(scans.copy_view.pages) && ok;
  }

  // Saving asks for the pages to be confirmed in the full preview first.
  const QString scan_output = QString::fromStdString((scans_data / "copies").string());
  QDir().mkpath(scan_output);
  scans.export_to(scan_output);
  if (scans.full_preview && scans.full_preview->page_view != nullptr) {
    scans.full_preview->showNormal();
    scans.full_preview->resize(1280, 850);
    ok = settle_pages(scans.full_preview->page_view) && ok;
    ok = save(*scans.full_preview, folder, "19-scan-confirm.png") && ok;
    scans.full_preview->close();
  } else {
    ok = false;
  }
  std::filesystem::remove_all(data);
  return ok ? 0 : 1;
}
