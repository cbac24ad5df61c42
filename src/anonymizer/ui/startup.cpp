#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "anonymizer/ui/design.hpp"
#include "anonymizer/ui/store.hpp"
#include "anonymizer/ui/window.hpp"

namespace anonymizer::ui {

namespace {

// Undoes what was registered, last first, when the scope is left by any path.
class CleanupScope {
 public:
  CleanupScope() = default;
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
  ~CleanupScope() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
        // Clean-up of a throw-away folder or keychain must not hide the real outcome.
      }
    }
  }
  void add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// The `security` tool could not be run or refused to create the check keychain.
class StartupToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `count` fresh random bytes as lower-case hexadecimal digits.
std::string random_hex(int count) {
  QByteArray bytes(count, '\0');
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return bytes.toHex().toStdString();
}

#ifdef Q_OS_MACOS
// Runs the macOS `security` tool with its output captured; returns its exit status.
int run_security(const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("security"), arguments);
  if (!process.waitForStarted() || !process.waitForFinished(-1) ||
      process.exitStatus() != QProcess::NormalExit) {
    throw StartupToolError("security: " + process.errorString().toStdString());
  }
  process.readAll();
  return process.exitCode();
}
#endif

// A Session on a throw-away data folder and secret store, both removed when `scope` ends.
std::unique_ptr<Session> startup_check_session(CleanupScope& scope) {
  QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("anonymizer-startup-check-")));
  if (!temporary.isValid()) {
    throw std::system_error(errno, std::generic_category(), "anonymizer-startup-check");
  }
  temporary.setAutoRemove(false);
  const std::filesystem::path root = temporary.path().toStdString();
  scope.add([root] { std::filesystem::remove_all(root); });

  std::optional<std::filesystem::path> keychain;
  std::optional<std::string> password;
#ifdef Q_OS_MACOS
  keychain = root / "startup.keychain-db";
  password = random_hex(24);
  const QString keychain_text = QString::fromStdString(keychain->string());
  if (run_security({QStringLiteral("create-keychain"), QStringLiteral("-p"),
                    QString::fromStdString(*password), keychain_text}) != 0) {
    throw StartupToolError("security create-keychain failed");
  }
  scope.add([keychain_text] { run_security({QStringLiteral("delete-keychain"), keychain_text}); });
#endif
  std::shared_ptr<Vault> vault = open_store(root, keychain, password);
  set_store_service(*vault, "local.anonymizer.startup-check." + random_hex(12));
  return std::make_unique<Session>(vault, root);
}

}  // namespace

void install_qt_translations() {
  // Qt's own texts (standard buttons, file dialogs) in the program's language; without the
  // translation files they stay English and nothing else changes.
  static QTranslator translator;
  if (translator.load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&translator);
  }
}

void capture_startup(QWidget& window, const QString& path) {
  const bool made = QFileInfo(path).absoluteDir().mkpath(QStringLiteral("."));
  const bool saved = made && window.grab().toImage().save(path, "PNG");
  QCoreApplication::exit(saved ? 0 : 1);
}

int run(int argc, char** argv) {
  // Qt keeps references to these for the life of the application.
  static int app_argc = 1;
  static char program_name[] = "anonymizer";
  static char* app_argv[] = {program_name, nullptr};
  std::unique_ptr<QApplication> owned_app;
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    owned_app = std::make_unique<QApplication>(app_argc, app_argv);
  }
  QApplication::setStyle(QStringLiteral("Fusion"));
  apply_application_font();
  install_qt_translations();

  const bool check = argc == 3 && QByteArray(argv[1]) == "--smoke-screenshot";
  const QString png_path = check ? QString::fromLocal8Bit(argv[2]) : QString();

  CleanupScope scope;
  std::unique_ptr<SaasWindow> window;
  std::string failure;
  try {
    std::unique_ptr<Session> session;
    if (check) session = startup_check_session(scope);
    window = std::make_unique<SaasWindow>(std::move(session));
  } catch (const AnonymizerError& error) {
    failure = error.message();
  } catch (const std::system_error& error) {
    failure = error.what();
  } catch (const StartupToolError& error) {
    failure = error.what();
  }
  if (!window) {
    if (check) {
      std::fprintf(stderr, "Startup check failed: %s\n", failure.c_str());
      return 1;
    }
    QMessageBox::critical(nullptr, QStringLiteral("Не удалось открыть приложение"),
                          QString::fromStdString(failure));
    return 0;
  }

  window->show();
  // Files the desktop opened the program with join the batch as if dropped on the window.
  QStringList files;
  for (int i = 1; !check && i < argc; ++i)
    files << QString::fromLocal8Bit(argv[i]);
  if (!files.isEmpty()) {
    QTimer::singleShot(0, window.get(), [&window, files] { window->import_paths(files); });
  }
  if (check) {
    QTimer::singleShot(700, window.get(),
                       [&window, &png_path] { capture_startup(*window, png_path); });
  }
  const int code = QApplication::exec();
  return check ? code : 0;
}

}  // namespace anonymizer::ui
