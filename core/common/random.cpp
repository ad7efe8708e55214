/*
 * Fills buffers with random bytes read from a character device, opening each of the two devices
 * lazily and at most once until they are reset. A failed open or read is reported as an assertion;
 * a weak request then completes from std::rand, and a strong one returns false. Descriptors are
 * closed at exit by a handler registered on the first call.
 */
#include "core/common/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdlib>
#include <ctime>

#include "core/common/assert.h"

namespace Common {

namespace {

constexpr const char* kSource = "core/common/random";

struct RandomDevice {
  int fd;
  const char* path;
  bool tried;
};

RandomDevice g_weak{-1, "/dev/urandom", false};
RandomDevice g_strong{-1, "/dev/random", false};
bool g_exitHandlerRegistered = false;
bool g_seeded = false;

void CloseDevices() {
  for (RandomDevice* d : {&g_weak, &g_strong}) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
  }
}

void OpenDevice(RandomDevice& device) {
  // A failed open is not retried: fd stays -1, so every later call reports the open failure again.
  if (device.tried) return;
  device.tried = true;
  device.fd = open(device.path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool GenerateRandom(void* buffer, std::uint32_t size, bool strong) noexcept {
  RandomDevice& device = strong ? g_strong : g_weak;
  OpenDevice(device);
  if (!g_exitHandlerRegistered) {
    g_exitHandlerRegistered = true;
    std::atexit(CloseDevices);
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t filled = 0;
  if (device.fd < 0) {
    OnAssertionFailed("!\"Can't open random device\"", kSource, 224);
  } else {
    // This check comes after the open check, so even a zero-size request reports a device that
    // can't be opened.
    if (size == 0) return true;
    while (filled < size) {
      ssize_t n = read(device.fd, bytes + filled, size - filled);
      // An interrupted read is retried; end of file (0) or any other error stops the filling and
      // keeps the bytes already read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        OnAssertionFailed("!\"Can't read from random device\"", kSource, 214);
        break;
      }
      filled += static_cast<std::uint32_t>(n);
    }
    if (filled == size) return true;
  }
  if (strong) return false;
  if (!g_seeded) {
    g_seeded = true;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(std::rand() & 0xFF);
  return true;
}

namespace Detail {
void ResetRandomDevices(const char* weakPath, const char* strongPath) noexcept {
  CloseDevices();
  // Clearing tried lets the next call open the new path.
  g_weak = {-1, weakPath, false};
  g_strong = {-1, strongPath, false};
}
}  // namespace Detail

}  // namespace Common
