/*
 * Works out the message language once per process and opens localized resources with it.
 * GetLanguageCandidates builds the state under std::call_once: GetSystemLanguage reads a setting
 * from the settings file or LANG, NormalizeLanguageTag reduces it to a tag, and FolderOfTag turns
 * that tag into at most one folder. The state is freed at exit. The open functions copy the folder
 * list under the state's mutex and try each folder before the plain name, and listeners are
 * registered under the same mutex and called at once.
 */
#include "core/common/language.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common {

namespace {

// Read on each GetSystemLanguage call, but the language state calls that only once, so a path set
// after the state is built no longer changes the folders.
const char* g_settingsPath = "/etc/i18n";

LanguageCandidates* g_state = nullptr;
std::once_flag g_stateOnce;

void DestroyState() {
  delete g_state;
  g_state = nullptr;
}

struct TagPrefix {
  const char* prefix;
  const char* tag;
};
// Searched in order, and the first prefix that starts the setting wins: "zh_HK.UTF-8" gives
// "zh_TW" and "en_UK" gives "en_GB". A setting matching no prefix keeps its first two bytes.
constexpr TagPrefix kTagTable[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_GB"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};

// Only these three tags have a folder. "en", "de" or "zh" give null and add nothing to the
// candidates, so their lookups use the plain name.
const char* FolderOfTag(const string& tag) {
  if (tag == "zh_TW") return "zh";
  if (tag == "es") return "es_ES";
  if (tag == "pt_BR") return "pt";
  return nullptr;
}

// Copies at most size - 1 bytes and a terminator.
void CopyTerminated(char* out, std::size_t size, const char* text) {
  // A null buffer or a zero size receives nothing, which lets OpenLocalizedFile pass no buffer.
  if (out == nullptr || size == 0) return;
  std::size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

std::vector<string> GetSystemLanguage() {
  char buffer[32];
  bool found = false;
  int fd = ::open(g_settingsPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = 0;
    // Skips the first five bytes of the file and reads at most 31 more, leaving room for the
    // terminator at buffer[n]. A failed seek leaves n at 0 and a failed read makes it negative; in
    // both cases LANG is tried.
    if (::lseek(fd, 5, SEEK_CUR) > 0) n = ::read(fd, buffer, 31);
    ::close(fd);
    // Fewer than two bytes count as no setting.
    if (n > 1) {
      buffer[n] = 0;
      found = true;
    }
  }
  if (!found) {
    if (const char* lang = std::getenv("LANG")) {
      CopyTerminated(buffer, sizeof buffer, lang);
      found = true;
    }
  }
  if (!found) return {};
  return {NormalizeLanguageTag(buffer)};
}

string NormalizeLanguageTag(const char* setting) {
  std::size_t length = std::strlen(setting);
  if (length < 2) return string();
  for (const TagPrefix& p : kTagTable) {
    std::size_t n = std::strlen(p.prefix);
    if (n <= length && std::memcmp(setting, p.prefix, n) == 0) return p.tag;
  }
  return string(setting, 2);
}

LanguageCandidates& GetLanguageCandidates() {
  std::call_once(g_stateOnce, [] {
    auto* state = new LanguageCandidates;
    std::vector<string> tags = GetSystemLanguage();
    // With no tag, or only empty ones, the list becomes {"en"}. Since "en" has no folder, folders
    // stays empty and every lookup uses the plain name.
    if (std::none_of(tags.begin(), tags.end(), [](const string& t) { return !t.empty(); })) tags = {"en"};
    for (const string& tag : tags) {
      const char* folder = FolderOfTag(tag);
      if (folder != nullptr && std::find(state->folders.begin(), state->folders.end(), folder) == state->folders.end())
        state->folders.push_back(folder);
    }
    // Set only after the folders are complete; call_once makes other first callers wait until
    // then.
    g_state = state;
    std::atexit(DestroyState);
  });
  return *g_state;
}

si_file* OpenLanguageFile(i_dir* dir, const char* name, const char* language) {
  if (dir == nullptr || language == nullptr || language[0] == 0) return nullptr;
  // For example, "zh" and "msg.txt" give "zh/msg.txt".
  string path = std::strcmp(language, "en") == 0 ? string(name) : string(language) + "/" + name;
  String wide;
  Utf8ToUtf16(wide, path.c_str());
  return dir->OpenI(wide.c_str(), kFileLockWhole);
}

si_file* OpenFirstLanguageFile(i_dir* dir, const char* name, char* language, std::size_t size) {
  LanguageCandidates& state = GetLanguageCandidates();
  std::vector<string> folders;
  {
    // Copied so that the mutex is not held while files are opened.
    MutexLock lock(state.mutex);
    folders = state.folders;
  }
  for (const string& folder : folders) {
    if (si_file* file = OpenLanguageFile(dir, name, folder.c_str())) {
      CopyTerminated(language, size, folder.c_str());
      return file;
    }
  }
  CopyTerminated(language, size, "en");
  return OpenLanguageFile(dir, name, "en");
}

si_file* OpenLocalizedFile(i_dir* dir, const char* name, const char* language) {
  if (dir == nullptr) return nullptr;
  if (language != nullptr) return OpenLanguageFile(dir, name, language);
  return OpenFirstLanguageFile(dir, name, nullptr, 0);
}

void AddLanguageListener(LanguageListener listener) {
  GetLanguageCandidates();
  if (g_state == nullptr) return;  // already destroyed at exit
  LanguageCandidates& state = *g_state;
  MutexLock lock(state.mutex);
  if (std::find(state.listeners.begin(), state.listeners.end(), listener) != state.listeners.end()) return;
  // Listeners still being called by outer registrations sit at the end, listenerDepth of them.
  // With [A] and A running at depth 1, adding B inserts at end - 1, which gives [B, A].
  state.listeners.insert(state.listeners.end() - state.listenerDepth, listener);
  ++state.listenerDepth;
  try {
    listener();
  } catch (...) {
    // The depth is restored when the listener throws, and the listener stays registered.
    --state.listenerDepth;
    throw;
  }
  --state.listenerDepth;
}

void RemoveLanguageListener(LanguageListener listener) {
  GetLanguageCandidates();
  if (g_state == nullptr) return;  // already destroyed at exit
  LanguageCandidates& state = *g_state;
  MutexLock lock(state.mutex);
  state.listeners.erase(std::remove(state.listeners.begin(), state.listeners.end(), listener), state.listeners.end());
}

namespace Detail {
void SetLanguageSettingsPath(const char* path) noexcept { g_settingsPath = path; }
}  // namespace Detail

}  // namespace Common
