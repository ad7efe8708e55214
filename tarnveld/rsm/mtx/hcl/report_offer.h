#pragma once
// The end of a run: with the user's consent the report goes to the report service.
#include <string>

#include "tarnveld/rsm/mtx/hcl/options.h"

namespace Hcl {

// The sender named in the report's metadata.
struct Sender {
  std::string name;
  std::string email;
};

// Asks "Please enter your name (optional)" and "Please enter your e-mail (optional)"; an empty
// answer takes the value of the options.
Sender AskSender(const Options& options);

// Asks "Send test results to Brenvik?" (unless the options disable the report), then the
// sender's name and e-mail, and uploads the report text taken after the summary. End of
// input or a read error at the question means no. An upload failure is shown on the console alone.
void OfferReportUpload(const Options& options, const std::string& reportText);

}  // namespace Hcl
