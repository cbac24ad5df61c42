// The second half of the circle as a person does it in the window: restoring returned copies
// (the operation found by the file name, the check, the acknowledgements, the report), the
// history with its filters and deletion, and the preferences.
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/ui/components.hpp"
#include "anonymizer/ui/window.hpp"
#include "window_support.hpp"

using namespace anonymizer;
using namespace anonymizer::ui;
using namespace window_support;
namespace fs = std::filesystem;

namespace {

// Changes only the first occurrence and returns the text as it was when `from` is absent, so an
// edit that finds nothing passes silently here and shows up only in the checks that follow. The
// text is taken by value; the caller's string stays as it is.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Qt Test runs all the slots on one object, so `dir_` is shared by the whole run. Each test
// therefore works under its own names (circle, twice, ack, filters, prefs); reusing one would let
// a test find another's data folder or files.
class RestoreTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  // Only joins the names and creates nothing, which lets the tests also ask for paths that must
  // not exist.
  QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

  // Creates the folder when it is missing; an existing one is no error.
  QString folder(const QString& name) const {
    QDir().mkpath(path(name));
    return path(name);
  }

  // A window on `data` that has saved the copies of a letter and a register into `out`.
  std::unique_ptr<SaasWindow> saved(const QString& data, const QString& out) {
    auto w = window_in(path(data));
    // The order of the two files matters to the callers: they read `outputs[0]` as the copy of the
    // letter and `outputs[1]` as the copy of the register. The `data` prefix becomes part of the
    // source names, so the history shows "circle-письмо.txt" and the source picker holds
    // "ack-реестр.csv".
    w->import_paths({write_file(dir_.path(), data + QStringLiteral("-письмо.txt"),
                                "Договор с ООО «Ромашка». Подписал Иванов Иван Иванович.\n"
                                "Сумма: 1200\n"),
                     write_file(dir_.path(), data + QStringLiteral("-реестр.csv"),
                                "ФИО;Сумма\nПетров Пётр Петрович;2500\n")});
    // Import, analysis and export each have to finish before the next step begins. Failure is told
    // by a null pointer because QVERIFY returns without a value and cannot stand in a function
    // that returns one; the callers check the pointer.
    if (!wait_idle(*w)) return nullptr;
    w->start_analysis();
    if (!wait_idle(*w)) return nullptr;
    w->go_step(3);
    accept_next_review();
    w->export_to(folder(out));
    // An idle window alone does not mean that the copies were written, so the result is required
    // too: the callers read the operation ID and the output paths from it without asking again.
    if (!wait_idle(*w) || !w->build_result) return nullptr;
    return w;
  }

  // Chooses the file in the restore section and waits for the operation's file list.
  static bool choose(SaasWindow& w, const QString& file) {
    // True means only that the window came to rest, not that an operation was found. After the
    // deletion in the_whole_circle it still succeeds, with the operation picker left at index 0.
    w.navigate(1);
    w.set_restore_file(file);
    return wait_idle(w);
  }

  // True means that the check produced a result, whatever it says: a copy with discrepancies
  // passes here too, and the caller looks at the banner and the acknowledgements. The notice is
  // logged on failure because the caller's QVERIFY would report nothing but false.
  static bool check(SaasWindow& w) {
    w.validate_dialog();
    const bool done = wait_idle(w) && w.validation.has_value();
    if (!done) qWarning("check: %s", qPrintable(w.notice->text()));
    return done;
  }

