// The desktop program's start-up check, run as a separate process the way CI runs it.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Outcome {
  bool finished;
  int code;
  QString error_output;
};

// Runs the program with `arguments`; temporary files go to `tmp`, the data folder under `home`.
Outcome launch(const QStringList& arguments, const QString& tmp, const QString& home,
               int wait_ms = 30000) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("TMPDIR", tmp);
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/data");
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(ANONYMIZER_PATH), arguments);
  process.waitForStarted();
  const bool finished = process.waitForFinished(wait_ms);
  if (!finished) {
    process.kill();
    process.waitForFinished();
  }
  return {finished, process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void smoke_screenshot_writes_the_window_and_leaves_no_data_root() {
    QTemporaryDir tmp, home, out;
    const QString png = out.filePath("nested/deeper/window.png");
    const Outcome run = launch({"--smoke-screenshot", png}, tmp.path(), home.path());
    QVERIFY(run.finished);
    QVERIFY2(run.code == 0, qPrintable(run.error_output));
    QImage image(png);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(1360, 900));
    // The dark sidebar at the left, the light page in the right margin.
    QVERIFY(near(image.pixelColor(100, 450), QColor("#1B2846"), 24));
    QVERIFY(near(image.pixelColor(1355, 450), QColor("#F5F7FF"), 4));
    // Violet accents (active step, primary buttons) and the white cards are drawn.
    int violet = 0, white = 0;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) {
        const QColor c = image.pixelColor(x, y);
        violet += near(c, QColor("#6655F5"), 30) ? 1 : 0;
        white += c == QColor(Qt::white) ? 1 : 0;
      }
    }
    QVERIFY2(violet > 200, qPrintable(QString::number(violet)));
    QVERIFY2(white > 20000, qPrintable(QString::number(white)));
    // The throw-away data root was removed, and the user's data folder never made.
    QCOMPARE(QDir(tmp.path())
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                 .filter("anonymizer-startup-check-"),
             QStringList());
    QVERIFY(!QDir(home.filePath("data/local.anonymizer")).exists());
  }

  void a_start_up_failure_is_reported_with_status_one() {
    QTemporaryDir home, out;
    const QString png = out.filePath("window.png");
    // A temporary folder that is a plain file: the data root cannot be made.
    QFile blocker(home.filePath("not-a-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Outcome run = launch({"--smoke-screenshot", png}, blocker.fileName(), home.path());
    QVERIFY(run.finished);
    QCOMPARE(run.code, 1);
    QVERIFY2(run.error_output.contains("Startup check failed: "), qPrintable(run.error_output));
    QVERIFY(!QFile::exists(png));
  }

  void other_command_lines_start_normally() {
    QTemporaryDir tmp, home, out;
    const QString png = out.filePath("window.png");
    for (const QStringList& arguments :
         {QStringList{"--smoke-screenshot"}, QStringList{"--smoke-screenshot", png, "extra"}}) {
      // A normal start keeps running until the user closes the window.
      const Outcome run = launch(arguments, tmp.path(), home.path(), 2500);
      QVERIFY(!run.finished);
      QVERIFY(!QFile::exists(png));
      QVERIFY(QDir(home.filePath("data/local.anonymizer")).exists());
    }
  }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
