// The report service's answer to the identifier request: the input as the reply body,
// judged by the upload's own check.
//
// The upload turns a Common::Error from the check into its result, and so it does with the
// JSON library's exception for an identifier below the 32-bit range, whose text it returns
// (the tool goes on either way): both are refusals here. Any other exception is a finding.
#include <json/json.h>

#include <string>

#include "fuzz/support.h"
#include "tarnveld/rsm/mtx/hcl/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  const std::string body(reinterpret_cast<const char*>(data), size);
  Fuzz::Refusable([&] {
    try {
      Hcl::GetReportID(body);
    } catch (const Json::Exception&) {
    }
  });
  return 0;
}
