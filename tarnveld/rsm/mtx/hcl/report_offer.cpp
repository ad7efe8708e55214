#include "tarnveld/rsm/mtx/hcl/report_offer.h"

#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/report.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

Sender AskSender(const Options& options) {
  Sender sender;
  // Decoded as the options' values are, so the metadata is UTF-8 whatever the terminal sends.
  sender.name = UserText(AskText("Please enter your name (optional)", options.GetSenderName()));
  sender.email = UserText(AskText("Please enter your e-mail (optional)", options.GetSenderEmail()));
  return sender;
}

void OfferReportUpload(const Options& options, const std::string& reportText) {
  if (!options.GetSendReport()) return;
  const bool send = AskYesNo("Send test results to Brenvik?", true);
  // End of input or a read error is no answer: nothing is sent without one.
  if (!send || InputEnded()) return;
  const Sender sender = AskSender(options);
  const Common::Error result = SendWebdavReport(sender.name, sender.email, GetSummaryText(), reportText, HasErrors);
  if (result.Failed()) {
    std::ostream& console = Log().Console();
    console << Common::Utf16ToUtf8(Common::FormatErrorText(result)) << std::endl;
  }
}

}  // namespace Hcl
