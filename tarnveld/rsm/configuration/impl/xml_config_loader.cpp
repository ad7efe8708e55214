/*
 * Turns a parsed device configuration document into a DevicesConfiguration by walking it with
 * processors, one per element. LoadConfiguration reads the document, checks the root name and
 * hands the root to QuilDevicesProcessor. Each Process call handles attributes, then text, then
 * children, and asks CreateChild for each child's processor. Records are therefore appended in
 * file order and filled through pointers that the child processors hold. Every processor derives
 * from InvalidXmlProcessor, which refuses whatever a subclass does not override and names failures
 * by element path. After the walk, every record must carry a pattern and each drive's modes must
 * be at most 2.
 */
#include "tarnveld/rsm/configuration/impl/xml_config_loader.h"

#include <memory>
#include <boost/regex.hpp>

#include "core/common/messages.h"
#include "core/file/dir.h"
#include "ext/include/logging/log.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/common/include/convert.h"
#include "tarnveld/rsm/configuration/impl/mtx_configuration.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/configuration/impl/xml_config_loader";
// Errors of this file are located by this path together with the function name and line given to
// At.
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// Gives 0x15003EB, whose text in the tests reads "Invalid XML tag '<path>'.".
Common::Error InvalidTagError(const String& path, Common::ErrorLocation location) {
  return Config::MakeError(Config::kErrorInvalidConfiguration, Common::MessageId::ConfigInvalidTag, {path}, location);
}

// One processor per element: it knows the attributes, text and children its element may
// have. A child processor lives only while its element is processed.
class XmlTagProcessor {
 public:
  // Processors are owned and destroyed through std::unique_ptr<XmlTagProcessor>, so the destructor
  // must be virtual.
  virtual ~XmlTagProcessor() = default;
  virtual void Process(const xml_node& element) = 0;
  virtual std::unique_ptr<XmlTagProcessor> CreateChild(const xml_node& child) = 0;
  virtual void ProcessAttribute(const std::string& name, const String& value) = 0;
  virtual void ProcessText(const String& text) = 0;
};

// Refuses everything except blank text; the base of every concrete processor.
class InvalidXmlProcessor : public XmlTagProcessor {
 public:
  void Process(const xml_node& element) override {
    try {
      // Attributes arrive in the reader's order, which the tests show is byte order of their
      // names. A library's serial is therefore set before its drive links, which are children,
      // need it.
      for (const auto& [name, value] : element.Attributes) ProcessAttribute(name, value);
      for (const String& text : element.Text) ProcessText(text);
      for (const xml_node* child : element.Children) {
        std::unique_ptr<XmlTagProcessor> processor = CreateChild(*child);
        // Null means the child's name is not allowed under this element, and the error names the
        // child's own path.
        if (processor == nullptr)
          Config::ThrowError(InvalidTagError(GetElementPath(*child), kSource.At("ProcessChildren", __LINE__)));
        processor->Process(*child);
      }
    } catch (const Common::Error& caught) {
      // The innermost invalid-configuration error reaches the user unchanged; any other
      // failure is named by the path of the element that caught it.
      if (ErrorChainHasCode(caught, Config::kErrorInvalidConfiguration)) throw;
      // For example, a number error 0xFFFFFFFF raised in /quil_devices/library/drive becomes
      // "0x15003EB Invalid XML tag '/quil_devices/library/drive'. <- 0xFFFFFFFF ...". The wrapped
      // error now carries 0x15003EB, so every outer level rethrows it unchanged.
      Common::Error error = InvalidTagError(GetElementPath(element), kSource.At("Process", __LINE__));
      Config::AddReasonIfFailed(error, caught);
      Config::ThrowError(error);
    }
  }

  // By default an element may have no children.
  std::unique_ptr<XmlTagProcessor> CreateChild(const xml_node&) override { return nullptr; }

  // By default every attribute is refused, with its name and value in the message.
  void ProcessAttribute(const std::string& name, const String& value) override {
    Config::ThrowError(Config::InvalidAttributeError(name, value, kSource.At("ProcessAttribute", __LINE__)));
  }

