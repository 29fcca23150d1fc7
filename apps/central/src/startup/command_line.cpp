/*
 * Turns argv into either a start of the hub or a printed answer with an exit status. answer()
 * strips the program's name, lets parse() settle on one request, fetches the matching text and
 * writes it to the stream that fits the status. parse() and the text functions do no output
 * themselves.
 */
#include "startup/command_line.h"

#include <fmt/format.h>
#include <platform/log.h>

namespace central::command_line {

Parsed parse(std::span<const char* const> args) {
  Parsed parsed;
  bool help = false;
  bool version = false;
  for (const char* arg : args) {
    // A null entry is read as an empty argument, which is refused.
    const std::string_view a = arg != nullptr ? arg : "";
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else {
      return {Request::Refused, std::string(a)};
    }
  }
  // Decided after the loop so that order does not matter: "--version -h" gives Help, while "--help
  // x" has already been refused with "x".
  if (help)
    parsed.request = Request::Help;
  else if (version)
    parsed.request = Request::Version;
  return parsed;
}

std::string help_text() {
  return fmt::format(
      "Utilisation : {0} [--help | --version]\n"
      "\n"
      "Ouvre Velmora Central, le hub personnel : profils locaux, services installés depuis le\n"
      "marché, lancés et arrêtés depuis le hub, et l'assistant Tuvi. Ses pages s'affichent dans\n"
      "une fenêtre quand un affichage est présent ; sinon elles sont servies sur 127.0.0.1 et\n"
      "leur adresse est écrite sur la sortie standard.\n"
      "\n"
      "Options :\n"
      "  -h, --help     affiche cette aide et quitte\n"
      "      --version  affiche la version et quitte\n"
      "\n"
      "Sans option, le hub démarre. Voir la page de manuel {0}(1).\n",
      kCommand);
}

// VELMORA_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
std::string version_text() { return "Velmora Central " VELMORA_VERSION "\n"; }

std::string refusal_text(std::string_view argument) {
  // A lone "-" counts as an option, an empty argument does not.
  const bool option = !argument.empty() && argument.front() == '-';
  return fmt::format("{0} : {1} : {2}\nEssayez « {0} --help » pour la liste des options.\n",
                     kCommand, option ? "option inconnue" : "argument inattendu",
                     platform::log::escape_control(argument));
}

std::optional<int> answer(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::span<const char* const> args =
      argc > 1 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
               : std::span<const char* const>();
  const Parsed parsed = parse(args);
  std::string text;
  int status = 0;
  switch (parsed.request) {
    case Request::Help:
      text = help_text();
      break;
    case Request::Version:
      text = version_text();
      break;
    case Request::Refused:
      text = refusal_text(parsed.refused);
      status = 2;
      break;
    default:
      return std::nullopt;
  }
  // The result of fputs is not needed: fflush forces buffered text out and ferror remembers an
  // earlier failure. Help or version then gives 1, while a refusal keeps its 2.
  std::FILE* to = status == 0 ? out : err;
  std::fputs(text.c_str(), to);
  // A text that could not be written (a full disk) is no success.
  if (std::fflush(to) != 0 || std::ferror(to)) return status == 0 ? 1 : status;
  return status;
}

}  // namespace central::command_line
