// The page every host serves: the HTML document and the shim script, both compiled into the
// binary, and the Content-Security-Policy that goes with them.
// Plain functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "ui/host.h"

namespace ui::detail {

// The shim script (libs/ui/shim/shim.js) as embedded at build time.
std::string_view shim_js();

// The HTML document: the options' title, language, colour scheme and stopped text (escaped
// here) in their places, and one script element loading `shim_src`, which must be a URL of our
// own (escaped here as well).
std::string page_html(const WindowOptions& options, std::string_view shim_src);

// Only our own script, inline styles and the given connect-src sources; no frames, forms,
// plugins, images or fonts from anywhere. `connect_src` empty: no connection at all.
std::string content_security_policy(std::string_view connect_src);

// Escapes & < > " ' for use in HTML text and attribute values.
std::string escape_html(std::string_view text);

}  // namespace ui::detail
