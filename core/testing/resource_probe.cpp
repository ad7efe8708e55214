// Makes the first message lookup of its process, as the tool does, and prints the text of
// message 542 (or "(none)") and whether errno survived the lookup. An argument names the
// file read in place of the system language file.
#include <cerrno>
#include <cstdio>

#include "core/common/language.h"
#include "core/common/messages.h"

int main(int argc, char** argv) {
  if (argc > 1) Common::Detail::SetLanguageSettingsPath(argv[1]);
  errno = 4321;
  const char16_t* text = Common::GetMessageText(Common::MessageId::FileOpenError);
  bool kept = errno == 4321;
  std::printf("%s\n%s\n", text ? Common::Utf16ToUtf8(text).c_str() : "(none)", kept ? "errno kept" : "errno changed");
  return 0;
}
