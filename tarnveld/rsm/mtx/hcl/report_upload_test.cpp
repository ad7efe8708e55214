// The report upload against a real web server (nginx with TLS, basic authentication and
// WebDAV PUT) on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "core/testing/process_state.h"
#include "core/testing/temp_dir.h"
#include "tarnveld/rsm/mtx/hcl/report.h"
#include "tarnveld/rsm/mtx/hcl/testing/report_service.h"

namespace Hcl {
namespace {

using Testing::ReportService;

class ReportUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ReportService;
    startError_ = service_->Start("report_upload");
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(startError_, "");
    service_->ClearStored();
  }

  static ReportSettings Settings(ReportService::Site site, const std::string& prefix = "") {
    ReportSettings s;
    s.idUrl = service_->Url(site, prefix) + "/scripts/get_id.py";
    s.uploadUrl = service_->Url(site, prefix) + "/reports/product_feedbacks";
    s.user = ReportService::kUser;
    s.password = ReportService::kPassword;
    s.caFile = service_->CaFile();
    return s;
  }

  static ReportService* service_;
  static std::string startError_;
};

ReportService* ReportUpload::service_ = nullptr;
std::string ReportUpload::startError_;

const std::string kName = "J\xc3\xb6rg \"Tester\"";
const std::string kEmail = "jorg@example.invalid";
const std::string kSummary = "HP Ultrium (X1): Successful.\n";

// A report with every byte value, long enough to take several reads of the body.
std::string MakeReportText() {
  std::string text = "Welcome to Brenvik Hardware Compatibility Tool for Tape Devices.\n";
  for (int i = 0; i < 200000; ++i) text += static_cast<char>(i * 7 % 256);
  return text + "Summary:\n" + kSummary + "\n";
}

TEST_F(ReportUpload, LandsByteForByteUnderTheIdentifier) {
  const std::string report = MakeReportText();
  struct Case {
    const char* prefix;
    bool hasErrors;
    const char* folder;
    const char* suffix;
    std::int32_t id;
  };
  const Case cases[] = {
      {"", false, "reports/product_feedbacks/42/", "succ", 42},
      {"", true, "reports/product_feedbacks/42/", "err", 42},
      {"/neg", false, "neg/reports/product_feedbacks/-7/", "succ", -7},
      // An identifier reply of exactly 64 KiB is read whole.
      {"/edge", false, "edge/reports/product_feedbacks/42/", "succ", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.hasErrors ? " with errors" : " without errors"));
    service_->ClearStored();
    const std::string before = FormatUtcTime("%Y-%m-%d");
    const Common::Error result =
        SendWebdavReport(Settings(ReportService::kTrusted, c.prefix), kName, kEmail, kSummary, report, c.hasErrors);
    const std::string after = FormatUtcTime("%Y-%m-%d");
    ASSERT_FALSE(result.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(result));

    const auto stored = service_->Stored();
    ASSERT_EQ(stored.size(), 2u);
    const std::string folder = c.folder;
    ASSERT_EQ(stored.count(folder + "metadata.json"), 1u);
    const std::string& metadata = stored.at(folder + "metadata.json");
    const std::int32_t id = c.id;
    EXPECT_TRUE(metadata == MakeMetadata(id, kName, kEmail, kSummary, c.hasErrors, before) ||
                metadata == MakeMetadata(id, kName, kEmail, kSummary, c.hasErrors, after))
        << metadata;

    auto report_file =
        std::find_if(stored.begin(), stored.end(), [&](const auto& f) { return f.first != folder + "metadata.json"; });
    EXPECT_TRUE(std::regex_match(report_file->first,
                                 std::regex(folder + R"(brenvik_tape_hcl-\d{4}(-\d\d){5}-)" + c.suffix + R"(\.txt)")))
        << report_file->first;
    EXPECT_TRUE(report_file->second == report) << "report differs, " << report_file->second.size() << " bytes";
  }
  // Every request was authenticated in the end, and nothing went out in the clear.
  EXPECT_EQ(service_->AccessLog(ReportService::kPlain), "");
  EXPECT_NE(service_->AccessLog(ReportService::kTrusted).find(ReportService::kUser), std::string::npos);
}

