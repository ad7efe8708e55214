/*
 * Turns SCSI sense data into Result objects and errors. MakeError wraps the sense data in a
 * two-level Common::Error: an outer "command finished" error with the caller's text, and an inner
 * error holding the full sense description. ConvertSenseData maps descriptor-format sense
 * (0x72/0x73) onto the 18-byte fixed layout, so the ResultImpl predicates can read fixed byte
 * positions whatever format the device returned. The predicates compare the sense key, ASC and
 * ASCQ triple. EncodeBase64 is a standard padded encoder.
 */
#include "tarnveld/rsm/scsi/impl/result_impl.h"

#include <algorithm>
#include <cstring>

#include "core/common/messages.h"

namespace Scsi {

namespace {
constexpr const char* kPath = "tarnveld/rsm/scsi/impl/result_impl";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// ASCQs of ASC 0x30 that mean an incompatible medium.
bool IsIncompatibleMedium(const SENSE_DATA& s) {
  // ASCQs of ASC 0x30 missing from this list, such as 0x03 or 0x07, give kErrorOperationFailed
  // instead.
  static const std::uint8_t kAscq[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x0C, 0x0D, 0x10, 0x11, 0x12};
  return s.Asc() == 0x30 && std::find(std::begin(kAscq), std::end(kAscq), s.Ascq()) != std::end(kAscq);
}
}  // namespace

// Does not check HasSense, so the predicates that call only Is also match sense data whose
// HasSense is false.
bool ResultImpl::Is(unsigned key, unsigned asc, unsigned ascq) const {
  return sense_.SenseKey() == key && sense_.Asc() == asc && sense_.Ascq() == ascq;
}

bool ResultImpl::HasSense() const { return sense_.HasSense(); }
bool ResultImpl::IsImportExportElementAccessed() const { return Is(6, 0x28, 0x01); }
bool ResultImpl::IsInvalidFieldInCdb() const { return HasSense() && Is(5, 0x24, 0x00); }
bool ResultImpl::IsUnitAttention() const { return HasSense() && sense_.SenseKey() == 6; }
bool ResultImpl::IsBecomingReady() const { return Is(2, 0x04, 0x01); }
bool ResultImpl::IsEraseInProgress() const { return Is(0, 0x00, 0x18) || Is(2, 0x00, 0x18); }
bool ResultImpl::IsRewindInProgress() const { return Is(0, 0x00, 0x1A) || Is(2, 0x00, 0x1A); }

// Bytes 16-17 are read big-endian as a fraction of 65536; 0x4000 gives 16384*100/65536 = 25, and
// 0xFFFF gives just under 100, so the value never reaches 100.
float ResultImpl::GetProgress() const {
  if (!IsEraseInProgress()) return 0.0f;
  auto value = static_cast<float>((sense_.bytes[16] << 8) | sense_.bytes[17]);
  return value * 100.0f * (1.0f / 65536.0f);
}

bool ResultImpl::IsOperatingInSequentialMode() const {
  return HasSense() && (Is(0, 0x04, 0x19) || Is(2, 0x04, 0x8E));
}

Result::AutoPtr CreateEmptyResult() { return std::make_unique<ResultImpl>(); }

Result::AutoPtr MakeError(const Common::ErrorLocation& location, const SENSE_DATA& sense, const String& text) {
  // Sense without HasSense counts as success: the result is empty, and neither the sense data nor
  // the text is kept.
  if (!sense.HasSense()) return CreateEmptyResult();
  Common::Error outer(kErrorCommandFinished, text.c_str(), location);
  String innerText;
  // When there is no message text, the inner text starts with the space.
  if (const char16_t* t = Common::GetMessageText(Common::MessageId::ScsiOperationFailed)) innerText = t;
  innerText += u' ';
  innerText += Common::Widen(FormatSenseDescription(sense).c_str());
  // The inner location is fixed, and it appears in the formatted error as "result_impl:73" with
  // function MakeError.
  Common::Error inner(IsIncompatibleMedium(sense) ? kErrorIncompatibleMedium : kErrorOperationFailed,
                      innerText.c_str(), kSource.At("MakeError", 73));
  outer.AddReason(inner);
  return std::make_unique<ResultImpl>(sense, outer);
}

SENSE_DATA ConvertSenseData(const CommandBuffer& raw) {
  SENSE_DATA out;
  // Only bytes that are both counted by length and present in the vector are used.
  const std::size_t n = std::min<std::uint64_t>(raw.length, raw.bytes.size());
  const std::uint8_t* r = raw.bytes.data();
  // Descriptor format needs at least the 8-byte header; a shorter descriptor-format buffer takes
  // the fixed-format copy below, unchanged.
  if (n >= 8 && ((r[0] & 0x7F) == 0x72 || (r[0] & 0x7F) == 0x73)) {
    std::uint8_t* b = out.bytes;
    b[0] = r[0] & 0x7F;
    b[2] = r[1] & 0x0F;
    b[12] = r[2];
    b[13] = r[3];
    b[7] = r[7];
    // The walk stops at the smaller of the returned bytes and the additional length; with length
    // 40 but 20 bytes returned, the limit is 12.
    const std::size_t limit = std::min<std::size_t>(n - 8, r[7]);
    const std::uint8_t* d = r + 8;
    std::size_t o = 0;
    while (o + 2 <= limit) {
      const std::uint8_t type = d[o], length = d[o + 1];
      // Information descriptor: its Valid bit moves to byte 0 bit 7, and the low four bytes of its
      // 8-byte field go to bytes 3-6.
      if (type == 0x00 && length == 0x0A && o + 12 <= limit) {
        b[0] = static_cast<std::uint8_t>((b[0] & 0x7F) | (d[o + 2] & 0x80));
        std::memcpy(b + 3, d + o + 8, 4);
        o += 12;
      } else if (type == 0x01 && length == 0x0A && o + 12 <= limit) {
        std::memcpy(b + 8, d + o + 8, 4);
        o += 12;
      } else if (type == 0x02 && length == 0x06 && o + 8 <= limit) {
        std::memcpy(b + 15, d + o + 4, 3);
        o += 8;
      } else if ((type == 0x03 || type == 0x04) && length == 0x02) {
        if (o + 4 > limit) break;
        if (type == 0x03) b[14] = d[o + 3];
        else b[2] = static_cast<std::uint8_t>((b[2] & 0x1F) | (d[o + 3] & 0xE0));
        o += 4;
      } else {
        // Unknown descriptors, and known types with an unexpected length or too few bytes, are
        // skipped by their own length; the walk ends once that passes the limit.
        o += 2 + length;
        if (o > limit) break;
      }
    }
  } else {
    // Fixed format: at most 18 bytes are copied, and the rest of a longer buffer is dropped.
    if (n > 0) std::memcpy(out.bytes, r, std::min<std::size_t>(n, 18));
  }
  return out;
}

std::string EncodeBase64(const std::uint8_t* bytes, std::size_t count) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 input bytes yields 4 characters, for example 5 bytes gives 8.
  out.reserve((count + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte remainder gives two characters and "==", and a 2-byte remainder gives three
  // characters and "=".
  if (std::size_t rest = count - i) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace Scsi
