#pragma once
// The lines that name the tapes a run leaves away from where it found them, kept ready while
// tapes move, so that a signal that ends the run at once only has to write them.
#include <string>

namespace Hcl {

class TapesAway {
 public:
  // Sets the lines (each with its line end) that name the tapes of `owner` away; empty lines
  // drop them. Owners keep the order in which they first set lines.
  static void Set(const void* owner, std::string lines);
  // The owner ends: its lines stay, for the rest of the run, as lines of no owner.
  static void Settle(const void* owner, std::string lines);
  // Forgets every line: a run whose tests start has no tape away yet.
  static void Clear();

  // For a signal handler: every owner's lines, one text, read while one lives. Async-signal-safe
  // (lock-free atomics alone), also while the text is being set again: the text it reads stays
  // as it was until it ends.
  class Reader {
   public:
    Reader() noexcept;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Never null; "" without any tape away.
    const char* Text() const noexcept { return text_; }

   private:
    const char* text_;
  };
};

}  // namespace Hcl
