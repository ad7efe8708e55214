#pragma once

#include "tarnveld/rsm/scsi/include/result.h"

namespace Scsi {

// The one implementation of a result. Its predicates ask HasSense and IsEraseInProgress
// through the interface, so a derived result may change them.
class ResultImpl : public Result {
 public:
  ResultImpl() = default;
  ResultImpl(const SENSE_DATA& sense, const Common::Error& error) : sense_(sense), error_(error) {}

  Common::Error GetError() const override { return error_; }
  bool HasSense() const override;
  bool IsImportExportElementAccessed() const override;
  bool IsInvalidFieldInCdb() const override;
  bool IsUnitAttention() const override;
  bool IsBecomingReady() const override;
  bool IsEraseInProgress() const override;
  bool IsRewindInProgress() const override;
  float GetProgress() const override;
  bool IsOperatingInSequentialMode() const override;
  SENSE_DATA GetSense() const override { return sense_; }

 private:
  bool Is(unsigned key, unsigned asc, unsigned ascq) const;
  SENSE_DATA sense_;
  Common::Error error_;
};

}  // namespace Scsi
