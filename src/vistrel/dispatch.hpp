// One run of vistrel: the command line picks the job, standard input carries its data, and the
// result is either the whole output or the one failure message.
#pragma once

#include <string>
#include <vector>

#include "backend.hpp"
#include "records.hpp"

namespace vistrel {

inline constexpr size_t kMaxInput = 100'000'000;
inline constexpr int kMaxPages = 50;
inline constexpr double kVisualRecognitionDpi = 180;
// Stored pixels of one frame: rendering and masking take it whole; recognition scales it down
// while decoding, so a large photograph still passes.
inline constexpr int64_t kMaxVisualPixels = 40'000'000;
inline constexpr int64_t kMaxRecognitionPixels = 250'000'000;
// Pixels of one rendered PDF page: an A3 sheet at 240 dots per inch.
inline constexpr double kMaxPagePixels = 12'000'000;
// Masks of one visual command: far more than the words of fifty pages.
inline constexpr size_t kMaxMasks = 100'000;

enum class Mode { Visual, VisualRecognition, PageRecognition };

Mode modeOf(const std::vector<std::string>& args);
// The file type the last argument selects: in visual recognition the argument without its first
// character, in page recognition "pdf" for exactly ".pdf" and "" for anything else.
std::string kindOf(const std::vector<std::string>& args, Mode mode);

struct Outcome {
  int exitCode = 0;
  std::string out;  // written to standard output as one write
  std::string err;  // written to standard error
};

// Runs one job on input already read to its end. Every failure becomes the message and exit 1.
Outcome run(const std::vector<std::string>& args, const std::string& input, Backend& backend);

// The jobs themselves; they throw Failure.
std::vector<Page> recognizePages(const Bytes& bytes, bool pdf, Backend& backend);
std::vector<Page> recognizeVisual(const Bytes& bytes, const std::string& kind, Backend& backend);
Page recognize(const Raster& raster, Backend& backend);

int visualCount(const Bytes& bytes, const std::string& kind, Backend& backend);
struct VisualImage {
  RasterPtr raster;
  double width = 0, height = 0;  // points for a PDF page, pixels for an image
};
VisualImage visualImage(const Bytes& bytes, const std::string& kind, int page, double dpi,
                        Backend& backend);
RasterPtr maskedImage(const Raster& raster, const std::vector<Mask>& masks, Backend& backend);
Bytes visualOutput(const VisualCommand& command, Backend& backend);

}  // namespace vistrel