  void ProcessText(const String& text) override {
    // Any character other than a space or a tab fails. The message quotes the whole text, for
    // example "x".
    for (char16_t c : text)
      if (c != u' ' && c != u'\t')
        Config::ThrowError(Config::MakeError(Config::kErrorInvalidText, Common::MessageId::ConfigInvalidText, {text},
                                             kSource.At("ProcessText", __LINE__)));
  }
};

// Stores one of the four patterns of a device record after checking that it compiles.
bool ProcessPattern(DeviceConfiguration& record, const std::string& name, const String& value) {
  // Maps the four names to member pointers. Any other name returns false so that the caller can
  // refuse it. The value is compiled before it is stored, so a malformed pattern throws and leaves
  // the field unchanged.
  String DeviceConfiguration::*field = nullptr;
  if (name == "serial")
    field = &DeviceConfiguration::serial;
  else if (name == "vendor")
    field = &DeviceConfiguration::vendor;
  else if (name == "product")
    field = &DeviceConfiguration::product;
  else if (name == "revision")
    field = &DeviceConfiguration::revision;
  if (field == nullptr) return false;
  ValidateRegexPattern(name, value);
  record.*field = value;
  return true;
}

class DisplayNameProcessor final : public InvalidXmlProcessor {
 public:
  // Any text is accepted and dropped; the tests show display_name stays empty. Attributes and
  // children are still refused by the base.
  void ProcessText(const String&) override {}
};

class ScsiConfiguration final : public InvalidXmlProcessor {
 public:
  explicit ScsiConfiguration(DevicesConfiguration* target) : target_(target) {}
  void ProcessAttribute(const std::string& name, const String& value) override {
    if (name != "value") return InvalidXmlProcessor::ProcessAttribute(name, value);
    // Any text but empty or "0" sets the flag, so "false" gives true.
    target_->scan_scsi_adapters = !(value.empty() || value == u"0");
  }

 private:
  DevicesConfiguration* target_;
};

// eject_before_unmount and inject_before_mount: a number 0 to 255 in "value".
class LibraryFlagProcessor : public InvalidXmlProcessor {
 public:
  explicit LibraryFlagProcessor(bool* flag) : flag_(flag) {}
  void ProcessAttribute(const std::string& name, const String& value) override {
    // The tests show the value is numeric: "0x10" gives true, "" gives false, "256" is an invalid
    // attribute, and "true" is a number-format error.
    if (name != "value") return InvalidXmlProcessor::ProcessAttribute(name, value);
    *flag_ = ConvertBool(name, value);
  }

 private:
  bool* flag_;
};

class EjectBeforeUnmountProcessor final : public LibraryFlagProcessor {
 public:
  // The two flag processors differ only in which field of the library they bind.
  explicit EjectBeforeUnmountProcessor(LibraryConfiguration* target)
      : LibraryFlagProcessor(&target->eject_before_unmount) {}
};

class InjectBeforeMountProcessor final : public LibraryFlagProcessor {
 public:
  explicit InjectBeforeMountProcessor(LibraryConfiguration* target)
      : LibraryFlagProcessor(&target->inject_before_mount) {}
};

// A drive link of a library: fills the library's last link.
class DriveSlotProcessor final : public InvalidXmlProcessor {
 public:
  explicit DriveSlotProcessor(LibraryConfiguration* target) : target_(target) {}
  void ProcessAttribute(const std::string& name, const String& value) override {
    // This check comes first, so in a library without a serial even an unknown link attribute
    // fails with this error. A link with no attributes never gets here and is accepted.
    if (target_->serial.empty())
      Config::ThrowError(Common::Error(Config::kErrorInvalidConfiguration,
                                       Common::MessageId::ConfigDriveLinkNeedsSerial,
                                       kSource.At("ProcessAttribute", __LINE__)));
    // An empty value or any other name is refused as an invalid attribute.
    if (value.empty() || (name != "serial" && name != "index"))
      return InvalidXmlProcessor::ProcessAttribute(name, value);
    // back() is the link that LibraryLoader::CreateChild pushed for this element.
    DriveSlotLink& link = target_->drive_slots.back();
    if (name == "serial")
      link.serial = value;
    else
      link.index = ConvertUInt32(name, value);
  }

