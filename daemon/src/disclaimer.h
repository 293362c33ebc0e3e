// The consent prompt shown before anything else starts.
#pragma once

#include <istream>
#include <string_view>

namespace zarnu {

// The disclaimer text, eleven lines each ended by a line feed.
std::string_view disclaimer_text();

// True when `answer` (one line as read, without its line feed) accepts:
// "y" or "yes" after trimming white space and ignoring case.
bool accepts(std::string_view answer);

// Prints the disclaimer (orange when colours are on) and the prompt, reads
// one line from standard input and returns whether it accepts. End of input
// or a read error refuses.
bool disclaimer();

}  // namespace zarnu
