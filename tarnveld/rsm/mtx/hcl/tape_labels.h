#pragma once
// Whether a library's volume tag and a cartridge's medium-memory barcode name one tape. Both are
// compared by one rule wherever the tool compares them.
#include <string_view>

namespace Hcl {

// A label as it is compared: without the trailing blanks and NUL bytes that pad it. Empty for a
// label of blanks and NUL bytes only, which is no label.
std::string_view Unpadded(std::string_view label);

// Whether two labels name one tape: both are labels, and, letter case aside, they are equal or
// the longer is the shorter followed by a media suffix (one letter, or a letter then a letter or
// digit: 'L6', 'LU', 'CU', 'M8', 'JA'). So 'LBL001' and 'LBL001L6' are one tape, 'TAPE1' and
// 'TAPE12' two.
bool SameTape(std::string_view a, std::string_view b);

// Whether a medium-memory barcode names another tape than the volume tag: both are labels, and
// they do not name one tape. A missing label on either side shows nothing.
bool NamesAnotherTape(std::string_view volumeTag, std::string_view memoryBarcode);

}  // namespace Hcl
