// The report upload over HTTPS with libcurl's easy interface; JSON with jsoncpp.
#include "tarnveld/rsm/mtx/hcl/report.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>

#include "core/file/memfile.h"
#include "tarnveld/rsm/mtx/hcl/options.h"

namespace Hcl {
namespace {

// The source name carried by every raised error, together with the function and line.
constexpr Common::SourceFile kSource{"tarnveld/rsm/mtx/hcl/report",
                                     Common::LocationConstant("tarnveld/rsm/mtx/hcl/report")};

// The built-in service endpoints, base64: the identifier request and the upload folder.
constexpr const char* kBuiltInIdUrl = "aHR0cHM6Ly9yZXBvcnRzLmJyZW52aWsuZXhhbXBsZS9zY3JpcHRzL2dldF9pZC5weQ==";
constexpr const char* kBuiltInUploadUrl =
    "aHR0cHM6Ly9yZXBvcnRzLmJyZW52aWsuZXhhbXBsZS9yZXBvcnRzL3Byb2R1Y3RfZmVlZGJhY2tz";

constexpr const char* kIdPath = "/scripts/get_id.py";
constexpr const char* kUploadPath = "/reports/product_feedbacks";

constexpr const char* kProduct = "TAPEHCL";
#ifndef BRENVIK_PRODUCT_VERSION
#define BRENVIK_PRODUCT_VERSION "1.0.0"
#endif
constexpr const char* kVersion = BRENVIK_PRODUCT_VERSION;

// Every failure in this file is thrown as a Common::Error with the upload code. The public
// SendWebdavReport turns it into a return value.
[[noreturn]] void Raise(const char* function, std::uint32_t line, const std::string& text) {
  throw Common::Error(kErrorReportUpload, text.c_str(), kSource.At(function, line));
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Keeps the transfer library initialised for the lifetime of one upload.
class CurlGlobal {
 public:
  // The destructor cleans up only after a successful initialisation, so a failed one is never
  // undone.
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_ALL)) {}
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

bool IsHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() <= sizeof(kScheme) - 1) return false;
  for (std::size_t i = 0; i < sizeof(kScheme) - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// The settings shared by every request of one upload; each request works on a duplicate.
CurlHandle MakeTemplate(const ReportSettings& settings) {
  // Any failure of a single option is raised once, after all of them are set. Because the lambda
  // keeps only the first failing code, that is the code reported.
  CurlHandle handle(curl_easy_init());
  if (!handle) Raise("SendWebdavReport", __LINE__, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = handle.get();
  // libcurl keeps its own copy of string options, so this local string may end when the function
  // returns.
  const std::string userPassword = settings.user + ":" + settings.password;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode c) {
    if (rc == CURLE_OK) rc = c;
  };
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // https only, also should anything redirect; the certificate and its host name are
  // always checked.
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.caFile.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY)));
  set(curl_easy_setopt(h, CURLOPT_USERPWD, userPassword.c_str()));
  // A server that stops answering must not hold the tool for ever.
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTimeSeconds));
  // Nor one that trickles just fast enough.
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, settings.overallTimeoutSeconds));
  // A failure of any option, including the CA file or the timeouts, fails the whole upload before
  // any request is sent.
  if (rc != CURLE_OK) Raise("SendWebdavReport", __LINE__, curl_easy_strerror(rc));
  return handle;
}

CurlHandle Duplicate(CURL* templateHandle, const std::string& url, const char* function) {
  // The duplicate carries every option of the template. Each request then adds its URL and
  // callbacks without touching the template, which stays reusable for the next request.
  CurlHandle handle(curl_easy_duphandle(templateHandle));
  if (!handle) Raise(function, __LINE__, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLcode rc = curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  if (rc != CURLE_OK) Raise(function, __LINE__, curl_easy_strerror(rc));
  return handle;
}

// The identifier reply is read up to this size; a longer one is no answer of the service.
constexpr std::size_t kMaxIdReply = 64 * 1024;

// The reply collected so far, plus a flag recording that the size limit stopped the transfer.
struct CollectedBody {
  std::string bytes;
  bool tooLong = false;
};

// Stops the transfer (a short count) as soon as the reply grows past its limit.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<CollectedBody*>(user);
  const size_t length = size * count;
  // Written as a subtraction, since bytes.size() never passes the limit. Example: with 65000 bytes
  // held, a 1000-byte chunk finds 536 left and stops the transfer.
  if (length > kMaxIdReply - body->bytes.size()) {
    body->tooLong = true;
    return 0;
  }
  body->bytes.append(data, length);
  return length;
}

// Replies to uploads are not wanted; without this libcurl would print them on stdout.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<Common::MemoryFile*>(user);
  std::uint64_t read = 0;
  file->Read(buffer, static_cast<std::uint64_t>(size) * count, read);
  // Aborting on a memory-file error ends the transfer with an error, rather than sending a short
  // body as if complete.
  return file->HasPendingError() ? CURL_READFUNC_ABORT : static_cast<size_t>(read);
}

