#pragma once
// MOVE MEDIUM and EXCHANGE MEDIUM: a medium changer moves tapes between elements.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct MOVE_MEDIUM {
  std::uint8_t bytes[12];
};

struct EXCHANGE_MEDIUM {
  std::uint8_t bytes[12];
};

namespace Commands {

// Element addresses are written big-endian into their two CDB bytes.
class MoveMedium : public CommandBase {
 public:
  virtual void SetSourceElementAddress(std::uint16_t address) = 0;       // bytes 4-5
  virtual void SetDestinationElementAddress(std::uint16_t address) = 0;  // bytes 6-7
  virtual void SetTransportElementAddress(std::uint16_t address) = 0;    // bytes 2-3
};

class ExchangeMedia : public CommandBase {
 public:
  virtual void SetSourceElementAddress(std::uint16_t address) = 0;             // bytes 4-5
  virtual void SetSecondDestinationElementAddress(std::uint16_t address) = 0;  // bytes 8-9
  virtual void SetFirstDestinationElementAddress(std::uint16_t address) = 0;   // bytes 6-7
  virtual void SetTransportElementAddress(std::uint16_t address) = 0;          // bytes 2-3
  virtual void SetFlip1(std::uint32_t value) = 0;                              // byte 10 bit 0
  virtual void SetFlip2(std::uint32_t value) = 0;                              // byte 10 bit 1
  // The same as SetTransportElementAddress.
  virtual void SetMediumTransportAddress(std::uint16_t address) = 0;
};

}  // namespace Commands

// CDB A5 and eleven zero bytes, no data.
std::unique_ptr<Commands::MoveMedium> CreateMoveMediumCommand();
// CDB A6 and eleven zero bytes, no data.
std::unique_ptr<Commands::ExchangeMedia> CreateExchangeMediaCommand();

}  // namespace Scsi
