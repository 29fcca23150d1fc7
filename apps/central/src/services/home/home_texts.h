// The salon's shared facts: who is greeted, and which companion service fits each local hour
// (the salon's suggestion column and the chat greeting take the same bands). Constants and pure
// functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <velmora/auth/db.h>

namespace central::services::home {

// The name the salon and the chat greet: the profile's pseudonyme when it has one (an empty one
// stays empty), else "Voyageur" (also with no profile).
std::string visitor_name(const std::optional<velmora::Profile>& profile);

// The service that fits one local hour, with the salon's reason and the chat's suggestion.
struct HourService {
  std::string_view service_id;
  std::string_view salon_reason;
  std::string_view chat_suggestion;  // empty: the chat suggests nothing at this hour
};

// The row for `hour` (0 to 23): 6–9 plenvo, 10–12 skarrow, 13–14 ruvelle, 15–18 dunmere,
// 19–22 quillfen, 23 and 0–5 velmorawatch (no chat suggestion at night).
const HourService& hour_service(int hour);

}  // namespace central::services::home
