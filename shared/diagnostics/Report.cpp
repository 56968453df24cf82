/*
 * Writes a report as indented JSON, reads one back, and formats a time as UTC text. Reading is all
 * or nothing: the member helpers return a value only when it has the expected kind, and one absent
 * result makes the whole parse return nothing. Keys the reader does not ask for are ignored. The
 * key names are spelled out separately in the writer and the reader, so a renamed key must change
 * in both.
 */
#include "shared/diagnostics/Report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace olvani {
namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

std::optional<std::string> textMember(const QJsonObject& object, const char* key) {
  // A missing key gives an undefined value, which fails the same test as a value of another type.
  QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString()) return std::nullopt;
  return value.toString().toStdString();
}

// A whole number that fits 32 bits.
std::optional<std::int32_t> integerMember(const QJsonObject& object, const char* key) {
  QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return std::nullopt;
  double number = value.toDouble();
  // The negated range test also refuses NaN, and it has to precede the cast, because converting an
  // out-of-range double to an integer is undefined. 3.0 passes as 3, while 3.5 and 2147483648 are
  // refused.
  if (!(number >= INT32_MIN && number <= INT32_MAX) || number != std::trunc(number)) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

}  // namespace

std::string Report::json() const {
  // The object keeps its members sorted by key, which is the order the file promises.
  QJsonArray commandList;
  // Unlike the object's keys, array elements keep the order in which they are appended.
  for (const auto& entry : commands) {
    commandList.append(QJsonObject{{"command", text(entry.command)},
                                   {"exitStatus", static_cast<int>(entry.exitStatus)},
                                   {"output", text(entry.output)}});
  }
  QJsonObject object{{"schemaVersion", schemaVersion},   {"createdAt", text(createdAt)},
                     {"version", text(version)},         {"role", text(role)},
                     {"graphics", text(graphics)},       {"displays", text(displays)},
                     {"application", text(application)}, {"commands", commandList},
                     {"privacy", text(privacy)}};
  return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

std::optional<Report> Report::fromJson(std::string_view json) {
  QJsonParseError error{};
  // The explicit size matters because a string_view need not end in a zero byte.
  QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  Report report;
  auto schema = integerMember(object, "schemaVersion");
  auto createdAt = textMember(object, "createdAt");
  auto version = textMember(object, "version");
  auto role = textMember(object, "role");
  auto graphics = textMember(object, "graphics");
  auto displays = textMember(object, "displays");
  auto application = textMember(object, "application");
  auto privacy = textMember(object, "privacy");
  if (!schema || !createdAt || !version || !role || !graphics || !displays || !application || !privacy) {
    return std::nullopt;
  }
  // An empty array passes and gives a report without commands; a missing key does not.
  if (!object.value(QLatin1String("commands")).isArray()) return std::nullopt;
  for (const QJsonValue& value : object.value(QLatin1String("commands")).toArray()) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject entry = value.toObject();
    auto command = textMember(entry, "command");
    auto status = integerMember(entry, "exitStatus");
    auto output = textMember(entry, "output");
    if (!command || !status || !output) return std::nullopt;
    report.commands.push_back({*command, *status, *output});
  }
  report.schemaVersion = *schema;
  report.createdAt = *createdAt;
  report.version = *version;
  report.role = *role;
  report.graphics = *graphics;
  report.displays = *displays;
  report.application = *application;
  report.privacy = *privacy;
  return report;
}

std::string internetDateTime(std::chrono::system_clock::time_point time) {
  // Floor goes to the earlier second even before 1970: -0.5 s becomes -1, where truncation would
  // give 0.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  // Converts to UTC, which is what makes the literal Z in the format true.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace olvani
