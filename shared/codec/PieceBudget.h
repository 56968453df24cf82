// How many weight units of owed exact tiles (pieces) the Host sends per frame, adapted to how
// long the frames take.
#pragma once

namespace olvani {

struct PieceBudget {
  static constexpr int entry = 500;
  static constexpr int first = 1200;
  static constexpr int fewest = 480;
  // The most units per frame while the desktop moves, and while it is still.
  static constexpr int most = 2900;
  static constexpr int mostStill = 7000;

  int units = first;

  void restart() { units = first; }
  // The budget for the next frame: a moving desktop never gets more than `most`.
  int next(bool still) const { return still ? units : (units < most ? units : most); }
  // Adapts the budget to the time one frame took: a still desktop grows it by half up to
  // `mostStill` below 60 ms and shrinks it by a third above 90 ms; a moving desktop aims at
  // 25 to 45 ms. A time that is not a number changes nothing but the moving cap.
  void confirmed(double milliseconds, bool still);
};

}  // namespace olvani
