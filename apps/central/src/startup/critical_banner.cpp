#include "startup/critical_banner.h"

#include <platform/unicode.h>

#include <cstdio>

namespace central {

namespace {

constexpr std::size_t kInner = 62;  // columns between the two bars
constexpr std::size_t kText = 60;   // columns of a text line, between "║ " and " ║"
constexpr std::size_t kTitleIndent = 14;
constexpr std::string_view kTitle = "VELMORA CENTRAL - ERREUR CRITIQUE";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Pads to `width` columns counted in characters; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = platform::unicode::char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string rule(std::string_view left, std::string_view right) {
  return std::string(left) + repeat("═", kInner) + std::string(right) + "\n";
}

std::string text_line(std::string_view text) { return "║ " + pad(text, kText) + " ║\n"; }

// `text` as lines of at most kText characters, broken at spaces (a longer word is cut).
std::string wrapped_lines(std::string_view text) {
  std::string out;
  while (platform::unicode::char_count(text) > kText) {
    const std::string_view fits = platform::unicode::first_chars(text, kText);
    std::size_t cut = fits.size();
    if (text[cut] != ' ') {
      std::size_t space = fits.rfind(' ');
      if (space != std::string_view::npos && space > 0) cut = space;
    }
    out += text_line(text.substr(0, cut));
    text.remove_prefix(cut);
    while (text.starts_with(' ')) text.remove_prefix(1);
  }
  if (!text.empty()) out += text_line(text);
  return out;
}

}  // namespace

std::string critical_banner(std::string_view error, BannerAdvice advice) {
  std::string out = "\n";
  out += rule("╔", "╗");
  out += "║" + pad(std::string(kTitleIndent, ' ') + std::string(kTitle), kInner) + "║\n";
  out += rule("╠", "╣");
  if (advice == BannerAdvice::OtherAccount) {
    out += wrapped_lines(error);
    out += "║" + std::string(kInner, ' ') + "║\n";
    out += text_line("Central ne lui confie pas vos données. Arrêtez ce service,");
    out += text_line("ou donnez à Central une autre adresse, par exemple :");
    out += text_line("AMBERLODE_LISTEN_ADDR=127.0.0.1:<port libre>");
    out += rule("╚", "╝");
    out += "\n";
    return out;
  }
  out += text_line("Dépendances ou Amberlode manquants.");
  out += "║" + std::string(kInner, ' ') + "║\n";
  out += text_line(platform::unicode::first_chars(error, kText));
  out += "║" + std::string(kInner, ' ') + "║\n";
  if (advice == BannerAdvice::Reinstall) {
    out += text_line("L'installation de Velmora Central est incomplète :");
    out += text_line("amberlode-server manque. Réinstallez le paquet :");
    out += text_line("sudo apt install --reinstall velmora-central");
  } else {
    // The workspace build tool is CMake.
    out += text_line("Central construit amberlode-server si absent (cmake build).");
    out += text_line("Lancez depuis la racine du dépôt ou placez amberlode-server");
    out += text_line("dans le même dossier que velmora-central.exe.");
  }
  out += rule("╚", "╝");
  out += "\n";
  return out;
}

void print_critical_banner(std::string_view error, BannerAdvice advice) {
  const std::string text = critical_banner(error, advice);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace central