TEST_F(ReportUpload, RefusedUploadsFailWithTheirReason) {
  const std::string peer = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
  struct Case {
    const char* what;
    std::function<void(ReportSettings&)> change;
    const char* function;
    std::string text;
  };
  const Case cases[] = {
      {"wrong password: the identifier reply is the 401 page",
       [](ReportSettings& s) { s.password = "not-the-password"; }, "GetReportID", "Failed to parse the HTTP response."},
      {"upload refused with 401", [](ReportSettings& s) { s = Settings(ReportService::kTrusted, "/authput"); },
       "HttpPut", "The report service refused the upload with HTTP status 401."},
      {"upload answered with 500", [](ReportSettings& s) { s = Settings(ReportService::kTrusted, "/fail"); }, "HttpPut",
       "The report service refused the upload with HTTP status 500."},
      {"certificate of a CA not trusted", [](ReportSettings& s) { s = Settings(ReportService::kUntrusted); }, "HttpGet",
       peer},
      {"certificate for another host", [](ReportSettings& s) { s = Settings(ReportService::kOtherHost); }, "HttpGet",
       peer},
      {"the system's trust alone does not know the test CA", [](ReportSettings& s) { s.caFile.clear(); }, "HttpGet",
       peer},
      {"http URL", [](ReportSettings& s) { s = Settings(ReportService::kPlain); }, "SendWebdavReport",
       "The report service URL is not an https URL."},
      {"http upload URL",
       [](ReportSettings& s) { s.uploadUrl = service_->Url(ReportService::kPlain) + "/reports/product_feedbacks"; },
       "SendWebdavReport", "The report service URL is not an https URL."},
      {"no user", [](ReportSettings& s) { s.user.clear(); }, "SendWebdavReport",
       "The report service credentials are not set (BRENVIK_REPORT_USER, BRENVIK_REPORT_PASSWORD)."},
      {"no password", [](ReportSettings& s) { s.password.clear(); }, "SendWebdavReport",
       "The report service credentials are not set (BRENVIK_REPORT_USER, BRENVIK_REPORT_PASSWORD)."},
      {"server that stalls",
       [](ReportSettings& s) {
         s = Settings(ReportService::kTrusted, "/stall");
         s.lowSpeedTimeSeconds = 1;
       },
       "HttpGet", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
      {"server that trickles faster than the low-speed limit",
       [](ReportSettings& s) {
         s = Settings(ReportService::kTrusted, "/trickle");
         s.overallTimeoutSeconds = 2;
       },
       "HttpGet", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
      // Reading on past 64 KiB would meet the trickle and end in the time-out instead.
      {"identifier reply longer than 64 KiB",
       [](ReportSettings& s) {
         s = Settings(ReportService::kTrusted, "/long");
         s.lowSpeedTimeSeconds = 2;
       },
       "HttpGet", "Failed to parse the HTTP response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportSettings settings = Settings(ReportService::kTrusted);
    c.change(settings);
    const std::string plainLog = service_->AccessLog(ReportService::kPlain);
    ::testing::internal::CaptureStdout();
    const Common::Error result = SendWebdavReport(settings, kName, kEmail, kSummary, "report\n", true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing printed, not even a reply page
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetCode(), kErrorReportUpload);
    EXPECT_EQ(Common::Utf16ToUtf8(result.GetText()), c.text);
    EXPECT_STREQ(result.GetHead()->location.function, c.function);
    EXPECT_EQ(service_->Stored().size(), 0u);  // the first failure ends the upload
    EXPECT_EQ(service_->AccessLog(ReportService::kPlain), plainLog);
    const std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(result));
    EXPECT_EQ(text.find(ReportService::kPassword), std::string::npos) << text;
  }
}

TEST_F(ReportUpload, BodySentAgainAfterTheAuthenticationChallenge) {
  // This service reads the whole first, unauthenticated body before it asks for
  // credentials, so the body must be rewound for the second try.
  const int port = service_->StartExpectIgnoring(BRENVIK_EXPECT_IGNORING_SERVER);
  ASSERT_NE(port, 0);
  ReportSettings settings = Settings(ReportService::kTrusted);
  const std::string base = "https://localhost:" + std::to_string(port);
  settings.idUrl = base + "/scripts/get_id.py";
  settings.uploadUrl = base + "/reports/product_feedbacks";
  const std::string report = MakeReportText();
  const Common::Error result = SendWebdavReport(settings, kName, kEmail, kSummary, report, false);
  ASSERT_FALSE(result.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(result));
  const auto stored = service_->Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.begin()->first.rfind("expect/reports/product_feedbacks/77/brenvik_tape_hcl-", 0), 0u);
  EXPECT_TRUE(stored.begin()->second == report);
  EXPECT_EQ(stored.rbegin()->first, "expect/reports/product_feedbacks/77/metadata.json");
}

TEST_F(ReportUpload, CredentialsComeOnlyFromTheEnvironment) {
  // Without credentials in the environment nothing is asked of the service: the program
  // holds none of its own. That try has a path of its own, so that no request of another
  // test, which nginx may log late, can be taken for one of it.
  const std::string without = "/without-credentials";
  const Common::Testing::ScopedEnv user("BRENVIK_REPORT_USER", nullptr), password("BRENVIK_REPORT_PASSWORD", nullptr);
  const Common::Testing::ScopedEnv url("BRENVIK_REPORT_URL", service_->Url(ReportService::kTrusted, without).c_str());
  const Common::Testing::ScopedEnv ca("BRENVIK_REPORT_CA_FILE", service_->CaFile().c_str());
  Common::Error result = SendWebdavReport(kName, kEmail, kSummary, "report\n", false);
  EXPECT_EQ(result.GetCode(), kErrorReportUpload);

  setenv("BRENVIK_REPORT_URL", service_->Url(ReportService::kTrusted).c_str(), 1);
  setenv("BRENVIK_REPORT_USER", ReportService::kUser, 1);
  setenv("BRENVIK_REPORT_PASSWORD", ReportService::kPassword, 1);
  result = SendWebdavReport(kName, kEmail, kSummary, "report\n", false);
  EXPECT_FALSE(result.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(result));
  EXPECT_EQ(service_->Stored().size(), 2u);
  // nginx logs a request once it has answered it, and its one worker answers in turn: the
  // uploads' answers came after the identifier request was logged, and after any request
  // of the first try would have been.
  const std::string log = service_->AccessLog(ReportService::kTrusted);
  EXPECT_NE(log.find(" /scripts/get_id.py "), std::string::npos) << log;
  EXPECT_EQ(log.find(without + "/"), std::string::npos) << log;
  for (const auto& [path, bytes] : service_->Stored()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(bytes.find(ReportService::kPassword), std::string::npos);
    EXPECT_EQ(bytes.find(ReportService::kUser), std::string::npos);
  }
}

// The tool run as a user runs it, on the virtual library's standalone drive with every test
// but the data tests and no question before the report's, with answers on standard input;
// the report service settings come from the environment.
struct ToolRun {
  Common::Testing::ProgramResult result;
  std::string log;
};

// `redirect` is the shell's redirection of standard input; "stdin" is the file that holds
// `input`.
ToolRun RunTool(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& environment, const std::string& redirect = "<stdin") {
  const Common::Testing::TempDir scratch(name);
  const std::string& dir = scratch.Path();
  Common::Testing::WriteFile(dir + "/stdin", input);
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" " + redirect, "sh", BRENVIK_TOOL, "--silent",
                                   "--disable-pause", "--data-size=0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> toolEnvironment = {"LD_PRELOAD=" BRENVIK_VTL_PRELOAD,
                                              "VTL_CONFIG=" BRENVIK_VTL_LIBRARIES "/standalone.json", "VTL_FAST_TIME=1",
                                              // A sanitizer build's tool takes the preload object in front of its runtime.
                                              "ASAN_OPTIONS=verify_asan_link_order=0"};
  toolEnvironment.insert(toolEnvironment.end(), environment.begin(), environment.end());
  ToolRun run;
  run.result = Common::Testing::RunProgram(argv, dir, toolEnvironment);
  run.log = Common::Testing::ReadFile(dir + "/brenvik_tape_hcl.txt");
  return run;
}

