/*
 * Turns the process arguments into an Options value. ParseCommandLine registers the known switches
 * and "name=value" arguments with the common command-line parser, and handles "--help" by printing
 * PrintHelp's table and exiting. It then copies each switch into Options and builds the template
 * device tests, resolving enable/disable pairs through EnableDisable. ParseSize and FormatSize
 * convert between byte counts and text with the binary suffixes k, M, G and T. The default data
 * size is formatted once and serves both as help text and as the fallback value of "--data-size".
 */
#include "tarnveld/rsm/mtx/hcl/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/common/cmdline_parser.h"
#include "core/common/error.h"
#include "core/common/token_enum.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

namespace {

// kSource tags the errors this file throws with its path; At adds the function name and source
// line.
constexpr const char* kPath = "tarnveld/rsm/mtx/hcl/options";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};
constexpr Common::ErrorCode kErrorCommandLine = 0xA;

// Switches that take no value; the tests expect "--silent=1" and any name missing from this list
// or kNamedArguments to make parsing throw.
const char* const kFlags[] = {
    "help",
    "disable-pause",
    "check-all-devices",
    "enable-erase",
    "disable-erase",
    "enable-tape-attributes",
    "disable-tape-attributes",
    "enable-inventory",
    "disable-inventory",
    "enable-move",
    "disable-move",
    "enable-eject",
    "disable-eject",
    "silent",
    "disable-report",
};
// Arguments whose value follows "="; the tests expect a bare "--data-size" to be refused.
const char* const kNamedArguments[] = {"mtx-configuration", "data-size", "sender-email", "sender-name"};

// Option name and its text, one help line each.
struct HelpLine {
  // The option is printed in green and the text right after it, so each text starts with its own "
  // - " separator.
  const char* option;
  const char* text;
};

void PrintHelp(std::ostream& console, const std::string& defaultSize) {
  // Declared before the table and kept alive until the function returns, because the table stores
  // only its c_str() pointer.
  const std::string dataSizeText =
      " - Size of data for reading/writing. To disable, specify 0. You can use suffixes k,M,G,T. By default " +
      defaultSize + ".";
  const HelpLine lines[] = {
      {"--disable-pause",
       " -  Do not pause after all tests. Pausing is useful when the tool runs from Windows Explorer."},
      {"--help", " - Display help."},
      {"--mtx-configuration=<value>", " - Path to the file with the configuration of SCSI commands."},
      {"--check-all-devices",
       " - Check all devices without deleting them. Specify options starting with 'enable' to tune the tests."},
      {"--enable-erase", " - Enable erase testing. Disabled by default."},
      {"--disable-erase", " - Disable erase testing."},
      {"--data-size", dataSizeText.c_str()},
      {"--enable-tape-attributes", " - Check tape attributes."},
      {"--disable-tape-attributes", " - Do not check tape attributes."},
      {"--enable-move", " - Check moving of a tape between slots."},
      {"--disable-move", " - Do not check moving of a tape between slots."},
      {"--silent",
       " - Do not ask about test configuration (by default). Specify options starting with 'enable' to tune the "
       "tests."},
      {"--disable-report", " - Do not send a report to Brenvik. By default, a report is sent."},
      {"--sender-email", " - The sender's email address."},
      {"--sender-name", " - The sender's name."},
  };
  console << "Command-line parameters:" << std::endl << std::endl;
  for (const HelpLine& line : lines) console << ColoredText(line.option, Green) << line.text << std::endl;
}

// The value of an enable/disable pair: "enable-" wins, then "disable-", else the default.
bool EnableDisable(const Common::CommandLine& line, const char16_t* enable, const char16_t* disable,
                   bool defaultValue) {
  // Testing "enable-" first makes it win whatever the argument order: "--enable-move
  // --disable-move" and "--disable-move --enable-move" both give true.
  if (line.HasOption(enable)) return true;
  if (line.HasOption(disable)) return false;
  return defaultValue;
}

}  // namespace

// The same values ParseCommandLine yields with no switches: eject, every changer test on, no
// erase, kDefaultDataSize and tape attributes on; ParseCommandLine overwrites all three parts.
Options::Options() {
  templateTests.eject = true;
  templateTests.changerTests = ChangerTests{};
  templateTests.driveTests = DriveTests{false, kDefaultDataSize, true};
}

std::string UserText(const String& text) {
  // The decoding keeps surrogate values of three-byte sequences, which UTF-8 does not allow
  // alone: only a high one followed by a low one is kept (as one four-byte sequence).
  String units = text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Skips the low half so the next pass does not take it for a lone surrogate; a low unit
      // followed by a high one gets two replacements.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      units[i] = 0xFFFD;
    }
  }
  return Common::Utf16ToUtf8(units);
}

// Decodes the bytes to UTF-16 first so both overloads share the surrogate pass.
std::string UserText(const std::string& bytes) { return UserText(Common::Utf8ToUtf16(bytes)); }

