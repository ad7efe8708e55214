/*
 * Finds the configuration folder under the machine's application-data folder, or under a root set
 * for testing, creates any of its levels that are missing, and opens files in it only when they
 * are regular files. It also supplies the Config helpers that build, trace and throw errors, and
 * the reading of XML from an opened file. LoadDevicesConfiguration tries an explicit path, then
 * the devices file in the configuration folder, then a resource of the same name, and falls back
 * silently at each step. Errors raised through Config::ThrowError are traced at level 1 before
 * they are thrown.
 */
#include "tarnveld/rsm/configuration/impl/utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/common/assert.h"
#include "core/common/messages.h"
#include "core/common/zipopen.h"
#include "core/file/dir.h"
#include "core/file/unix/posixsp.h"
#include "ext/include/logging/log.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/common/include/convert.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/configuration/impl/utils";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// The special folder kind of the machine's application data.
constexpr std::uint32_t kApplicationDataFolder = 143;

// The levels below the application-data folder. Fixed texts, not looked up in a
// translated catalogue: a translation must not move the folder.
constexpr const char16_t* kAppDataLevels[] = {u"Brenvik", u"Orvistel", u"QUIL"};
constexpr const char16_t* kConfigurationFolder = u"Configuration";

// The one file name that OpenDevicesConfigurationFile and the resource fallback both use.
constexpr const char16_t* kDevicesConfigurationFile = u"tape_devices.xml";

// When not empty, GetAppDataPath opens this folder in place of the special folder. It is changed
// only by SetApplicationDataRootForTesting.
String g_appDataRootForTesting;

// The byte source of the XML reader over a file; the file's own pending error is the one
// the reader sees.
class FileXmlInput final : public xml_input {
 public:
  explicit FileXmlInput(si_file& file) : file_(file) {}
  // got is never larger than size, so narrowing it to std::size_t loses nothing. The pending error
  // is checked after every read, including one that returned bytes.
  void Read(void* buffer, std::size_t size, std::size_t& count) override {
    std::uint64_t got = 0;
    file_.Read(buffer, size, got);
    count = static_cast<std::size_t>(got);
    if (file_.HasPendingError()) SetPendingError(file_.GetPendingError());
  }

 private:
  si_file& file_;
};

// A null directory is reported as out of memory, at the caller's location.
std::unique_ptr<posix_dir> OpenCurrentDirectory(Common::ErrorLocation location) {
  posix_dir* current = nullptr;
  posix_dir::OpenCurrentDir(&current);
  if (current == nullptr)
    Config::ThrowError(Common::Error(Common::kErrorNoMemory, Common::MessageId::OutOfMemory, location));
  return std::unique_ptr<posix_dir>(current);
}

// Appends a path level with one separator between.
void AppendLevel(i_dir& dir, String& path, const char16_t* level) {
  // A separator is added only when the path does not already end in one. "/r" and "/r/" both
  // become "/r/Brenvik", and an empty path starts with the separator.
  if (path.empty() || !dir.IsSeparator(path.back())) path.push_back(dir.GetSeparator());
  path += level;
}

// Opens the named file of the folder for reading. Only a regular file is opened: a device
// node, a FIFO or a symbolic link is never read as configuration. The check is made on the
// opened descriptor, so the entry cannot be swapped between check and open; O_NONBLOCK keeps
// the open of a FIFO from waiting for a writer.
std::unique_ptr<si_file> OpenRegularFile(rio_dir& folder, const String& name) {
  // Only a posix_dir can open with these flags and check the descriptor; any other folder kind
  // uses the plain OpenI path below.
  if (auto* posix = dynamic_cast<posix_dir*>(&folder)) {
    // An empty entry path skips the checked open and, since path is empty, falls through to OpenI
    // as well.
    const std::string path = posix->EntryPath(name.c_str());
    std::unique_ptr<posix_file> file(
        path.empty() ? nullptr : posix->Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, kFileLockWhole, 0));
    if (file) {
      struct stat st = {};
      const int fd = file->Descriptor();
      const int flags = ::fcntl(fd, F_GETFL);
      // Clearing O_NONBLOCK after the check lets later reads of the regular file block normally.
      // If any step fails, the throw unwinds file, which closes the descriptor.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags == -1 ||
          ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        Config::ThrowError(Common::Error(Common::kErrorFileOpen, Common::MessageId::FileOpenError,
                                         kSource.At("OpenConfigurationFile", __LINE__)));
      return file;
    }
    // The checked open failed. This reports the folder's pending error, or a generic file-open
    // error when the folder has none.
    if (!path.empty()) {
      ThrowIfError(nullptr, folder);
      return nullptr;
    }
  }
  // ThrowIfError gets the opened file, so that file's own error wins; the folder's error is used
  // only when no file came back.
  std::unique_ptr<si_file> file(folder.OpenI(name.c_str(), kFileLockWhole));
  ThrowIfError(file.get(), folder);
  return file;
}

