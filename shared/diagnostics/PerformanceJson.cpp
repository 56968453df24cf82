/*
 * Turns JSON values into checked C++ values and reports a failure with the path that leads to it.
 * A lookup by key first demands the key, then a type check decides whether the value is usable.
 * Nested objects carry their own path, so an error deep inside still shows the full route.
 */
#include "shared/diagnostics/PerformanceJson.h"

#include <cmath>

#include "shared/foundation/CorvelError.h"

namespace olvani::performance_json {

std::string pathOf(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  // An index joins its parent without a dot: "notes" and "[3]" give "notes[3]".
  if (!key.starts_with('[')) path += '.';
  path += key;
  return path;
}

QString keyOf(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

QJsonValue number(double value, std::string_view path) {
  if (!std::isfinite(value)) {
    throw CorvelError("Performance JSON cannot hold the figure at \"" + std::string(path) +
                      "\" because it is not a finite number.");
  }
  return QJsonValue(value);
}

void wrongType(const std::string& path) {
  if (path.empty()) throw CorvelError("Performance JSON holds a value of the wrong type at its top level.");
  throw CorvelError("Performance JSON holds a value of the wrong type at \"" + path + "\".");
}

QJsonValue Fields::required(std::string_view key) const {
  const auto found = object_.constFind(keyOf(key));
  // Only a missing key fails here; a null is returned and then refused by the type check that
  // follows.
  if (found == object_.constEnd()) throw CorvelError("Performance JSON lacks \"" + pathOf(key) + "\".");
  return *found;
}

std::int64_t Fields::integerValue(const QJsonValue& value, const std::string& path) {
  // A whole number that a 64-bit integer holds; 2.0 reads as 2, 2.5 does not.
  if (!value.isDouble()) wrongType(path);
  const qint64 result = value.toInteger(0);
  // toInteger returns the 0 passed in when the number is not whole or does not fit, so a 0 is
  // genuine only if the double is 0 too: 2.5 gives 0 here, but its double is not 0, and it is
  // refused.
  if (result == 0 && value.toDouble() != 0) wrongType(path);
  return result;
}

double Fields::numberValue(const QJsonValue& value, const std::string& path) {
  if (!value.isDouble() || !std::isfinite(value.toDouble())) wrongType(path);
  return value.toDouble();
}

std::string Fields::textValue(const QJsonValue& value, const std::string& path) {
  if (!value.isString()) wrongType(path);
  return value.toString().toStdString();
}

Fields Fields::objectValue(const QJsonValue& value, std::string path) {
  if (!value.isObject()) wrongType(path);
  return Fields(value.toObject(), std::move(path));
}

std::int64_t Fields::integer(std::string_view key) const {
  return integerValue(required(key), pathOf(key));
}

double Fields::number(std::string_view key) const {
  return numberValue(required(key), pathOf(key));
}

std::optional<double> Fields::optionalNumber(std::string_view key) const {
  const auto found = object_.constFind(keyOf(key));
  // Null counts as absent, but any other value must be a finite number; a string still throws.
  if (found == object_.constEnd() || found->isNull()) return std::nullopt;
  return numberValue(*found, pathOf(key));
}

std::string Fields::text(std::string_view key) const {
  return textValue(required(key), pathOf(key));
}

Fields Fields::object(std::string_view key) const {
  return objectValue(required(key), pathOf(key));
}

QJsonArray Fields::array(std::string_view key) const {
  const QJsonValue value = required(key);
  if (!value.isArray()) wrongType(pathOf(key));
  return value.toArray();
}

Fields Fields::element(const QJsonArray& array, std::string_view key, qsizetype index) const {
  // Element 3 of "timeline" inside "recording" gets the path "recording.timeline[3]". An index out
  // of range yields an undefined value, which is refused because it is not an object.
  return objectValue(array.at(index), pathOf(std::string(key) + "[" + std::to_string(index) + "]"));
}

}  // namespace olvani::performance_json
