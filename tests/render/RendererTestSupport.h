// What the renderer's window tests share: a frame displayed and waited for, and the display
// event log's lines.
#pragma once

#include "viewer/render/Renderer.h"
// clang-format off
#include <QTest>
// clang-format on

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/monitor/DisplayEvents.h"

namespace olvani::testing {

// Displays the update and runs Qt's event loop until the GPU's completion; returns the failure
// text, "" on success, or "no completion" after a minute.
inline std::string displayAndWait(Renderer& renderer, const TileUpdate& update) {
  auto outcome = std::make_shared<std::optional<std::string>>();
  auto lock = std::make_shared<std::mutex>();
  renderer.display(update, [outcome, lock](std::optional<CorvelError> error) {
    std::lock_guard guard(*lock);
    *outcome = error ? error->message() : "";
  });
  const bool done = QTest::qWaitFor(
      [&] {
        std::lock_guard guard(*lock);
        return outcome->has_value();
      },
      60'000);
  std::lock_guard guard(*lock);
  return done ? **outcome : "no completion";
}

// The texts of the display event log, without their times.
inline std::vector<std::string> displayEventLines() {
  std::vector<std::string> lines;
  std::istringstream report(DisplayEvents::shared().report());
  std::string line;
  std::getline(report, line);  // the heading
  while (std::getline(report, line)) lines.push_back(line.size() > 14 ? line.substr(14) : line);
  return lines;
}

}  // namespace olvani::testing
