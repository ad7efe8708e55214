#include "tarnveld/rsm/mtx/hcl/report_offer.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <json/json.h>

#include <memory>

#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/report.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

// Whether the bytes are well-formed UTF-8 (C library's strict decoder: no over-long forms, no
// surrogates, nothing beyond U+10FFFF).
bool IsUtf8(const std::string& bytes) {
  const iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = bytes;
  std::string out(4 * bytes.size() + 4, '\0');
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t converted = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  return converted != static_cast<std::size_t>(-1) && inLeft == 0;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

using SenderTest = Testing::TeeFixture;

// What a terminal sends is taken as UTF-8 where it is, as the command line's values are; other
// bytes (a Latin-1 terminal's) become U+FFFD, so the metadata is always UTF-8 JSON.
TEST_F(SenderTest, TypedAnswersBecomeUtf8InTheMetadata) {
  const std::string kReplacement = "\xef\xbf\xbd";
  const struct {
    const char* what;
    std::string name;  // typed
    std::string email;
    std::string expectedName;
    std::string expectedEmail;
  } cases[] = {
      {"Latin-1", "J\xfcrgen", "m\xfcller@example.org", "J" + kReplacement + "rgen",
       "m" + kReplacement + "ller@example.org"},
      {"UTF-8", "J\xc3\xbcrgen", "m\xc3\xbcller@example.org", "J\xc3\xbcrgen", "m\xc3\xbcller@example.org"},
      {"Latin-1 that reads as an encoded surrogate (\xc3\xad\xc2\xa1\xc2\xa1)", "\xed\xa1\xa1", "a\xed\xa1\xa1@b",
       kReplacement, "a" + kReplacement + "@b"},
      // One U+FFFD for each byte of a sequence cut short, as the command line's decoding gives.
      {"a cut sequence at the end", "Ren\xc3", "x@y\xe2\x82", "Ren" + kReplacement,
       "x@y" + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::StdinFeeder feeder;
    feeder.Feed(c.name + "\n" + c.email + "\n");
    const Sender sender = AskSender(Options());
    EXPECT_EQ(sender.name, c.expectedName);
    EXPECT_EQ(sender.email, c.expectedEmail);

    const std::string metadata = MakeMetadata(3, sender.name, sender.email, "lib: Successful.\n", false, "2026-01-02");
    EXPECT_TRUE(IsUtf8(metadata)) << metadata;
    const Json::Value root = ParseJson(metadata);
    EXPECT_EQ(root["reporter"].asString(), c.expectedName);
    EXPECT_EQ(root["reporter_email"].asString(), c.expectedEmail);
  }
}

// An empty answer keeps the value of the options.
TEST_F(SenderTest, EmptyAnswersKeepTheOptionsValues) {
  Options options;
  options.senderName = "Per";
  options.senderEmail = "per@example.org";
  Testing::StdinFeeder feeder;
  feeder.Feed("\n\n");
  const Sender sender = AskSender(options);
  EXPECT_EQ(sender.name, "Per");
  EXPECT_EQ(sender.email, "per@example.org");
  EXPECT_NE(Captured().find("Please enter your name (optional) (Per): Please enter your e-mail (optional) "
                            "(per@example.org): "),
            std::string::npos)
      << Captured();
}

}  // namespace
}  // namespace Hcl
