// The label and colour of a service type (`service_type` 1 to 3 of ServiceSummary), as the
// service card and the launch panel show them. Constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace central::components {

struct ServiceTypeLook {
  std::string_view label;
  std::string_view color;  // seven-character CSS colour, not a palette slot
};

// Types outside 1 to 3 never occur (the service list only makes these); they read as type 1.
constexpr ServiceTypeLook service_type_look(std::uint8_t service_type) {
  switch (service_type) {
    case 2:
      return {"Surface Web", "#10b981"};
    case 3:
      return {"Inter-ULV", "#8b5cf6"};
    default:
      return {"Interne ULV", "#3b82f6"};
  }
}

}  // namespace central::components
