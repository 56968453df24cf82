/*
 * Looks interface texts up in a string table and fills in their arguments. A lookup first makes
 * sure the one shared table is loaded, reading the bundle's file on first use, and falls back to
 * the key. Formatting walks the pattern once: a conversion is parsed, then rendered from the next
 * argument, and a mismatch makes the whole result absent, so the key can be tried as the pattern
 * instead. A shared mutex lets lookups run side by side while a load or clear changes the entries.
 */
#include "shared/foundation/TextLookup.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "platform/bundle/AppBundle.h"

namespace olvani {

namespace {

struct Conversion {
  enum class Kind { text, integer, unsignedInteger, number } kind;
  bool zeroPad = false;
  int width = 0;
  // -1 means no precision was written. A point without digits gives 0, so "%.f" prints no
  // decimals.
  int precision = -1;
};

// Parses the conversion that starts after a '%' at pattern[i]; advances i past it.
std::optional<Conversion> parseConversion(std::string_view pattern, std::size_t& i) {
  Conversion c{Conversion::Kind::text};
  if (i < pattern.size() && pattern[i] == '0') {
    c.zeroPad = true;
    ++i;
  }
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
    c.width = c.width * 10 + (pattern[i++] - '0');
    // Checked after each digit, so a long run of digits is refused before the int can overflow.
    if (c.width > 64) return std::nullopt;
  }
  if (i < pattern.size() && pattern[i] == '.') {
    ++i;
    c.precision = 0;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
      c.precision = c.precision * 10 + (pattern[i++] - '0');
      if (c.precision > 17) return std::nullopt;
    }
  }
  // The count only serves to refuse an 'l' before '@' or 'f'; integers are held in 64 bits
  // whatever the pattern says. A third 'l' is read as the type and refused.
  int longs = 0;
  while (i < pattern.size() && pattern[i] == 'l' && longs < 2) {
    ++longs;
    ++i;
  }
  if (i >= pattern.size()) return std::nullopt;
  char type = pattern[i++];
  switch (type) {
    case '@':
      if (longs || c.precision >= 0) return std::nullopt;
      c.kind = Conversion::Kind::text;
      return c;
    case 'd':
    case 'i':
      if (c.precision >= 0) return std::nullopt;
      c.kind = Conversion::Kind::integer;
      return c;
    case 'u':
      if (c.precision >= 0) return std::nullopt;
      c.kind = Conversion::Kind::unsignedInteger;
      return c;
    case 'f':
      if (longs) return std::nullopt;
      c.kind = Conversion::Kind::number;
      return c;
    default:
      return std::nullopt;
  }
}

std::string pad(std::string digits, const Conversion& c) {
  // The width is a minimum counted in bytes: longer output is never cut.
  if (static_cast<int>(digits.size()) >= c.width) return digits;
  std::size_t fill = static_cast<std::size_t>(c.width) - digits.size();
  if (c.zeroPad) {
    // Zeros go between the sign and the digits: -5 under %03d becomes "-05", not "0-5".
    std::size_t at = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    digits.insert(at, fill, '0');
  } else {
    digits.insert(0, fill, ' ');
  }
  return digits;
}

std::optional<std::string> render(const Conversion& c, const FormatArgument& argument) {
  switch (c.kind) {
    case Conversion::Kind::text:
      if (auto* text = std::get_if<std::string>(&argument)) return pad(*text, c);
      return std::nullopt;
    case Conversion::Kind::integer:
    case Conversion::Kind::unsignedInteger:
      // The argument's own type decides how it prints, not the conversion: a signed -1 under %u
      // gives "-1", not a huge wrapped number.
      if (auto* v = std::get_if<std::int64_t>(&argument)) return pad(std::to_string(*v), c);
      if (auto* v = std::get_if<std::uint64_t>(&argument)) return pad(std::to_string(*v), c);
      return std::nullopt;
    case Conversion::Kind::number: {
      double value;
      if (auto* d = std::get_if<double>(&argument)) {
        value = *d;
      } else {
        return std::nullopt;
      }
      // Large enough for the longest double: a sign, 309 digits, the point and at most 17 decimals
      // make 328 characters.
      char buffer[512];
      // to_chars ignores the locale: a point and no grouping, whatever the process's locale.
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed,
                                  c.precision >= 0 ? c.precision : 6);
      if (result.ec != std::errc()) return std::nullopt;
      return pad(std::string(buffer, result.ptr), c);
    }
  }
  return std::nullopt;
}

