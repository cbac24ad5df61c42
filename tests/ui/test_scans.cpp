// Scans in the window with the real reader: the setting that lets them in, a page shown with the
// regions the copy covers, a missed region drawn with the mouse and hidden, and saving that first
// asks for the pages to be confirmed and then writes the copy into the folder chosen before.
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/full_preview.hpp"
#include "anonymizer/ui/page_view.hpp"
#include "anonymizer/ui/window.hpp"
#include "window_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
using namespace window_support;

namespace {

const char* const kFormatsNotice =
    "Поддерживаются XLSX, XLS, CSV, DOCX и TXT. PDF, сканы и фотографии временно отключены. "
    "Старый Word (.doc) сохраните локально как DOCX.";

// A 200 dpi picture of a short letter: a person's name and an INN among plain words.
QByteArray letter_png() {
  QImage image(1654, 620, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(44);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QPointF(120, 140), QStringLiteral("Договор поставки № 15"));
  painter.drawText(QPointF(120, 280), QStringLiteral("Директор Иванов Иван Иванович"));
  painter.drawText(QPointF(120, 420), QStringLiteral("ИНН 7707083893"));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QString cell(QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item == nullptr ? QString() : item->text();
}

// Drags a rectangle over the canvas with the left button.
void drag(QWidget* canvas, QPoint from, QPoint to) {
  QTest::mousePress(canvas, Qt::LeftButton, {}, from);
  QTest::mouseMove(canvas, to);
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
}

}  // namespace

class ScanTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
#ifdef VISTREL_PATH
    qputenv("ANONYMIZER_VISTREL", VISTREL_PATH);
#else
    QSKIP("the scan reader is not built");
#endif
  }

  // Off (the default): PDF files and images are refused as before. On: they are taken, and the
  // refusal of what is still not taken no longer calls them switched off.
  void the_setting_lets_scans_in() {
    auto w = window_in(dir_.path() + QStringLiteral("/setting"));
    QCOMPARE(w->scans_toggle->objectName(), QStringLiteral("scanSetting"));
    QCOMPARE(w->scans_toggle->accessibleName(),
             QStringLiteral("Сканы и фотографии (распознавание на этом компьютере)"));
    QVERIFY(!w->scans_toggle->isChecked());
    const QString doc = write_file(dir_.path(), QStringLiteral("старый.doc"), "doc");
    const QString pdf = write_file(dir_.path(), QStringLiteral("скан.PDF"), "%PDF-1.4");
    struct Case {
      bool on;
      QStringList paths;
      QString notice;  // empty: taken in
    };
    const QString refused_with_scans = QStringLiteral(
        "Поддерживаются XLSX, XLS, CSV, DOCX, TXT, PDF и изображения (PNG, JPG, TIFF, BMP, HEIC). "
        "Старый Word (.doc) сохраните локально как DOCX.");
    for (const Case& c : {Case{false, {pdf, doc}, QString::fromUtf8(kFormatsNotice)},
                          Case{true, {doc}, refused_with_scans}, Case{true, {pdf, doc}, {}}}) {
      w->scans_toggle->setChecked(c.on);
      w->show_notice(QString());
      w->import_paths(c.paths);
      QVERIFY(wait_idle(*w, 120000));
      if (!c.notice.isEmpty()) {
        QCOMPARE(w->notice->text(), c.notice);
        QVERIFY(w->session->sources.empty() && w->import_errors.empty());
      } else {
        // The broken PDF reached the reader and came back as an error row.
        QCOMPARE(w->import_errors.size() + w->session->sources.size(), size_t(1));
      }
    }

    // Kept with the other settings, only when on, and read back by the next window.
    for (const bool on : {true, false}) {
      w->scans_toggle->setChecked(on);
      w->save_preferences();
      QVERIFY(wait_idle(*w));
      const Json stored = Json::parse(w->session->vault->get("ui-preferences"));
      QCOMPARE(stored.contains("scans"), on);
      SaasWindow next(std::make_unique<Session>(
          w->session->vault, (dir_.path() + QStringLiteral("/next")).toStdString()));
      QCOMPARE(next.scans_toggle->isChecked(), on);
    }
  }

  void a_scan_from_import_to_a_saved_copy() {
    const QString png = write_file(dir_.path(), QStringLiteral("письмо.png"), letter_png());
    auto w = window_in(dir_.path() + QStringLiteral("/data"));
    w->resize(1360, 900);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->scans_toggle->setChecked(true);
    w->import_paths({png});
    QVERIFY(wait_idle(*w, 120000));
    QCOMPARE(w->session->sources.size(), size_t(1));
    QCOMPARE(cell(w->file_list, 0, 3),
             QStringLiteral("Распознано: 1 стр. · проверьте распознавание"));

    w->start_analysis();
    QVERIFY(wait_idle(*w, 120000));
    bool inn = false;
    bool person = false;
    for (const Finding& f : w->session->findings) {
      inn = inn || (f.entity_type == "INN" && f.surface == U"7707083893");
      person = person || f.entity_type == "PERSON";
    }
    QVERIFY(inn);
    QVERIFY(person);

    // The side-by-side preview: the page itself, masks on the copy side only.
    w->go_step(3);
    w->review_tabs->setCurrentWidget(w->preview_tab);
    QCOMPARE(w->preview_sheet->itemText(0), QStringLiteral("Страницы"));
    PageView* copy = w->copy_view.pages;
    PageView* original = w->source_view.pages;
    QVERIFY(copy != nullptr && original != nullptr);
    QVERIFY(w->copy_view.text->isHidden() && w->copy_view.grid->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(copy->showing() && original->showing(), 60000);
    QVERIFY(!copy->canvas->regions.empty());
    QVERIFY(original->canvas->regions.empty());
    QCOMPARE(w->copy_view.note->text(),
             QStringLiteral("Исходный вид страницы сохранён. Выделите мышью область и нажмите "
                            "«Обезличить фрагмент». Фиолетовым отмечены замены."));

    // "Договор" was not found: a rectangle over it, hidden by hand.
    PageCanvas* canvas = original->canvas;
    const QSize size = canvas->size();
    const auto at = [&](double x, double y) {
      return QPoint(qRound(x * size.width()), qRound(y * size.height()));
    };
    drag(canvas, at(0.06, 0.12), at(0.22, 0.26));
    QVERIFY(original->selected_region.has_value());
    QString title;
    QString hint;
    QString kind;
    on_next_modal<QDialog>([&](QDialog& box) {
      title = box.windowTitle();
      for (QLabel* l : box.findChildren<QLabel*>()) {
        if (l->objectName() == QLatin1String("hint")) hint = l->text();
      }
      kind = box.findChild<QComboBox*>(QStringLiteral("regionKind"))->currentData().toString();
      box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    const size_t before = w->session->findings.size();
    QVERIFY(w->manual_dialog());
    QCOMPARE(title, QStringLiteral("Обезличить область страницы"));
    QCOMPARE(hint, QStringLiteral("Выбранная область будет удалена из копии и заменена токеном."));
    QCOMPARE(kind, QStringLiteral("CUSTOM"));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Область скрыта. Сохраните новую обезличенную копию."));
    QCOMPARE(w->session->findings.size(), before + 1);
    const Finding& marked = w->session->findings.back();
    QCOMPARE(QString::fromStdString(marked.origin), QStringLiteral("region"));
    QVERIFY(marked.region.has_value());
    QVERIFY(std::abs(marked.region->x - 0.06) < 0.01);
    // The copy side renders again with one more region.
    QTRY_VERIFY_WITH_TIMEOUT(copy->showing() && copy->canvas->regions.size() >= 2, 60000);

    // Saving: the pages are looked at first, nothing is written until they are confirmed.
    const QString out = dir_.path() + QStringLiteral("/copies");
    QDir().mkpath(out);
    w->export_to(out);
    QVERIFY(!w->busy);
    QCOMPARE(w->notice->text(), QStringLiteral("Перед сохранением проверьте страницы и нажмите "
                                               "«Подтвердить просмотр страниц»."));
    QVERIFY(w->full_preview);
    FullPreview* preview = w->full_preview;
    QVERIFY(preview->page_view != nullptr && preview->page_view->fit_page);
    QVERIFY(preview->table->isHidden() && preview->text->isHidden());
    QCOMPARE(preview->status->text(),
             QStringLiteral("Исходный вид страниц. Выделите область мышью для ручного "
                            "обезличивания."));
    QPushButton* confirm = preview->confirm_button;
    QVERIFY(confirm != nullptr);
    QCOMPARE(confirm->text(), QStringLiteral("Подтвердить просмотр страниц"));
    QTRY_VERIFY_WITH_TIMEOUT(preview->page_view->showing(), 60000);
    QVERIFY(confirm->isEnabled());
    QVERIFY(preview->page_view->regions.size() >= 2);
    QVERIFY(QDir(out).isEmpty());

    // Search in the recognized text; the zoom box zooms the page.
    preview->search->setText(QStringLiteral("иванов"));
    preview->find_next();
    QCOMPARE(preview->status->text(),
             QStringLiteral("Найдено на странице 1. Текст OCR используется только для поиска."));
    preview->search->setText(QStringLiteral("Петров"));
    preview->find_next();
    QCOMPARE(preview->status->text(),
             QStringLiteral("Распознанный текст не содержит совпадений. Проверьте страницу "
                            "визуально."));
    const int width = preview->page_view->canvas->width();
    preview->zoom->setValue(50);
    QCOMPARE(preview->page_view->zoom_factor, 0.5);
    QVERIFY(preview->page_view->canvas->width() < width);

    // A region drawn in the full preview is hidden there too, and the preview shows it.
    const size_t regions = preview->page_view->regions.size();
    PageCanvas* big = preview->page_view->canvas;
    drag(big, QPoint(qRound(big->width() * 0.05), qRound(big->height() * 0.75)),
         QPoint(qRound(big->width() * 0.3), qRound(big->height() * 0.9)));
    QVERIFY(preview->selected_region().has_value());
    on_next_modal<QDialog>([](QDialog& box) {
      box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    for (QPushButton* b : preview->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Обезличить фрагмент")) b->click();
    }
    QVERIFY(!w->busy);
    QCOMPARE(w->session->findings.back().origin, std::string("region"));
    QCOMPARE(preview->page_view->regions.size(), regions + 1);
    QTRY_VERIFY_WITH_TIMEOUT(preview->page_view->showing(), 60000);
    QVERIFY(confirm->isEnabled());

    accept_next_review();
    confirm->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->full_preview, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(w->build_result.has_value() && !w->busy, 120000);
    QVERIFY(w->session->sources.front().ocr_info->at("reviewed").get<bool>());
    QCOMPARE(cell(w->file_list, 0, 3), QStringLiteral("Распознано: 1 стр. · проверено"));
    QCOMPARE(w->build_result->outputs.size(), size_t(1));
    const QString saved = QString::fromStdString(w->build_result->outputs.front().string());
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(out).absoluteFilePath());
    QVERIFY(QFileInfo(saved).size() > 0);
    QCOMPARE(w->current_step, 4);
  }
};

QTEST_MAIN(ScanTest)
#include "test_scans.moc"
