// The parts of the report upload that need no server: base64, the identifier reply, the
// metadata document, names and settings.
#include "tarnveld/rsm/mtx/hcl/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/process_state.h"

namespace Hcl {
namespace {

using namespace std::string_literals;

TEST(DecodeBase64, Table) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFuTWE=", "ManMa"},
      {" T W\tF u\r\n", "Man"},                   // skipped characters anywhere
      {"TQ==\n \t", "M"},                         // only skipped characters after padding
      {"T Q = =", "M"},                           // blanks inside the padding
      {"AP8A/+/+", "\x00\xff\x00\xff\xef\xfe"s},  // every bit pattern, "+" and "/"
      {"aHR0cHM6Ly9oLmV4YW1wbGU=", "https://h.example"},
      // Faults: the result is empty.
      {"TWFu-", ""},        // outside the alphabet
      {"TW_u", ""},         // the URL-safe alphabet is not this one
      {"TWF\xc3\xa4", ""},  // bytes above 127
      {"TWE", ""},          // incomplete group without padding
      {"TQ=", ""},          // two characters need "=="
      {"TWE==", ""},        // three characters need one "="
      {"=TWE", ""},         // padding at the start of a group
      {"T===", ""},         // padding after one character
      {"TQ==TWFu", ""},     // data after the padding
      {"TQ==\n=", ""},      // padding after the padding
      {"TWFu====", ""},     // padding after a complete group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.decoded);
  }
}

TEST(GetReportID, Table) {
  struct Case {
    std::string body;
    std::optional<std::int32_t> id;  // none: fails with the text
    const char* text;
  };
  const Case cases[] = {
      {R"({"status":0,"report_id":42})", 42, nullptr},
      {R"({"report_id":7,"status":0,"extra":[1,2]})", 7, nullptr},
      {R"( {"status":0,"report_id":-7} )", -7, nullptr},
      {R"({"status":0,"report_id":2147483647})", 2147483647, nullptr},
      {R"({"status":0,"report_id":-2147483648})", INT32_MIN, nullptr},
      {"<html><body>401 Authorization Required</body></html>", std::nullopt, "Failed to parse the HTTP response."},
      {"", std::nullopt, "Failed to parse the HTTP response."},
      {R"({"status":0,"report_id":)", std::nullopt, "Failed to parse the HTTP response."},
      {std::string(5000, '[') + std::string(5000, ']'), std::nullopt, "Failed to parse the HTTP response."},
      {"null", std::nullopt, "Invalid server response."},
      {"[0,42]", std::nullopt, "Invalid server response."},
      {"42", std::nullopt, "Invalid server response."},
      {R"({"report_id":42})", std::nullopt, "Invalid server response."},
      {R"({"status":"0","report_id":42})", std::nullopt, "Invalid server response."},
      {R"({"status":0.0,"report_id":42})", std::nullopt, "Invalid server response."},
      {R"({"status":1,"report_id":42})", std::nullopt, "Internal server error."},
      {R"({"status":-1})", std::nullopt, "Internal server error."},
      {R"({"status":0,"report_id":"42"})", std::nullopt, "Invalid server response."},
      {R"({"status":0,"report_id":42.5})", std::nullopt, "Invalid server response."},
      {R"({"status":0})", std::nullopt, "Invalid server response."},
      // Above 2^31-1: not held as a signed integer.
      {R"({"status":0,"report_id":2147483648})", std::nullopt, "Invalid server response."},
      {R"({"status":0,"report_id":18446744073709551615})", std::nullopt, "Invalid server response."},
      {R"({"status":2147483648,"report_id":1})", std::nullopt, "Invalid server response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    if (c.id) {
      EXPECT_EQ(GetReportID(c.body), *c.id);
      continue;
    }
    try {
      GetReportID(c.body);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kErrorReportUpload);
      EXPECT_EQ(e.GetText(), Common::Utf8ToUtf16(c.text));
      EXPECT_STREQ(e.GetHead()->location.function, "GetReportID");
    }
  }
}

TEST(GetReportID, IdentifierBelow32BitsIsTheJsonLibrarysError) {
  // A negative number is held as signed, so it passes the check and fails the conversion;
  // the upload returns that exception's text.
  EXPECT_THROW(GetReportID(R"({"status":0,"report_id":-2147483649})"), std::exception);
}