// Lets libcurl send the body again when authentication makes it repeat the request.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* file = static_cast<Common::MemoryFile*>(user);
  // Only absolute seeks to a non-negative offset are supported; libcurl is told it cannot seek
  // otherwise.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  file->Seek(static_cast<std::uint64_t>(offset));
  return file->HasPendingError() ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

std::string HttpGet(CURL* templateHandle, const std::string& url) {
  CurlHandle handle = Duplicate(templateHandle, url, "HttpGet");
  CollectedBody body;
  CURLcode rc = curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  if (rc == CURLE_OK) rc = curl_easy_perform(handle.get());
  // Checked before rc: the short count makes libcurl report a write error, but the caller gets the
  // parse-failure text instead.
  if (body.tooLong) Raise("HttpGet", __LINE__, "Failed to parse the HTTP response.");
  if (rc != CURLE_OK) Raise("HttpGet", __LINE__, curl_easy_strerror(rc));
  return body.bytes;
}

void HttpPut(CURL* templateHandle, const std::string& url, const void* data, size_t size) {
  CurlHandle handle = Duplicate(templateHandle, url, "HttpPut");
  std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
  // A null memory file becomes bad_alloc, which SendWebdavReport returns as an upload error.
  if (!file) throw std::bad_alloc();
  file->Write(data, size);
  // Rewound so that ReadBody starts from the first byte written.
  file->Seek(0);
  // A body the memory file could not hold whole is never sent in part.
  if (file->HasPendingError()) throw file->TakePendingError();

  CURL* h = handle.get();
  CURLcode rc = curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_READDATA, file.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SEEKDATA, file.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  if (rc != CURLE_OK) Raise("HttpPut", __LINE__, curl_easy_strerror(rc));

  // A refused upload is a failed upload, whatever the reply's body says.
  long status = 0;
  // If the code cannot be read, status stays 0 and counts as a refusal below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    Raise("HttpPut", __LINE__,
          "The report service refused the upload with HTTP status " + std::to_string(status) + ".");
}

// The position in the standard alphabet, e.g. 'a' gives 26 and '0' gives 52, or -1 for a character
// outside it.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An integer the reply holds as a signed number. Older JSON readers keep a non-negative
// integer as signed only up to 2^31-1 and every negative one as signed; the check keeps
// that line whichever reader is installed.
bool HeldAsSigned(const Json::Value& value) {
  // Example: 5 passes; 2147483648 fails even when the reader keeps it as signed; -7 passes.
  return value.type() == Json::intValue && value.asLargestInt() <= INT32_MAX;
}

std::string StripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string DecodeBase64(const char* text) {
  std::string out;
  std::uint32_t bits = 0;
  int chars = 0;    // characters of the current group
  int padding = 0;  // "=" seen after them
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const unsigned char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Padding follows a group of two or three characters and completes it.
      if (chars < 2 || chars + padding == 4) return std::string();
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    // A character after any "=" ends the decode, so padding can only come at the end.
    if (value < 0 || padding > 0) return std::string();
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++chars == 4) {
      out += static_cast<char>(bits >> 16 & 0xFF);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      chars = 0;
    }
  }
  // An empty or all-blank text also ends here, with an empty result that looks the same as a
  // failure.
  if (chars == 0) return out;
  // An unpadded tail such as two characters with no "=" is refused.
  if (chars + padding != 4) return std::string();
  // Two characters hold 12 bits, of which the top 8 are one byte (bits >> 4). Three hold 18 bits,
  // giving two bytes (bits >> 10 and bits >> 2).
  if (chars == 2) {
    out += static_cast<char>(bits >> 4 & 0xFF);
  } else {
    out += static_cast<char>(bits >> 10 & 0xFF);
    out += static_cast<char>(bits >> 2 & 0xFF);
  }
  return out;
}

std::int32_t GetReportID(const std::string& body) {
  Json::Value root;
  bool parsed = false;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
  } catch (const std::exception&) {
    // A body that cannot be read, or a reader exception, ends as the same parse failure.
    parsed = false;  // nesting beyond the reader's limit
  }
  if (!parsed) Raise("GetReportID", __LINE__, "Failed to parse the HTTP response.");
  // A null document gets past this check, but then has no integer "status" and is refused below.
  if (!root.isObject() && !root.isNull()) Raise("GetReportID", __LINE__, "Invalid server response.");
  const Json::Value& status = root["status"];
  if (!HeldAsSigned(status)) Raise("GetReportID", __LINE__, "Invalid server response.");
  // Only a status of exactly 0 is accepted; any other integer is reported as a server error.
  if (status.asLargestInt() != 0) Raise("GetReportID", __LINE__, "Internal server error.");
  const Json::Value& id = root["report_id"];
  if (!HeldAsSigned(id)) Raise("GetReportID", __LINE__, "Invalid server response.");
  return id.asInt();
}

