#pragma once
// The message language and the language listeners. The language is read once per process
// from "/etc/i18n" or LANG and becomes a short list of resource folders ("zh", "es_ES",
// "pt"); a resource is opened from the first folder that has it, else under its plain name.
// Language listeners are functions called once when they are registered; the message
// catalogue registers its loader as one.

#include <cstddef>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/strings.h"
#include "core/include/file/dir.h"

namespace Common {

using LanguageListener = void (*)();

// The process-wide language state.
struct LanguageCandidates {
  std::vector<string> folders;  // resource folders to try, in order, without duplicates
  Mutex mutex;                  // guards folders, listeners and listenerDepth
  std::vector<LanguageListener> listeners;
  int listenerDepth = 0;        // listener calls that registration is running now
};

// The language state, built on the first call.
LanguageCandidates& GetLanguageCandidates();

// The system's language as a list of at most one tag.
std::vector<string> GetSystemLanguage();

// The tag of a locale setting such as "zh_HK.UTF-8": a table prefix's tag, else the first
// two bytes; empty for a text shorter than two bytes.
string NormalizeLanguageTag(const char* setting);

// Opens a resource of the directory: with a language only that language's variant, without
// one the first folder of the language state that has it, else the plain name. Null when
// there is no directory or no such resource (the directory's pending error tells why).
si_file* OpenLocalizedFile(i_dir* dir, const char* name, const char* language);

// Opens "<language>/<name>", or the plain name for "en"; null at once without a language.
si_file* OpenLanguageFile(i_dir* dir, const char* name, const char* language);

// Tries each folder in turn, then the plain name. When a buffer is given, it receives the
// language used ("en" for the plain name), always terminated.
si_file* OpenFirstLanguageFile(i_dir* dir, const char* name, char* language, std::size_t size);

// Registers a listener and calls it once; a listener already registered is left alone.
// One registered from inside another's call lands before that one.
void AddLanguageListener(LanguageListener listener);
void RemoveLanguageListener(LanguageListener listener);

namespace Detail {
// Where the system language file is read from (tests); call before the first use.
void SetLanguageSettingsPath(const char* path) noexcept;
}  // namespace Detail

}  // namespace Common
