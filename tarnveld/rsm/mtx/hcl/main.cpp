// The tool's entry: greets the user. The device steps of the run follow as they are built.
#include <cstdio>

int main() {
  std::printf("Welcome to Brenvik Hardware Compatibility Tool for Tape Devices.\n");
  return 0;
}