std::string MakeMetadata(std::int32_t reportId, const std::string& senderName, const std::string& senderEmail,
                         const std::string& summary, bool hasErrors, const std::string& sentDate) {
  Json::Value root(Json::objectValue);
  if (hasErrors) {
    Json::Value issue(Json::objectValue);
    issue["component"] = "Tapes";
    issue["issue_type"] = "Dev task";
    issue["priority"] = "LOW";
    issue["project"] = kProduct;
    root["create_issue"] = issue;
  }
  root["description"] = "Description";
  root["instance_id"] = "";
  root["product"] = kProduct;
  // Only a reply with errors gets the "create_issue" object. jsoncpp stores object members in a
  // sorted map, so the keys are written in byte order.
  root["report_id"] = reportId;
  root["report_type"] = "TapeHclReport";
  root["reporter"] = senderName;
  root["reporter_email"] = senderEmail;
  root["sent_date"] = sentDate;
  // The summary names devices by their identities, whose bytes need not be UTF-8.
  root["summary"] = UserText(summary);
  root["version"] = kVersion;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root) + "\n";
}

std::string MakeReportUrl(const std::string& uploadUrl, std::int32_t id, const char* name) {
  char number[32];
  // 32 bytes are ample for a 32-bit integer, whose longest form, -2147483648, has 11 characters.
  // Example: id 42 and "metadata.json" give uploadUrl + "/42/metadata.json".
  std::snprintf(number, sizeof number, "%lli", static_cast<long long>(id));
  return uploadUrl + "/" + number + "/" + name;
}

std::string FormatUtcTime(const char* format) {
  char buffer[128] = {};
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  // The buffer starts zeroed, so a failed time conversion, or a result too long for strftime,
  // gives an empty string.
  if (gmtime_r(&now, &parts) != nullptr) std::strftime(buffer, sizeof buffer, format, &parts);
  return buffer;
}

std::string MakeReportName(bool hasErrors) {
  // The name carries six dash-separated fields, year through second in UTC, then "-err" or "-succ"
  // and ".txt".
  return "brenvik_tape_hcl-" + FormatUtcTime("%Y-%m-%d-%H-%M-%S") + (hasErrors ? "-err" : "-succ") + ".txt";
}

ReportSettings ReportSettingsFromEnvironment() {
  ReportSettings settings;
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  const std::string base = StripTrailingSlashes(env("BRENVIK_REPORT_URL"));
  if (!base.empty()) {
    settings.idUrl = base + kIdPath;
    settings.uploadUrl = base + kUploadPath;
  } else {
    settings.idUrl = DecodeBase64(kBuiltInIdUrl);
    settings.uploadUrl = DecodeBase64(kBuiltInUploadUrl);
  }
  settings.user = env("BRENVIK_REPORT_USER");
  settings.password = env("BRENVIK_REPORT_PASSWORD");
  settings.caFile = env("BRENVIK_REPORT_CA_FILE");
  return settings;
}

Common::Error SendWebdavReport(const std::string& senderName, const std::string& senderEmail,
                               const std::string& summary, const std::string& report, bool hasErrors) {
  try {
    // The catch covers failures while building the settings, which happen outside the inner
    // overload's own handlers.
    return SendWebdavReport(ReportSettingsFromEnvironment(), senderName, senderEmail, summary, report, hasErrors);
  } catch (const std::exception& e) {
    return Common::Error(kErrorReportUpload, e.what(), kSource.At("SendWebdavReport", __LINE__));
  }
}

Common::Error SendWebdavReport(const ReportSettings& settings, const std::string& senderName,
                               const std::string& senderEmail, const std::string& summary, const std::string& report,
                               bool hasErrors) {
  try {
    // Both checks run before libcurl is initialised, so a bad URL or missing credentials never
    // reach the network.
    if (!IsHttpsUrl(settings.idUrl) || !IsHttpsUrl(settings.uploadUrl))
      Raise("SendWebdavReport", __LINE__, "The report service URL is not an https URL.");
    if (settings.user.empty() || settings.password.empty())
      Raise("SendWebdavReport", __LINE__,
            "The report service credentials are not set (BRENVIK_REPORT_USER, BRENVIK_REPORT_PASSWORD).");

    // Declared before the template handle, so the handle is destroyed first and global cleanup
    // only runs after it.
    CurlGlobal global;
    if (global.code() != CURLE_OK) Raise("SendWebdavReport", __LINE__, curl_easy_strerror(global.code()));
    CurlHandle templateHandle = MakeTemplate(settings);

    // The identifier comes first, and both uploads go below it. The metadata is sent before the
    // report file, and a failure of either ends the upload.
    const std::int32_t id = GetReportID(HttpGet(templateHandle.get(), settings.idUrl));

    const std::string metadata =
        MakeMetadata(id, senderName, senderEmail, summary, hasErrors, FormatUtcTime("%Y-%m-%d"));
    HttpPut(templateHandle.get(), MakeReportUrl(settings.uploadUrl, id, "metadata.json"), metadata.data(),
            metadata.size());

    const std::string name = MakeReportName(hasErrors);
    HttpPut(templateHandle.get(), MakeReportUrl(settings.uploadUrl, id, name.c_str()), report.data(), report.size());
    return Common::Error();
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Common::Error(kErrorReportUpload, e.what(), kSource.At("SendWebdavReport", __LINE__));
  } catch (...) {
    return Common::Error(kErrorReportUpload, "Unknown error.", kSource.At("SendWebdavReport", __LINE__));
  }
}

}  // namespace Hcl
