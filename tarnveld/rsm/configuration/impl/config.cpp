// Finding the configuration record that fits a device.

#include <exception>
#include <boost/regex.hpp>

#include "core/common/messages.h"
#include "ext/include/logging/log.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/common/include/convert.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/configuration/impl/config";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// A copy of the first record of the list that fits, or the default record.
template <class Record>
Record FindRecord(const std::vector<Record>& records, const OperationsConfiguration& operations, const String& serial,
                  const String& vendor, const String& product, const String& revision) {
  // File order decides: the first fitting record wins even when a later one fits more closely. A
  // record with a malformed pattern ends the search with an error instead of being skipped.
  for (const Record& record : records)
    if (MatchDevice(record, serial, vendor, product, revision)) return record;
  // The fallback is a default-constructed record, so no names, drive slots or per-device switches
  // from any listed record reach it. Only the operations come from the configuration.
  Record fallback;
  fallback.operations = operations;
  return fallback;
}

}  // namespace

bool RegexMatch(const String& value, const String& pattern) {
  // An empty field therefore accepts any value, including the empty one, without compiling
  // anything.
  if (pattern.empty()) return true;
  try {
    // Boost bounds the work of a match and reports a pattern that exceeds it.
    const boost::regex compiled(Common::Utf16ToUtf8(pattern), boost::regex::ECMAScript | boost::regex::icase);
    // The value is converted to UTF-8 like the pattern. regex_match needs the whole value to
    // match, so HH8 fails on ULTRIUM-HH8 while .*HH8 succeeds.
    return boost::regex_match(Common::Utf16ToUtf8(value), compiled);
  } catch (const std::exception& fault) {
    // A malformed pattern or a library limit both become a kErrorCannotMatch error naming the
    // value and the pattern. The library's own text is attached as its reason.
    Common::Error error = Config::MakeError(Config::kErrorCannotMatch, Common::MessageId::ConfigCannotMatchDevice,
                                            {value, pattern}, kSource.At("RegexMatch", __LINE__));
    error.AddReason(Common::Error(Config::kErrorCannotMatch, fault.what(), kSource.At("RegexMatch", __LINE__)));
    Config::ThrowError(error);
  }
}

bool MatchDevice(const DeviceConfiguration& record, const String& serial, const String& vendor, const String& product,
                 const String& revision) {
  try {
    // All four are evaluated, for the trace.
    const bool serialMatches = RegexMatch(serial, record.serial);
    const bool vendorMatches = RegexMatch(vendor, record.vendor);
    const bool productMatches = RegexMatch(product, record.product);
    const bool revisionMatches = RegexMatch(revision, record.revision);
    if (Logging::IsTraceEnabled(Config::kChannel, 1)) {
      using Common::ToUtf8String;
      Logging::LogFormat(Config::kChannel, 1,
                         "Result of matching device ('%s','%s','%s','%s') to configuration ('%s','%s','%s','%s') = "
                         "(%d, %d, %d, %d)",
                         ToUtf8String(serial).c_str(), ToUtf8String(vendor).c_str(), ToUtf8String(product).c_str(),
                         ToUtf8String(revision).c_str(), ToUtf8String(record.serial).c_str(),
                         ToUtf8String(record.vendor).c_str(), ToUtf8String(record.product).c_str(),
                         ToUtf8String(record.revision).c_str(), serialMatches ? 1 : 0, vendorMatches ? 1 : 0,
                         productMatches ? 1 : 0, revisionMatches ? 1 : 0);
    }
    return serialMatches && vendorMatches && productMatches && revisionMatches;
  } catch (const Common::Error&) {
    // An error from RegexMatch passes unchanged, keeping its value and pattern. Only other
    // std::exceptions become kErrorMatchFailed.
    throw;
  } catch (const std::exception& fault) {
    Config::ThrowError(Common::Error(Config::kErrorMatchFailed, fault.what(), kSource.At("MatchDevice", __LINE__)));
  }
}

LibraryConfiguration GetLibraryConfiguration(const DevicesConfiguration& configuration, const String& serial,
                                             const String& vendor, const String& product, const String& revision) {
  // Only library records are searched here. The drive list is never consulted, and the fallback
  // takes the configuration's operations.
  return FindRecord(configuration.libraries, configuration.operations, serial, vendor, product, revision);
}

DriveConfiguration GetDriveConfiguration(const DevicesConfiguration& configuration, const String& serial,
                                         const String& vendor, const String& product, const String& revision) {
  return FindRecord(configuration.drives, configuration.operations, serial, vendor, product, revision);
}
