// Case tables shared with the JavaScript tests: test/cases/<name>.txt, one case a line, fields
// separated by blanks, a string field in double quotes with JSON escapes; lines starting with `#`
// and blank lines are skipped. test/js/support/cases.js reads the same files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

// Reads a table into rows of fields and turns single fields into doubles or bytes. read_case_table
// splits each line at blanks, hands a quoted field to json_string, which decodes it through
// append_utf8, and keeps a bare field as it stands. The quoted mark travels with the text, so
// case_number and case_byte can refuse the string "12" where a bare 12 is meant. Bad input ends in
// an exception, which fails the test that asked for the table.
struct CaseField {
  std::string text;  // a string field's value, escapes decoded
  bool quoted = false;
};

using CaseRow = std::vector<CaseField>;

// Picks the shortest UTF-8 form: 0x20AC falls in the three-byte range and becomes E2 82 AC.
inline void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Decodes the JSON string that starts at line[at] (the opening quote) and moves `at` past it.
inline std::string json_string(std::string_view line, std::size_t& at) {
  std::string out;
  // The length is checked first because substr would quietly return fewer than four digits at the
  // end of the line.
  const auto hex4 = [&](std::size_t from) {
    if (from + 4 > line.size()) throw std::runtime_error("short \\u escape");
    return static_cast<std::uint32_t>(std::stoul(std::string(line.substr(from, 4)), nullptr, 16));
  };
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash that ends the line leaves nothing to decode, so this goes to the
    // unterminated-string error instead of reading past the end.
    if (++at == line.size()) break;
    switch (line[at]) {
      case '"':
      case '\\':
      case '/':
        out += line[at];
        break;
      case 'u': {
        std::uint32_t code_point = hex4(at + 1);
        // Leaves `at` on the last hex digit; the loop's own ++at then steps to the next character.
        at += 4;
        if (code_point >= 0xD800 && code_point < 0xDC00 && line.substr(at + 1, 2) == "\\u") {
          const std::uint32_t low = hex4(at + 3);
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        append_utf8(out, code_point);
        break;
      }
      default:
        throw std::runtime_error("unsupported escape in " + std::string(line));
    }
  }
  throw std::runtime_error("unterminated string in " + std::string(line));
}

inline std::vector<CaseRow> read_case_table(const std::string& name) {
  const std::string path = std::string(ZELK_TEST_CASES_DIR) + "/" + name + ".txt";
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<CaseRow> rows;
  for (std::string line; std::getline(file, line);) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    CaseRow row;
    // The header has no increment because each branch moves `at` itself, json_string by reference.
    for (std::size_t at = first; at < line.size();) {
      if (line[at] == ' ' || line[at] == '\t') {
        ++at;
      } else if (line[at] == '"') {
        row.push_back({json_string(line, at), true});
      } else {
        // The last field has no blank after it, so npos is cut back to the line's length.
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        row.push_back({line.substr(at, end - at), false});
        at = end;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A number spelled as JavaScript spells it: NaN, Infinity and -Infinity included.
inline double case_number(const CaseField& field) {
  char* end = nullptr;
  const double value = std::strtod(field.text.c_str(), &end);
  // The whole text must be consumed, so 12px is refused although strtod reads 12 from it.
  if (field.quoted || end != field.text.c_str() + field.text.size()) {
    throw std::runtime_error("not a number: " + field.text);
  }
  return value;
}

// Takes exactly two characters, read as hex without a prefix: ff gives 255.
inline std::uint8_t case_byte(const CaseField& field) {
  if (field.quoted || field.text.size() != 2) throw std::runtime_error("not a byte: " + field.text);
  return static_cast<std::uint8_t>(std::stoul(field.text, nullptr, 16));
}

// The bytes of fields [first, last).
inline std::vector<std::uint8_t> case_bytes(const CaseRow& row, std::size_t first,
                                            std::size_t last) {
  std::vector<std::uint8_t> bytes;
  // at() throws when the row has fewer than `last` fields, so a short row is not read out of
  // bounds.
  for (std::size_t index = first; index < last; ++index) bytes.push_back(case_byte(row.at(index)));
  return bytes;
}

}  // namespace zelk::testing
