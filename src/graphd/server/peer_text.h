// What an outside peer sent, made fit for the server's log before it goes there: a user name, a
// failure that quotes a message. Left as it came, a newline in it would forge a line of the log
// and a terminal escape would act on whoever reads the log in a terminal.
#pragma once

#include <string>
#include <string_view>

namespace velmora::graphd::server {

// The text on one line of printable characters: control characters (C0, DEL and C1), the
// code points that reorder or break lines (bidirectional overrides and isolates, the line and
// paragraph separators), bytes that are not UTF-8 and the backslash itself are written as
// escapes (\n, \x1b, \u202e, \\); the first 512 bytes are kept, the rest said to be cut.
std::string peer_text(std::string_view text);

}  // namespace velmora::graphd::server
