/*
 * Tests MayPass on sense keys and error chains, and AskOnceMore, which asks a question a second
 * time only when its first answer, returned or thrown, may pass; whatever the second answer is, it
 * is final.
 */
#include "tarnveld/rsm/scsi/include/may_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Scsi {
namespace {

constexpr Common::SourceFile kTest{"tarnveld/rsm/scsi/impl/may_pass_test", 0x6000};

// Builds fixed-format sense (0x70) whose additional length of 10 covers bytes up to 17, with the
// key in byte 2 and the ASC in byte 12.
SENSE_DATA Sense(std::uint8_t key, std::uint8_t asc = 0) {
  SENSE_DATA sense;
  sense.bytes[0] = 0x70;
  sense.bytes[2] = key;
  sense.bytes[7] = 0x0A;
  sense.bytes[12] = asc;
  return sense;
}

// Carries the sense inside a SenseError, so MayPass(Error) finds it through dynamic_cast.
SenseError Answered(std::uint8_t key, std::uint8_t asc = 0) {
  return SenseError(*MakeError(kTest.At("Answered", 1), Sense(key, asc), u"SCSI command finished"));
}

// What a request that failed on its way looks like: the command's error with the driver's below it.
Common::Error RequestFailed() {
  Common::Error error(kErrorCommandFinished, "SCSI command failed", kTest.At("RequestFailed", 2));
  Common::Error driver(kErrorCannotExecute, "host status 0x0003", kTest.At("RequestFailed", 3));
  error.AddReason(driver);
  return error;
}

TEST(MayPass, ByTheSenseKeyOrAFailedRequest) {
  struct Case {
    const char* what;
    bool answer;
    bool thrown;
  };
  const Case cases[] = {
      {"aborted command", MayPass(Sense(0x0B)), MayPass(Answered(0x0B))},
      {"unit attention", MayPass(Sense(0x06, 0x29)), MayPass(Answered(0x06, 0x29))},
      {"hardware error", MayPass(Sense(0x04, 0x44)), MayPass(Answered(0x04, 0x44))},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.answer) << c.what;
    EXPECT_TRUE(c.thrown) << c.what;
  }
  // Not ready, medium error, illegal request and data protect never pass.
  for (const std::uint8_t key : {0x02, 0x03, 0x05, 0x07}) {
    EXPECT_FALSE(MayPass(Sense(key, 0x3A))) << int(key);
    EXPECT_FALSE(MayPass(Answered(key, 0x3A))) << int(key);
  }
  // Empty sense data is a good answer, so there is nothing to ask again.
  EXPECT_FALSE(MayPass(SENSE_DATA{}));
  EXPECT_TRUE(MayPass(RequestFailed()));
  // The same error that lost its sense (copied as a plain error) tells nothing more.
  EXPECT_FALSE(MayPass(Common::Error(Answered(0x0B))));
  EXPECT_FALSE(MayPass(Common::Error(kErrorInvalidElementStatus, "garbled", kTest.At("T", 4))));
}

TEST(MayPass, OnlyAnAnswerThatMayPassIsAskedOnceMore) {
  // Each question answers the next of its answers; an error is thrown.
  struct Answer {
    SENSE_DATA sense;
    const Common::Error* thrown = nullptr;
  };
  const SenseError illegal = Answered(0x05, 0x24);
  const SenseError aborted = Answered(0x0B);
  const Common::Error failed = RequestFailed();
  struct Case {
    std::vector<Answer> answers;
    int asked;
    std::string outcome;  // "good", the final sense key, or "thrown"
  };
  // For example, aborted then empty sense gives two questions and a good answer; hardware error
  // twice keeps key 4; unit attention then not ready returns key 2; a second throw is passed on to
  // the caller.
  const Case cases[] = {
      {{{SENSE_DATA{}}}, 1, "good"},
      {{{Sense(0x05, 0x24)}}, 1, "5"},
      {{{Sense(0x0B)}, {SENSE_DATA{}}}, 2, "good"},
      {{{Sense(0x04, 0x44)}, {Sense(0x04, 0x44)}}, 2, "4"},
      {{{Sense(0x06, 0x29)}, {Sense(0x02, 0x3A)}}, 2, "2"},
      {{{{}, &failed}, {SENSE_DATA{}}}, 2, "good"},
      {{{{}, &aborted}, {{}, &failed}}, 2, "thrown"},
      {{{{}, &illegal}}, 1, "thrown"},
  };
  for (const Case& c : cases) {
    int asked = 0;
    std::string outcome;
    try {
      const SENSE_DATA sense = AskOnceMore([&] {
        const Answer& answer = c.answers.at(static_cast<std::size_t>(asked++));
        if (answer.thrown != nullptr) {
          // The SenseError is thrown by its own type so its sense survives. Throwing
          // *answer.thrown would copy only the Common::Error part.
          if (const auto* withSense = dynamic_cast<const SenseError*>(answer.thrown)) throw *withSense;
          throw *answer.thrown;
        }
        return answer.sense;
      });
      outcome = sense.HasSense() ? std::to_string(sense.SenseKey()) : "good";
    } catch (const Common::Error&) {
      outcome = "thrown";
    }
    EXPECT_EQ(asked, c.asked) << &c - cases;
    EXPECT_EQ(outcome, c.outcome) << &c - cases;
  }
}

// AskOnceMore works for plain values, for results judged by their sense (key 4 is asked again and
// key 5 is kept), and for questions that return nothing, which are asked once.
TEST(MayPass, AQuestionThatAnswersAValueOrAResult) {
  int asked = 0;
  EXPECT_EQ(AskOnceMore([&] {
              if (++asked == 1) throw Answered(0x0B);
              return 7;
            }),
            7);
  EXPECT_EQ(asked, 2);
  asked = 0;
  const Result::AutoPtr result = AskOnceMore([&] {
    ++asked;
    return MakeError(kTest.At("T", 5), Sense(asked == 1 ? 0x04 : 0x05, 0x24), u"SCSI command finished");
  });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(result->GetSense().SenseKey(), 0x05);
  asked = 0;
  AskOnceMore([&] { ++asked; });
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace Scsi