Options ParseCommandLine(int argc, const char* const* argv) {
  Options options;

  std::unique_ptr<Common::TokenEnumerator> tokens = Common::CreateTokenEnumerator(argv, argv + argc);
  Common::ParametrizedParser::KeywordsBuilder<Common::ParametrizedParser::KeywordTraits> keywords;
  for (const char* flag : kFlags) keywords.AddOption(Common::Widen(flag));
  for (const char* name : kNamedArguments) keywords.AddNamedArgument(Common::Widen(name));
  Common::ParametrizedParser::PrefixBuilder prefixes;
  prefixes.Add(u"--");
  Common::ParametrizedParser::ValueSeparatorBuilder separators;
  separators.Add(u"=");
  std::unique_ptr<Common::CommandLineParser> parser = Common::CreateCommandLineParser(prefixes, separators, keywords);
  // The tests expect unknown options and malformed switches to throw here, before "--help" is
  // looked at.
  std::unique_ptr<Common::CommandLine> line = Common::ParseCommandLine(*tokens, *parser);

  const std::string defaultSizeText = FormatSize(kDefaultDataSize);
  // Help is checked before any value is validated, so "--help --data-size=bad" still prints the
  // help and exits with 0.
  if (line->HasOption(u"help")) {
    PrintHelp(Log().Console(), defaultSizeText);
    std::exit(0);
  }

  // The second argument is the fallback when the option is absent; when an option is repeated, the
  // tests expect the last value.
  options.mtxConfiguration = line->GetValue(u"mtx-configuration", u"");
  options.senderEmail = UserText(line->GetValue(u"sender-email", u""));
  options.senderName = UserText(line->GetValue(u"sender-name", u""));
  // Both negative switches default to true when absent.
  options.pause = !line->HasOption(u"disable-pause");
  options.checkAllDevices = line->HasOption(u"check-all-devices");
  options.silent = line->HasOption(u"silent");
  options.sendReport = !line->HasOption(u"disable-report");

  DriveTests drive;
  drive.erase = line->HasOption(u"enable-erase");
  const std::string sizeText =
      Common::Utf16ToUtf8(line->GetValue(u"data-size", Common::Widen(defaultSizeText.c_str())));
  drive.dataSize = kDefaultDataSize;
  if (!sizeText.empty()) {
    // A size that is not one would silently become 2^64 - 1 bytes: refuse the command line.
    const std::int64_t size = ParseSize(sizeText);
    // ParseSize returns -1 for every unusable text (bad suffix, negative, overflow), so this one
    // test covers all of them.
    if (size < 0)
      throw Common::Error(kErrorCommandLine, Common::MessageId::CommandLineParseFailed,
                          kSource.At("ParseCommandLine", __LINE__));
    drive.dataSize = static_cast<std::uint64_t>(size);
  }
  drive.tapeAttributes = EnableDisable(*line, u"enable-tape-attributes", u"disable-tape-attributes", true);

  ChangerTests changer;
  // No switch turns inquiry off, and the changer identifier stays empty in the template.
  changer.inquiry = true;
  changer.inventory = EnableDisable(*line, u"enable-inventory", u"disable-inventory", true);
  changer.move = EnableDisable(*line, u"enable-move", u"disable-move", true);
  options.templateTests.eject = EnableDisable(*line, u"enable-eject", u"disable-eject", true);
  options.templateTests.changerTests = changer;
  options.templateTests.driveTests = drive;
  return options;
}

std::int64_t ParseSize(const std::string& text) {
  if (text.empty()) return -1;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix ("0x" hexadecimal, "0" octal) and skips leading
  // whitespace and a sign; the negative check refuses " -5", and ERANGE refuses anything above
  // 2^63 - 1.
  const long long value = std::strtoll(begin, &end, 0);
  if (errno == ERANGE || value < 0) return -1;
  const char* const last = begin + text.size();
  if (end == last) return value;
  std::int64_t multiplier;
  // end points at the first unread character. With no digits at all it stays at begin, so "k"
  // gives 0 * 1024 = 0. "08" stops after the octal "0" at '8', and an embedded NUL stops there
  // too; both reach default.
  switch (*end) {
    case 'k':
    case 'K':
      multiplier = 1LL << 10;
      break;
    case 'm':
    case 'M':
      multiplier = 1LL << 20;
      break;
    case 'g':
    case 'G':
      multiplier = 1LL << 30;
      break;
    case 't':
    case 'T':
      multiplier = 1LL << 40;
      break;
    default:
      return -1;
  }
  // Exactly one suffix letter may follow the number: "5GB" is refused here.
  if (end + 1 != last) return -1;
  // Guards the multiplication: for T, max / 2^40 is 8388607, so "8388607T" is accepted and
  // "8388608T" refused.
  if (value > std::numeric_limits<std::int64_t>::max() / multiplier) return -1;
  return value * multiplier;
}

std::string FormatSize(std::uint64_t bytes) {
  const double x = static_cast<double>(bytes);
  // Integer-dividing floor(log2) by 10 picks the largest power of 1024 not above bytes: 5368709120
  // has log2 about 32.3, and 32 / 10 = 3 gives G. Zero is excluded because log2(0) is minus
  // infinity.
  const int unit = bytes == 0 ? 0 : static_cast<int>(std::log2(x)) / 10;
  char text[64];
  // Below 1024 (unit 0) and from 2^50 up (unit 5 or 6), the exact integer is printed from bytes
  // rather than the double, so 2^64 - 1 keeps all its digits.
  if (unit >= 1 && unit <= 4) {
    static const char kUnits[] = "kMGT";
    // %g keeps six significant digits: 5368709119 / 2^30 is about 4.9999999991 and prints "5G",
    // and 1536 / 1024 prints "1.5k".
    std::snprintf(text, sizeof text, "%g%c", x / std::ldexp(1.0, 10 * unit), kUnits[unit - 1]);
  } else {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  }
  return text;
}

}  // namespace Hcl
