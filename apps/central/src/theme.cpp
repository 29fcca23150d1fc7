#include "theme.h"

namespace central {

std::string_view theme_label(Theme theme) {
  switch (theme) {
    case Theme::Sombre:
      return "Sombre";
  }
  return "Sombre";
}

// The page scrolls only when a screen is taller than the window (a form in the smallest
// window); the main layout fits it exactly and scrolls inside. Fields take the page's font:
// WebKitGTK would give them a monospace-looking one of its own.
const std::string_view kGlobalStyleSheet =
    "* { margin: 0; padding: 0; box-sizing: border-box; }\n"
    "body { font-family: 'Segoe UI', -apple-system, BlinkMacSystemFont, 'Roboto', sans-serif; "
    "-webkit-font-smoothing: antialiased; overflow: auto; }\n"
    "::-webkit-scrollbar { width: 8px; height: 8px; }\n"
    "::-webkit-scrollbar-track { background: #1b2838; }\n"
    "::-webkit-scrollbar-thumb { background: #3d4f5f; border-radius: 4px; }\n"
    "::-webkit-scrollbar-thumb:hover { background: #4d6070; }\n"
    "*:focus { outline: none; }\n"
    "*:focus-visible { outline: 2px solid #1a9fff; outline-offset: 2px; }\n"
    // Text fields whose inline style removes the outline show the ring when the keyboard
    // brought the focus (the page marks it): :focus-visible matches a clicked field too.
    "[data-focus-by=keyboard] input:focus-visible, [data-focus-by=keyboard] "
    "textarea:focus-visible { outline: 2px solid #1a9fff !important; }\n"
    "button, input, select, textarea { font-family: inherit; }\n"
    // A select list is drawn like the text fields, in their inline colours, with an arrow of
    // its own: the desktop's web view would paint the theme's grey button over them. The
    // fields' inline `background` resets the image, hence the important ones.
    "select { -webkit-appearance: none; appearance: none; padding-right: 36px !important; "
    "background-image: linear-gradient(45deg, transparent 50%, #8f98a0 50%), "
    "linear-gradient(135deg, #8f98a0 50%, transparent 50%) !important; "
    "background-position: calc(100% - 20px) 50%, calc(100% - 15px) 50% !important; "
    "background-size: 5px 5px, 5px 5px !important; background-repeat: no-repeat !important; }\n"
    "option { background-color: #232f3e; color: #c6d4df; }\n"
    "button, a, div { transition: background-color 0.15s ease, color 0.15s ease, "
    "border-color 0.15s ease, transform 0.15s ease; }\n"
    "button:hover:not(:disabled) { filter: brightness(1.1); }\n"
    "button:active:not(:disabled) { transform: scale(0.98); }\n"
    "::selection { background: #1a9fff; color: white; }\n";

const std::string_view kBubbleStyleSheet =
    "@keyframes tuvi-slide-up { from { opacity: 0; transform: translateY(20px); } "
    "to { opacity: 1; transform: translateY(0); } }\n"
    // The close button's inline style sets its resting background and colour; only an important
    // declaration lets the hover look win over it.
    ".tuvi-close-btn:hover { background: rgba(255, 255, 255, 0.1) !important; "
    "color: #f7fafc !important; }\n"
    ".tuvi-action-btn:hover { filter: brightness(1.1); transform: translateY(-1px); }\n";

}  // namespace central
