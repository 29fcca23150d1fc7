// Tuvi's message catalogue: the fixed French messages grouped by category (the trigger ids of
// the rules), the choice of one message so that a run does not repeat one while another is
// left, the filling of their named placeholders from a BubbleContext, and the filled bubble
// that leaves this module. Constants and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tuvi/rules.h"

namespace central::tuvi {

enum class BubbleActionKind { OpenService, TakePause, Dismiss };

// One button of a catalogue entry.
struct BubbleActionTemplate {
  std::string_view label;  // may hold placeholders
  BubbleActionKind kind = BubbleActionKind::Dismiss;
  std::optional<std::string_view> target;  // OpenService only: a service id or "{service_id}"
};

struct TuviMessageTemplate {
  std::string_view id;
  std::string_view category;  // the trigger id it answers
  std::string_view text;      // may hold placeholders
  std::array<BubbleActionTemplate, 2> action_slots;
  std::size_t action_count = 1;
  std::span<const BubbleActionTemplate> actions() const {
    return {action_slots.data(), action_count};
  }
};

// One filled button.
struct BubbleAction {
  std::string label;
  std::optional<std::string> payload;  // the service id of an OpenService button
  BubbleActionKind kind = BubbleActionKind::Dismiss;
  bool operator==(const BubbleAction&) const = default;
};

// The bubble on screen.
struct AssistantBubble {
  std::string message;
  std::string category;  // the trigger id
  std::string id;        // the message id
  std::vector<BubbleAction> actions;
  bool operator==(const AssistantBubble&) const = default;
};

// The catalogue; within a category, in the order the choice walks it.
extern const std::array<TuviMessageTemplate, 20> kMessageCatalogue;

// The first message of category `trigger_id` whose key "trigger:message" is not in `shown_keys`;
// the category's first message when all were shown; none for an unknown category.
std::optional<TuviMessageTemplate> pick_message(std::string_view trigger_id,
                                                const std::unordered_set<std::string>& shown_keys);

// Replaces {pseudo}, {duree}, {jours}, {service}, {service_id}, {ami} and {evenement} by their
// values in `context`; a placeholder without a value stays as it is. "{jours}" takes the absence
// days, else the friend's idle days, else the service's. Inserted values are never read again as
// placeholders, so a name holding "{duree}" is shown as typed.
std::string fill_placeholders(std::string_view text, const BubbleContext& context);

// "45 min", "2h", "2h05".
std::string duration_text(std::uint32_t minutes);

// Filled labels and targets, same length and order as `actions`.
std::vector<BubbleAction> fill_actions(std::span<const BubbleActionTemplate> actions,
                                       const BubbleContext& context);

AssistantBubble build_bubble(std::string message, std::string_view category, std::string_view id,
                             std::vector<BubbleAction> actions);

}  // namespace central::tuvi
