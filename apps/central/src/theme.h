// The hub's one colour set and its two page-wide style sheets. Every component draws with inline
// styles whose colours come from `ThemePalette`; `App` puts both sheets at the top of every
// screen. Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace central {

// Seven-character CSS colours. Slots that share a value stay apart because their roles differ.
struct ThemePalette {
  std::string_view bg_darkest;
  std::string_view bg_primary;
  std::string_view bg_panel;
  std::string_view bg_raised;
  std::string_view bg_card;
  std::string_view text_primary;
  std::string_view text_secondary;
  std::string_view text_muted;
  std::string_view text_accent;
  std::string_view text_white;
  std::string_view accent;
  std::string_view success;
  std::string_view warning;
  std::string_view danger;
  std::string_view border;
};

inline constexpr ThemePalette kPalette{
    .bg_darkest = "#171a21",
    .bg_primary = "#1b2838",
    .bg_panel = "#1e2329",
    .bg_raised = "#2a3f5f",
    .bg_card = "#232f3e",
    .text_primary = "#c6d4df",
    .text_secondary = "#8f98a0",
    .text_muted = "#5c6873",
    .text_accent = "#66c0f4",
    .text_white = "#ffffff",
    .accent = "#1a9fff",
    .success = "#5ba32b",
    .warning = "#ff6b00",
    .danger = "#c83737",
    .border = "#2a3f5f",
};

// The hub has a single theme; choosing it writes the value it already has.
enum class Theme { Sombre };
inline constexpr Theme kAllThemes[] = {Theme::Sombre};

constexpr const ThemePalette& palette(Theme) { return kPalette; }
// The label of a theme's button in the profile window.
std::string_view theme_label(Theme theme);

// Reset, body font, scrollbars, focus ring, button feedback, selection.
extern const std::string_view kGlobalStyleSheet;
// The assistant bubble's entry animation and its buttons' hover looks.
extern const std::string_view kBubbleStyleSheet;

}  // namespace central