// The reporter and the e-mail of a metadata document read by Python's JSON parser from strict
// UTF-8, each as Python's ascii() shows it; the parser's error when it refuses the document.
std::string ReadWithPython(const std::string& metadata) {
  const Common::Testing::TempDir scratch("report_metadata");
  const std::string& dir = scratch.Path();
  Common::Testing::WriteFile(dir + "/metadata.json", metadata);
  const Common::Testing::ProgramResult parsed = Common::Testing::RunProgram(
      {"python3", "-c",
       "import json\n"
       "try:\n"
       "    with open('metadata.json', encoding='utf-8', errors='strict') as f:\n"
       "        d = json.load(f)\n"
       "    print(ascii(d['reporter']), ascii(d['reporter_email']))\n"
       "except Exception as e:\n"
       "    print('refused:', type(e).__name__)\n"},
      dir);
  return parsed.out;
}

TEST_F(ReportUpload, ToolAsksAndUploadsItsReport) {
  const std::string url = service_->Url(ReportService::kTrusted);
  const std::vector<std::string> environment = {"BRENVIK_REPORT_URL=" + url,
                                                "BRENVIK_REPORT_CA_FILE=" + service_->CaFile(),
                                                std::string("BRENVIK_REPORT_USER=") + ReportService::kUser,
                                                std::string("BRENVIK_REPORT_PASSWORD=") + ReportService::kPassword};
  const std::string question = "Send test results to Brenvik?[Y/n/c]:";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    const char* reporter;  // null: nothing uploaded
    const char* email;
    std::string redirect = "<stdin";
    // How Python shows the reporter and the e-mail it read from the metadata.
    const char* parsed = nullptr;
  };
  const Case cases[] = {
      {"answers typed", {}, "y\nAnna Berg\nanna@example.invalid\n", "Anna Berg", "anna@example.invalid", "<stdin",
       "'Anna Berg' 'anna@example.invalid'\n"},
      // A Latin-1 terminal's bytes: what is not UTF-8 becomes U+FFFD.
      {"answers typed in Latin-1", {}, "y\nJ\xfcrgen\nm\xfcller@example.org\n", "J\xef\xbf\xbdrgen",
       "m\xef\xbf\xbdller@example.org", "<stdin", "'J\\ufffdrgen' 'm\\ufffdller@example.org'\n"},
      {"defaults from the options",
       {"--sender-name=Per", "--sender-email=per@example.invalid"},
       "\n\n\n",
       "Per",
       "per@example.invalid"},
      {"empty name and e-mail", {}, "\n\n\n", "", ""},
      {"answer no", {}, "n\n", nullptr, nullptr},
      {"end of input at the question", {}, "", nullptr, nullptr},
      {"a read error at the question (a folder as standard input)", {}, "", nullptr, nullptr, "<."},
      {"a read error at the question (standard input open for writing only)", {}, "", nullptr, nullptr, "0>/dev/null"},
      {"standard input closed", {}, "", nullptr, nullptr, "<&-"},
      {"an answer on a last line without a line end", {}, "y", "", ""},
      {"report disabled", {"--disable-report"}, "y\nAnna\n\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearStored();
    const ToolRun run = RunTool("report_tool_run", c.args, c.input, environment, c.redirect);
    EXPECT_EQ(run.result.status, 0);
    const auto stored = service_->Stored();
    // The log holds the report and then the questions; the console has the same text.
    EXPECT_EQ(run.log.find(question) != std::string::npos, c.args.empty() || c.reporter != nullptr);
    EXPECT_EQ(run.result.out.find("Welcome"), 0u);
    if (!c.reporter) {
      EXPECT_EQ(stored.size(), 0u);
      // Nothing is asked after a question that got no answer.
      EXPECT_EQ(run.result.out.find("Please enter your name"), std::string::npos);
      continue;
    }
    ASSERT_EQ(stored.size(), 2u);
    const std::string& report = stored.begin()->second;
    EXPECT_EQ(run.log.substr(0, report.size()), report);
    EXPECT_EQ(run.log.find(question), report.size());
    // The report closes with the run's summary.
    EXPECT_NE(report.find("\nSummary:\nVIRTUAL "), std::string::npos) << report;
    const std::string& metadata = stored.rbegin()->second;
    EXPECT_NE(metadata.find(std::string(R"("reporter":")") + c.reporter + R"(","reporter_email":")" + c.email + "\""),
              std::string::npos)
        << metadata;
    if (c.parsed) {
      EXPECT_EQ(ReadWithPython(metadata), c.parsed) << metadata;
    }
    for (const char* secret : {ReportService::kPassword, ReportService::kUser}) {
      EXPECT_EQ(run.log.find(secret), std::string::npos);
      EXPECT_EQ(run.result.out.find(secret), std::string::npos);
      EXPECT_EQ(report.find(secret), std::string::npos);
      EXPECT_EQ(metadata.find(secret), std::string::npos);
    }
  }
}

