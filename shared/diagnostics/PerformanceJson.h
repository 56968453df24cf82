// The checked JSON reading and writing that the performance records share. Qt's writer puts
// null where a number is not finite; these helpers refuse such a number instead, and the reader
// refuses what the records cannot hold, naming where in the document the fault sits.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvani::performance_json {

// "parent.key", or "key" at the top.
std::string pathOf(std::string_view parent, std::string_view key);

QString keyOf(std::string_view key);

// A finite number, or a thrown CorvelError that names the path.
QJsonValue number(double value, std::string_view path);

// Reads the fields of one JSON object; every failure is a CorvelError naming the key's path.
class Fields {
 public:
  Fields(QJsonObject object, std::string path) : object_(std::move(object)), path_(std::move(path)) {}

  std::int64_t integer(std::string_view key) const;
  double number(std::string_view key) const;
  // Absent when the key is missing or null.
  std::optional<double> optionalNumber(std::string_view key) const;
  std::string text(std::string_view key) const;
  Fields object(std::string_view key) const;
  QJsonArray array(std::string_view key) const;
  // An element of an array read with array(key).
  Fields element(const QJsonArray& array, std::string_view key, qsizetype index) const;

  // The object's own keys and values, for records that are maps.
  const QJsonObject& raw() const { return object_; }
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view key) const { return performance_json::pathOf(path_, key); }

  // Conversions of one value already taken from the object, for map entries.
  static std::int64_t integerValue(const QJsonValue& value, const std::string& path);
  static double numberValue(const QJsonValue& value, const std::string& path);
  static std::string textValue(const QJsonValue& value, const std::string& path);
  static Fields objectValue(const QJsonValue& value, std::string path);

 private:
  QJsonValue required(std::string_view key) const;

  QJsonObject object_;
  std::string path_;
};

[[noreturn]] void wrongType(const std::string& path);

}  // namespace olvani::performance_json
