// The first half of the wizard as a person uses it: files in (formats, duplicates, unreadable
// files, removing, clearing), the sheet choice of a workbook, the analysis job with cancel and
// retry, and the categories.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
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
#include "docx_support.hpp"
#include "window_support.hpp"
#include "xlsx_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
using namespace window_support;

namespace {

// A cell without an item reads as empty text, so a missing cell shows up as a failed comparison
// and not as a crash.
QString cell(QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item == nullptr ? QString() : item->text();
}

// A narrow string in UTF-8, so comparisons go through QString::fromUtf8.
const char* const kFormatsNotice =
    "Поддерживаются XLSX, XLS, CSV, DOCX и TXT. PDF, сканы и фотографии временно отключены. "
    "Старый Word (.doc) сохраните локально как DOCX.";

// Shown after every accepted choice of sheets, whether or not an analysis follows it.
const char* const kSheetsApplied =
    "Выбор листов применён. Итоговый файл будет содержать только выбранные вкладки.";

// A workbook of three sheets; the formula on "Итоги" reads a cell of "Клиенты" and keeps its last
// value.
QByteArray three_sheet_book() {
  using anonymizer::testing::kMainNs;
  using anonymizer::testing::kRelNs;
  // The namespace of the relationship files themselves. It is not the same as kRelNs, which is
  // used for the r:id attributes and as the start of each relationship type; mixing up the two
  // breaks the links between the parts.
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  // Ends in a dot on purpose: "sheet.main+xml" is added for the workbook and "worksheet+xml" for
  // each sheet.
  const std::string type = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  const auto sheet = [&](const std::string& rows) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
           kMainNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
  };
  // Inline strings keep the text in the sheet itself, so the package needs no shared string table.
  const auto text = [](const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
  };
  // The three texts types, book and book_rels are left open here, gain one entry per sheet in the
  // loop and get their closing tags only when the list of parts is built.
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
      type + "sheet.main+xml\"/>";
  std::string book =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook "
      "xmlns=\"" +
      kMainNs + "\" xmlns:r=\"" + kRelNs + "\"><sheets>";
  std::string book_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"" +
      rels_ns + "\">";
  const char* const names[] = {"Клиенты", "Поставщики", "Итоги"};
  // The number ties the pieces together: for i = 2 the sheet is "Поставщики" with sheetId 2 and
  // rId2, and rId2 leads to worksheets/sheet2.xml. The names count from 0, hence i - 1.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\" ContentType=\"" + type +
             "worksheet+xml\"/>";
    book += std::string("<sheet name=\"") + names[i - 1] + "\" sheetId=\"" + n + "\" r:id=\"rId" +
            n + "\"/>";
    book_rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelNs +
                 "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
  }
  // The third sheet matters most: its A2 holds a formula pointing at Клиенты!A2 together with the
  // last value. Dropping "Клиенты" while keeping "Итоги" is therefore refused unless formulas are
  // replaced by their values.
  const anonymizer::testing::Parts parts = {
      {"[Content_Types].xml", types + "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships xmlns=\"" +
           rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", book + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", book_rels + "</Relationships>"},
      {"xl/worksheets/sheet1.xml",
       sheet("<row r=\"1\">" + text("A1", "ФИО") + text("B1", "Телефон") + "</row><row r=\"2\">" +
             text("A2", "Иванов Иван Иванович") + text("B2", "+7 999 123-45-67") + "</row>")},
      {"xl/worksheets/sheet2.xml",
       sheet("<row r=\"1\">" + text("A1", "Контрагент") + text("B1", "ИНН") +
             "</row><row r=\"2\">" + text("A2", "ООО «Ромашка»") +
             "<c r=\"B2\"><v>7707083893</v></c></row>")},
      {"xl/worksheets/sheet3.xml",
       sheet("<row r=\"1\">" + text("A1", "Ответственный") +
             "</row><row r=\"2\"><c r=\"A2\" t=\"str\"><f>Клиенты!A2</f>"
             "<v>Иванов Иван Иванович</v></c></row>")},
  };
  const anonymizer::Bytes package = anonymizer::testing::make_package(parts);
  // The length is passed explicitly because a zip package contains zero bytes, at which a plain C
  // string would end. The bytes are copied, so the result outlives the local package.
  return QByteArray(package.data(), static_cast<qsizetype>(package.size()));
}