// Reads one quoted text starting at line[i] == '"'; understands \" \\ \n \t.
std::optional<std::string> quoted(const std::string& line, std::size_t& i) {
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == '"') {
      // Leaves i just past the closing quote, where the caller goes on reading. A line that ends
      // before that quote gives no text.
      ++i;
      return out;
    }
    if (ch == '\\' && i + 1 < line.size()) {
      char next = line[++i];
      out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    } else {
      out.push_back(ch);
    }
  }
  return std::nullopt;
}

void skipSpace(const std::string& line, std::size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
}

// A key listed twice answers with its last entry.
std::unordered_map<std::string, std::string> byKey(std::vector<std::pair<std::string, std::string>> entries) {
  std::unordered_map<std::string, std::string> table;
  for (auto& [key, text] : entries) table[std::move(key)] = std::move(text);
  return table;
}

std::vector<std::pair<std::string, std::string>> parse(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> entries;
  // A file that cannot be opened fails the first getline and so gives no entries.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = 0;
    skipSpace(line, i);
    auto key = quoted(line, i);
    if (!key) continue;  // comments and blank lines
    skipSpace(line, i);
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    skipSpace(line, i);
    // What follows the closing quote, such as the ';', is not looked at.
    auto text = quoted(line, i);
    if (!text) continue;
    entries.emplace_back(std::move(*key), std::move(*text));
  }
  return entries;
}

class Table {
 public:
  static Table& shared() {
    // Never destroyed: queue threads may still look texts up while the program exits.
    static Table& table = *new Table;
    return table;
  }

  std::string lookup(std::string_view key) {
    ensureLoaded();
    std::shared_lock guard(lock_);
    auto it = entries_.find(std::string(key));
    // The text is copied while the lock is held, since a load may replace the entries right after.
    return it == entries_.end() ? std::string(key) : it->second;
  }

  void load(const std::filesystem::path& file) {
    // The file is read before the lock is taken, so lookups wait only for the exchange of entries.
    auto entries = byKey(parse(file));
    std::unique_lock guard(lock_);
    entries_ = std::move(entries);
    loaded_ = true;
  }

  void clear() {
    std::unique_lock guard(lock_);
    entries_.clear();
    // Counts as loaded, or the next lookup would bring the bundle's table back.
    loaded_ = true;
  }

 private:
  void ensureLoaded() {
    {
      // This shared lock must end before the exclusive one below: a shared_mutex cannot be
      // upgraded, and a thread holding both would block itself.
      std::shared_lock guard(lock_);
      if (loaded_) return;
    }
    std::unordered_map<std::string, std::string> entries;
    if (auto file = platform::AppBundle::main().resource("Localizable.strings")) entries = byKey(parse(*file));
    std::unique_lock guard(lock_);
    // Another thread may have loaded or cleared the table while this one read the file; its result
    // stays.
    if (loaded_) return;
    entries_ = std::move(entries);
    // Set even when the bundle has no table, so the search is not repeated at every lookup.
    loaded_ = true;
  }

  std::shared_mutex lock_;
  bool loaded_ = false;
  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace

std::optional<std::string> formatChecked(std::string_view pattern, const std::vector<FormatArgument>& arguments) {
  std::string out;
  out.reserve(pattern.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    char ch = pattern[i++];
    if (ch != '%') {
      out.push_back(ch);
      continue;
    }
    if (i < pattern.size() && pattern[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    auto conversion = parseConversion(pattern, i);
    // Running out of arguments refuses the pattern: "%d of %d" with one argument gives nothing,
    // not half a text.
    if (!conversion || next >= arguments.size()) return std::nullopt;
    auto text = render(*conversion, arguments[next++]);
    if (!text) return std::nullopt;
    out += *text;
  }
  // Leftover arguments refuse it too, so an entry that lost a conversion is not used.
  if (next != arguments.size()) return std::nullopt;
  return out;
}

std::string TextLookup::lookup(std::string_view key) {
  return Table::shared().lookup(key);
}

void TextLookup::loadTable(const std::filesystem::path& file) {
  Table::shared().load(file);
}

void TextLookup::clearTable() {
  Table::shared().clear();
}

std::vector<std::pair<std::string, std::string>> TextLookup::readTable(const std::filesystem::path& file) {
  return parse(file);
}

std::string TextLookup::format(std::string_view key, const std::vector<FormatArgument>& arguments) {
  std::string text = lookup(key);
  // If the entry for "%d files" reads "%@ files", an integer does not fit it and the next line
  // formats the key.
  if (auto formatted = formatChecked(text, arguments)) return *formatted;
  if (auto formatted = formatChecked(key, arguments)) return *formatted;
  return std::string(key);
}

std::string Lcount(std::int64_t n, std::string_view one, std::string_view other) {
  // Only exactly 1 takes the singular; 0 and negative numbers take the other key.
  return TextLookup::format(n == 1 ? one : other, {FormatArgument{n}});
}

}  // namespace olvani
