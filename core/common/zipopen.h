#pragma once
// The resource archive: the zip archive that holds the message catalogue and the built-in
// device configuration. It is the side file "<executable>.dat" when there is one, else the
// executable's own section ".zip". Opened once per process on first use and shared.

#include <cstdint>

#include "core/common/strings.h"
#include "core/include/file/dir.h"

namespace Common {

// The process-wide archive, or null when none could be opened (tried again next time).
// The object belongs to the process.
i_dir* OpenResourceArchive();

// A member as a new sequential input file owned by the caller (localized when the
// language has it); null without archive or member. Only ASCII names are supported.
si_file* OpenResourceFile(const String& name);

// The whole member in a new array (freed with delete[]) and its size; null without
// archive or member, for an empty member and when reading fails.
std::uint8_t* ReadResourceFile(const char* name, std::uint32_t& size);

namespace Detail {
// Opens the archive of an executable: its side file, else the executable itself. A new
// directory owned by the caller, or null. Without a path it only looks up one message,
// which makes a first lookup load the catalogue before any resource is opened.
i_dir* OpenResourceArchive(const char16_t* executable);
// The side file's name: the extension of the last component replaced by ".dat", or
// ".dat" appended when it has none.
String ResourceSideFileName(const String& executable);
}  // namespace Detail

}  // namespace Common