 private:
  LibraryConfiguration* target_;
};

// The operation parameters of a record, inline or from a file of the configuration folder.
class MtxConfigurationLoader final : public InvalidXmlProcessor {
 public:
  explicit MtxConfigurationLoader(OperationsConfiguration* target) : target_(target) {}

  void Process(const xml_node& element) override {
    // Inline children win. The whole block is replaced, and the element's attributes and text are
    // not examined, so a file attribute is never opened. A second mtx_configuration replaces the
    // first one completely.
    if (!element.Children.empty()) {
      *target_ = ParseMtxConfiguration(element);
      return;
    }
    // Without children, only the file attribute is accepted, and text must be blank.
    InvalidXmlProcessor::Process(element);
  }

  void ProcessAttribute(const std::string& name, const String& value) override {
    if (name != "file") return InvalidXmlProcessor::ProcessAttribute(name, value);
    // Only a plain name of a file in the configuration folder.
    if (value.empty() || value == u"." || value == u".." || value.find(u'/') != String::npos ||
        value.find(u'\0') != String::npos)
      return InvalidXmlProcessor::ProcessAttribute(name, value);

    const std::string narrow = Common::ToUtf8String(value);
    Logging::TraceLocation where;
    Logging::SourceLocation(where, kPath, "ProcessAttribute", __LINE__);
    // The narrow name is logged at level 2 on the configuration channel before the file is opened.
    Logging::LogFormat(2, Config::kChannel, "Loading MTX configuration file '%s'.", &where, narrow.c_str());

    // A failed opening throws (a missing file gives 0x40011), and the base Process wraps it with
    // the mtx_configuration path.
    std::unique_ptr<si_file> file = Rsm::OpenConfigurationFile(value);
    // The file's root may have any name; only its children are read as operations.
    std::unique_ptr<xml_node> document = Config::LoadDocument(*file, kSource.At("ProcessAttribute", __LINE__));
    *target_ = ParseMtxConfiguration(*document);
  }

 private:
  OperationsConfiguration* target_;
};

class LibraryLoader final : public InvalidXmlProcessor {
 public:
  explicit LibraryLoader(LibraryConfiguration* target) : target_(target) {}

  std::unique_ptr<XmlTagProcessor> CreateChild(const xml_node& child) override {
    const std::string& name = child.Name;
    if (name == "drive") {
      // The link is appended before its processor runs so that DriveSlotProcessor can fill back().
      // A link with no attributes stays {0, ""}.
      target_->drive_slots.push_back(DriveSlotLink{});
      return std::make_unique<DriveSlotProcessor>(target_);
    }
    if (name == "display_name") return std::make_unique<DisplayNameProcessor>();
    if (name == "eject_before_unmount") return std::make_unique<EjectBeforeUnmountProcessor>(target_);
    if (name == "inject_before_mount") return std::make_unique<InjectBeforeMountProcessor>(target_);
    // The parameters go into the library's own operations, not into the document-wide block.
    if (name == "mtx_configuration") return std::make_unique<MtxConfigurationLoader>(&target_->operations);
    return nullptr;
  }

  void ProcessAttribute(const std::string& name, const String& value) override {
    // Only the four patterns are library attributes; anything else is refused.
    if (!ProcessPattern(*target_, name, value)) InvalidXmlProcessor::ProcessAttribute(name, value);
  }

 private:
  LibraryConfiguration* target_;
};

// default_block_size, read_cache_size, write_cache_size.
template <class T>
class AttributeProcessor final : public InvalidXmlProcessor {
 public:
  AttributeProcessor(std::string attribute, T* field) : attribute_(std::move(attribute)), field_(field) {}
  void ProcessAttribute(const std::string& name, const String& value) override {
    // Only the configured attribute name is accepted. The number is converted as 32 bits and
    // stored in *field_, and text inside the element is ignored.
    if (name != attribute_) return InvalidXmlProcessor::ProcessAttribute(name, value);
    *field_ = ConvertUInt32(name, value);
  }
  void ProcessText(const String&) override {}

