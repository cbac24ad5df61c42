/*
 * Makes one chosen step fail on demand: an Armed object stores the area and the count in shared
 * variables, at() counts matching steps down and throws on the last, and the destructor disarms.
 */
#include "anonymizer/core/base/faults.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace anonymizer::faults {

namespace {

std::atomic<bool> armed{false};
std::atomic<int> countdown{0};
std::atomic<bool> fired_flag{false};
Area armed_area = Area::file_system;

const char* name_of(Step step) {
  switch (step) {
    case Step::create:
      return "create";
    case Step::write:
      return "write";
    case Step::flush:
      return "flush";
    case Step::link:
      return "link";
    case Step::rename:
      return "rename";
    case Step::remove:
      return "remove";
    case Step::database:
      return "database";
  }
  return "step";
}

}  // namespace

void at(Step step) {
  if (!armed.load(std::memory_order_relaxed)) return;
  const Area area = step == Step::database ? Area::database : Area::file_system;
  // fetch_sub returns the value before the subtraction: with nth = 3 the matching steps see 3, 2,
  // 1 and the third throws. Later ones see 0 or less and pass.
  if (area != armed_area || countdown.fetch_sub(1) != 1) return;
  fired_flag = true;
  if (area == Area::database) throw std::runtime_error("Ошибка базы словаря: отказ на шаге");
  throw std::system_error(EIO, std::generic_category(), name_of(step));
}

Armed::Armed(Area area, int nth) {
  armed_area = area;
  countdown = nth;
  fired_flag = false;
  armed = true;
}

Armed::~Armed() {
  armed = false;
}

bool Armed::fired() const {
  return fired_flag;
}

}  // namespace anonymizer::faults
