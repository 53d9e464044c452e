/*
 * Reads kernel mount tables in two steps. mountInfoLines cuts a table into lines and each line
 * into space-separated fields, all as views into the table. unescapeMountInfoField turns a field's
 * backslash-octal escapes back into bytes.
 */
#include "Shared/Support/MountInfoFields.h"

namespace varnel {

namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescapeMountInfoField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three following characters must be octal digits, so "\9" or a "\04" at the field's end
    // is copied as it stands. "\040" gives 0*64 + 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
        isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::vector<std::string_view>> mountInfoLines(std::string_view table) {
  std::vector<std::vector<std::string_view>> lines;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    // A last line without a newline is still read. A final newline adds no empty line, because
    // start then equals the table's size.
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view>& fields = lines.emplace_back();
    std::size_t at = 0;
    // The <= makes an empty line yield one empty field and a trailing space yield a trailing empty
    // field. Two spaces in a row give an empty field between them.
    while (at <= line.size()) {
      std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
  }
  return lines;
}

}  // namespace varnel
