// Makes the first message lookup of its process, as the tool does, and prints the text of
// message 542 (or "(none)") and whether errno survived the lookup.
//
//   resource_probe [settings-file|-] [member [threads]]
//
// A settings file is read in place of the system language file. With a member, the probe
// then reads it through the resource wrapper, directly from the archive, and whole, and
// prints what each gives: the size, or the error's text form. With a number of threads,
// that many threads read the member through the wrapper and whole, many times at once,
// and the probe prints how many of the reads gave the member's size.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "core/common/language.h"
#include "core/common/messages.h"
#include "core/common/zipopen.h"

namespace {

std::string Outcome(si_file* file, bool hugeFirstRead) {
  if (file == nullptr) return "none";
  std::vector<char> buffer(file->Size() + 64);
  std::uint64_t total = 0, count = 0;
  std::string first;
  if (hugeFirstRead) {
    // More than 32 bits: the member ends long before, so only its bytes are written.
    file->Read(buffer.data(), (std::uint64_t{1} << 32) + 16, count);
    first = " first " + std::to_string(count);
    total += count;
  }
  do {
    file->Read(buffer.data(), 16, count);
    total += count;
  } while (count != 0);
  if (file->HasPendingError()) return "error\n" + Common::Utf16ToUtf8(Common::FormatErrorText(file->GetPendingError()));
  return std::to_string(total) + first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-") != 0) Common::Detail::SetLanguageSettingsPath(argv[1]);
  errno = 4321;
  const char16_t* text = Common::GetMessageText(Common::MessageId::FileOpenError);
  bool kept = errno == 4321;
  std::printf("%s\n%s\n", text ? Common::Utf16ToUtf8(text).c_str() : "(none)", kept ? "errno kept" : "errno changed");
  if (argc > 2) {
    std::unique_ptr<si_file> wrapped(Common::OpenResourceFile(Common::Utf8ToUtf16(argv[2])));
    std::printf("wrapper: %s\n", Outcome(wrapped.get(), true).c_str());
    std::unique_ptr<si_file> direct(Common::OpenLocalizedFile(Common::OpenResourceArchive(), argv[2], nullptr));
    std::printf("direct: %s\n", Outcome(direct.get(), false).c_str());
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t[]> whole(Common::ReadResourceFile(argv[2], size));
    std::printf("whole: %s\n", whole ? std::to_string(size).c_str() : "none");
    if (argc > 3) {
      const int threads = std::atoi(argv[3]);
      constexpr int kRounds = 200;
      std::atomic<int> good{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (int i = 0; i < kRounds; ++i) {
            std::unique_ptr<si_file> member(Common::OpenResourceFile(Common::Utf8ToUtf16(argv[2])));
            if (member && Outcome(member.get(), false) == std::to_string(size)) ++good;
            std::uint32_t n = 0;
            std::unique_ptr<std::uint8_t[]> bytes(Common::ReadResourceFile(argv[2], n));
            if (bytes && n == size) ++good;
          }
        });
      for (std::thread& t : pool) t.join();
      std::printf("threads: %d of %d\n", good.load(), threads * kRounds * 2);
    }
  }
  return 0;
}
