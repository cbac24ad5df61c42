// The review step and saving as a person uses them: the findings model and its filter, the edits
// of values through the page and its dialogs, the pre-save review, the result step, copying the
// results elsewhere, and the whole way from files to copies that the command line restores.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/findings.hpp"
#include "anonymizer/ui/window.hpp"
#include "window_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
namespace fs = std::filesystem;
using namespace window_support;

namespace {

// The button box is looked up by type and used without a null check, so the dialog must contain
// one. Asking by standard button keeps the tests free of the button's label.
QPushButton* dialog_button(QDialog& dialog, QDialogButtonBox::StandardButton which) {
  return dialog.findChild<QDialogButtonBox*>()->button(which);
}

// findChild looks among descendants, not at the widget itself, so this works for a cell whose
// widget is a container with the check box inside it. A cell without a widget would crash here.
QCheckBox* checkbox(QTableWidget* table, int row, int column) {
  return table->cellWidget(row, column)->findChild<QCheckBox*>();
}

// Builds a finding as an analysis would leave it before tokens are given: the token stays empty
// until the session assigns one. The norm comes from the engine's own normalization, so two
// spellings that differ in case end up in one row. `file` serves as the id, and the name shown
// gets ".txt" added, so "a" is displayed as "a.txt".
Finding finding(const std::string& id, const std::string& kind, const std::u32string& surface,
                const std::string& file, const std::string& confidence = "high",
                bool selected = true) {
  Finding f;
  f.id = id;
  f.entity_type = kind;
  f.surface = surface;
  f.norm = norm_for(kind, surface);
  f.file_id = file;
  f.file_name = file + ".txt";
  f.cell = "line-1";
  // The surface is a UTF-32 string, so its size counts code points and not bytes; "Иванов" gives
  // 6.
  f.end = surface.size();
  f.reason = "тест";
  f.confidence = confidence;
  f.selected = selected;
  return f;
}

// Takes the abstract model so that the same helper reads the findings model and the filter above
// it. Numbers such as the mention count come back as text and are converted by the caller.
QString text_of(const QAbstractItemModel& model, int row, int column) {
  return model.index(row, column).data().toString();
}

// The surfaces of the rows a model shows, in its order.
QStringList shown(const QAbstractItemModel& model) {
  QStringList values;
  for (int row = 0; row < model.rowCount(); ++row)
    values << text_of(model, row, FindingsModel::kValue);
  return values;
}

// An engine error from the removal is swallowed, so this can be called whether or not it succeeds.
// Tests that store exclusion rules call it before and after their work, so that a leftover rule
// does not deselect values in another run.
void forget_rules(Vault& vault) {
  try {
    vault.remove("suppressions");
  } catch (const AnonymizerError&) {
  }
}

}  // namespace

// Stands in for the desktop's handler of local addresses.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // Qt calls this by its name through the meta-object system, so it has to remain a slot with a
  // single QUrl parameter; renaming it means changing the string given to setUrlHandler too.
  void open(const QUrl& url) { urls << url; }
};

