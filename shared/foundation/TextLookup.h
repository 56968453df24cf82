// The text lookup for interface texts. The English text is the key: a key the string table
// lacks answers itself. Texts are formatted only when arguments are given, by a formatter of
// ours that checks every conversion against its argument, so a table entry can never drive
// an unchecked printf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace olvani {

// One format argument: an integer, a floating-point number or a text.
using FormatArgument = std::variant<std::int64_t, std::uint64_t, double, std::string>;

// Formats pattern with the arguments. Conversions: %@ (text), %d %i %ld %lld (signed
// integer), %u %lu %llu (integer), %f %.Nf (number, no locale: a point, no grouping), an
// optional zero flag and width (%02d), and %%. Absent when the pattern's conversions do not
// match the arguments in count and kind.
std::optional<std::string> formatChecked(std::string_view pattern, const std::vector<FormatArgument>& arguments);

// The default string table of the application: "Localizable.strings" among the bundle's
// resources, one `"key" = "text";` entry a line. Loaded once.
class TextLookup {
 public:
  static std::string lookup(std::string_view key);
  // Replaces the table for the rest of the run (tests, and tools without a bundle).
  static void loadTable(const std::filesystem::path& file);
  static void clearTable();
  // The entries of a string table file in the file's order, as the lookup reads them.
  static std::vector<std::pair<std::string, std::string>> readTable(const std::filesystem::path& file);
  // Formats the looked-up text; when the entry's conversions differ from the arguments, the key
  // itself is formatted; when the key does not fit either, the key is returned unformatted.
  static std::string format(std::string_view key, const std::vector<FormatArgument>& arguments);
};

namespace detail {
template <typename T>
FormatArgument toArgument(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return std::int64_t{value ? 1 : 0};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else {
    return std::string(std::forward<T>(value));
  }
}
}  // namespace detail

// L("Connected to %@", name): the looked-up text, formatted only when arguments are given.
template <typename... Args>
std::string L(std::string_view key, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return TextLookup::lookup(key);
  } else {
    return TextLookup::format(key, {detail::toArgument(std::forward<Args>(args))...});
  }
}

// `one` as the key when n is 1, `other` otherwise; always formatted with n.
std::string Lcount(std::int64_t n, std::string_view one, std::string_view other);

// Marks a text as an interface text without looking it up.
inline std::string Lmark(std::string_view text) {
  return std::string(text);
}

}  // namespace olvani
