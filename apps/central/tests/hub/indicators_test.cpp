// The onboarding's key-strength indicator and step bars, each mounted alone on the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/password_strength.h"
#include "screens/step_indicator.h"
#include "ui/test_host.h"

namespace central::screens {
namespace {

// The score is the number of criteria met, and each is worth a fifth of the bar: "Ab1" meets
// three, so it gets 60% and "Moyen". The colour changes at three and again at five.
TEST(PasswordStrength, LevelsAndCriteria) {
  struct Case {
    const char* key;
    const char* label;
    const char* colour;
    int width;
    const char* marks;  // 8 caractères, Majuscule, Minuscule, Chiffre, Symbole
  };
  // Length is counted in bytes: "éééé" is four characters but eight bytes and meets the criterion,
  // while "ééé" has six bytes and does not. Letters outside ASCII count as symbols, not as
  // capitals or small letters.
  const Case cases[] = {
      {"a", "Très faible", "#c83737", 20, "..x.."},
      {"abcdefgh", "Faible", "#c83737", 40, "x.x.."},
      {"Ab1", "Moyen", "#ff6b00", 60, ".xxx."},
      {"Abcdef12", "Correct", "#ff6b00", 80, "xxxx."},
      {"Abcdef12!", "Fort", "#5ba32b", 100, "xxxxx"},
      {"Abcdef1é", "Fort", "#5ba32b", 100, "xxxxx"},  // 9 bytes, é the symbol
      {"éééé", "Faible", "#c83737", 40, "x...x"},     // 8 bytes; é is no small letter
      {"ééé", "Très faible", "#c83737", 20, "....x"},
      {" ", "Très faible", "#c83737", 20, "....x"},
      {"ABCDEFGH", "Faible", "#c83737", 40, "xx..."},
  };
  // Same order as the characters of `marks`, since the loop below uses one index for both.
  const char* names[] = {"8 caractères", "Majuscule", "Minuscule", "Chiffre", "Symbole"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ui::TestHost host(ui::component(PasswordStrengthIndicator, PasswordStrengthProps{c.key}));
    std::vector<ui::TestNode> spans = host.select_all("span");
    // One span for the label and one for each of the five criteria, so criterion i is at spans[i +
    // 1].
    ASSERT_EQ(spans.size(), 6u);
    EXPECT_EQ(spans[0].text(), c.label);
    EXPECT_NE(spans[0].attr("style")->find(std::string("color: ") + c.colour), std::string::npos);
    ui::TestNode fill = host.select("div > div > div > div");
    ASSERT_TRUE(fill);
    // The whole style is compared, so any change to the bar's looks has to be made here too.
    EXPECT_EQ(*fill.attr("style"), "width: " + std::to_string(c.width) +
                                       "%; height: 100%; background: " + c.colour +
                                       "; border-radius: 2px; transition: all 0.3s;");
    for (int i = 0; i < 5; ++i) {
      const bool met = c.marks[i] == 'x';
      EXPECT_EQ(spans[i + 1].text(), std::string(met ? "✓ " : "○ ") + names[i]);
      EXPECT_EQ(*spans[i + 1].attr("style"),
                std::string("font-size: 11px; color: ") + (met ? "#5ba32b;" : "#5c6873;"));
    }
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

TEST(PasswordStrength, EmptyKeyDrawsNothing) {
  ui::TestHost host(ui::component(PasswordStrengthIndicator, PasswordStrengthProps{""}));
  EXPECT_EQ(host.html(), "");
  // With an empty key there is no page to read the score from, so the functions are called
  // directly.
  EXPECT_EQ(strength_score(key_criteria("")), 0);
}

TEST(StepIndicator, BarsByCurrentStep) {
  struct Case {
    std::uint8_t current, total;
    std::vector<std::string> bars;  // width and colour of each
  };
  // The current bar is 32px wide, and bars up to and including it are blue. A current step at or
  // past the total, as in 3 of 3 or 9 of 2, leaves no wide bar and colours them all. A total of 0
  // still draws the row, without bars.
  const Case cases[] = {
      {0, 3, {"32px #1a9fff", "24px #2a3f5f", "24px #2a3f5f"}},
      {1, 3, {"24px #1a9fff", "32px #1a9fff", "24px #2a3f5f"}},
      {2, 3, {"24px #1a9fff", "24px #1a9fff", "32px #1a9fff"}},
      {3, 3, {"24px #1a9fff", "24px #1a9fff", "24px #1a9fff"}},
      {9, 2, {"24px #1a9fff", "24px #1a9fff"}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    // Cast to int because a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.current) << "/" << int(c.total));
    ui::TestHost host(ui::component(StepIndicator, StepIndicatorProps{c.current, c.total}));
    ui::TestNode row = host.select("div");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row.attr("style"),
              "display: flex; align-items: center; justify-content: center; gap: 8px; "
              "margin-bottom: 20px;");
    std::vector<ui::TestNode> bars = row.children();
    ASSERT_EQ(bars.size(), c.bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      // Splits at the first space: "32px #1a9fff" gives the width "32px" and the colour "#1a9fff".
      const std::string width = c.bars[i].substr(0, c.bars[i].find(' '));
      const std::string colour = c.bars[i].substr(c.bars[i].find(' ') + 1);
      EXPECT_EQ(*bars[i].attr("style"), "width: " + width + "; height: 4px; background: " + colour +
                                            "; border-radius: 2px; transition: all 0.3s;");
    }
  }
}

}  // namespace
}  // namespace central::screens
