#pragma once
// Shared pieces of the configuration code: its error codes and the one throwing helper,
// the configuration folder, the opening checks and the document reader over a file.

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/message_ids.h"
#include "core/common/strings.h"
#include "core/include/file/dir.h"
#include "core/xml/simple_reader.h"

namespace Config {

inline constexpr Common::ErrorCode kErrorMatchFailed = 0x150001B;
inline constexpr Common::ErrorCode kErrorAppDataFolder = 0x150008A;
inline constexpr Common::ErrorCode kErrorCannotMatch = 0x150009F;
inline constexpr Common::ErrorCode kErrorFileVersion = 0x15003EA;
inline constexpr Common::ErrorCode kErrorInvalidConfiguration = 0x15003EB;
inline constexpr Common::ErrorCode kErrorInvalidText = 0x15003ED;
inline constexpr Common::ErrorCode kErrorConfigurationFileOpen = 0x15003EE;
inline constexpr Common::ErrorCode kErrorNumberFormat = 0xFFFFFFFF;

// The trace channel of the configuration code.
inline constexpr const char* kChannel = "tape_configuration";

// Hands the error to the trace channel when it is enabled, then throws a copy.
[[noreturn]] void ThrowError(const Common::Error& error);

// An error whose text is a catalogue text with its placeholders filled.
Common::Error MakeError(Common::ErrorCode code, Common::MessageId message, const std::vector<String>& args,
                        Common::ErrorLocation location);

// 0x15003EB "Invalid XML attribute '{0}' with value '{1}'.", the name given in UTF-8.
Common::Error InvalidAttributeError(const std::string& name, const String& value, Common::ErrorLocation location);

// Attaches the reason unless it is success.
void AddReasonIfFailed(Common::Error& error, const Common::Error& reason);

// Reads the whole document; a document that is not well-formed throws 0x3B0001.
std::unique_ptr<xml_node> LoadDocument(si_file& file, Common::ErrorLocation location);

}  // namespace Config

// The machine's application-data folder of this system, without a trailing separator.
String GetAppDataPath();

// The configuration folder, created with its missing levels when it does not exist.
std::unique_ptr<rio_dir> OpenConfigurationFolder();

// The object's pending error, taken out of it; no object gives 0x40007.
Common::Error GetError(file_object* object);

// Throws the error of an opening that the creator made: the object's own pending error, or
// without an object the creator's (0x40007 when it holds none).
void ThrowIfError(file_object* object, file_object& creator);