 private slots:
  // Anonymize two files, edit one copy outside, restore both (one needs the acknowledgement),
  // find the originals' values back; the history lists the operation; deleting it removes its
  // dictionary from the secret store, after which its copies cannot be restored.
  void the_whole_circle() {
    auto w = saved(QStringLiteral("circle"), QStringLiteral("circle-out"));
    QVERIFY(w);
    // Kept as a copy because the ID is needed to the end of the test, after the operation itself
    // has been deleted.
    const std::string id = w->build_result->operation_id;
    const fs::path letter = w->build_result->outputs[0];
    const fs::path table = w->build_result->outputs[1];
    std::string edited = read_whole_file(letter);
    // The inner call runs first and adds one letter to "Подписал", then the outer one turns 1200
    // into 1300. The file is written back under its own name, so the operation can still be found
    // by that name while the content no longer agrees with what was saved.
    edited = replaced(replaced(edited, "Подписал", "Подписала"), "1200", "1300");
    replace_file_atomically(letter, edited, ".edit-");

    QVERIFY(choose(*w, QString::fromStdString(letter.string())));
    QCOMPARE(w->operation_pick->currentData().toString(), QString::fromStdString(id));
    QVERIFY(!w->restore_source_pick->isHidden());  // two files in the operation
    QVERIFY(check(*w));
    QCOMPARE(w->integrity_banner->objectName(), QStringLiteral("warning"));
    QCOMPARE(w->integrity_banner->text(),
             QStringLiteral("⚠ Обнаружены расхождения — изучите отчёт"));
    // The two acknowledgements are independent: this one answers for discrepancies in the content,
    // the other for a file name without the operation ID. Only the first applies here, and
    // restoring stays disabled until it is ticked.
    QVERIFY(!w->restore_ack->isHidden() && w->identity_ack->isHidden());
    QVERIFY(!w->restore_button->isEnabled());
    w->restore_ack->setChecked(true);
    QVERIFY(w->restore_button->isEnabled());
    const QString restored = folder(QStringLiteral("circle-restored"));
    // The answer to the folder dialog is prepared before the call that asks for it.
    choose_folder_next(restored);
    w->restore_dialog();
    QVERIFY(wait_idle(*w));
    // Both the result and its `written` flag are required before the path is dereferenced below;
    // on failure the notice gives the reason.
    QVERIFY2(w->restored_result && w->restored_result->written, qPrintable(w->notice->text()));
    QCOMPARE(w->integrity_banner->text(),
             QStringLiteral("Восстановленная копия сохранена с отмеченными расхождениями."));
    const std::string back = read_whole_file(*w->restored_result->path);
    QVERIFY(back.find("ООО «Ромашка»") != std::string::npos);
    QVERIFY(back.find("Иванов Иван Иванович") != std::string::npos);
    QVERIFY(back.find("Подписала") != std::string::npos);  // the outside edit stays
    QVERIFY(w->open_restored_button->isEnabled());

    QVERIFY(choose(*w, QString::fromStdString(table.string())));
    QVERIFY(check(*w));
    QCOMPARE(w->integrity_banner->objectName(), QStringLiteral("success"));
    QVERIFY(w->restore_ack->isHidden());
    QVERIFY(w->restore_button->isEnabled());
    choose_folder_next(restored);
    w->restore_dialog();
    QVERIFY(wait_idle(*w));
    QVERIFY(w->restored_result && w->restored_result->written);
    // An untouched copy must come back equal to the source to the last byte, the final line break
    // included.
    QCOMPARE(read_whole_file(*w->restored_result->path),
             std::string("ФИО;Сумма\nПетров Пётр Петрович;2500\n"));

    // The history lists the operation with both files.
    w->navigate(2);
    QVERIFY(wait_idle(*w));
    // The row is looked up by the operation ID in column 0; -1 stands for not found and is ruled
    // out before the row is used as an index.
    int row = -1;
    for (int r = 0; r < w->history_table->rowCount(); ++r) {
      if (w->history_table->item(r, 0)->text() == QString::fromStdString(id)) row = r;
    }
    QVERIFY(row >= 0);
    QCOMPARE(w->history_table->item(row, 2)->text(), QStringLiteral("2"));
    QVERIFY(w->history_table->item(row, 4)->text().contains(QStringLiteral("circle-письмо.txt")));
    QVERIFY(w->history_table->item(row, 4)->text().contains(QStringLiteral("circle-реестр.csv")));
    QCOMPARE(w->history_table->item(row, 5)->text(), QStringLiteral("Словарь сохранён"));

    // The dictionary, shown on request only.
    w->history_table->setCurrentCell(row, 0);
    on_next_modal<QDialog>([](QDialog& dialog) {
      auto* entries = dialog.findChild<QTableWidget*>(QStringLiteral("dictionaryEntries"));
      QStringList values;
      for (int r = 0; r < entries->rowCount(); ++r)
        values << entries->item(r, 1)->text();
      QVERIFY(values.contains(QStringLiteral("Петров Пётр Петрович")));
      dialog.accept();
    });
    w->history_dictionary_selected();
    QVERIFY(wait_idle(*w));

    // Deleting: No keeps it, Yes removes the dictionary from the secret store.
    answer_next_question(QMessageBox::No);
    w->delete_history();
    // Answering No starts no background work, so this can be checked at once without waiting.
    QVERIFY(!w->busy);
    answer_next_question(QMessageBox::Yes);
    w->delete_history();
    QVERIFY(wait_idle(*w));
    for (int r = 0; r < w->history_table->rowCount(); ++r)
      QVERIFY(w->history_table->item(r, 0)->text() != QString::fromStdString(id));
    // The check of the table made earlier belonged to the deleted operation and must go with it,
    // or restoring would still look possible.
    QVERIFY(w->validation == std::nullopt);
    // The lookup asks the desktop's secret store through an outside program, so it runs only when
    // this variable is set. Empty output means that no entry is left under the operation's ID.
    if (std::getenv("ANONYMIZER_PRIVATE_BUS") != nullptr) {
      QProcess lookup;
      lookup.start(
          QStringLiteral("secret-tool"),
          {QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("local.anonymizer"),
           QStringLiteral("account"), QString::fromStdString(id)});
      QVERIFY(lookup.waitForFinished(30000));
      QVERIFY(lookup.readAllStandardOutput().isEmpty());
    }
    QVERIFY(choose(*w, QString::fromStdString(table.string())));
    QCOMPARE(w->operation_pick->currentIndex(), 0);  // no longer listed
    // The picker no longer offers the operation, so the deleted ID is passed directly to reach the
    // answer about the missing dictionary.
    w->validate_file(id, QString::fromStdString(table.string()), std::nullopt);
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Словарь операции не найден"));
    QVERIFY(!w->validation);
  }

