// Prints what the running executable finds as its own path and name, then the UTF-16
// form of the path with every unit above 0x7F written as <XXXX>.
#include <cstdio>

#include "core/common/module_path.h"

int main() {
  std::printf("%s\n%s\n", Common::GetModulePath().c_str(), Common::GetProgramName().c_str());
  for (char16_t unit : Common::GetModulePathUtf16()) {
    if (unit < 0x80) std::putchar(static_cast<char>(unit));
    else std::printf("<%04X>", static_cast<unsigned>(unit));
  }
  std::putchar('\n');
  return 0;
}