// Qt Test runs each private slot as one test, and the temporary directory is shared by all of them
// for the life of this object. Input files and data folders from an earlier test are therefore
// still there, which is why tests that look at stored rules or at the operation registry ask for a
// data folder of their own name.
class ReviewTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  // Two windows opened with the same name work on the same data folder. The default suits tests
  // that look just at the current batch; a test that expects an empty registry needs its own name.
  std::unique_ptr<SaasWindow> window(const QString& data = QStringLiteral("data")) {
    return window_in(dir_.path() + QLatin1Char('/') + data);
  }

  QString write(const QString& name, const QByteArray& bytes) {
    return write_file(dir_.path(), name, bytes);
  }

  QString folder(const QString& name) {
    const QString path = dir_.path() + QLatin1Char('/') + name;
    // An existing folder is no error for create_directories, so the call may be repeated with the
    // same name.
    fs::create_directories(path.toStdString());
    return path;
  }

  // Two letters and a note: a person and two organizations in both letters, a phone and a
  // fragment nobody detects ("Северный склад").
  QStringList letters() {
    // The order matters to the callers: the first file is addressed as the front source, and the
    // first two outputs are compared with the first two letters. The person is spelled alike in
    // both letters and so makes one row with two mentions, while the note has nothing to replace.
    return {write(QStringLiteral("письмо1.txt"),
                  "Договор с ООО «Ромашка». Подписал Иванов Иван Иванович, тел. +7 999 123-45-67.\n"
                  "Объект: Северный склад\nулица Мира\n"),
            write(QStringLiteral("письмо2.txt"),
                  "Иванов Иван Иванович получил письмо от ООО «Лютик».\nОбъект: Северный склад\n"),
            write(QStringLiteral("заметка.txt"), "Ничего особенного.\n")};
  }

  // Imports and analyzes the files and opens the review step.
  bool reviewed(SaasWindow& w, const QStringList& files) {
    // Import and analysis both run in the background, so each must be waited for before the next
    // step starts. Failure is returned and not asserted here, because a QVERIFY inside a helper
    // would leave just the helper and let the test go on.
    w.import_paths(files);
    if (!wait_idle(w)) return false;
    w.start_analysis();
    // Becoming idle says only that the job has ended; the flag tells whether it ended with an
    // analysis.
    if (!wait_idle(w) || !w.analyzed) return false;
    w.go_step(3);
    // The step is read back because asking for it does not prove that the window went there.
    return w.current_step == 3;
  }

  // The table row (of the filter) showing `surface`, or -1.
  static int row_of(SaasWindow& w, const QString& surface) {
    // The match is exact and covers the rows the filter lets through at this moment. The number is
    // a filter row, so it must be mapped before it is used on the findings model, and it may be
    // out of date after a sort, a filter change or an edit.
    return static_cast<int>(shown(*w.findings_filter).indexOf(surface));
  }

  // Replaces the current selection with the rows of the given values. QVERIFY2 returns from this
  // helper alone: a missing value marks the test as failed, but the caller still runs on with an
  // incomplete selection.
  static void select(SaasWindow& w, const QStringList& surfaces) {
    w.findings_table->clearSelection();
    for (const QString& surface : surfaces) {
      const int row = row_of(w, surface);
      QVERIFY2(row >= 0, qPrintable(surface));
      // The Rows flag widens the single index to the whole row, as a click by a person would do in
      // a table that selects rows.
      w.findings_table->selectionModel()->select(
          w.findings_filter->index(row, 0),
          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  // Goes from the filter's row to the model's row and from there to the first finding behind it.
  // The value must be visible: a row of -1 is not caught here. Callers ask again after each edit
  // instead of keeping the reference, since an analysis may replace the findings.
  static const Finding& first_of(SaasWindow& w, const QString& surface) {
    const int row = row_of(w, surface);
    return w.findings_model->first(
        w.findings_filter->mapToSource(w.findings_filter->index(row, 0)).row());
  }

 private slots:
  // ---- model and filter ----

  // One row per kind and value in order of first appearance; a continuation is no mention and
  // an overridden finding no row; a value half selected shows a partly checked box, and
  // checking it selects every mention and gives them one token.
  void rows_group_values_and_a_partial_box_selects_all() {
    Session session(std::make_shared<MemoryVault>(), (dir_.path() + "/model").toStdString());
    // Six findings become three rows. f0001 and f0003 share a norm despite the different case and
    // make one row; f0004 has the same value but becomes a continuation below, so the row counts 2
    // mentions and not 3; f0006 is overridden and drops out.
    session.findings = {finding("f0001", "PERSON", U"Иванов Иван", "a"),
                        finding("f0002", "ORG", U"ООО Ромашка", "a"),
                        finding("f0003", "PERSON", U"ИВАНОВ ИВАН", "b", "high", false),
                        finding("f0004", "PERSON", U"Иванов Иван", "b"),
                        finding("f0005", "DATE", U"12.03.2024", "b", "low", false),
                        finding("f0006", "EMAIL", U"x@y.ru", "a")};
    session.findings[3].continuation = true;
    session.findings[5].overridden = true;
    session.findings[1].sheet = "Лист1";
    session.findings[1].cell = "B2";
    session.assign_tokens();
    FindingsModel model(session);
    model.rebuild();

    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(shown(model), (QStringList{"Иванов Иван", "ООО Ромашка", "12.03.2024"}));
    QCOMPARE(text_of(model, 0, FindingsModel::kMentions).toInt(), 2);
    // Of the two counted mentions f0001 is selected and f0003 is not, hence the partial state; the
    // date in row 2 has one mention, which is not selected.
    QCOMPARE(model.index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    QCOMPARE(model.index(2, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(text_of(model, 1, FindingsModel::kKind), QStringLiteral("Организация"));
    // The source column puts the sheet before the cell with "!" when there is one; without a
    // sheet, as in the next check, the cell stands alone.
    QCOMPARE(text_of(model, 1, FindingsModel::kSource), QStringLiteral("a.txt · Лист1!B2"));
    QCOMPARE(text_of(model, 2, FindingsModel::kSource), QStringLiteral("b.txt · line-1"));
    QCOMPARE(text_of(model, 0, FindingsModel::kConfidence), QStringLiteral("Высокая"));
    QCOMPARE(text_of(model, 2, FindingsModel::kConfidence), QStringLiteral("Проверить"));
    QCOMPARE(text_of(model, 2, FindingsModel::kToken), QStringLiteral("Оставить"));
    QCOMPARE(model.index(2, FindingsModel::kConfidence).data(Qt::ForegroundRole).value<QColor>(),
             QColor("#B07A2D"));
    // The first line of the tooltip is the value and the last one a place. A place is written as
    // file, sheet and cell, and an empty sheet keeps its separators, which is where the two dots
    // in a row come from.
    const QString tip = model.index(0, 3).data(Qt::ToolTipRole).toString();
    QVERIFY(tip.startsWith(QStringLiteral("Иванов Иван\nНормализовано: ")));
    QVERIFY(tip.endsWith(QStringLiteral("b.txt ·  · line-1")));
    // Only the first column of the two checked here carries the box; a checkable flag on the kind
    // column would draw a second one.
    QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsUserCheckable);
    QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable));

    // One edit must give one signal, however many mentions it touches: the click below changes a
    // row that stands for two findings and is still counted once.
    QSignalSpy changed(&model, &FindingsModel::changed);
    QVERIFY(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model.index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // f0003 was the mention left out at the start. It now has to be selected and carry the same
    // token as f0001, or the same person would be replaced in two different ways.
    QVERIFY(session.findings[2].selected);
    QVERIFY(!session.findings[0].token.empty());
    QCOMPARE(session.findings[2].token, session.findings[0].token);
    QCOMPARE(text_of(model, 0, FindingsModel::kToken),
             QString::fromStdString(session.findings[0].token));

    // Unchecking takes both mentions back, and the token column returns to its label for a value
    // that is kept.
    QVERIFY(model.setData(model.index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!session.findings[0].selected && !session.findings[2].selected);
    QCOMPARE(text_of(model, 0, FindingsModel::kToken), QStringLiteral("Оставить"));

    // Findings replaced without a rebuild show nothing rather than stale rows.
    session.findings.clear();
    QVERIFY(!model.index(0, 0).data().isValid());
  }

  void the_filter_combines_text_kind_file_and_confidence() {
    Session session(std::make_shared<MemoryVault>(), (dir_.path() + "/filter").toStdString());
    // Five findings make four rows, because f0002 and f0003 are one person seen in files a and b.
    // That row has one high and one low mention, so it should turn up under either confidence and
    // under either file.
    session.findings = {finding("f0001", "ORG", U"ООО «РОМАШКА»", "a"),
                        finding("f0002", "PERSON", U"Иванов Иван", "a"),
                        finding("f0003", "PERSON", U"Иванов Иван", "b", "low"),
                        finding("f0004", "DATE", U"12.03.2024", "c", "low", false),
                        finding("f0005", "ORG", U"ООО «Лютик»", "c")};
    session.assign_tokens();
    FindingsModel model(session);
    model.rebuild();
    FindingsFilter filter(model);
    struct Case {
      const char* query;
      const char* kind;
      const char* file;
      const char* confidence;
      QStringList expected;
    };
    // An empty criterion lets everything through and the others must all hold. In the case with
    // "ооо", ORG, c and high, the text and the kind leave both organizations, and file c then
    // drops «РОМАШКА», which is in a. The token case finds «Лютик» as the second organization to
    // be numbered.
    const Case cases[] = {
        {"", "", "", "", {"ООО «РОМАШКА»", "Иванов Иван", "12.03.2024", "ООО «Лютик»"}},
        {"ромашка", "", "", "", {"ООО «РОМАШКА»"}},  // case folded
        {"b.txt", "", "", "", {"Иванов Иван"}},      // a file name of any mention
        {"организация", "", "", "", {"ООО «РОМАШКА»", "ООО «Лютик»"}},  // the kind's label
        {"[[org_002]]", "", "", "", {"ООО «Лютик»"}},                   // the token
        {"", "ORG", "", "", {"ООО «РОМАШКА»", "ООО «Лютик»"}},
        {"", "", "b", "", {"Иванов Иван"}},
        {"", "", "", "low", {"Иванов Иван", "12.03.2024"}},  // one low mention is enough
        {"", "", "", "high", {"ООО «РОМАШКА»", "Иванов Иван", "ООО «Лютик»"}},
        {"ооо", "ORG", "c", "high", {"ООО «Лютик»"}},
        {"нет такого", "", "", "", {}},
    };
    // One filter object serves all cases, so each also checks that new criteria replace the
    // previous ones completely. Kind, file and confidence are passed as ids, not as the labels a
    // person sees.
    for (const Case& c : cases) {
      filter.update_filter(QString::fromUtf8(c.query), QString::fromUtf8(c.kind),
                           QString::fromUtf8(c.file), QString::fromUtf8(c.confidence));
      QCOMPARE(shown(filter), c.expected);
    }
  }

  // Mentions sort as numbers (9 before 10), texts as texts; no sort until a header is clicked.
  void sorting_by_a_header() {
    auto w = window();
    std::vector<Finding> findings;
    int id = 0;
    // Adds the same value `times` times under ids that keep growing, f1001, f1002 and so on, so no
    // two findings share an id even across kinds.
    const auto add = [&](const std::string& kind, const std::u32string& surface, int times) {
      for (int i = 0; i < times; ++i) {
        findings.push_back(finding("f" + std::to_string(1000 + ++id), kind, surface, "a"));
      }
    };
    add("PERSON", U"Борисов Борис", 10);
    add("PERSON", U"Андреев Андрей", 2);
    add("ORG", U"ООО Ромашка", 9);
    // The findings are put straight into the session without an analysis, so the tokens and the
    // table have to be brought up to date by hand, in this order, before anything is read from the
    // page.
    w->session->findings = findings;
    w->session->assign_tokens();
    w->_render_findings();
    QCOMPARE(shown(*w->findings_filter),
             (QStringList{"Борисов Борис", "Андреев Андрей", "ООО Ромашка"}));
    // The counts are 10, 2 and 9. Compared as text they would come out as 10, 2, 9; as numbers
    // they give 2, 9, 10, which is the order expected here.
    w->findings_table->sortByColumn(FindingsModel::kMentions, Qt::AscendingOrder);
    QCOMPARE(shown(*w->findings_filter),
             (QStringList{"Андреев Андрей", "ООО Ромашка", "Борисов Борис"}));
    w->findings_table->sortByColumn(FindingsModel::kValue, Qt::AscendingOrder);
    QCOMPARE(shown(*w->findings_filter),
             (QStringList{"Андреев Андрей", "Борисов Борис", "ООО Ромашка"}));
    // Filtering keeps the sort, and the count line follows the filter.
    w->search_edit->setText(QStringLiteral("в"));
    QCOMPARE(shown(*w->findings_filter), (QStringList{"Андреев Андрей", "Борисов Борис"}));
    // Only the first figure follows the filter. The selected part still covers the whole batch:
    // three values with 10 + 2 + 9 = 21 mentions, including the organization that the search has
    // hidden.
    QCOMPARE(w->review_count->text(),
             QStringLiteral("Показано значений: 2 · Выбрано: 3 токенов / 21 упоминаний"));
  }

  // ---- edits through the page ----

  // The forms of one person (cases, initials) are one value with one token; "Разделить" gives
  // the initials their own token again, and they stay apart after a new analysis.
  void a_joined_person_is_one_value_until_split() {
    auto w = window();
    QVERIFY(reviewed(*w, {write(QStringLiteral("акт.txt"),
                                "Подписал Иванов Иван Иванович.\nИсп. Иванов И.И.\n"
                                "Встреча с Ивановым Иваном Ивановичем.\n")}));
    // Reads the session anew on each call, so it can be used before and after the split. An empty
    // token would count as a member of the set as well.
    auto person_tokens = [&] {
      std::set<std::string> tokens;
      for (const Finding& f : w->session->findings) {
        if (f.entity_type == "PERSON") tokens.insert(f.token);
      }
      return tokens;
    };
    QCOMPARE(shown(*w->findings_filter), QStringList{QStringLiteral("Иванов Иван Иванович")});
    QCOMPARE(person_tokens().size(), size_t{1});
    const QString tip =
        w->findings_filter->index(0, FindingsModel::kValue).data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains(QStringLiteral("Формы: Иванов Иван Иванович; Иванов И.И.; Ивановым "
                                         "Иваном Ивановичем")),
             qPrintable(tip));

    select(*w, {QStringLiteral("Иванов Иван Иванович")});
    auto* split = w->findChild<QPushButton*>(QStringLiteral("split_values"));
    QVERIFY(split);
    split->click();
    // The split gives two rows and not three: the inflected full name stays with the full name,
    // and just the initials become a value of their own.
    QCOMPARE(shown(*w->findings_filter),
             (QStringList{QStringLiteral("Иванов Иван Иванович"), QStringLiteral("Иванов И.И.")}));
    QCOMPARE(person_tokens().size(), size_t{2});

    w->start_analysis();
    QVERIFY(wait_idle(*w));
    w->go_step(3);
    QCOMPARE(shown(*w->findings_filter),
             (QStringList{QStringLiteral("Иванов Иван Иванович"), QStringLiteral("Иванов И.И.")}));

    // A value without a link: nothing to split, and the window says so.
    select(*w, {QStringLiteral("Иванов И.И.")});
    split->click();
    QCOMPARE(w->notice->text(), QStringLiteral("Выберите объединённое значение"));
  }

  void joining_values_and_changing_a_kind() {
    auto w = window();
    QVERIFY(reviewed(*w, letters()));
    // Copied as a string, because the finding it comes from may change or move while values are
    // being linked.
    const std::string person_token = first_of(*w, QStringLiteral("Иванов Иван Иванович")).token;

    // Two kinds: refused with the engine's message, nothing changes.
    select(*w, {QStringLiteral("ООО «Ромашка»"), QStringLiteral("Иванов Иван Иванович")});
    // A refused link must leave no trace, so the person's token is compared with the copy taken
    // before the attempt.
    w->link_selected();
    QCOMPARE(w->notice->text(), QStringLiteral("Связать можно только значения одного типа"));
    QCOMPARE(first_of(*w, QStringLiteral("Иванов Иван Иванович")).token, person_token);

    select(*w, {QStringLiteral("ООО «Ромашка»"), QStringLiteral("ООО «Лютик»")});
    w->link_selected();
    const std::string linked = first_of(*w, QStringLiteral("ООО «Ромашка»")).token;
    QVERIFY(!linked.empty());
    QCOMPARE(first_of(*w, QStringLiteral("ООО «Лютик»")).token, linked);

    select(*w, {QStringLiteral("+7 999 123-45-67")});
    // The handler has to be in place before the action is called, because the action does not
    // return until its dialog is closed.
    on_next_modal<QInputDialog>([](QInputDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Изменить тип"));
      QCOMPARE(dialog.labelText(), QStringLiteral("Категория"));
      QCOMPARE(dialog.comboBoxItems().size(), 18);
      // The dialog opens at this kind although the selected value is a phone number, so accepting
      // it without a choice would turn the phone into a person.
      QCOMPARE(dialog.textValue(), QStringLiteral("ФИО"));
      dialog.setTextValue(QStringLiteral("Пользовательский тип"));
      dialog.accept();
    });
    w->retype_selected();
    const Finding& phone = first_of(*w, QStringLiteral("+7 999 123-45-67"));
    QCOMPARE(QString::fromStdString(phone.entity_type), QStringLiteral("CUSTOM"));
    QVERIFY(phone.selected);
    // Numbering runs by kind: the value gets the first CUSTOM number no matter how many tokens of
    // other kinds exist, and it stays selected through the change.
    QCOMPARE(QString::fromStdString(phone.token), QStringLiteral("[[CUSTOM_001]]"));

    // Without a selected row the details only say so.
    w->findings_table->clearSelection();
    w->show_finding();
    QCOMPARE(w->notice->text(), QStringLiteral("Выберите строку в таблице найденных значений."));
  }

  // The details list every mention; Save applies the boxes, Cancel nothing.
  void details_choose_single_mentions() {
    auto w = window();
    QVERIFY(reviewed(*w, letters()));
    select(*w, {QStringLiteral("Иванов Иван Иванович")});
    on_next_modal<QDialog>([](QDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Найденное значение"));
      auto* places = dialog.findChild<QTableWidget*>(QStringLiteral("findingPlaces"));
      // There is one row for each mention, here one in each letter. Column 0 holds the file name
      // and column 2 the box, and row 1 is the second letter.
      QCOMPARE(places->rowCount(), 2);
      QCOMPARE(places->item(1, 0)->text(), QStringLiteral("письмо2.txt"));
      QVERIFY(checkbox(places, 1, 2)->isChecked());
      checkbox(places, 1, 2)->setChecked(false);
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    w->show_finding();
    const int row = row_of(*w, QStringLiteral("Иванов Иван Иванович"));
    // One of two mentions is left, so the row shows the partial state.
    QCOMPARE(w->findings_filter->index(row, 0).data(Qt::CheckStateRole).toInt(),
             int(Qt::PartiallyChecked));
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* places = dialog.findChild<QTableWidget*>(QStringLiteral("findingPlaces"));
      // The second mention is already off, so if Cancel applied this change the row would become
      // unchecked. That it stays partial is the proof that nothing was stored.
      checkbox(places, 0, 2)->setChecked(false);
      dialog_button(dialog, QDialogButtonBox::Cancel)->click();
    });
    w->show_finding();
    QCOMPARE(w->findings_filter->index(row, 0).data(Qt::CheckStateRole).toInt(),
             int(Qt::PartiallyChecked));

    // A click in the middle of the partly checked box selects the whole value.
    w->show();
    // A simulated click needs a window that is really shown and laid out; before that the cell
    // rectangles may be empty.
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QModelIndex box = w->findings_filter->index(row, 0);
    w->findings_table->scrollTo(box);
    // visualRect is given in the viewport's coordinates, so the click must go to the viewport and
    // not to the table, whose origin lies above the header. Scrolling first brings the cell into
    // the visible area.
    QTest::mouseClick(w->findings_table->viewport(), Qt::LeftButton, {},
                      w->findings_table->visualRect(box).center());
    QCOMPARE(box.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // Compares by norm and not by surface, so that every spelling grouped into the row is covered.
    for (const Finding& f : w->session->findings) {
      if (f.norm == first_of(*w, QStringLiteral("Иванов Иван Иванович")).norm) QVERIFY(f.selected);
    }
  }

  // "Не распознавать впредь" stores the rule and deselects the value in every file; removing
  // the rule in the list leaves the findings as they are until the next analysis.
  void excluding_values_and_removing_the_rule() {
    auto w = window(QStringLiteral("exclusions"));
    forget_rules(*w->session->vault);
    QVERIFY(reviewed(*w, letters()));
    select(*w, {QStringLiteral("Иванов Иван Иванович")});
    // With the answer No no job may start, which is why busy is checked at once without waiting.
    // After Yes the work runs in the background and has to be awaited.
    answer_next_question(QMessageBox::No);
    w->suppress_selected();
    QVERIFY(!w->busy);
    QVERIFY(first_of(*w, QStringLiteral("Иванов Иван Иванович")).selected);

    answer_next_question(QMessageBox::Yes);
    w->suppress_selected();
    QVERIFY(wait_idle(*w));
    // The rule is stored as a JSON array of normalized values, so it is in lower case and applies
    // to the value in any letter case.
    QCOMPARE(QString::fromStdString(w->session->vault->get("suppressions")),
             QStringLiteral("[\"иванов иван иванович\"]"));
    // Both letters contain the person, so the loop checks that the rule reached each mention and
    // not just the one behind the selected row.
    for (const Finding& f : w->session->findings) {
      if (f.norm != U"иванов иван иванович") continue;
      QVERIFY(!f.selected);
      QCOMPARE(QString::fromStdString(f.reason), QStringLiteral("локальное правило исключения"));
    }
    QCOMPARE(text_of(*w->findings_filter, row_of(*w, QStringLiteral("Иванов Иван Иванович")),
                     FindingsModel::kToken),
             QStringLiteral("Оставить"));

    on_next_modal<QDialog>([](QDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Локальные исключения"));
      auto* rules = dialog.findChild<QTableWidget*>(QStringLiteral("exclusionRules"));
      QCOMPARE(rules->rowCount(), 1);
      QCOMPARE(rules->item(0, 1)->text(), QStringLiteral("иванов иван иванович"));
      // A tick in column 0 marks the rule for removal; column 1 shows the rule itself.
      checkbox(rules, 0, 0)->setChecked(true);
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    w->manage_exclusions();
    // Waits for the notice first and for idleness second: a check for idleness alone could pass
    // before the work has begun, and the text would then be read too early.
    QVERIFY(QTest::qWaitFor([&] { return !w->notice->isHidden(); }, 30000));
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Исключения обновлены. Выполните новый анализ, "
                                               "чтобы применить изменение."));
    // Removing the last rule leaves an empty array under the key. The value stays deselected all
    // the same, because the findings were not analyzed again.
    QCOMPARE(QString::fromStdString(w->session->vault->get("suppressions")), QStringLiteral("[]"));
    QVERIFY(!first_of(*w, QStringLiteral("Иванов Иван Иванович")).selected);
    forget_rules(*w->session->vault);
  }

  // A value ticked again after "Не распознавать впредь" stays ticked when the batch is analyzed
  // again ("Повторить", a sheet choice, a clean-up switch); the rule still holds for the rest.
  void a_value_chosen_after_its_exclusion_survives_a_new_analysis() {
    auto w = window(QStringLiteral("rechosen"));
    forget_rules(*w->session->vault);
    QVERIFY(reviewed(*w, letters()));
    const QString phone = QStringLiteral("+7 999 123-45-67");
    // Both values are excluded together, but only the phone is ticked again later. The person acts
    // as the control that shows the rules are still in force.
    select(*w, {phone, QStringLiteral("Иванов Иван Иванович")});
    answer_next_question(QMessageBox::Yes);
    w->suppress_selected();
    QVERIFY(wait_idle(*w));
    QVERIFY(!first_of(*w, phone).selected);

    const QModelIndex box = w->findings_filter->index(row_of(*w, phone), FindingsModel::kHide);
    QVERIFY(w->findings_filter->setData(box, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(first_of(*w, phone).selected);

    // The rule for the phone is still stored when this analysis runs. The phone has to come back
    // selected and with a token because the later choice by hand outweighs the rule.
    w->start_analysis();
    QVERIFY(wait_idle(*w) && w->analyzed);
    w->go_step(3);
    QVERIFY(first_of(*w, phone).selected);
    QVERIFY(!first_of(*w, phone).token.empty());
    QVERIFY(!first_of(*w, QStringLiteral("Иванов Иван Иванович")).selected);
    forget_rules(*w->session->vault);
  }

  // The dialog refuses empty text, tokens and text that is nowhere; a fragment in two of three
  // files is added in both; a fragment over two lines is one mention.
  void fragments_added_by_hand() {
    auto w = window();
    QVERIFY(reviewed(*w, letters()));
    struct Attempt {
      const char* text;
      const char* scope;
      const char* feedback;  // empty: accepted
    };
    const Attempt attempts[] = {
        {"   ", "package", "Выделите или введите текст, который нужно скрыть."},
        {"ООО [[ORG_001]]", "package", "Выберите исходный текст, а не уже созданный токен."},
        {"Южный склад", "package",
         "Фрагмент не найден. Проверьте текст или выберите поиск во всём файле."},
        {"северный   СКЛАД", "package", ""},
    };
    for (const Attempt& attempt : attempts) {
      // Set at the very end of the handler. A failed QCOMPARE returns from the lambda early, and a
      // dialog that never opens does not run it at all; in both cases the flag stays false and the
      // test stops below.
      bool checked = false;
      on_next_modal<QDialog>([&](QDialog& dialog) {
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Обезличить вручную"));
        auto* kind = dialog.findChild<QComboBox*>(QStringLiteral("manualKind"));
        QCOMPARE(kind->currentText(), QStringLiteral("Пользовательский тип (CUSTOM)"));
        auto* scope = dialog.findChild<QComboBox*>(QStringLiteral("manualScope"));
        QCOMPARE(scope->count(), 2);  // no cell is known without the preview's table
        // The scope is chosen by its stored data and not by its label or position, so the wording
        // in the list can change without touching the test.
        scope->setCurrentIndex(scope->findData(QString::fromUtf8(attempt.scope)));
        dialog.findChild<QPlainTextEdit*>(QStringLiteral("manualText"))
            ->setPlainText(QString::fromUtf8(attempt.text));
        dialog_button(dialog, QDialogButtonBox::Save)->click();
        const QString feedback =
            dialog.findChild<QLabel*>(QStringLiteral("manualFeedback"))->text();
        QCOMPARE(feedback, QString::fromUtf8(attempt.feedback));
        // A refused attempt leaves the dialog open, and manual_dialog would never return unless it
        // is closed here. An accepted one has already closed itself.
        if (dialog.isVisible()) dialog.reject();
        checked = true;
      });
      const bool accepted = w->manual_dialog();
      QVERIFY(checked);
      QCOMPARE(accepted, std::string_view(attempt.feedback).empty());
    }
    // The last attempt was typed in another letter case and with three spaces, yet it matches
    // "Северный склад" in both letters, which gives 2 mentions.
    QCOMPARE(w->notice->text(), QStringLiteral("Обезличено вручную: 2 упоминаний. Сохраните новую "
                                               "обезличенную копию."));
    const Finding& manual = first_of(*w, QStringLiteral("Северный склад"));
    QVERIFY(manual.manual && manual.selected);

    // Across two lines, in the one file, with the kind chosen; the caller gives the text.
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* kind = dialog.findChild<QComboBox*>(QStringLiteral("manualKind"));
      kind->setCurrentIndex(kind->findData(QStringLiteral("ADDRESS")));
      auto* scope = dialog.findChild<QComboBox*>(QStringLiteral("manualScope"));
      scope->setCurrentIndex(scope->findData(QStringLiteral("file")));
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    const std::string first_file = w->session->sources.front().file_id;
    // The fragment begins with a word that the previous attempt has already hidden in this file.
    // Overlapping an earlier manual value is accepted, and the file scope keeps the search to the
    // first letter.
    QVERIFY(w->manual_dialog(first_file, QStringLiteral("склад\nулица Мира")));
    QCOMPARE(w->notice->text(), QStringLiteral("Обезличено вручную: 1 упоминаний. Сохраните новую "
                                               "обезличенную копию."));
    int pieces = 0;
    for (const Finding& f : w->session->findings) {
      if (f.manual && f.entity_type == "ADDRESS") {
        ++pieces;
        QVERIFY(f.surface == U"склад\nулица Мира");  // a text file is one place
      }
    }
    QCOMPARE(pieces, 1);

    // A selection inside the dialog's text box is what gets hidden.
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* editor = dialog.findChild<QPlainTextEdit*>(QStringLiteral("manualText"));
      editor->setPlainText(QStringLiteral("получил письмо от"));
      QTextCursor cursor = editor->textCursor();
      // Positions 8 to 14 of "получил письмо от" are the word "письмо": seven letters and a space
      // come before it. The anchor is set by the first call and kept by the second, which makes
      // the selection.
      cursor.setPosition(8);
      cursor.setPosition(14, QTextCursor::KeepAnchor);
      editor->setTextCursor(cursor);
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    QVERIFY(w->manual_dialog());
    QVERIFY(row_of(*w, QStringLiteral("письмо")) >= 0);
  }

  void the_coefficient_dialog_checks_the_factor() {
    auto w = window();
    const QString csv = write(QStringLiteral("суммы.csv"),
                              "ФИО;Сумма;Количество\nИванов Иван Иванович;1200;3\n"
                              "Петров Пётр Петрович;2500,50;4\n");
    // The letter is imported along with the table to show that a file without numeric columns is
    // not offered in the dialog.
    w->import_paths({csv, letters().front()});
    QVERIFY(wait_idle(*w));
    w->start_analysis();
    QVERIFY(wait_idle(*w));
    // Arms the handler and then opens the dialog, in that order, because the second call blocks
    // until the dialog closes.
    const auto open = [&](const std::function<void(QDialog&)>& act) {
      on_next_modal<QDialog>(act);
      w->coefficient_dialog();
    };
    open([](QDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Коэффициент для числовых колонок"));
      auto* files = dialog.findChild<QComboBox*>(QStringLiteral("factorFile"));
      QCOMPARE(files->count(), 1);  // only the table
      auto* columns = dialog.findChild<QTableWidget*>(QStringLiteral("factorColumns"));
      // The table has three columns, and the one with names is left out. The two that remain start
      // at letter B, and the last cell of the row counts the numbers in it: 1200 and 2500,50 make
      // 2.
      QCOMPARE(columns->rowCount(), 2);
      QCOMPARE(columns->item(0, 1)->text(), QStringLiteral("Таблица"));
      QCOMPARE(columns->item(0, 2)->text(), QStringLiteral("B"));
      QCOMPARE(columns->item(0, 3)->text(), QStringLiteral("Сумма"));
      QCOMPARE(columns->item(0, 4)->text(), QStringLiteral("2"));
      auto* factor = dialog.findChild<QLineEdit*>(QStringLiteral("factorText"));
      QCOMPARE(factor->text(), QStringLiteral("1,5"));
      for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Все числовые")) b->click();
      }
      QVERIFY(checkbox(columns, 0, 0)->isChecked() && checkbox(columns, 1, 0)->isChecked());
      // Zero lies below the smallest factor allowed. Save must then show the message and keep the
      // dialog open, so that the input can be corrected in place.
      factor->setText(QStringLiteral("0"));
      dialog_button(dialog, QDialogButtonBox::Save)->click();
      auto* error = dialog.findChild<QLabel*>(QStringLiteral("factorError"));
      QVERIFY(dialog.isVisible() && error->isVisible());
      QCOMPARE(error->text(),
               QStringLiteral("Введите коэффициент от 0,000001 до 1 000 000, например 1,5."));
      factor->setText(QStringLiteral("2"));
      for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        // Clears the ticks set for the check above, so that just the first column is chosen and
        // exactly one factor is stored.
        if (b->text() == QStringLiteral("Снять все")) b->click();
      }
      checkbox(columns, 0, 0)->setChecked(true);
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    QCOMPARE(w->session->numeric_factors.size(), size_t{1});
    QCOMPARE(QString::fromStdString(w->session->numeric_factors.begin()->second),
             QStringLiteral("2"));
    // One column with two numbers was chosen. The factor itself is kept as text, as the comparison
    // with "2" before this shows.
    QCOMPARE(w->factor_status->text(), QStringLiteral("Коэффициент задан для 1 колонок. Чисел: 2"));

    // Opening again shows the stored choice and factor; Cancel keeps it.
    open([](QDialog& dialog) {
      auto* columns = dialog.findChild<QTableWidget*>(QStringLiteral("factorColumns"));
      QVERIFY(checkbox(columns, 0, 0)->isChecked() && !checkbox(columns, 1, 0)->isChecked());
      QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("factorText"))->text(),
               QStringLiteral("2"));
      dialog_button(dialog, QDialogButtonBox::Cancel)->click();
    });
    QCOMPARE(w->session->numeric_factors.size(), size_t{1});
  }

  // ---- saving ----

  void the_presave_review_counts_and_defaults_to_going_back() {
    auto w = window();
    // Nothing left: the information icon, "Сохранить копию", and Enter goes back.
    on_next_modal<QMessageBox>([](QMessageBox& box) {
      QCOMPARE(box.windowTitle(), QStringLiteral("Проверка перед сохранением"));
      QCOMPARE(box.icon(), QMessageBox::Information);
      QCOMPARE(box.text(), QStringLiteral("Финансовых ячеек выбрано для замены: 0.\n"
                                          "Чисел с коэффициентом: 0.\n"
                                          "Повторный скан: осталось кандидатов — 0.\n"
                                          "Непроверенные части документа — 0.\n"
                                          "Служебные метаданные автора и описания очищены.\n"
                                          "Оставлено вашим выбором — 0.\n"
                                          "Низкая уверенность — 0.\n\n"
                                          "Проверьте результат перед внешней передачей. "
                                          "Автоматический анализ может пропустить данные."));
      QCOMPARE(box.buttons().size(), 2);
      QCOMPARE(box.defaultButton()->text(), QStringLiteral("Вернуться к выбору"));
      // Enter and Escape both lead back to the choice, so a key pressed by habit cannot save a
      // copy. Saving takes a deliberate click.
      QVERIFY(box.escapeButton() == box.defaultButton());
      QTest::keyClick(&box, Qt::Key_Return);
    });
    // The review is called directly with a list of leftovers, so no copy has to be built to reach
    // each variant of the box.
    QVERIFY(!w->_review_copy({}));

    std::vector<RemainingItem> items(3);
    // The last two flags mark a value left by the person's choice and a part of the document that
    // was not checked. Two items have low confidence, but the unchecked part is not counted as a
    // candidate or as a low one, so the figures are 2 candidates, 1 part, 1 left by choice and 1
    // low.
    items[0] = {"PERSON", U"Иванов", 0, 6, "", "low", "a.txt", "", "line-1", true, false};
    items[1] = {"ORG", U"ООО Ромашка", 0, 11, "", "high", "b.xlsx", "Лист1", "B2", false, false};
    items[2] = {"PACKAGE", U"word/comments.xml", 0, 0, "", "low", "c.docx", "", "", false, true};
    on_next_modal<QMessageBox>([](QMessageBox& box) {
      QCOMPARE(box.icon(), QMessageBox::Warning);
      const QStringList lines = box.text().split(QLatin1Char('\n'));
      QCOMPARE(lines[2], QStringLiteral("Повторный скан: осталось кандидатов — 2."));
      QCOMPARE(lines[3], QStringLiteral("Непроверенные части документа — 1."));
      QCOMPARE(lines[5], QStringLiteral("Оставлено вашим выбором — 1."));
      QCOMPARE(lines[6], QStringLiteral("Низкая уверенность — 1."));
      // Each item gives one line, and empty sheet or cell fields keep their separators. PACKAGE
      // appears as it is, while the other two kinds are shown by their labels.
      QCOMPARE(box.detailedText(),
               QStringLiteral("a.txt ·  · line-1 · ФИО: Иванов (оставлено вашим выбором)\n"
                              "b.xlsx · Лист1 · B2 · Организация: ООО Ромашка\n"
                              "c.docx ·  ·  · PACKAGE: word/comments.xml"));
      for (QAbstractButton* b : box.buttons()) {
        // With unchecked parts the saving button carries this longer text, so that the person
        // confirms them by name; clicking it makes the review return true.
        if (b->text() == QStringLiteral("Сохранить с непроверенными частями")) b->click();
      }
    });
    QVERIFY(w->_review_copy(items));
  }

  // From files to copies on disk: one value left, one retyped, two joined, one fragment added by
  // hand; the operation is registered and the command line restores the originals.
  void files_to_result_and_back_through_the_command_line() {
    // The folder name is used again below, where the command line is pointed at the same data to
    // find the operation.
    auto w = window(QStringLiteral("whole"));
    const QStringList files = letters();
    QVERIFY(reviewed(*w, files));

    // The row number is used once more after the save, so the edits in between must not move this
    // row. It keeps its place because the merged and added values come after it.
    const int ivanov = row_of(*w, QStringLiteral("Иванов Иван Иванович"));
    QVERIFY(w->findings_filter->setData(w->findings_filter->index(ivanov, 0), Qt::Unchecked,
                                        Qt::CheckStateRole));
    select(*w, {QStringLiteral("+7 999 123-45-67")});
    on_next_modal<QInputDialog>([](QInputDialog& dialog) {
      dialog.setTextValue(QStringLiteral("Пользовательский тип"));
      dialog.accept();
    });
    w->retype_selected();
    select(*w, {QStringLiteral("ООО «Ромашка»"), QStringLiteral("ООО «Лютик»")});
    w->link_selected();
    // Just the kind is chosen here; the scope stays at its default, which covers the whole batch,
    // as the token in the second copy later shows.
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* kind = dialog.findChild<QComboBox*>(QStringLiteral("manualKind"));
      kind->setCurrentIndex(kind->findData(QStringLiteral("PROJECT")));
      dialog_button(dialog, QDialogButtonBox::Save)->click();
    });
    QVERIFY(w->manual_dialog({}, QStringLiteral("Северный склад")));

    const QString out = folder(QStringLiteral("copies"));
    // The folder dialog and the review box both open during the export, so both answers are
    // prepared before it is started.
    choose_folder_next(out);
    accept_next_review();
    w->export_dialog();
    QVERIFY(wait_idle(*w));
    QVERIFY2(w->build_result.has_value(), qPrintable(w->notice->text()));
    QCOMPARE(w->current_step, 4);
    const std::string id = w->build_result->operation_id;
    QCOMPARE(w->result_banner->text(),
             QStringLiteral("✓  Обезличивание завершено · ") + QString::fromStdString(id));
    // The note counts too: a file without anything to replace still gets its copy.
    QCOMPARE(w->outputs_table->rowCount(), 3);
    QCOMPARE(w->result_values[0]->text(), QStringLiteral("3"));
    QVERIFY(w->result_report->toPlainText().startsWith(QStringLiteral("Заменено:")));

    const std::vector<fs::path>& outputs = w->build_result->outputs;
    QVERIFY(outputs[0].filename().string().starts_with(id + "__"));
    const std::string first = read_whole_file(outputs[0]);
    const std::string second = read_whole_file(outputs[1]);
    QVERIFY(first.find("Иванов Иван Иванович") != std::string::npos);  // left by choice
    QVERIFY(first.find("+7 999") == std::string::npos);
    QVERIFY(first.find("[[CUSTOM_001]]") != std::string::npos);
    QVERIFY(first.find("Северный склад") == std::string::npos);
    QVERIFY(first.find("[[PROJECT_001]]") != std::string::npos);
    QVERIFY(second.find("[[PROJECT_001]]") != std::string::npos);
    // The token is read from the session after the two organizations were joined, so one string
    // has to be found in both copies.
    const std::string org = first_of(*w, QStringLiteral("ООО «Ромашка»")).token;
    QVERIFY(first.find(org) != std::string::npos && second.find(org) != std::string::npos);
    QVERIFY(second.find("Лютик") == std::string::npos);

    bool registered = false;
    for (const Json& operation : w->session->operations())
      registered = registered || operation.value("id", "") == id;
    QVERIFY(registered);

    // A changed choice after saving says the saved copies no longer match it.
    QVERIFY(w->findings_filter->setData(w->findings_filter->index(ivanov, 0), Qt::Checked,
                                        Qt::CheckStateRole));
    // The files already on disk are left as they are; it is the banner that has to warn that they
    // no longer reflect the selection.
    QCOMPARE(w->result_banner->text(), QStringLiteral("Выбор изменён. Сохраните новую копию; ранее "
                                                      "сохранённые файлы не изменены."));

    const QString restored = folder(QStringLiteral("restored"));
    // Only the two letters are restored, since the note had nothing replaced in it.
    for (size_t i = 0; i < 2; ++i) {
      QProcess cli;
      cli.start(
          QStringLiteral(ANONYMIZER_CLI_PATH),
          {QStringLiteral("--data-dir"), dir_.path() + QStringLiteral("/whole"),
           QStringLiteral("restore"), QStringLiteral("--operation"), QString::fromStdString(id),
           QStringLiteral("--out"), restored, QString::fromStdString(outputs[i].string())});
      // False is returned both when the time runs out and when the program could not be started,
      // so either case stops the test here.
      QVERIFY(cli.waitForFinished(60000));
      QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
      const Json answer = Json::parse(cli.readAllStandardOutput().toStdString());
      // Compares the whole content byte for byte. The two organizations share one token, so
      // equality also shows that each file gets back its own name and not the one from the other
      // letter.
      QCOMPARE(read_whole_file(answer.at("path").get<std::string>()),
               read_whole_file(files[static_cast<qsizetype>(i)].toStdString()));
    }
  }

  // Cancelled before the copies are written, while building or while the review is open: no
  // file in the folder, no operation in the registry, the step unchanged.
  void cancelling_the_save_leaves_nothing() {
    for (const bool at_review : {false, true}) {
      // Each pass has its own data folder, so an empty registry at the end speaks for this
      // cancelled save alone.
      auto w = window(at_review ? QStringLiteral("cancel-review") : QStringLiteral("cancel-build"));
      QVERIFY(reviewed(*w, letters()));
      const QString out = folder(at_review ? QStringLiteral("cancel-review-out")
                                           : QStringLiteral("cancel-build-out"));
      if (at_review) {
        on_next_modal<QMessageBox>([&w](QMessageBox& box) {
          w->cancel_job();
          // The job is awaited while the box is still open, and only then is it answered. This
          // produces the awkward order in which consent arrives for a save that has already been
          // cancelled.
          QVERIFY(QTest::qWaitFor([&] { return !w->busy; }, 30000));
          // The late answer goes nowhere.
          for (QAbstractButton* b : box.buttons()) {
            if (box.buttonRole(b) == QMessageBox::AcceptRole) b->click();
          }
        });
        w->export_to(out);
      } else {
        w->export_to(out);
        // export_to returns while the copies are still being built, so the cancellation reaches a
        // running job before any review box opens.
        w->cancel_job();
      }
      QVERIFY(wait_idle(*w));
      QVERIFY(!w->build_result);
      QCOMPARE(w->current_step, 3);
      QVERIFY(!w->notice->isHidden());
      // An empty folder rules out half-written and temporary files as well as finished copies.
      QVERIFY(fs::is_empty(out.toStdString()));
      QVERIFY(w->session->operations().empty());
    }
  }

  // After saving: copying to another folder (refused where the copies already are), opening the
  // folder through the desktop, a deleted folder, and a new batch.
  void after_saving() {
    // The separate data folder makes the count of one operation at the end of this test
    // meaningful.
    auto w = window(QStringLiteral("after"));
    QVERIFY(reviewed(*w, letters()));
    const QString out = folder(QStringLiteral("after-out"));
    accept_next_review();
    w->export_to(out);
    QVERIFY(wait_idle(*w));
    QVERIFY(w->build_result);

    // Choosing the folder that already holds the copies has to be refused: the names are the same,
    // and the message gives the first of them.
    choose_folder_next(out);
    w->save_copies();
    QVERIFY(wait_idle(*w));
    const QString first_name =
        QString::fromStdString(w->build_result->outputs.front().filename().string());
    QCOMPARE(w->notice->text(),
             QStringLiteral("Файл уже существует: %1. Выберите другую папку.").arg(first_name));
    // After the refusal the folder must hold the same three files, with no temporary ".copy-"
    // entry left behind by the attempt.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(out.toStdString())) {
      QVERIFY(!entry.path().filename().string().starts_with(".copy-"));
      ++files;
    }
    QCOMPARE(files, 3);

    const QString second = folder(QStringLiteral("after-second"));
    choose_folder_next(second);
    w->save_copies();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Сохранено копий: 3 · %1").arg(second));

    // The desktop gets the folder's address; the handler is replaced here for the test.
    UrlCatcher catcher;
    // Qt calls the slot by the name given as text. The handler is removed before the catcher goes
    // out of scope, because Qt would otherwise hold on to a destroyed object.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    w->open_results();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(out)});
    // The result still names this folder after it is gone, so open_results has to notice that and
    // say so.
    fs::remove_all(out.toStdString());
    w->open_results();
    QCOMPARE(w->notice->text(), QStringLiteral("Файл или папка больше не существуют."));

    // No must leave the batch and the step alone; the three sources are counted to show that
    // nothing was cleared before the question was answered.
    answer_next_question(QMessageBox::No);
    w->new_batch();
    QCOMPARE(w->current_step, 4);
    QCOMPARE(w->session->sources.size(), size_t{3});
    answer_next_question(QMessageBox::Yes);
    w->new_batch();
    QCOMPARE(w->current_step, 0);
    QVERIFY(w->session->sources.empty());
    QVERIFY(!w->build_result);
    QCOMPARE(w->findings_model->rowCount(), 0);
    // A new batch clears the sources, the result and the table but not the registry, because the
    // saved copies can be restored only while their operation is known.
    QCOMPARE(w->session->operations().size(), size_t{1});
  }
};

// QTEST_MAIN creates the application object before the tests run, which the windows here need. The
// moc file has to be included after the classes because they are declared in this source file and
// not in a header.
QTEST_MAIN(ReviewTest)
#include "test_review.moc"