TEST(MakeMetadata, DocumentWithAndWithoutErrors) {
  // UTF-8 passes through; quotes, backslashes and control bytes are escaped.
  const std::string name = "J\xc3\xb6rg \"Q\" \\ \x01";
  const std::string rest = R"("description":"Description","instance_id":"","product":"TAPEHCL","report_id":-5,)"
                           R"("report_type":"TapeHclReport","reporter":"J)"
                           "\xc3\xb6"
                           R"(rg \"Q\" \\ \u0001","reporter_email":"",)"
                           R"("sent_date":"2026-12-14","summary":"lib: Successful.\n","version":")";
  const std::string issue =
      R"("create_issue":{"component":"Tapes","issue_type":"Dev task","priority":"LOW","project":"TAPEHCL"},)";
  struct Case {
    bool hasErrors;
    std::string head;
  };
  for (const Case& c : {Case{false, "{" + rest}, Case{true, "{" + issue + rest}}) {
    SCOPED_TRACE(c.hasErrors);
    const std::string doc = MakeMetadata(-5, name, "", "lib: Successful.\n", c.hasErrors, "2026-12-14");
    EXPECT_EQ(doc.substr(0, c.head.size()), c.head);
    EXPECT_TRUE(std::regex_match(doc.substr(std::min(doc.size(), c.head.size())), std::regex("\\d+(\\.\\d+)+\"\\}\n")))
        << doc;
  }
}

// A device's identity may hold bytes that are not UTF-8; the document is always UTF-8.
TEST(MakeMetadata, SummaryBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string doc =
      MakeMetadata(1, "", "", "VIRTUAL DRIVE-\xE9 0001 (S\xC3\xA9R): Successful.\n", false, "2026-12-14");
  EXPECT_NE(doc.find(R"("summary":"VIRTUAL DRIVE-)"
                     "\xEF\xBF\xBD"
                     " 0001 (S\xC3\xA9R): Successful.\\n\""),
            std::string::npos)
      << doc;
}

TEST(MakeReportUrl, IdentifierInDecimalWithSign) {
  EXPECT_EQ(MakeReportUrl("https://h/r", 42, "metadata.json"), "https://h/r/42/metadata.json");
  EXPECT_EQ(MakeReportUrl("https://h/r", -7, "a.txt"), "https://h/r/-7/a.txt");
  EXPECT_EQ(MakeReportUrl("https://h/r", INT32_MIN, "a"), "https://h/r/-2147483648/a");
}

TEST(MakeReportName, SuffixFollowsTheErrorFlag) {
  EXPECT_TRUE(std::regex_match(MakeReportName(false), std::regex(R"(brenvik_tape_hcl-\d{4}(-\d\d){5}-succ\.txt)")));
  EXPECT_TRUE(std::regex_match(MakeReportName(true), std::regex(R"(brenvik_tape_hcl-\d{4}(-\d\d){5}-err\.txt)")));
  EXPECT_TRUE(std::regex_match(FormatUtcTime("%Y-%m-%d"), std::regex(R"(\d{4}-\d\d-\d\d)")));
}

TEST(ReportSettings, FromEnvironment) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* ca;
    ReportSettings expected;
  };
  const Case cases[] = {
      {nullptr,
       nullptr,
       nullptr,
       nullptr,
       {"https://reports.brenvik.example/scripts/get_id.py",
        "https://reports.brenvik.example/reports/product_feedbacks", "", "", ""}},
      {"https://127.0.0.1:8443/svc/",
       "u",
       "p:w",
       "/tmp/ca.pem",
       {"https://127.0.0.1:8443/svc/scripts/get_id.py", "https://127.0.0.1:8443/svc/reports/product_feedbacks", "u",
        "p:w", "/tmp/ca.pem"}},
      {"",
       "u",
       nullptr,
       nullptr,
       {"https://reports.brenvik.example/scripts/get_id.py",
        "https://reports.brenvik.example/reports/product_feedbacks", "u", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(unset)");
    const Common::Testing::ScopedEnv url("BRENVIK_REPORT_URL", c.url), user("BRENVIK_REPORT_USER", c.user),
        password("BRENVIK_REPORT_PASSWORD", c.password), ca("BRENVIK_REPORT_CA_FILE", c.ca);
    const ReportSettings s = ReportSettingsFromEnvironment();
    EXPECT_EQ(s.idUrl, c.expected.idUrl);
    EXPECT_EQ(s.uploadUrl, c.expected.uploadUrl);
    EXPECT_EQ(s.user, c.expected.user);
    EXPECT_EQ(s.password, c.expected.password);
    EXPECT_EQ(s.caFile, c.expected.caFile);
  }
}

}  // namespace
}  // namespace Hcl
