/*
 * Builds the words and the box shown when the hub cannot start. critical_text picks the summary,
 * error and advice for the case, critical_banner lays them out between the bars, and
 * print_critical_banner writes the result to standard error. Widths are counted in characters,
 * because accented letters and box-drawing signs take several bytes each in UTF-8. Padding never
 * cuts, so a line must be short enough, or already broken, before it reaches text_line.
 */
#include "startup/critical_banner.h"

#include <platform/unicode.h>

#include <cstdio>

namespace central {

namespace {

constexpr std::size_t kInner = 62;  // columns between the two bars
constexpr std::size_t kText = 60;   // columns of a text line, between "║ " and " ║"
// Centres the 33-character title in 62 columns: 14 before it, 15 after.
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
  // "Dépôt" is 5 characters in 7 bytes: at width 60 it needs 55 spaces, where the byte count would
  // give 53 and pull the right bar inwards.
  const std::size_t count = platform::unicode::char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string rule(std::string_view left, std::string_view right) {
  return std::string(left) + repeat("═", kInner) + std::string(right) + "\n";
}

// 2 + 60 + 2 columns make 64, the same as the 1 + 62 + 1 of rule().
std::string text_line(std::string_view text) { return "║ " + pad(text, kText) + " ║\n"; }

}  // namespace

// Starts from the words for a missing service, and each case replaces what differs. Reinstall
// keeps that summary; Build leaves the switch for the advice at the end. Advice lines have to stay
// within 60 characters, as critical_banner does not wrap them.
CriticalText critical_text(std::string_view error, BannerAdvice advice) {
  CriticalText text{
      std::string(kTitle), "Dépendances ou Amberlode manquants.", std::string(error), {}};
  switch (advice) {
    case BannerAdvice::OtherAccount:
      text.summary = std::string(error);
      text.error.clear();
      text.advice = {"Central ne lui confie pas vos données. Arrêtez ce service,",
                     "ou donnez à Central une autre adresse, par exemple :",
                     "AMBERLODE_LISTEN_ADDR=127.0.0.1:<port libre>"};
      return text;
    case BannerAdvice::Lock:
      text.summary = std::string(error);
      text.error.clear();
      text.advice = {"Un autre programme tient le fichier velmora-central.lock.",
                     "Arrêtez ce programme (son numéro est ci-dessus), puis",
                     "relancez Velmora Central."};
      return text;
    case BannerAdvice::Ports:
      text.summary = "Pas de ports pour le service de base de données.";
      text.advice = {"Central prend 9 ports libres entre 20000 et 32767 et les",
                     "retient dans son dossier. Fermez des programmes qui les",
                     "occupent ou rendez le dossier modifiable, puis relancez."};
      return text;
    case BannerAdvice::Start:
      text.summary = "Le service de base de données ne démarre pas.";
      text.advice = {"Central a lancé amberlode-server, qui n'a pas répondu.",
                     "Relancez Velmora Central ; si cela se répète, réinstallez",
                     "le paquet (sudo apt install --reinstall velmora-central)."};
      return text;
    case BannerAdvice::Profiles:
      text.summary = "La base des profils ne s'ouvre pas.";
      text.advice = {"Central garde vos profils dans le fichier central.db de son",
                     "dossier (installé : ~/.local/share/velmora). Vérifiez que",
                     "votre compte peut le lire et le modifier, puis relancez."};
      return text;
    case BannerAdvice::Reinstall:
      text.advice = {"L'installation de Velmora Central est incomplète :",
                     "amberlode-server manque. Réinstallez le paquet :",
                     "sudo apt install --reinstall velmora-central"};
      return text;
    case BannerAdvice::Build:
      break;
  }
  // The workspace build tool is CMake.
  text.advice = {"Central construit amberlode-server si absent (cmake build).",
                 "Lancez depuis la racine du dépôt ou placez amberlode-server",
                 "dans le même dossier que velmora-central.exe."};
  return text;
}

std::vector<std::string> wrap_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  // 130 characters at width 60 give lines of 60, 60 and 10; exactly 60 stay one line. A width of 0
  // would remove nothing and loop forever, so the text is then returned whole.
  while (width > 0 && platform::unicode::char_count(text) > width) {
    const std::string_view line = platform::unicode::first_chars(text, width);
    lines.emplace_back(line);
    text.remove_prefix(line.size());
  }
  lines.emplace_back(text);
  return lines;
}

std::vector<std::string> word_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  while (width > 0 && platform::unicode::char_count(text) > width) {
    const std::string_view fits = platform::unicode::first_chars(text, width);
    std::size_t cut = fits.size();
    // More than `width` characters are left, so text[cut] exists. A space there means the last
    // word just fits; otherwise the cut moves back to the last space: at width 10 "bonjour tout le
    // monde" becomes "bonjour", "tout le" and "monde". A space at position 0 is passed over, as
    // cutting there would give an empty line.
    if (text[cut] != ' ') {
      const std::size_t space = fits.rfind(' ');
      if (space != std::string_view::npos && space > 0) cut = space;
    }
    lines.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
    while (text.starts_with(' ')) text.remove_prefix(1);
  }
  // Text used up by the skipped spaces adds no blank line, yet empty input still gives one empty
  // line.
  if (!text.empty() || lines.empty()) lines.emplace_back(text);
  return lines;
}

std::string critical_banner(std::string_view error, BannerAdvice advice) {
  const CriticalText text = critical_text(error, advice);
  std::string out = "\n";
  out += rule("╔", "╗");
  out += "║" + pad(std::string(kTitleIndent, ' ') + text.title, kInner) + "║\n";
  out += rule("╠", "╣");
  // In these two cases the summary is the caller's error and may be long; the other summaries are
  // fixed and fit one line.
  if (advice == BannerAdvice::OtherAccount || advice == BannerAdvice::Lock) {
    for (const std::string& line : word_lines(text.summary, kText)) out += text_line(line);
  } else {
    out += text_line(text.summary);
    out += "║" + std::string(kInner, ' ') + "║\n";
    for (const std::string& line : wrap_lines(text.error, kText)) out += text_line(line);
  }
  out += "║" + std::string(kInner, ' ') + "║\n";
  for (const std::string& line : text.advice) out += text_line(line);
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
