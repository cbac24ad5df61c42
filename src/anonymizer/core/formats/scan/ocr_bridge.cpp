#include "anonymizer/core/formats/scan/ocr_bridge.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/formats/scan/convert.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// The reader's standard error as the user's message: UTF-8 with invalid bytes replaced, trimmed.
std::string error_text(const Bytes& err) {
  std::u32string text;
  for (size_t i = 0; i < err.size();) {
    size_t end = i + 1;
    while (end < err.size() && (static_cast<unsigned char>(err[end]) & 0xC0) == 0x80)
      ++end;
    const std::string_view piece(err.data() + i, end - i);
    text += is_valid_utf8(piece) ? utf8_to_u32(piece) : std::u32string(1, U'\uFFFD');
    i = end;
  }
  const std::u32string_view trimmed = trim(text);
  return trimmed.empty() ? "Локальный OCR не смог прочитать файл." : u32_to_utf8(trimmed);
}

}  // namespace

std::optional<fs::path> companion_path() {
  fs::path path;
  if (const char* named = std::getenv(kVistrelVariable); named && *named) {
    path = named;
  } else {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    path = self.parent_path() / "vistrel";
  }
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? std::optional<fs::path>(path) : std::nullopt;
}

Bytes run_helper(std::string_view raw, const std::vector<std::string>& arguments,
                 const CancelCheck& cancelled, std::chrono::milliseconds time_limit) {
  // A visual command carries the file in base64 and has its own, smaller limit.
  const bool command = arguments.size() == 1 && arguments[0] == "--visual";
  if (!command && raw.size() > kMaxScanInput) {
    throw AnonymizerError("Скан больше 100 МБ. Разделите его на части.", errc::kOcrSize);
  }
  const std::optional<fs::path> program = companion_path();
#if defined(__APPLE__)
  const AnonymizerError unavailable(
      "Локальное распознавание сканов доступно в сборке для macOS с установленным "
      "OCR-компонентом.",
      errc::kOcrUnavailable);
#else
  const AnonymizerError unavailable(
      "Локальное распознавание сканов недоступно: программа распознавания vistrel не найдена "
      "рядом с приложением или не запускается.",
      errc::kOcrUnavailable);
#endif
  if (!program) throw unavailable;
  ProcessOptions options;
  options.timeout = time_limit;
  options.poll = std::chrono::milliseconds(200);
  options.cancelled = cancelled;
  ProcessResult result;
  try {
    result = run_process(*program, arguments, raw, options);
  } catch (const ProcessStartError&) {
    throw unavailable;
  } catch (const ProcessTimeout&) {
    throw AnonymizerError("Распознавание заняло более 5 минут. Разделите скан на части.",
                          errc::kOcrTimeout);
  }
  if (result.exit_code != 0) throw AnonymizerError(error_text(result.err), errc::kOcrRead);
  return std::move(result.out);
}

Recognition recognize(std::string_view raw, const std::string& suffix, const CancelCheck& cancelled,
                      bool visual) {
  std::vector<std::string> arguments;
  if (visual) arguments.push_back("--visual-ocr");
  arguments.push_back(suffix);
  Recognition out;
  out.pages = Json::parse(run_helper(raw, arguments, cancelled), nullptr, false);
  if (!out.pages.is_array()) {
    throw AnonymizerError("Локальный OCR не смог прочитать файл.", errc::kOcrRead);
  }
  long long fragments = 0;
  long long low = 0;
  for (const Json& page : out.pages) {
    const auto items = page.is_object() ? page.find("items") : page.end();
    if (items == page.end() || !items->is_array()) continue;
    for (const Json& item : *items) {
      ++fragments;
      const auto confidence = item.is_object() ? item.find("confidence") : item.end();
      if (confidence != item.end() && confidence->is_number() && confidence->get<double>() < 0.8)
        ++low;
    }
  }
  if (fragments == 0 && !visual) {
    throw AnonymizerError("Текст не найден. Попробуйте более чёткий скан.", errc::kOcrEmpty);
  }
  out.summary = Json{{"pages", out.pages.size()},
                     {"fragments", fragments},
                     {"low_confidence", low},
                     {"reviewed", false},
                     {"recognized_pages", out.pages}};
  if (visual) {
    out.summary["kind"] = suffix == ".pdf" ? "pdf" : "image";
    out.summary["mode"] = "visual";
    return out;
  }
  auto [bytes, kind] = convert_pages(out.pages);
  out.converted = std::move(bytes);
  out.summary["kind"] = kind;
  out.summary["mode"] = kind == "csv" ? "table" : "document";
  return out;
}

}  // namespace anonymizer