// Column 5 of the file list holds the sheets button. Files that are not workbooks have none there,
// and the result is then null.
QPushButton* sheet_button(SaasWindow& w, int row) {
  return qobject_cast<QPushButton*>(w.file_list->cellWidget(row, 5));
}

// Finds the dialog by its object name; null means that none is open, which some tests check for.
QDialog* sheets_dialog(SaasWindow& w) {
  return w.findChild<QDialog*>(QStringLiteral("sheetsDialog"));
}

QTableWidget* sheet_table(QDialog* dialog) {
  return dialog->findChild<QTableWidget*>(QStringLiteral("sheetTable"));
}

// Uses the standard role instead of the caption, so it does not depend on the language of the
// buttons.
QAbstractButton* dialog_button(QDialog* dialog, QDialogButtonBox::StandardButton which) {
  return dialog->findChild<QDialogButtonBox*>()->button(which);
}

// Compares the whole caption and returns the first match, or null. The callers click the result
// directly, so a changed caption in the window has to be changed in the tests too.
QPushButton* button_named(QWidget* parent, const QString& text) {
  for (QPushButton* b : parent->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// The check boxes of the dialog's sheet table, top to bottom.
std::vector<bool> kept_boxes(QDialog* dialog) {
  std::vector<bool> kept;
  QTableWidget* table = sheet_table(dialog);
  for (int row = 0; row < table->rowCount(); ++row)
    kept.push_back(checkbox_in(table, row, 0)->isChecked());
  return kept;
}

}  // namespace

// The tests share one temporary folder: the documents are written straight into it, and the
// windows keep their data in its data subfolder. Tests reuse file names such as письмо.txt, so
// each writes its own files before importing them.
class WorkflowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  std::unique_ptr<SaasWindow> window() { return window_in(dir_.path() + QStringLiteral("/data")); }

  // Returns the full path, ready for import_paths. The name may contain folders, as in the test of
  // a dropped folder.
  QString write(const QString& name, const QByteArray& bytes) {
    return write_file(dir_.path(), name, bytes);
  }

 private slots:
  void size_text_follows_the_rounding_rule() {
    // Whole kilobytes with halves going to the even number and a minimum of 1: 1536 bytes are 1.5
    // and give 2, while 2560 are 2.5 and also give 2. Megabytes with one decimal start at exactly
    // 1048576; one byte less still reads as 1024 КБ.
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
    // With nothing to take, no job is started, so the notice is there at once and no waiting is
    // needed.
    QVERIFY(!w->busy);
    QCOMPARE(w->notice->text(), QString::fromUtf8(kFormatsNotice));
    QVERIFY(w->session->sources.empty());

    const QString txt = write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n");
    w->import_paths({pdf, txt});
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->session->sources.size(), size_t{1});
    // The accepted file also takes away the notice left by the first drop; the PDF next to it is
    // passed over in silence.
    QVERIFY(w->notice->isHidden());
    QCOMPARE(w->file_list->rowCount(), 1);
    QCOMPARE(cell(w->file_list, 0, 0), QStringLiteral("письмо.txt"));
    QCOMPARE(cell(w->file_list, 0, 1), QStringLiteral("TXT"));
    QCOMPARE(cell(w->file_list, 0, 3), QStringLiteral("Загружен"));
    QVERIFY(w->analyze_button->isEnabled());
  }

  // A dropped folder brings its documents and those of its subfolders; lock files, office
  // temporaries, hidden folders and other formats stay out.
  void a_dropped_folder_brings_its_documents() {
    auto w = window();
    write(QStringLiteral("Папка/письмо.txt"), "Иванов Иван Иванович\n");
    write(QStringLiteral("Папка/Архив/реестр.csv"), "ФИО;ИНН\nПетров Пётр Петрович;7707083893\n");
    write(QStringLiteral("Папка/.~lock.реестр.csv#"), "lock");
    write(QStringLiteral("Папка/~$письмо.docx"), "owner");
    write(QStringLiteral("Папка/.скрытая/заметка.txt"), "Сидоров\n");
    write(QStringLiteral("Папка/описание.md"), "текст\n");
    w->import_paths({dir_.path() + QStringLiteral("/Папка")});
    QVERIFY(wait_idle(*w));
    QStringList names;
    for (const Source& source : w->session->sources)
      names << QString::fromStdString(source.name);
    // The order is compared as well: the file from the subfolder comes first although it was
    // written second, so the list does not follow the order of creation.
    QCOMPARE(names, (QStringList{QStringLiteral("реестр.csv"), QStringLiteral("письмо.txt")}));
  }

  // A duplicate and an unreadable file each become a red row with the reason; "×" on such a row
  // removes only that row; clearing asks first and No keeps everything.
  void error_rows_removing_and_clearing() {
    auto w = window();
    const QString txt = write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n");
    // The quote in the second line is opened and never closed, which makes the table unreadable.
    const QString broken = write(QStringLiteral("сломан.csv"), "a;b\n\"x");
    // Imported alone first, so that the same path counts as a duplicate in the next call.
    w->import_paths({txt});
    QVERIFY(wait_idle(*w));
    w->import_paths({txt, broken});
    QVERIFY(wait_idle(*w));
    // The two reasons are counted apart: the broken table is "not loaded", the repeated letter is
    // "already in the list".
    QCOMPARE(w->notice->text(), QStringLiteral("Не загружено: 1. Уже в списке: 1. Причины указаны "
                                               "в списке файлов."));
    // One source and two error rows. The source comes first and the error rows follow it, so the
    // row numbers used below depend on this order.
    QCOMPARE(w->file_list->rowCount(), 3);
    QCOMPARE(cell(w->file_list, 1, 3), QStringLiteral("Файл уже в списке"));
    QCOMPARE(cell(w->file_list, 2, 0), QStringLiteral("сломан.csv"));
    QCOMPARE(cell(w->file_list, 2, 2), QStringLiteral("—"));
    // Only the presence of a reason is checked, not its wording.
    QVERIFY(!cell(w->file_list, 2, 3).isEmpty());

    // Column 4 holds the "×" button. Row 1 is the duplicate, which has the same file name as the
    // real source in row 0; removing it must not take the source along.
    qobject_cast<QPushButton*>(w->file_list->cellWidget(1, 4))->click();
    QCOMPARE(w->file_list->rowCount(), 2);
    QCOMPARE(w->session->sources.size(), size_t{1});
    // The broken file has moved up from row 2 to row 1.
    QCOMPARE(cell(w->file_list, 1, 0), QStringLiteral("сломан.csv"));

    qobject_cast<QPushButton*>(w->file_list->cellWidget(0, 4))->click();  // the source itself
    QVERIFY(w->session->sources.empty());
    QVERIFY(!w->analyze_button->isEnabled());
    QVERIFY(w->clear_button->isEnabled());  // an error row is still there

    // The answer is arranged before the call, because clear_files does not return until its
    // question has been answered.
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
    // No events are processed between these two calls, so the cancel request is made before the
    // window can handle any progress or result of the job.
    w->start_analysis();
    w->cancel_job();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->analysis_title->text(), QStringLiteral("Анализ отменён"));
    QCOMPARE(w->maximum_step, 1);
    // A partly finished analysis does not count: the batch stays unanalysed and the way forward
    // stays shut.
    QVERIFY(!w->analyzed);
    QVERIFY(!w->continue_analysis->isEnabled());

    w->retry_button->click();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->analysis_title->text(), QStringLiteral("Анализ завершён"));
    // Finishing unlocks the steps up to 3 but does not move the user on; the analysis page stays
    // open until the continue button is pressed.
    QCOMPARE(w->maximum_step, 3);
    QCOMPARE(w->current_step, 1);
    QVERIFY(w->continue_analysis->isEnabled());
    QVERIFY(w->analysis_summary->text().startsWith(QStringLiteral("Найдено ")));
  }

  // "Листы" opens the workbook's sheets, all kept; keeping two of three goes back to the upload
  // step and, for an analyzed batch only, analyzes again at once. The dialog then shows the
  // choice made.
  void choosing_sheets_returns_to_upload_and_analyzes_again() {
    // Both passes make the same choice on a new window, and differ only in whether the batch was
    // analysed before the dialog was opened.
    for (const bool analyzed_before : {false, true}) {
      auto w = window();
      w->import_paths({write(QStringLiteral("книга.xlsx"), three_sheet_book())});
      QVERIFY(wait_idle(*w));
      if (analyzed_before) {
        w->analyze_button->click();
        QVERIFY(wait_idle(*w));
        QVERIFY(w->analyzed);
      }
      QPushButton* sheets = sheet_button(*w, 0);
      QCOMPARE(sheets->text(), QStringLiteral("3 из 3"));
      QCOMPARE(sheets->toolTip(), QStringLiteral("Выбрать вкладки для анализа и сохранения"));
      QVERIFY(!sheets->accessibleName().isEmpty());
      sheets->click();
      // A QPointer becomes null when the dialog is deleted, so later checks can ask whether it is
      // gone without touching freed memory.
      QPointer<QDialog> dialog = sheets_dialog(*w);
      QVERIFY(dialog != nullptr);
      QVERIFY(dialog->isVisible());
      // Because the dialog does not block, the click above returns with it open and the test can
      // go on working with it directly.
      QVERIFY(!dialog->isModal());
      QCOMPARE(dialog->windowTitle(), QStringLiteral("Листы Excel — книга.xlsx"));
      QTableWidget* table = sheet_table(dialog);
      const QStringList names = {QStringLiteral("Клиенты"), QStringLiteral("Поставщики"),
                                 QStringLiteral("Итоги")};
      QCOMPARE(table->rowCount(), 3);
      for (int row = 0; row < 3; ++row) {
        QCOMPARE(table->item(row, 1)->text(), names[row]);
        QCOMPARE(checkbox_in(table, row, 0)->accessibleName(),
                 QStringLiteral("Сохранить лист: ") + names[row]);
      }
      QCOMPARE(kept_boxes(dialog), (std::vector<bool>{true, true, true}));

      checkbox_in(table, 1, 0)->click();
      // Created only now, so it records the page changes caused by saving and not those of an
      // earlier analysis.
      QSignalSpy shown(w->steps, &QStackedWidget::currentChanged);
      dialog_button(dialog, QDialogButtonBox::Save)->click();
      // Applying the choice is a background job of its own, so the window is busy as soon as Save
      // is pressed.
      QVERIFY(w->busy);
      QCOMPARE(w->_job_name, QStringLiteral("Выбор листов"));
      if (analyzed_before) {
        // The analysis follows the choice at once, and the notice stays while it runs.
        QVERIFY(QTest::qWaitFor([&] { return w->_job_name == QStringLiteral("Анализ"); }));
        QCOMPARE(w->notice->text(), QString::fromUtf8(kSheetsApplied));
        // The window was never shown, so isVisible would be false for all its parts. isVisibleTo
        // asks whether the notice would be seen if the window were.
        QVERIFY(w->notice->isVisibleTo(w.get()));
      }
      QVERIFY(wait_idle(*w));
      // Deleting the dialog may take another turn of the event loop after the job has ended, so
      // the check is repeated until it holds.
      QTRY_VERIFY(dialog.isNull());
      QCOMPARE(w->notice->text(), QString::fromUtf8(kSheetsApplied));
      QVERIFY(w->notice->isVisibleTo(w.get()));
      // The button is looked up in the table again instead of reusing the earlier pointer, since
      // refilling the list may replace the widgets in its cells.
      QCOMPARE(sheet_button(*w, 0)->text(), QStringLiteral("2 из 3"));
      QVERIFY(w->session->sources.front().selected_sheets ==
              (std::set<std::string>{"Клиенты", "Итоги"}));
      QList<int> steps;
      // currentChanged is sent only when the page really changes, so a return to a page already
      // shown leaves no entry.
      for (const QList<QVariant>& signal : shown)
        steps << signal.at(0).toInt();
      if (analyzed_before) {
        // The analysed batch was on page 1: it goes back to 0 for the changed files and then to 1
        // for the new analysis.
        QCOMPARE(steps, (QList<int>{0, 1}));
        QVERIFY(w->analyzed);
        QCOMPARE(w->maximum_step, 3);
        // Also gives the loop below something to check; with no findings it would pass without
        // proving that the dropped sheet is gone.
        QVERIFY(!w->session->findings.empty());
      } else {
        QCOMPARE(steps, QList<int>{});  // the batch was on the upload step already
        QCOMPARE(w->current_step, 0);
        QCOMPARE(w->maximum_step, 0);
        QVERIFY(!w->analyzed);
      }
      for (const Finding& f : w->session->findings)
        QVERIFY(f.sheet != "Поставщики");

      sheet_button(*w, 0)->click();
      // A newly opened dialog has to start from the stored choice, not from "all kept" as on the
      // first opening.
      QCOMPARE(kept_boxes(sheets_dialog(*w)), (std::vector<bool>{true, false, true}));
    }
  }

  // With no box checked the dialog says so and stays; Cancel closes it with nothing changed.
  void sheet_dialog_refuses_an_empty_choice_and_cancels() {
    auto w = window();
    w->import_paths({write(QStringLiteral("книга.xlsx"), three_sheet_book())});
    QVERIFY(wait_idle(*w));
    sheet_button(*w, 0)->click();
    QPointer<QDialog> dialog = sheets_dialog(*w);
    auto* error_line = dialog->findChild<QLabel*>(QStringLiteral("sheetsError"));
    QVERIFY(error_line->isHidden());

    button_named(dialog, QStringLiteral("Снять все"))->click();
    QCOMPARE(kept_boxes(dialog), (std::vector<bool>{false, false, false}));
    dialog_button(dialog, QDialogButtonBox::Save)->click();
    // An empty choice is turned down in the dialog itself, before any job is started. The reason
    // appears in the dialog's own line and not in the window's notice.
    QVERIFY(!w->busy);
    QCOMPARE(error_line->text(), QStringLiteral("Выберите хотя бы один лист."));
    QVERIFY(!error_line->isHidden());
    QVERIFY(dialog->isVisible());
    button_named(dialog, QStringLiteral("Выбрать все"))->click();
    QCOMPARE(kept_boxes(dialog), (std::vector<bool>{true, true, true}));

    // Makes a change first, so that Cancel has something to discard.
    checkbox_in(sheet_table(dialog), 0, 0)->click();
    dialog_button(dialog, QDialogButtonBox::Cancel)->click();
    QTRY_VERIFY(dialog.isNull());
    QVERIFY(!w->busy);
    // No value stands for "all sheets". Cancelling has to leave it unset, as opposed to storing a
    // set that happens to name all three.
    QVERIFY(!w->session->sources.front().selected_sheets);
    QCOMPARE(sheet_button(*w, 0)->text(), QStringLiteral("3 из 3"));
    QVERIFY(w->notice->isHidden());
  }

  // A choice the workbook refuses (a kept formula reads a dropped sheet) shows in the notice and
  // leaves the dialog open; keeping the formulas' last values then lets the same choice through.
  void a_refused_sheet_choice_keeps_the_dialog_open() {
    auto w = window();
    w->import_paths({write(QStringLiteral("книга.xlsx"), three_sheet_book())});
    QVERIFY(wait_idle(*w));
    sheet_button(*w, 0)->click();
    QPointer<QDialog> dialog = sheets_dialog(*w);
    // This leaves "Поставщики" and "Итоги" checked, and the formula in "Итоги" loses the cell it
    // reads.
    checkbox_in(sheet_table(dialog), 0, 0)->click();  // "Клиенты", which "Итоги" reads
    auto* freeze = dialog->findChild<QCheckBox*>(QStringLiteral("freezeFormulas"));
    QVERIFY(!freeze->isChecked());
    dialog_button(dialog, QDialogButtonBox::Save)->click();
    // Unlike the empty choice, this one is refused by the job, since the formulas have to be
    // examined first. The refusal therefore arrives only after the wait.
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Формула выбранного листа использует исключённую вкладку. Включите "
                            "связанный лист или сохраните текущие значения ссылок."));
    QVERIFY(!dialog.isNull());
    QVERIFY(dialog->isVisible());
    QCOMPARE(sheet_button(*w, 0)->text(), QStringLiteral("3 из 3"));
    // The refused choice must not be stored, or the next analysis would work on sheets the
    // workbook cannot be cut down to.
    QVERIFY(!w->session->sources.front().selected_sheets);

    // The boxes are still as the user left them, so only the switch changes before the second try.
    // The formula gives way to its last value, nothing refers to "Клиенты" any more, and two of
    // three sheets are kept.
    freeze->click();
    dialog_button(dialog, QDialogButtonBox::Save)->click();
    QVERIFY(wait_idle(*w));
    QTRY_VERIFY(dialog.isNull());
    QCOMPARE(w->notice->text(), QString::fromUtf8(kSheetsApplied));
    QCOMPARE(sheet_button(*w, 0)->text(), QStringLiteral("2 из 3"));
  }

  // Without a file named (the preview tab's "Выбрать листы"): the workbook of the batch, even
  // when the preview shows another file; a batch without one is told to add one.
  void choosing_sheets_from_the_preview_finds_the_workbook() {
    // Exactly one of title and notice is set in each case, and the test uses the null one to
    // decide which outcome to expect.
    struct Case {
      bool with_workbook;
      const char* title;   // of the dialog, when one opens
      const char* notice;  // when none opens
    };
    const Case cases[] = {
        {false, nullptr, "Сначала загрузите Excel."},
        {true, "Листы Excel — книга.xlsx", nullptr},
    };
    for (const Case& c : cases) {
      auto w = window();
      // The letter is imported first and the workbook after it, so taking simply the first file of
      // the batch would not find the workbook.
      QStringList files = {write(QStringLiteral("письмо.txt"), "Иванов Иван Иванович\n")};
      if (c.with_workbook) files << write(QStringLiteral("книга.xlsx"), three_sheet_book());
      w->import_paths(files);
      QVERIFY(wait_idle(*w));
      button_named(w->preview_tab, QStringLiteral("Выбрать листы"))->click();
      QDialog* dialog = sheets_dialog(*w);
      if (c.title != nullptr) {
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8(c.title));
      } else {
        QVERIFY(dialog == nullptr);
        QCOMPARE(w->notice->text(), QString::fromUtf8(c.notice));
      }
    }
  }

  // The clean-up card prepares the batch again: the hidden layers leave what is analysed, a
  // hand-marked fragment of the changed document has to be marked again, and a document the
  // clean-up cannot take leaves the switches and the batch as they were.
  void the_cleanup_card_prepares_the_batch_again() {
    auto w = window();
    w->import_paths({QStringLiteral(FIXTURES_DIR "/hidden/hidden.docx")});
    QVERIFY(wait_idle(*w));
    w->analyze_button->click();
    QVERIFY(wait_idle(*w));
    // Reads the findings of the session at each call, so the same question can be put before and
    // after the clean-up.
    const auto has = [&](const std::u32string& text) {
      for (const Finding& f : w->session->findings)
        if (f.surface.str().find(text) != std::u32string::npos) return true;
      return false;
    };
    QVERIFY(has(U"4510 123456"));  // a comment is text until the clean-up
    // Returns the number of places marked, here 1. The same number comes back in the notice after
    // the clean-up, as the count of fragments to mark again.
    QCOMPARE(w->session->add_manual(w->session->sources[0].file_id, "", "", U"Договор поставки",
                                    "CUSTOM"),
             1);
    // The two switches only express the wish; the batch is prepared again when the button below is
    // pressed.
    w->cleanup_docx->click();
    w->freeze_fields->click();
    button_named(w->settings_page, QStringLiteral("Применить очистку к текущему пакету"))->click();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Очистка применена. Проверьте категории и "
                                               "значения. Повторно отметьте ручные фрагменты "
                                               "DOCX: 1."));
    QVERIFY(w->session->clean_docx);
    QVERIFY(w->session->export_options.fields);
    QVERIFY(!has(U"4510 123456"));
    // The clean-up ends with a new analysis, because the earlier findings belonged to the document
    // with its comments still in it.
    QVERIFY(w->analyzed);

    auto refused = window();
    // A table whose only cell carries a tracked deletion of the cell itself. Such a change to the
    // structure is what the clean-up refuses.
    refused->import_paths(
        {write(QStringLiteral("ячейки.docx"),
               QByteArray::fromStdString(testing::package(testing::body(
                   "<w:tbl><w:tr><w:tc><w:tcPr><w:cellDel w:id=\"1\"/></w:tcPr><w:p/></w:tc></w:tr>"
                   "</w:tbl>"))))});
    QVERIFY(wait_idle(*refused));
    refused->cleanup_docx->click();
    button_named(refused->settings_page, QStringLiteral("Применить очистку к текущему пакету"))
        ->click();
    QVERIFY(wait_idle(*refused));
    QCOMPARE(refused->notice->text(), QStringLiteral("В DOCX есть изменения структуры ячеек. "
                                                     "Примите их в Word перед очисткой копии."));
    // The switch was turned on by the click, so false here means it was set back after the
    // refusal. The document also stays in the batch as it was.
    QVERIFY(!refused->session->clean_docx);
    QCOMPARE(refused->session->sources.size(), size_t{1});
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
    // Row 3 is the workbook, as the list keeps the order in which the files were passed in.
    QCOMPARE(sheet_button(*w, 3)->text(), QStringLiteral("2 из 2"));  // a workbook's sheets
    QVERIFY(sheet_button(*w, 0) == nullptr);                          // a letter has none
    w->analyze_button->click();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->analyzed);
    w->continue_analysis->click();
    QCOMPARE(w->current_step, 2);

    // Counts the findings independently of the window: the set keeps each normalised value once,
    // the number counts every mention. A name found twice in the same normal form adds 1 to the
    // values and 2 to the mentions.
    std::map<std::string, std::pair<std::set<std::u32string>, int>> expected;
    for (const Finding& f : w->session->findings) {
      expected[f.entity_type].first.insert(f.norm);
      ++expected[f.entity_type].second;
    }
    // Only kinds that were actually found get a box, so the sizes must agree. Together with the
    // lookup by kind below, which throws for a missing one, this shows that the two lists of kinds
    // are the same.
    QCOMPARE(w->category_boxes.size(), expected.size());
    for (const auto& [kind, counts] : expected) {
      Toggle* toggle = w->category_boxes.at(kind);
      const QString text =
          QStringLiteral("%1 знач. · %2 упом.").arg(counts.first.size()).arg(counts.second);
      bool shown = false;
      // The counts stand in a label beside the toggle, not in its own text, so the search covers
      // all labels under the same parent.
      for (QLabel* label : toggle->parentWidget()->findChildren<QLabel*>())
        shown = shown || label->text() == text;
      QVERIFY2(shown, kind.c_str());
    }

    // Switching a category off and on selects all of its findings.
    Toggle* persons = w->category_boxes.at("PERSON");
    persons->click();
    // The choice is stored in each finding, not only in the toggle, so the findings themselves are
    // looked at after every click.
    for (const Finding& f : w->session->findings)
      if (f.entity_type == "PERSON") QVERIFY(!f.selected);
    persons->click();
    for (const Finding& f : w->session->findings)
      if (f.entity_type == "PERSON") QVERIFY(f.selected);
    // "Снять все" clears every choice.
    w->select_all(false);
    // Covers every category this time, including those whose toggle was not touched before.
    for (const Finding& f : w->session->findings)
      QVERIFY(!f.selected);
  }
};

// These tests need widgets, and this macro creates the QApplication for them before the first test
// runs.
QTEST_MAIN(WorkflowTest)
#include "test_workflow.moc"
