#pragma once
// Questions on the console: yes/no with cancel, a size, a free text and device numbers.
// The question goes to the log tee; the typed answer is not copied there.
#include <cstdint>
#include <set>
#include <string>

namespace Hcl {

// One line of standard input without its line end; empty at end of input. A last line
// without a line end is a line.
std::string ReadLine();

// True when the last ReadLine met the end of input, or a read error, before any character:
// the question got no answer.
bool InputEnded();

// "y"/"Y" yes, "n"/"N" no, empty the default; "c"/"C" prints "Canceled by user." and ends
// the process with status 0; anything else is answered with "Incorrect answer." and asked again.
bool AskYesNo(const char* question, bool defaultValue);
// A size with an optional unit letter; empty gives the default, "c"/"C" cancels as above.
std::uint64_t AskSize(const char* question, std::uint64_t defaultValue);
// Any text; empty gives the default.
std::string AskText(const char* question, const std::string& defaultValue);
// Comma-separated device numbers; "a", "all" or an empty answer give the empty set (every
// device). A token that is no number becomes 2^64 - 1 and so selects nothing.
std::set<std::uint64_t> AskDeviceNumbers(const char* question);

}  // namespace Hcl
