#include "tarnveld/rsm/mtx/hcl/standard_descriptors.h"

#include <fcntl.h>

#include <cerrno>

namespace Hcl {

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lower descriptors are open by now, so the lowest free one, which open takes, is
    // this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace Hcl