 private:
  std::string attribute_;
  T* field_;
};

// rewind, set_position, write_filemarks, skip_filemarks.
class AsyncOperationProcessor final : public InvalidXmlProcessor {
 public:
  AsyncOperationProcessor(std::string attribute, AsyncMode* field) : attribute_(std::move(attribute)), field_(field) {}
  void ProcessAttribute(const std::string& name, const String& value) override {
    if (name != attribute_) return InvalidXmlProcessor::ProcessAttribute(name, value);
    // The match is exact and case-sensitive, so "Sync" is refused as an invalid attribute.
    if (value == u"auto")
      *field_ = AsyncMode::Auto;
    else if (value == u"sync")
      *field_ = AsyncMode::Sync;
    else if (value == u"async")
      *field_ = AsyncMode::Async;
    else
      InvalidXmlProcessor::ProcessAttribute(name, value);
  }
  void ProcessText(const String&) override {}

 private:
  std::string attribute_;
  AsyncMode* field_;
};

class DriveProcessor final : public InvalidXmlProcessor {
 public:
  explicit DriveProcessor(DriveConfiguration* target) : target_(target) {}

  std::unique_ptr<XmlTagProcessor> CreateChild(const xml_node& child) override {
    const std::string& name = child.Name;
    if (name == "display_name") return std::make_unique<DisplayNameProcessor>();
    // The same size and mode children under a library are refused, because LibraryLoader does not
    // create them.
    if (name == "read_cache_size") return Size(&DriveConfiguration::read_cache_size);
    if (name == "write_cache_size") return Size(&DriveConfiguration::write_cache_size);
    if (name == "default_block_size") return Size(&DriveConfiguration::default_block_size);
    if (name == "mtx_configuration") return std::make_unique<MtxConfigurationLoader>(&target_->operations);
    if (name == "rewind") return Mode(&DriveConfiguration::rewind);
    if (name == "set_position") return Mode(&DriveConfiguration::set_position);
    if (name == "write_filemarks") return Mode(&DriveConfiguration::write_filemarks);
    if (name == "skip_filemarks") return Mode(&DriveConfiguration::skip_filemarks);
    return nullptr;
  }

  void ProcessAttribute(const std::string& name, const String& value) override {
    if (!ProcessPattern(*target_, name, value)) InvalidXmlProcessor::ProcessAttribute(name, value);
  }

 private:
  std::unique_ptr<XmlTagProcessor> Size(std::uint32_t DriveConfiguration::*field) {
    // The member pointer lets one helper serve three fields. The processor receives the field's
    // address inside this drive's record.
    return std::make_unique<AttributeProcessor<unsigned int>>("value", &(target_->*field));
  }
  std::unique_ptr<XmlTagProcessor> Mode(AsyncMode DriveConfiguration::*field) {
    return std::make_unique<AsyncOperationProcessor>("value", &(target_->*field));
  }

  DriveConfiguration* target_;
};

class QuilDevicesProcessor final : public InvalidXmlProcessor {
 public:
  explicit QuilDevicesProcessor(DevicesConfiguration* target) : target_(target) {}

  std::unique_ptr<XmlTagProcessor> CreateChild(const xml_node& child) override {
    if (child.Name == "drive") {
      // The pointer from back() stays valid because the child processor is destroyed before the
      // next sibling's emplace_back can reallocate the vector.
      target_->drives.emplace_back();
      return std::make_unique<DriveProcessor>(&target_->drives.back());
    }
    if (child.Name == "library") {
      target_->libraries.emplace_back();
      return std::make_unique<LibraryLoader>(&target_->libraries.back());
    }
    if (child.Name == "scan_scsi_adapters") return std::make_unique<ScsiConfiguration>(target_);
    return nullptr;
  }

