#include "tarnveld/rsm/mtx/hcl/report_offer.h"

#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/report.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

void OfferReportUpload(const Options& options, const std::string& reportText) {
  if (!options.GetSendReport()) return;
  const bool send = AskYesNo("Send test results to Brenvik?", true);
  // End of input or a read error is no answer: nothing is sent without one.
  if (!send || InputEnded()) return;
  const std::string name = AskText("Please enter your name (optional)", options.GetSenderName());
  const std::string email = AskText("Please enter your e-mail (optional)", options.GetSenderEmail());
  const Common::Error result = SendWebdavReport(name, email, GetSummaryText(), reportText, HasErrors);
  if (result.Failed()) {
    std::ostream& console = Log().Console();
    console << Common::Utf16ToUtf8(Common::FormatErrorText(result)) << std::endl;
  }
}

}  // namespace Hcl
