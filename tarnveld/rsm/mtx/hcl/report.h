#pragma once
// The report upload: asks the report service for a report identifier, then uploads the
// metadata document and the report text below it, over verified HTTPS.

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace Hcl {

// Every failure of the upload carries this code and a literal text.
inline constexpr Common::ErrorCode kErrorReportUpload = 0xFFFFFFFE;

// The longest time one request of the upload may take.
inline constexpr long kReportRequestTimeoutSeconds = 300;

// Where and how the report goes. The URLs are https only; the credentials never come
// from the program itself.
struct ReportSettings {
  std::string idUrl;      // the identifier request
  std::string uploadUrl;  // the folder that holds one folder per report identifier
  std::string user;
  std::string password;
  std::string caFile;  // an extra trusted CA file; empty: the system's trust only
  long connectTimeoutSeconds = 30;
  // A transfer slower than one byte a second for this long is abandoned.
  long lowSpeedTimeSeconds = 60;
  // No request of the upload takes longer than this, however fast its bytes come.
  long overallTimeoutSeconds = kReportRequestTimeoutSeconds;
};

// The settings of this run: the built-in service, or BRENVIK_REPORT_URL (scheme, host and
// an optional path, no trailing slash); the credentials from BRENVIK_REPORT_USER and
// BRENVIK_REPORT_PASSWORD; the extra CA file from BRENVIK_REPORT_CA_FILE.
ReportSettings ReportSettingsFromEnvironment();

// Uploads the report with the settings of this run. Returns success or the first
// failure; prints nothing and throws nothing.
Common::Error SendWebdavReport(const std::string& senderName, const std::string& senderEmail,
                               const std::string& summary, const std::string& report, bool hasErrors);
Common::Error SendWebdavReport(const ReportSettings& settings, const std::string& senderName,
                               const std::string& senderEmail, const std::string& summary, const std::string& report,
                               bool hasErrors);

// The report identifier in the body of the identifier reply. Throws Common::Error with
// kErrorReportUpload when the body is not a valid reply; an identifier outside 32 bits
// throws the JSON library's std::exception.
std::int32_t GetReportID(const std::string& body);

// The metadata document: compact JSON, keys in byte order, one line feed at the end.
std::string MakeMetadata(std::int32_t reportId, const std::string& senderName, const std::string& senderEmail,
                         const std::string& summary, bool hasErrors, const std::string& sentDate);

// The URL of one uploaded file: the upload folder, the identifier, the file name.
std::string MakeReportUrl(const std::string& uploadUrl, std::int32_t id, const char* name);

// The report file's name for a report made now.
std::string MakeReportName(bool hasErrors);

// The current UTC time formatted with strftime.
std::string FormatUtcTime(const char* format);

// Standard base64 with strict "=" padding; blanks, tabs and line ends are skipped. Any
// other fault gives the empty string.
std::string DecodeBase64(const char* text);

}  // namespace Hcl
