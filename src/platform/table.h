// Plain-text tables in the "simple" layout: a header line, a line of dashes under each column,
// then one line per row; columns are separated by two blanks, there is no frame, and lines carry
// no trailing blanks. Widths count code points. Each column is at least two wider than its
// header. A column whose every cell reads as a number is right-aligned (its header too), with
// decimal points lined up; cells of a column of decimals are written in Python's "g" form
// ("1.50" -> "1.5"). Other columns are left-aligned and their cells trimmed.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform::table {

// Rows shorter than the header are padded with empty cells that do not count for the column's
// kind; with fewer headers than columns the headers fill the rightmost columns. With no headers,
// the dashes line also frames the table above and below. No line feed after the last line.
std::string format_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

}  // namespace velmora::platform::table