  // A copy that two operations could have written (the same batch saved twice, the copy renamed)
  // goes to the newer one, and the window names the other.
  void an_ambiguous_copy_names_the_chosen_operation() {
    auto w = saved(QStringLiteral("twice"), QStringLiteral("twice-out-1"));
    QVERIFY(w);
    const std::string first = w->build_result->operation_id;
    const fs::path copy = w->build_result->outputs[0];
    w->go_step(3);
    accept_next_review();
    w->export_to(folder(QStringLiteral("twice-out-2")));
    QVERIFY(wait_idle(*w) && w->build_result);
    const std::string second = w->build_result->operation_id;
    // Saving the same batch again must open a new operation; with equal IDs the choice between the
    // two below would prove nothing.
    QVERIFY(first != second);
    // The new name carries no operation ID, which leaves only the tokens to decide, and both
    // operations hold the same ones.
    const QString renamed = path(QStringLiteral("ответ.txt"));
    QVERIFY(QFile::copy(QString::fromStdString(copy.string()), renamed));
    QVERIFY(choose(*w, renamed));
    QCOMPARE(w->operation_pick->currentData().toString(), QString::fromStdString(second));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Операция %1: токены файла совпадают со снимком этой операции; "
                            "подходят также %2, выбрана последняя")
                 .arg(QString::fromStdString(second), QString::fromStdString(first)));
  }

  // A renamed copy finds its operation by the tokens it holds and the window says so; after the
  // check the identity must be confirmed; a changed source choice clears the check; two dropped
  // files are refused; the report cannot overwrite a document of the operation and gets ".txt".
  void the_acknowledgements_and_the_report() {
    auto w = saved(QStringLiteral("ack"), QStringLiteral("ack-out"));
    QVERIFY(w);
    const std::string id = w->build_result->operation_id;
    const QString renamed = path(QStringLiteral("без-номера.csv"));
    QVERIFY(QFile::copy(QString::fromStdString(w->build_result->outputs[1].string()), renamed));
    QVERIFY(choose(*w, renamed));
    QCOMPARE(w->operation_pick->currentData().toString(), QString::fromStdString(id));
    QCOMPARE(w->notice->text(), QStringLiteral("Операция %1: токены файла совпадают со снимком "
                                               "этой операции")
                                    .arg(QString::fromStdString(id)));
    QVERIFY(w->validate_button->isEnabled());
    // A renamed copy is matched to its source by hand.
    w->restore_source_pick->setCurrentIndex(
        w->restore_source_pick->findData(QStringLiteral("ack-реестр.csv")));
    QVERIFY(check(*w));
    // The reverse of the edited letter in the_whole_circle: the content agrees, but the name does
    // not prove which operation the file belongs to, so only the identity has to be confirmed.
    QVERIFY(!w->identity_ack->isHidden() && w->restore_ack->isHidden());
    QVERIFY(w->integrity_report->toPlainText().endsWith(
        QStringLiteral("В имени файла нет ID операции. Автоматически подтвердить принадлежность "
                       "словарю нельзя. Проверьте выбранную операцию и исходный файл.")));
    QVERIFY(w->integrity_stats->text().startsWith(QStringLiteral("Упоминаний токенов: ")));
    QVERIFY(!w->restore_button->isEnabled());
    w->identity_ack->setChecked(true);
    QVERIFY(w->restore_button->isEnabled());

    // The check holds for one pairing of file and source. Choosing another source drops it
    // immediately, and the tick already given no longer enables restoring.
    w->restore_source_pick->setCurrentIndex(0);
    QVERIFY(!w->validation && !w->restore_button->isEnabled());
    QCOMPARE(w->integrity_banner->text(),
             QStringLiteral("Файл или словарь изменён. Выполните проверку."));

    const QString kept = *w->restore_path;
    w->restore_dropped({renamed, renamed});
    QCOMPARE(w->notice->text(), QStringLiteral("Для восстановления выберите один файл. Каждый файл "
                                               "пакета восстанавливается с общим словарём "
                                               "операции."));
    QCOMPARE(*w->restore_path, kept);
    // A refused path leaves the earlier choice in place, as the refused drop did; the next check
    // and the restoration at the end still work on the renamed copy.
    w->set_restore_file(path(QStringLiteral("нет такого.csv")));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Выберите существующий XLSX, XLS, CSV, TXT или DOCX."));

    w->restore_source_pick->setCurrentIndex(
        w->restore_source_pick->findData(QStringLiteral("ack-реестр.csv")));
    QVERIFY(check(*w));
    const auto save_as = [&](const QString& target) {
      // The target is captured by value because the handler runs later, once the dialog is open.
      on_next_modal<QFileDialog>([target](QFileDialog& dialog) {
        dialog.setOption(QFileDialog::DontConfirmOverwrite);  // the protection is what is tested
        dialog.selectFile(target);
        // QFileDialog declares accept() protected, while in QDialog it is public; the call goes
        // through the base class and, being virtual, still runs the file dialog's own version.
        static_cast<QDialog&>(dialog).accept();
      });
      w->save_report();
      QVERIFY(wait_idle(*w));
    };
    // This is the letter's copy, while the file being restored comes from the register: the
    // protection covers the other documents of the operation too.
    const QString protected_txt = QString::fromStdString(w->build_result->outputs[0].string());
    save_as(protected_txt);
    QCOMPARE(w->notice->text(), QStringLiteral("Выберите отдельный файл отчёта: этот путь "
                                               "используется документом операции."));
    save_as(path(QStringLiteral("отчёт")));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Отчёт сохранён: ") + path(QStringLiteral("отчёт.txt")));
    QCOMPARE(
        QString::fromStdString(read_whole_file(path(QStringLiteral("отчёт.txt")).toStdString())),
        w->integrity_report->toPlainText());

    // The file edited between the check and the restoration: refused, and checked again first.
    w->identity_ack->setChecked(true);
    QVERIFY(w->restore_button->isEnabled());
    // One added line is enough to make the file differ from the one that was checked.
    replace_file_atomically(renamed.toStdString(), read_whole_file(renamed.toStdString()) + "x\n",
                            ".edit-");
    choose_folder_next(folder(QStringLiteral("ack-restored")));
    w->restore_dialog();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Файл изменился после проверки. Выполните проверку "
                                               "заново перед восстановлением."));
    QVERIFY(!w->validation && !w->restore_button->isEnabled());
    // The folder itself was created above, so being empty shows that the refusal came before
    // anything was written.
    QVERIFY(fs::is_empty(path(QStringLiteral("ack-restored")).toStdString()));
  }

  void history_dates_and_filters() {
    // A timestamp is shown as a day, an empty one as a general word, and text that is not a date
    // is passed through unchanged.
    const std::pair<const char*, const char*> dates[] = {
        {"2025-03-01T09:30:00Z", "01.03.2025"}, {"", "Операция"}, {"вчера", "вчера"}};
    for (const auto& [created, shown] : dates)
      QCOMPARE(SaasWindow::_when(QString::fromUtf8(created)), QString::fromUtf8(shown));

    auto w = window_in(path(QStringLiteral("filters")));
    const QString today = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // The history is filled in by hand, without real operations. The last entry has neither a date
    // nor cached files, so it can be found by its ID but drops out as soon as a format or a period
    // is chosen.
    w->_history_ops =
        Json::array({Json{{"id", "QZ-2026-000003"}, {"created", today.toStdString()}},
                     Json{{"id", "QZ-2025-000002"}, {"created", "2025-03-01T09:30:00Z"}},
                     Json{{"id", "QZ-2025-000001"}}});
    w->_history_cache["QZ-2026-000003"] =
        Json{{"files", Json::array({Json{{"name", "Реестр.xlsx"}, {"kind", "xlsx"}}})}};
    w->_history_cache["QZ-2025-000002"] =
        Json{{"files", Json::array({Json{{"name", "письмо.txt"}, {"kind", "txt"}}})}};
    // The rows stay without cells: the filter has to work from the lists above, where row r stands
    // for operation r.
    w->history_table->setRowCount(3);
    struct Case {
      const char* query;
      int format;  // index in the format picker
      int period;  // index in the period picker
      std::vector<bool> shown;
    };
    // The lower-case "реестр" must find "Реестр.xlsx", so case does not count. Today's operation
    // is dated at run time and stays within both periods, while the one from March 2025 falls
    // outside them.
    const Case cases[] = {
        {"", 0, 0, {true, true, true}},
        {"реестр", 0, 0, {true, false, false}},
        {"2025-000001", 0, 0, {false, false, true}},
        {"", 1, 0, {true, false, false}},
        {"", 5, 0, {false, true, false}},
        {"", 0, 1, {true, false, false}},
        {"", 0, 2, {true, false, false}},
    };
    for (const Case& c : cases) {
      w->history_search->setText(QString::fromUtf8(c.query));
      w->history_type->setCurrentIndex(c.format);
      w->history_period->setCurrentIndex(c.period);
      w->filter_history();
      for (int r = 0; r < 3; ++r)
        QCOMPARE(!w->history_table->isRowHidden(r), bool(c.shown[static_cast<size_t>(r)]));
    }
  }

  // Preferences survive a restart; a missing folder is refused, blanks store no folder; a new
  // mode sends the wizard back to its start; a damaged entry falls back to the defaults.
  void preferences_round_trip() {
    auto w = window_in(path(QStringLiteral("prefs")));
    const QString chosen = folder(QStringLiteral("prefs-folder"));
    w->folder_edit->setText(path(QStringLiteral("нет такой папки")));
    w->save_preferences();
    // The missing folder is refused before any saving starts, hence no waiting.
    QVERIFY(!w->busy);
    QCOMPARE(w->notice->text(),
             QStringLiteral("Указанная папка не существует. Выберите другую папку."));
    w->folder_edit->setText(chosen);
    w->mode_pick->setCurrentIndex(w->mode_pick->findData(QStringLiteral("full")));
    w->save_preferences();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(),
             QStringLiteral("Настройки сохранены локально. Выполните анализ заново."));
    // The stored text is compared literally, so the order of the keys and the spacing count as
    // well.
    QCOMPARE(QString::fromStdString(w->session->vault->get("ui-preferences")),
             QStringLiteral("{\"export_folder\": \"%1\", \"mode\": \"full\"}").arg(chosen));
    // Saving the same values again changes no mode, so the notice no longer asks for a new
    // analysis.
    w->save_preferences();
    QVERIFY(wait_idle(*w));
    QCOMPARE(w->notice->text(), QStringLiteral("Настройки сохранены локально."));

    // A second window on the same data folder plays the restart. What it reads back is compared
    // only when the variable is set.
    auto again = window_in(path(QStringLiteral("prefs")));
    if (std::getenv("ANONYMIZER_PRIVATE_BUS") != nullptr) {
      QCOMPARE(again->folder_edit->text(), chosen);
      QCOMPARE(again->mode_pick->currentData().toString(), QStringLiteral("full"));
      QCOMPARE(QString::fromStdString(again->session->mode), QStringLiteral("full"));
    }
    // Three blanks count as no folder: they are stored as an empty string instead of being refused
    // as a missing one.
    again->folder_edit->setText(QStringLiteral("   "));
    again->save_preferences();
    QVERIFY(wait_idle(*again));
    QVERIFY(QString::fromStdString(again->session->vault->get("ui-preferences"))
                .startsWith(QStringLiteral("{\"export_folder\": \"\", ")));

    again->session->vault->put("ui-preferences", "не JSON");
    if (std::getenv("ANONYMIZER_PRIVATE_BUS") != nullptr) {
      auto damaged = window_in(path(QStringLiteral("prefs")));
      QCOMPARE(damaged->notice->text(), QStringLiteral("Не удалось прочитать настройки. "
                                                       "Используются настройки по умолчанию."));
      QCOMPARE(damaged->folder_edit->text(), QString());
    }
    // Takes the damaged entry out again, so that it is not left behind in the store.
    again->session->vault->remove("ui-preferences");
  }
};

QTEST_MAIN(RestoreTest)
#include "test_restore.moc"