TEST_F(ReportUpload, ToolShowsAFailedUploadOnTheConsoleOnly) {
  struct Case {
    const char* what;
    std::string url;
    std::string user;
    std::string password;
    std::string text;
  };
  const std::string user = ReportService::kUser, password = ReportService::kPassword;
  const Case cases[] = {
      {"wrong password", service_->Url(ReportService::kTrusted), user, "not-the-password",
       "Failed to parse the HTTP response."},
      {"upload refused with 401", service_->Url(ReportService::kTrusted, "/authput"), user, password,
       "The report service refused the upload with HTTP status 401."},
      {"500", service_->Url(ReportService::kTrusted, "/fail"), user, password,
       "The report service refused the upload with HTTP status 500."},
      {"wrong host", service_->Url(ReportService::kOtherHost), user, password,
       curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)},
      {"untrusted certificate", service_->Url(ReportService::kUntrusted), user, password,
       curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)},
      {"http", service_->Url(ReportService::kPlain), user, password, "The report service URL is not an https URL."},
      {"no credentials", service_->Url(ReportService::kTrusted), "", "",
       "The report service credentials are not set (BRENVIK_REPORT_USER, BRENVIK_REPORT_PASSWORD)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = RunTool("report_tool_fail", {}, "y\n\n\n",
                                {"BRENVIK_REPORT_URL=" + c.url, "BRENVIK_REPORT_CA_FILE=" + service_->CaFile(),
                                 "BRENVIK_REPORT_USER=" + c.user, "BRENVIK_REPORT_PASSWORD=" + c.password});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_NE(run.result.out.find(c.text), std::string::npos) << run.result.out;
    EXPECT_EQ(run.log.find(c.text), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Please enter your e-mail (optional): "), std::string::npos) << run.log;
    for (const std::string& secret : {user, password, c.password}) {
      if (secret.empty()) continue;
      EXPECT_EQ(run.result.out.find(secret), std::string::npos);
      EXPECT_EQ(run.log.find(secret), std::string::npos);
    }
    EXPECT_EQ(service_->Stored().size(), 0u);
  }
}

TEST_F(ReportUpload, NoCredentialInTheProgram) {
  const auto strings = Common::Testing::RunProgram({"strings", "-a", BRENVIK_TOOL}, "/");
  ASSERT_EQ(strings.status, 0);
  ASSERT_NE(strings.out.find("Send test results to Brenvik?"), std::string::npos);  // strings did read it
  for (const char* secret : {ReportService::kPassword, ReportService::kUser})
    EXPECT_EQ(strings.out.find(secret), std::string::npos) << secret;
  // The built-in service address is kept encoded.
  EXPECT_EQ(strings.out.find("reports.brenvik.example"), std::string::npos);
}

}  // namespace
}  // namespace Hcl
