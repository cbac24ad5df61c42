// The previews as a person uses them: the side-by-side view with its limits and notes, a cell
// chosen in it for a fragment by hand, and the full preview with search, a fragment marked in it
// and the copy saved afterwards.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/findings.hpp"
#include "anonymizer/ui/full_preview.hpp"
#include "anonymizer/ui/window.hpp"
#include "window_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
using namespace window_support;

namespace {

QPushButton* button_named(QWidget& parent, const QString& text) {
  for (QPushButton* b : parent.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

}  // namespace

class PreviewTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  std::unique_ptr<SaasWindow> analyzed(const QStringList& files) {
    auto w = window_in(dir_.path() + QStringLiteral("/data"));
    w->import_paths(files);
    if (!wait_idle(*w)) return nullptr;
    w->start_analysis();
    if (!wait_idle(*w)) return nullptr;
    w->go_step(3);
    return w;
  }

  QString write(const QString& name, const QByteArray& bytes) {
    return write_file(dir_.path(), name, bytes);
  }

 private slots:
  // A long text: 400 lines and the note; the source marks, the copy shows tokens in purple; the
  // drawing waits until the tab is shown.
  void a_long_text_side_by_side() {
    QByteArray text = "Подписал: Иванов Иван Иванович\n";
    for (int i = 2; i <= 1000; ++i)
      text += "Строка " + QByteArray::number(i) + "\n";
    auto w = analyzed({write(QStringLiteral("длинный.txt"), text)});
    QVERIFY(w);
    QVERIFY(w->source_view.text->toPlainText().isEmpty());  // the tab is not shown yet
    w->review_tabs->setCurrentWidget(w->preview_tab);
    QVERIFY(!w->source_view.text->isHidden() && w->source_view.grid->isHidden());
    QCOMPARE(w->source_view.text->toPlainText().count(QLatin1Char('\n')), 400);
    QCOMPARE(w->source_view.note->text(),
             QStringLiteral("Показано начало файла. В копию попадёт весь текст."));
    QVERIFY(w->source_view.text->toHtml().contains(QStringLiteral("Иванов Иван Иванович")));
    QVERIFY(
        w->copy_view.text->toPlainText().startsWith(QStringLiteral("Подписал: [[PERSON_001]]")));
    QVERIFY(w->copy_view.text->toHtml().contains(QStringLiteral("#6655f5")));
    QVERIFY(w->preview_file->isHidden());  // one file: no picker

    // Leaving the value out shows at once on the copy side.
    w->findings_filter->setData(w->findings_filter->index(0, 0), Qt::Unchecked, Qt::CheckStateRole);
    QVERIFY(w->copy_view.text->toPlainText().startsWith(QStringLiteral("Подписал: Иванов")));
  }

  // A wide table: 100 columns with the column note (the row limit is the engine test's); a cell
  // chosen in the source grid goes to the fragment dialog with the cell scope.
  void a_wide_table_and_a_cell_for_a_fragment() {
    QByteArray csv;
    for (int r = 0; r < 30; ++r) {
      for (int c = 0; c < 120; ++c)
        csv += (c ? ";" : "") + QByteArray::number(r) + "x" + QByteArray::number(c);
      csv += "\n";
    }
    auto w = analyzed({write(QStringLiteral("широкая.csv"), csv),
                       write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n")});
    QVERIFY(w);
    w->review_tabs->setCurrentWidget(w->preview_tab);
    QVERIFY(!w->preview_file->isHidden());
    w->preview_file->setCurrentIndex(w->preview_file->findText(QStringLiteral("широкая.csv")));
    QTableWidget* grid = w->source_view.grid;
    QCOMPARE(grid->rowCount(), 30);
    QCOMPARE(grid->columnCount(), 100);
    QCOMPARE(grid->horizontalHeaderItem(27)->text(), QStringLiteral("AB"));
    QCOMPARE(w->source_view.note->text(),
             QStringLiteral("Показаны первые 100 столбцов; все данные остаются в файле."));

    grid->setCurrentCell(6, 2);  // C7
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* scope = dialog.findChild<QComboBox*>(QStringLiteral("manualScope"));
      QCOMPARE(scope->count(), 3);
      QCOMPARE(scope->currentData().toString(), QStringLiteral("cell"));
      QCOMPARE(dialog.findChild<QPlainTextEdit*>(QStringLiteral("manualText"))->toPlainText(),
               QStringLiteral("6x2"));
      dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    QVERIFY(w->manual_dialog());
    bool found = false;
    for (const Finding& f : w->session->findings)
      found = found || (f.manual && f.cell == "C7" && f.surface == U"6x2");
    QVERIFY(found);
    QVERIFY(grid->item(6, 2) != nullptr);
    QCOMPARE(w->copy_view.grid->item(6, 2)->text(), QStringLiteral("[[CUSTOM_001]]"));
  }

  // A fragment marked in the full preview becomes a finding, the open preview shows its token,
  // and the next saved copy carries it; search wraps around.
  void a_fragment_marked_in_the_full_preview() {
    auto w = analyzed({write(QStringLiteral("заметка.txt"),
                             "Объект: Северный склад\nИванов Иван Иванович\nСеверный склад\n")});
    QVERIFY(w);
    w->review_tabs->setCurrentWidget(w->preview_tab);
    w->preview_anonymized();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->full_preview);
    FullPreview& full = *w->full_preview;
    QCOMPARE(full.windowTitle(), QStringLiteral("Полный просмотр — заметка.txt"));
    QCOMPARE(full.status->text(), QStringLiteral("Весь текст без ограничения строк."));
    QVERIFY(full.text->toPlainText().contains(QStringLiteral("[[PERSON_001]]")));
    QCOMPARE(full.text->extraSelections().size(), 1);

    full.search->setText(QStringLiteral("северный"));
    full.find_next();
    QCOMPARE(full.text->textCursor().selectionStart(), 8);
    full.find_next();
    full.find_next();  // past the last hit: from the start again
    QCOMPARE(full.text->textCursor().selectionStart(), 8);
    QTextCursor cursor = full.text->textCursor();
    cursor.setPosition(8);
    cursor.setPosition(22, QTextCursor::KeepAnchor);
    full.text->setTextCursor(cursor);
    QCOMPARE(full.selected_fragment(), QStringLiteral("Северный склад"));

    on_next_modal<QDialog>([](QDialog& dialog) {
      QCOMPARE(dialog.findChild<QPlainTextEdit*>(QStringLiteral("manualText"))->toPlainText(),
               QStringLiteral("Северный склад"));
      dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    button_named(full, QStringLiteral("Обезличить фрагмент"))->click();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->full_preview);
    QCOMPARE(full.status->text(), QStringLiteral("Выбор обновлён. Фиолетовым выделены токены. "
                                                 "Сохраните новую обезличенную копию в основном "
                                                 "окне."));
    QVERIFY(!full.text->toPlainText().contains(QStringLiteral("Северный")));
    QCOMPARE(full.text->extraSelections().size(), 3);

    const QString out = dir_.path() + QStringLiteral("/out");
    QDir().mkpath(out);
    accept_next_review();
    w->export_to(out);
    QVERIFY(wait_idle(*w));
    QVERIFY(w->build_result);
    const std::string copy = read_whole_file(w->build_result->outputs.front());
    QVERIFY(copy.find("Северный") == std::string::npos);
    QVERIFY(copy.find("[[CUSTOM_001]]") != std::string::npos);
    full.close();

    // The saved copy opens in the full preview with the desktop's program offered.
    w->preview_output();
    QVERIFY(w->full_preview);
    QVERIFY(
        button_named(*w->full_preview, QStringLiteral("Открыть файл в программе по умолчанию")));
    QVERIFY(w->full_preview->text->toPlainText().contains(QStringLiteral("[[CUSTOM_001]]")));
    w->full_preview->close();
  }

  void the_full_preview_of_a_workbook() {
    auto w = analyzed({QStringLiteral(FIXTURES_DIR "/office/register.xlsx")});
    QVERIFY(w);
    w->review_tabs->setCurrentWidget(w->preview_tab);
    QCOMPARE(w->preview_sheet->itemText(1), QStringLiteral("Скрытый · скрытый"));
    w->preview_anonymized();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->full_preview);
    FullPreview& full = *w->full_preview;
    QVERIFY(!full.table->isHidden() && full.text->isHidden());
    QCOMPARE(full.sheet_pick->count(), 2);
    QVERIFY(full.status->text().startsWith(QStringLiteral("Весь лист: 6 строк × 5 колонок.")));
    full.search->setText(QStringLiteral("[[inn"));
    full.find_next();
    QCOMPARE(full.status->text(), QStringLiteral("Совпадение 1 из 2: B2"));
    full.find_next();
    full.find_next();
    QCOMPARE(full.status->text(), QStringLiteral("Совпадение 1 из 2: B2"));
    full.search->setText(QStringLiteral("нет такого"));
    full.find_next();
    QCOMPARE(full.status->text(), QStringLiteral("Совпадений на этом листе нет."));
    full.zoom->setValue(150);
    QCOMPARE(full.table->horizontalHeader()->defaultSectionSize(), 330);
    QCOMPARE(full.table->verticalHeader()->defaultSectionSize(), 48);
    full.close();
  }
};

QTEST_MAIN(PreviewTest)
#include "test_preview.moc"
