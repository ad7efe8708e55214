#pragma once
// A pull-style sequence of UTF-16 tokens: the program's arguments on their way to the parser.

#include <memory>

#include "core/common/noncopyable.h"
#include "core/common/strings.h"

namespace Common {

class TokenEnumerator : private NonCopyable {
 public:
  virtual ~TokenEnumerator() = default;
  // True while the cursor is not past the last token.
  virtual bool HasToken() const = 0;
  // A copy of the token under the cursor; throws Common::Error 0xB past the end.
  virtual String GetToken() const = 0;
  // Moves the cursor by one; throws Common::Error 0xB past the end.
  virtual void Next() = 0;
};

// An enumerator over the NUL-terminated UTF-8 strings [first, last), each converted to UTF-16.
std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const char* const* first, const char* const* last);

}  // namespace Common
