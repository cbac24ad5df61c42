// The first half of the wizard as a person uses it: files in (formats, duplicates, unreadable
// files, removing, clearing), the analysis job with cancel and retry, and the categories.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <set>

#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/window.hpp"
#include "window_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
using namespace window_support;

namespace {

QString cell(QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item == nullptr ? QString() : item->text();
}

const char* const kFormatsNotice =
    "Поддерживаются XLSX, XLS, CSV, DOCX и TXT. PDF, сканы и фотографии временно отключены. "
    "Старый Word (.doc) сохраните локально как DOCX.";

}  // namespace

class WorkflowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  std::unique_ptr<SaasWindow> window() { return window_in(dir_.path() + QStringLiteral("/data")); }

  QString write(const QString& name, const QByteArray& bytes) {
    return write_file(dir_.path(), name, bytes);
  }

 private slots:
  void size_text_follows_the_rounding_rule() {
    const std::pair<qint64, const char*> cases[] = {
        {0, "1 КБ"},          {1536, "2 КБ"},      {2560, "2 КБ"},
        {1048575, "1024 КБ"}, {1048576, "1.0 МБ"}, {1572864, "1.5 МБ"},
    };
    for (const auto& [bytes, expected] : cases)
      QCOMPARE(SaasWindow::size_text(bytes), QString::fromUtf8(expected));
  }

  // Only the five formats are taken; a drop of nothing else says why, a mixed one says nothing.
  void only_the_five_formats_are_taken() {
    auto w = window();
    const QString pdf = write(QStringLiteral("скан.pdf"), "%PDF-1.4");
    const QString doc = write(QStringLiteral("старый.doc"), "\xD0\xCF\x11\xE0");
    w->import_paths({pdf, doc});
    QVERIFY(!w->busy);
    QCOMPARE(w->notice->text(), QString::fromUtf8(kFormatsNotice));
    QVERIFY(w->session->sources.empty());

    const QString txt = write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n");
    w->import_paths({pdf, txt});
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->session->sources.size(), size_t{1});
    QVERIFY(w->notice->isHidden());
    QCOMPARE(w->file_list->rowCount(), 1);
    QCOMPARE(cell(w->file_list, 0, 0), QStringLiteral("письмо.txt"));
    QCOMPARE(cell(w->file_list, 0, 1), QStringLiteral("TXT"));
    QCOMPARE(cell(w->file_list, 0, 3), QStringLiteral("Загружен"));
    QVERIFY(w->analyze_button->isEnabled());
  }

  // A duplicate and an unreadable file each become a red row with the reason; "×" on such a row
  // removes only that row; clearing asks first and No keeps everything.
  void error_rows_removing_and_clearing() {
    auto w = window();
    const QString txt = write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n");
    const QString broken = write(QStringLiteral("сломан.csv"), "a;b\n\"x");
    w->import_paths({txt});
    QVERIFY(wait_idle(*w));
    w->import_paths({txt, broken});
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Не загружено: 1. Уже в списке: 1. Причины указаны "
                                               "в списке файлов."));
    QCOMPARE(w->file_list->rowCount(), 3);
    QCOMPARE(cell(w->file_list, 1, 3), QStringLiteral("Файл уже в списке"));
    QCOMPARE(cell(w->file_list, 2, 0), QStringLiteral("сломан.csv"));
    QCOMPARE(cell(w->file_list, 2, 2), QStringLiteral("—"));
    QVERIFY(!cell(w->file_list, 2, 3).isEmpty());

    qobject_cast<QPushButton*>(w->file_list->cellWidget(1, 4))->click();
    QCOMPARE(w->file_list->rowCount(), 2);
    QCOMPARE(w->session->sources.size(), size_t{1});
    QCOMPARE(cell(w->file_list, 1, 0), QStringLiteral("сломан.csv"));

    qobject_cast<QPushButton*>(w->file_list->cellWidget(0, 4))->click();  // the source itself
    QVERIFY(w->session->sources.empty());
    QVERIFY(!w->analyze_button->isEnabled());
    QVERIFY(w->clear_button->isEnabled());  // an error row is still there

    answer_next_question(QMessageBox::No);
    w->clear_files();
    QCOMPARE(w->file_list->rowCount(), 1);
    answer_next_question(QMessageBox::Yes);
    w->clear_files();
    QCOMPARE(w->file_list->rowCount(), 0);
    QVERIFY(!w->clear_button->isEnabled());
  }

  void analysis_can_be_cancelled_and_retried() {
    auto w = window();
    // Enough files that the cancellation, asked for at once, lands between two of them.
    QStringList files;
    for (int i = 0; i < 40; ++i) {
      files << write(QStringLiteral("письмо %1.txt").arg(i),
                     QByteArray(2000, 'x') + "\nПодписал Иванов Иван Иванович.\n");
    }
    w->import_paths(files);
    QVERIFY(wait_idle(*w));
    w->start_analysis();
    w->cancel_job();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->analysis_title->text(), QStringLiteral("Анализ отменён"));
    QCOMPARE(w->maximum_step, 1);
    QVERIFY(!w->analyzed);
    QVERIFY(!w->continue_analysis->isEnabled());

    w->retry_button->click();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->analysis_title->text(), QStringLiteral("Анализ завершён"));
    QCOMPARE(w->maximum_step, 3);
    QCOMPARE(w->current_step, 1);
    QVERIFY(w->continue_analysis->isEnabled());
    QVERIFY(w->analysis_summary->text().startsWith(QStringLiteral("Найдено ")));
  }

  // From the four kinds of file to the categories step, with the counts the session has.
  void files_to_categories_with_real_fixtures() {
    auto w = window();
    const QString office = QStringLiteral(FIXTURES_DIR "/office/");
    w->import_paths(
        {write(QStringLiteral("письмо.txt"),
               "Подписал Иванов Иван Иванович, тел. +7 999 123-45-67.\n"),
         write(QStringLiteral("реестр.csv"), "ФИО;ИНН\nПетров Пётр Петрович;7707083893\n"),
         office + QStringLiteral("contract.docx"), office + QStringLiteral("register.xlsx")});
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->session->sources.size(), size_t{4});
    QCOMPARE(w->file_list->rowCount(), 4);
    QVERIFY(!cell(w->file_list, 3, 5).isEmpty());  // a workbook shows its sheets
    w->analyze_button->click();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->analyzed);
    w->continue_analysis->click();
    QCOMPARE(w->current_step, 2);

    std::map<std::string, std::pair<std::set<std::u32string>, int>> expected;
    for (const Finding& f : w->session->findings) {
      expected[f.entity_type].first.insert(f.norm);
      ++expected[f.entity_type].second;
    }
    QCOMPARE(w->category_boxes.size(), expected.size());
    for (const auto& [kind, counts] : expected) {
      Toggle* toggle = w->category_boxes.at(kind);
      const QString text =
          QStringLiteral("%1 знач. · %2 упом.").arg(counts.first.size()).arg(counts.second);
      bool shown = false;
      for (QLabel* label : toggle->parentWidget()->findChildren<QLabel*>())
        shown = shown || label->text() == text;
      QVERIFY2(shown, kind.c_str());
    }

    // Switching a category off and on selects all of its findings.
    Toggle* persons = w->category_boxes.at("PERSON");
    persons->click();
    for (const Finding& f : w->session->findings)
      if (f.entity_type == "PERSON") QVERIFY(!f.selected);
    persons->click();
    for (const Finding& f : w->session->findings)
      if (f.entity_type == "PERSON") QVERIFY(f.selected);
    // "Снять все" clears every choice.
    w->select_all(false);
    for (const Finding& f : w->session->findings)
      QVERIFY(!f.selected);
  }
};

QTEST_MAIN(WorkflowTest)
#include "test_workflow.moc"