// The message is logged at level 2 with the file name substituted. The caller passes its own line
// so the trace points at OpenConfigurationFile.
void TraceOpening(const String& name, std::uint32_t line) {
  const String text = Common::FormatMessage(Common::GetMessageText(Common::MessageId::ConfigApplyingUserFile), name);
  Logging::TraceLocation where;
  Logging::SourceLocation(where, kPath, "OpenConfigurationFile", line);
  Logging::LogFormat(2, Config::kChannel, "%s", &where, Common::ToUtf8String(text).c_str());
}

}  // namespace

namespace Config {

// Tracing happens before the throw, so every configuration error passes through the level-1
// channel when it is enabled. The thrown object is a copy of error.
void ThrowError(const Common::Error& error) {
  if (Logging::IsTraceEnabled(kChannel, 1)) {
    Logging::TracerStub* stub = Logging::GetTracerStub();
    stub->TraceErrorEntry(stub, kChannel, 1, &error);
  }
  throw Common::Error(error);
}

// The message arguments are substituted into the catalogue text. For example, name "Move_media"
// fills "Invalid XML tag '{0}'." to give "Invalid XML tag 'Move_media'.".
Common::Error MakeError(Common::ErrorCode code, Common::MessageId message, const std::vector<String>& args,
                        Common::ErrorLocation location) {
  const String text = Common::FormatMessage(Common::GetMessageText(message), args);
  return Common::Error(code, text.c_str(), location);
}

// Two arguments, the attribute name and its raw text, give "Invalid XML attribute 'value' with
// value '256'.".
Common::Error InvalidAttributeError(const std::string& name, const String& value, Common::ErrorLocation location) {
  return MakeError(kErrorInvalidConfiguration, Common::MessageId::ConfigInvalidAttribute,
                   {Common::Utf8ToUtf16(name), value}, location);
}

// A reason that did not fail is not attached, so chains never contain an empty link.
void AddReasonIfFailed(Common::Error& error, const Common::Error& reason) {
  if (reason.Failed()) error.AddReason(reason);
}

// Errors from reading the file reach the reader through FileXmlInput. Any failure, or a load that
// yields no root, is thrown as a parse error at the line and column where the reader stopped.
std::unique_ptr<xml_node> LoadDocument(si_file& file, Common::ErrorLocation location) {
  FileXmlInput input(file);
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  const bool loaded = LoadXmlDocument(root, input, line, column);
  std::unique_ptr<xml_node> document(root);
  if (!loaded || document == nullptr)
    ThrowError(MakeXmlParseError(location, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)));
  return document;
}

}  // namespace Config

// The path is only built here: the Brenvik, Orvistel and QUIL levels are appended as text and are
// neither opened nor created.
String GetAppDataPath() {
  std::unique_ptr<posix_dir> current = OpenCurrentDirectory(kSource.At("GetAppDataPath", __LINE__));
  std::unique_ptr<i_dir> special(g_appDataRootForTesting.empty() ? current->OpenSpecialDir(kApplicationDataFolder)
                                                                 : current->OpenDir(g_appDataRootForTesting.c_str()));
  // The current directory's pending error, if any, is attached as the reason for the failure to
  // open the application-data folder.
  if (special == nullptr) {
    Common::Error error(Config::kErrorAppDataFolder, Common::MessageId::ConfigAppDataOpenFailed,
                        kSource.At("GetAppDataPath", __LINE__));
    Config::AddReasonIfFailed(error, current->TakePendingError());
    Config::ThrowError(error);
  }
  const char16_t* own = special->GetDirPath();
  // A folder with no path text gives an empty start, so the first AppendLevel begins the result
  // with a separator.
  String path = own != nullptr ? String(own) : String();
  for (const char16_t* level : kAppDataLevels) AppendLevel(*special, path, level);
  return path;
}

