#pragma once
// The message catalogue: every text the user sees, looked up by its id.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/message_ids.h"
#include "core/common/strings.h"

namespace Common {

// The message's NUL-terminated UTF-16 text inside the loaded catalogue, or nullptr while
// no catalogue is loaded or when the id is past the table. Loads the catalogue on the
// first call (the process ends when it cannot). errno is preserved.
const char16_t* GetMessageText(MessageId id) noexcept;

// Reads the member "brenvik_tape_hcl_static.msg" of the resource archive (localized when
// the language has it) and makes it the current catalogue; aborts when it cannot. The
// first lookup registers it as a language listener; nothing else calls it.
void LoadMessageCatalogue();

// Fills "{0}", "{1}", ... of the template with the arguments. A placeholder whose number
// has no argument ends the substitution; inserted text is never searched again.
String FormatMessage(const char16_t* text, const std::vector<String>& args);
String FormatMessage(const char16_t* text, const String& arg);
String FormatMessage(MessageId id, const std::vector<String>& args);

// Whether the address lies inside the current catalogue image (no load is triggered).
bool IsCatalogueText(const void* p) noexcept;

// Checks a catalogue image: its first word is its size, its second 748, the table fits,
// and every entry points at an even offset inside the image whose text ends inside it.
bool IsValidCatalogueImage(const std::uint8_t* image, std::size_t size) noexcept;

}  // namespace Common
