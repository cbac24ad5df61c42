// Entry point of the desktop program.
#include "anonymizer/ui/window.hpp"

int main(int argc, char** argv) {
  return anonymizer::ui::run(argc, argv);
}