// The Configuration level is appended with the current directory's separator rules, after the
// application-data levels.
std::unique_ptr<rio_dir> OpenConfigurationFolder() {
  String path = GetAppDataPath();
  std::unique_ptr<posix_dir> current = OpenCurrentDirectory(kSource.At("OpenConfigurationFolder", __LINE__));
  AppendLevel(*current, path, kConfigurationFolder);

  // The levels of the path that do not exist yet, outermost first.
  std::vector<std::unique_ptr<rio_dir>> missing;
  // Every prefix that ends just before a separator, or at the end, is probed. For "/r/B/C" the
  // probes are "/r", "/r/B" and "/r/B/C". The loop stops at the first prefix that cannot be opened
  // at all.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && !current->IsSeparator(path[end])) continue;
    std::unique_ptr<rio_dir> level(current->OpenDir(path.substr(0, end).c_str()));
    if (level == nullptr) break;
    // A level whose self-iterator cannot be made is taken not to exist. Its pending error is
    // cleared so the probe leaves nothing behind.
    std::unique_ptr<i_dir::iterator> self(level->GetSelfIterator());
    level->TakePendingError();
    // The missing levels are kept outermost first, so each one is created after its parent.
    if (self == nullptr) missing.push_back(std::move(level));
  }

  std::unique_ptr<rio_dir> folder(current->OpenDir(path.c_str()));
  if (folder != nullptr) {
    // Each missing level is made once its parent exists, with 0755 whatever the umask;
    // a level that exists meanwhile is left as it is. Failures are not reported here: a
    // folder that cannot be made fails the opening of a file in it.
    for (auto& level : missing) {
      // "." names the level the object stands for, so this creates that folder.
      level->CreateDir(u".", nullptr);
      // Permissions are set only when the create succeeded, which leaves a folder made meanwhile
      // by someone else as it was.
      if (!level->TakePendingError().Failed()) level->SetUnixPermissions(u".", 0755);
      level->TakePendingError();
    }
  }
  // Only the folder's own pending error, or its failure to open, can stop the call; errors from
  // creating the levels were dropped above.
  Common::Error error = folder == nullptr ? GetError(nullptr) : GetError(folder.get());
  if (error.Failed()) Config::ThrowError(error);
  return folder;
}

// A null object stands for a failed open and gives a generic file-open error. Otherwise the
// object's pending error is taken, which clears it.
Common::Error GetError(file_object* object) {
  if (object == nullptr)
    return Common::Error(Common::kErrorFileOpen, Common::MessageId::FileOpenError, kSource.At("GetError", __LINE__));
  return object->TakePendingError();
}

// With an object, only its error counts, and the creator must not also hold one. Without an
// object, the creator's pending error is used, or a generic file-open error when it has none.
// Nothing is thrown unless the chosen error failed.
void ThrowIfError(file_object* object, file_object& creator) {
  Common::Error error;
  if (object != nullptr) {
    if (creator.HasPendingError()) Common::OnAssertionFailed("!(object && creator.Bad())", kPath, __LINE__);
    error = object->TakePendingError();
  } else if (creator.HasPendingError()) {
    error = creator.TakePendingError();
  } else {
    error =
        Common::Error(Common::kErrorFileOpen, Common::MessageId::FileOpenError, kSource.At("ThrowIfError", __LINE__));
  }
  if (error.Failed()) Config::ThrowError(error);
}

namespace Rsm {

// Any failure, whether opening the folders or opening the file, is thrown as a Common::Error and
// not returned.
std::unique_ptr<si_file> OpenConfigurationFile(const String& name) {
  TraceOpening(name, __LINE__);
  std::unique_ptr<rio_dir> folder = OpenConfigurationFolder();
  return OpenRegularFile(*folder, name);
}

// A Common::Error is not passed on. It becomes the reason inside a file-open-failed error that is
// traced at level 4, and null is returned so the caller can fall back.
std::unique_ptr<si_file> OpenDevicesConfigurationFile() {
  const String name = kDevicesConfigurationFile;
  try {
    return OpenConfigurationFile(name);
  } catch (const Common::Error& caught) {
    Common::Error error =
        Config::MakeError(Config::kErrorConfigurationFileOpen, Common::MessageId::ConfigFileOpenFailed, {name},
                          kSource.At("OpenDevicesConfigurationFile", __LINE__));
    Config::AddReasonIfFailed(error, caught);
    Logging::TracerStub* stub = Logging::GetTracerStub();
    stub->TraceErrorEntry(stub, Config::kChannel, 4, &error);
    return nullptr;
  }
}

// The explicit path is opened relative to the current directory. Any failure there, including a
// file that opened with a pending error, is silent and moves on to the next source.
std::unique_ptr<si_file> OpenFirstConfigurationSource(const String& path) {
  if (!path.empty()) {
    posix_dir* current = nullptr;
    posix_dir::OpenCurrentDir(&current);
    std::unique_ptr<posix_dir> holder(current);
    if (holder != nullptr) {
      std::unique_ptr<si_file> file(holder->OpenI(path.c_str(), kFileLockWhole));
      if (file != nullptr && !file->HasPendingError()) return file;
    }
  }
  if (std::unique_ptr<si_file> file = OpenDevicesConfigurationFile()) return file;
  // The last source is the resource of the same name.
  return std::unique_ptr<si_file>(Common::OpenResourceFile(kDevicesConfigurationFile));
}

DevicesConfiguration LoadDevicesConfiguration(const String& path) {
  std::unique_ptr<si_file> file = OpenFirstConfigurationSource(path);
  // When no source opened, the result is the default configuration; errors while loading an opened
  // file still propagate.
  if (file == nullptr) return DevicesConfiguration();
  return LoadConfiguration(*file);
}

// Passing an empty String makes GetAppDataPath use the special folder again.
void SetApplicationDataRootForTesting(const String& path) { g_appDataRootForTesting = path; }

}  // namespace Rsm
