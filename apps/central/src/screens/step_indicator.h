// `StepIndicator`: the onboarding's progress through its account steps as a row of short bars,
// the steps done and the one on screen lit. A pure function of its props; UI thread.
#pragma once

#include <cstdint>

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

struct StepIndicatorProps {
  std::uint8_t current = 0;  // the step on screen, from 0
  std::uint8_t total = 0;
  bool operator==(const StepIndicatorProps&) const = default;
};

ui::Element StepIndicator(ui::Scope& cx, const StepIndicatorProps& props);

}  // namespace central::screens