  void ProcessAttribute(const std::string& name, const String& value) override {
    // A root without a version attribute is accepted, because then no attribute is processed.
    if (name != "version") return InvalidXmlProcessor::ProcessAttribute(name, value);
    // Only the exact text "1" passes, so "1.0" fails. The base Process then wraps this error with
    // '/quil_devices'.
    if (value != u"1")
      Config::ThrowError(Common::Error(Config::kErrorFileVersion, "INVALID_CONFIGURATION_FILE_VERSION",
                                       kSource.At("ProcessAttribute", __LINE__)));
  }

 private:
  DevicesConfiguration* target_;
};

void ValidatePatterns(const DeviceConfiguration& record) {
  // Runs after the walk, so a library whose children are all valid still fails here. An empty
  // attribute value counts as absent.
  if (record.serial.empty() && record.vendor.empty() && record.product.empty() && record.revision.empty())
    Config::ThrowError(Common::Error(Config::kErrorInvalidConfiguration, Common::MessageId::ConfigEmptyPatterns,
                                     kSource.At("LoadConfiguration", __LINE__)));
}

void ValidateMode(AsyncMode mode, const char* text) {
  // Fails when the stored numeric value exceeds 2. The text given becomes the error message.
  if (static_cast<std::uint32_t>(mode) > 2)
    Config::ThrowError(
        Common::Error(Config::kErrorInvalidConfiguration, text, kSource.At("LoadConfiguration", __LINE__)));
}

}  // namespace

// Compiles the pattern as UTF-8 and discards the compiled object. Any std::exception from
// compilation becomes 0x15003EB, whose text is the invalid-attribute message, a space and what().
// No reason is attached, so Process rethrows it unchanged.
void ValidateRegexPattern(const std::string& name, const String& value) {
  try {
    // Boost bounds the nesting of a pattern and reports what it cannot compile.
    boost::regex compiled(Common::Utf16ToUtf8(value), boost::regex::ECMAScript | boost::regex::icase);
    (void)compiled;
  } catch (const std::exception& fault) {
    String text = Common::FormatMessage(Common::GetMessageText(Common::MessageId::ConfigInvalidAttribute),
                                        {Common::Utf8ToUtf16(name), value});
    text += u' ';
    text += Common::Utf8ToUtf16(std::string(fault.what()));
    Config::ThrowError(
        Common::Error(Config::kErrorInvalidConfiguration, text.c_str(), kSource.At("ValidateRegexPattern", __LINE__)));
  }
}

// Each ancestor is prepended in turn. For example, an eject flag under a library gives
// "/quil_devices/library/eject_before_unmount". There are no indexes, so sibling records are not
// told apart.
String GetElementPath(const xml_node& element) {
  String path;
  for (const xml_node* node = &element; node != nullptr; node = node->Parent)
    path.insert(0, u"/" + Common::Utf8ToUtf16(node->Name));
  return path;
}

DevicesConfiguration LoadConfiguration(si_file& file) {
  // A document that is not well-formed throws 0x3B0001 before any record exists.
  std::unique_ptr<xml_node> document = Config::LoadDocument(file, kSource.At("LoadConfiguration", __LINE__));
  DevicesConfiguration configuration;
  // The root name is checked only here, because no processor creates a processor for the root
  // itself.
  if (document->Name != "quil_devices")
    Config::ThrowError(InvalidTagError(GetElementPath(*document), kSource.At("LoadConfiguration", __LINE__)));
  {
    // The scope ends the processor, which points into configuration, before the checks run.
    QuilDevicesProcessor processor(&configuration);
    processor.Process(*document);
  }
  // Libraries are checked before drives, and within each kind in file order, so the first failing
  // record decides the error.
  for (const LibraryConfiguration& library : configuration.libraries) ValidatePatterns(library);
  for (const DriveConfiguration& drive : configuration.drives) {
    ValidatePatterns(drive);
    ValidateMode(drive.rewind, "rewind geater than 2");
    ValidateMode(drive.set_position, "set_position geater than 2");
    ValidateMode(drive.skip_filemarks, "skip_filemark geater than 2");
    ValidateMode(drive.write_filemarks, "write_filemark geater than 2");
  }
  return configuration;
}
