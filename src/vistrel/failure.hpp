// The one kind of failure of a run: where it happened and which check refused. The identity is
// never shown; every failure ends the run with the same message (see kFailureMessage).
#pragma once

#include <exception>
#include <string_view>

namespace vistrel {

// Identities in use:
//   Vistrel 1 standard input unreadable; 2 recognizer lacks Russian; 3 input over 100,000,000
//     bytes; 4 PDF unreadable, locked or over 50 pages; 5 no canvas for a PDF page; 6 image
//     unreadable or over 50 frames; 7 frame cannot be decoded or scaled.
//   Visual 1 PDF unreadable, locked, 0 or over 50 pages; 2 image unreadable; 3 image with 0 or
//     over 50 frames; 4 PDF or page cannot be opened for rendering; 5 rendered page gives no
//     raster; 6 image unreadable for rendering; 7 frame size missing, zero or over 40,000,000
//     pixels; 8 frame cannot be decoded at full size; 9 no masking canvas; 10 masked canvas
//     gives no image; 11 data not strict base64 or over 100,000,000 bytes; 12 PDF writer;
//     13 page out of range; 14 image writer cannot be created; 15 image writer cannot finish;
//     16 over 100,000 masks; 17 mask on a page the file does not have.
//   Json 1 non-finite number; 2 text not UTF-8; 3 not JSON; 4 not an object; 5 key missing;
//     6 wrong type.
enum class Domain {
  Vistrel,  // page recognition and shared checks
  Visual,   // visual commands and visual recognition
  Json,     // reading or writing records
  Backend,  // the platform backend refused in a way no other identity covers
};

class Failure : public std::exception {
 public:
  Failure(Domain domain, int number) : domain_(domain), number_(number) {}
  Domain domain() const { return domain_; }
  int number() const { return number_; }
  const char* what() const noexcept override { return "vistrel failure"; }

 private:
  Domain domain_;
  int number_;
};

[[noreturn]] inline void fail(Domain domain, int number) {
  throw Failure(domain, number);
}

// The caller shows this text as is. It names where the Russian recognition data comes from on
// the system it runs on.
#if defined(__APPLE__)
inline constexpr std::string_view kFailureMessage =
    "Не удалось распознать файл локально. Проверьте формат, качество, пароль PDF и наличие "
    "русского OCR в macOS.";
#else
inline constexpr std::string_view kFailureMessage =
    "Не удалось распознать файл локально. Проверьте формат, качество, пароль PDF и наличие "
    "русского языка распознавания (пакет tesseract-ocr-rus).";
#endif

}  // namespace vistrel
