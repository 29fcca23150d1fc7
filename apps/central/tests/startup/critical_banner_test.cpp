// The critical-error box: its exact lines, the error's first 60 characters (not bytes) on its
// line and the rest on the lines after it, each padded so the right bar stays in column 64.
#include "startup/critical_banner.h"

#include <gtest/gtest.h>
#include <platform/unicode.h>

#include <sstream>
#include <string>
#include <vector>

namespace central {
namespace {

// Cuts the text at each line feed and drops the line feeds, so an empty line comes back as "".
// What follows the last line feed is never returned; the check on `start` after the loop fails if
// there is any. For example "\na\n" gives "" and "a", with `start` ending at 3, the size of the
// text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  return out;
}

TEST(CriticalBanner, ExactLines) {
  std::string rule;
  // "═" takes three bytes in UTF-8, so the string constructor that repeats a single char cannot
  // build this rule. With a corner at each end, 62 of them make the 64 columns.
  for (int i = 0; i < 62; ++i) rule += "═";
  const std::vector<std::string> expected = {
      "",
      "╔" + rule + "╗",
      "║              VELMORA CENTRAL - ERREUR CRITIQUE               ║",
      "╠" + rule + "╣",
      "║ Dépendances ou Amberlode manquants.                          ║",
      "║                                                              ║",
      "║ Port occupé                                                  ║",
      "║                                                              ║",
      "║ Central construit amberlode-server si absent (cmake build).  ║",
      "║ Lancez depuis la racine du dépôt ou placez amberlode-server  ║",
      "║ dans le même dossier que velmora-central.exe.                ║",
      "╚" + rule + "╝",
      "",
  };
  // "Port occupé" is 11 characters but 12 bytes: padding counted in bytes would put the right bar
  // one column too far left.
  EXPECT_EQ(lines(critical_banner("Port occupé")), expected);
}

TEST(CriticalBanner, AnInstalledPackageIsToldToReinstall) {
  const std::vector<std::string> advice = {
      "║ L'installation de Velmora Central est incomplète :           ║",
      "║ amberlode-server manque. Réinstallez le paquet :             ║",
      "║ sudo apt install --reinstall velmora-central                 ║",
  };
  const auto reinstall = lines(critical_banner("Installation incomplète", BannerAdvice::Reinstall));
  const auto build = lines(critical_banner("Installation incomplète", BannerAdvice::Build));
  // The loop below indexes `build` by the size of `reinstall`, so unequal sizes have to end the
  // test here.
  ASSERT_EQ(reinstall.size(), build.size());
  // The error is 23 characters and takes one line, number 6, with blank lines at 5 and 7; the
  // three advice lines are therefore 8 to 10. An error of more than 60 characters would shift them
  // down.
  EXPECT_EQ(std::vector<std::string>(reinstall.begin() + 8, reinstall.begin() + 11), advice);
  // Everything but the advice is the same box.
  for (std::size_t i = 0; i < reinstall.size(); ++i) {
    if (i < 8 || i >= 11) {
      EXPECT_EQ(reinstall[i], build[i]) << "line " << i;
    }
  }
}

TEST(CriticalBanner, ADatabaseServiceOfAnotherAccountIsNamedWhole) {
  std::string rule;
  for (int i = 0; i < 62; ++i) rule += "═";
  const std::vector<std::string> expected = {
      "",
      "╔" + rule + "╗",
      "║              VELMORA CENTRAL - ERREUR CRITIQUE               ║",
      "╠" + rule + "╣",
      "║ Le service de base de données à 127.0.0.1:50051 appartient à ║",
      "║ un autre compte                                              ║",
      "║                                                              ║",
      "║ Central ne lui confie pas vos données. Arrêtez ce service,   ║",
      "║ ou donnez à Central une autre adresse, par exemple :         ║",
      "║ AMBERLODE_LISTEN_ADDR=127.0.0.1:<port libre>                 ║",
      "╚" + rule + "╝",
      "",
  };
  EXPECT_EQ(lines(critical_banner(
                "Le service de base de données à 127.0.0.1:50051 appartient à un autre compte",
                BannerAdvice::OtherAccount)),
            expected);
  // Broken between words; a word longer than a line is cut.
  const auto v6 = lines(critical_banner(
      "Le service de base de données à [2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:50051 appartient "
      "à un autre compte",
      BannerAdvice::OtherAccount));
  // The checks below read up to index 6, so a shorter box must stop the test first.
  ASSERT_GE(v6.size(), 7u);
  // The heading so far is 31 characters and the address 46. Together they pass 60, so the address
  // moves whole to the next line, where "appartient à" brings it to 59 and "un" no longer fits.
  EXPECT_EQ(v6[4], "║ Le service de base de données à                              ║");
  EXPECT_EQ(v6[5], "║ [2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:50051 appartient à  ║");
  EXPECT_EQ(v6[6], "║ un autre compte                                              ║");
  const auto long_word = lines(critical_banner(std::string(70, 'x'), BannerAdvice::OtherAccount));
  // No blank to break at: the 70 characters are cut at 60, and the remaining 10 are padded with 50
  // spaces.
  EXPECT_EQ(long_word[4], "║ " + std::string(60, 'x') + " ║");
  EXPECT_EQ(long_word[5], "║ " + std::string(10, 'x') + std::string(50, ' ') + " ║");
}

// Repeats a piece of any byte length, needed for "é", which is two bytes in UTF-8. Zero or a
// negative `n` gives an empty string.
std::string times(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CriticalBanner, TheErrorIsWrappedInsideTheBoxAndNothingOfItIsLost) {
  struct Case {
    const char* name;
    std::string error;
    std::vector<std::string> shown;  // the error's lines, between "║ " and " ║", unpadded
  };
  // 82 characters, longer than a line by itself. After "absent de " and the 18 characters before
  // the run of 'a', 32 of the 40 fit on the first line and 8 go to the second.
  const std::string path = "/tmp/velmora-test-" + std::string(40, 'a') + "/usr/lib/velmora-central";
  const Case cases[] = {
      {"10 characters", "0123456789", {"0123456789"}},
      {"empty", "", {""}},
      {"exactly 60", std::string(60, 'y'), {std::string(60, 'y')}},
      {"a blank right after 60 characters",
       std::string(60, 'y') + " z",
       {std::string(60, 'y'), " z"}},
      {"a path goes on whole on the next line",
       "Installation incomplète : amberlode-server est absent de /tmp/x. Réinstallez.",
       {"Installation incomplète : amberlode-server est absent de /tm", "p/x. Réinstallez."}},
      {"a path longer than a line",
       "absent de " + path + ".",
       {"absent de /tmp/velmora-test-" + std::string(32, 'a'),
        std::string(8, 'a') + "/usr/lib/velmora-central."}},
      {"200 characters without a blank or a slash",
       std::string(200, 'x'),
       {std::string(60, 'x'), std::string(60, 'x'), std::string(60, 'x'), std::string(20, 'x')}},
      {"accented letters count as one each", times("é", 70), {times("é", 60), times("é", 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This wrapping cuts strictly at 60 characters, even inside a word, and keeps the blanks, so
    // the pieces joined together give the error back. An empty error still gives one empty line.
    EXPECT_EQ(wrap_lines(c.error, 60), c.shown);
    const auto got = lines(critical_banner(c.error));
    // Twelve lines surround the error, the blank first and last ones included: the 200-character
    // error, in four pieces, makes 16.
    ASSERT_EQ(got.size(), 12u + c.shown.size());
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      // The subtraction is unsigned, so a row of `shown` must not exceed 60 characters or the
      // padding would wrap to a huge size.
      const std::size_t pad = 60 - platform::unicode::char_count(c.shown[i]);
      EXPECT_EQ(got[6 + i], "║ " + c.shown[i] + std::string(pad, ' ') + " ║");
      EXPECT_EQ(platform::unicode::char_count(got[6 + i]), 64u);
    }
    EXPECT_EQ(got[6 + c.shown.size()], "║" + std::string(62, ' ') + "║");
  }
}

// Each failure that ends a start says what happened and what to do, in a box whose lines all keep
// its 64 columns; with Lock, as with OtherAccount, the error is the summary, broken between words.
TEST(CriticalBanner, EveryAdviceFitsTheBox) {
  struct Case {
    BannerAdvice advice;
    const char* error;
    const char* summary;      // the window's heading
    const char* last_advice;  // what to do, its last line
  };
  const Case cases[] = {
      {BannerAdvice::Ports, "Aucun bloc de 9 ports libres entre 20000 et 32767",
       "Pas de ports pour le service de base de données.",
       "occupent ou rendez le dossier modifiable, puis relancez."},
      {BannerAdvice::Start, "Amberlode was launched but failed to become ready after 10 attempts",
       "Le service de base de données ne démarre pas.",
       "le paquet (sudo apt install --reinstall velmora-central)."},
      {BannerAdvice::Profiles,
       "Impossible d'ouvrir la base auth: Central auth DB: Auth DB: unable to open database file",
       "La base des profils ne s'ouvre pas.",
       "votre compte peut le lire et le modifier, puis relancez."},
      {BannerAdvice::Lock, "Le verrou de Velmora Central est tenu par un autre programme : 4242",
       "Le verrou de Velmora Central est tenu par un autre programme : 4242",
       "relancez Velmora Central."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const CriticalText text = critical_text(c.error, c.advice);
    EXPECT_EQ(text.summary, c.summary);
    // With Lock the summary already carries the whole error, so the separate field stays empty and
    // the box does not print it twice.
    EXPECT_EQ(text.error, c.advice == BannerAdvice::Lock ? "" : c.error);
    // Calling back() on an empty list is undefined, hence a check that ends the test.
    ASSERT_FALSE(text.advice.empty());
    EXPECT_EQ(text.advice.back(), c.last_advice);
    const auto got = lines(critical_banner(c.error, c.advice));
    std::string box;
    // Skips the blank first and last lines, which do not have 64 columns. Writing `i + 1 < size`
    // avoids the unsigned wrap that `size - 1` would have on an empty result.
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
      EXPECT_EQ(platform::unicode::char_count(got[i]), 64u) << got[i];
      // Joined with line feeds again so that one search can span two lines, as the Lock check
      // below does.
      box += got[i] + "\n";
    }
    for (const std::string& line : text.advice) {
      // The opening bar is part of the search, so each advice line must begin a line of the box
      // and fit on it unbroken; its padding is not checked here.
      EXPECT_NE(box.find("║ " + line), std::string::npos) << line;
    }
    if (c.advice == BannerAdvice::Lock) {
      // "programme" ends at character 60 exactly, so the first line has no padding and ": 4242"
      // starts the second, the blank between them dropped.
      EXPECT_NE(
          box.find("║ Le verrou de Velmora Central est tenu par un autre programme ║\n║ : 4242 "),
          std::string::npos);
    } else {
      EXPECT_NE(box.find("║ " + std::string(c.summary)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace central
