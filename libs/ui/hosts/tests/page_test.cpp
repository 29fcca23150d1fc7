/*
 * Checks the generated page, its content security policy and the embedded script as plain text,
 * without a browser. The page tests feed in angle brackets, quotes and placeholder-like words,
 * then look for the escaped form and for the absence of the raw one.
 */
#include <gtest/gtest.h>

#include "page.h"

namespace {

TEST(Page, TitleAndScriptSourceAreEscapedText) {
  // The title contains @SHIM_SRC@ to show that such a word inside a value is not replaced by the
  // script source: it must come out unchanged.
  const std::string html =
      ui::detail::page_html({.title = "<b>Tom & \"Jerry\"</b> @SHIM_SRC@"}, "shim.js?token=ab");
  EXPECT_NE(html.find("<title>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; @SHIM_SRC@</title>"),
            std::string::npos);
  EXPECT_NE(html.find("<script src=\"shim.js?token=ab\"></script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("id=\"velmora-root\""), std::string::npos);
}

TEST(Page, NoticesAndTheirColoursAreEscapedAttributes) {
  ui::WindowOptions options;
  options.stopped_text = "@ELSEWHERE@";
  options.elsewhere = {"Ouvert \"ailleurs\" <ici>", "@MOVED_BUTTON@"};
  options.moved = {"Déplacé", "Reprendre & ici"};
  options.notice_text_colour = "#c6d4df";
  // Written raw, the quote would end the attribute and start an onload one; escaped, it stays part
  // of the colour's text.
  options.notice_button_colour = "#1a9fff\" onload=\"x";
  const std::string html = ui::detail::page_html(options, "shim.js");
  for (const char* want : {
           "data-stopped-text=\"@ELSEWHERE@\"",
           "data-elsewhere-text=\"Ouvert &quot;ailleurs&quot; &lt;ici&gt;\"",
           "data-elsewhere-button=\"@MOVED_BUTTON@\"",
           "data-moved-text=\"Déplacé\"",
           "data-moved-button=\"Reprendre &amp; ici\"",
           " --velmora-notice-text: #c6d4df; --velmora-notice-button: #1a9fff&quot; "
           "onload=&quot;x;\"",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want << " in\n" << html;
  }
  EXPECT_EQ(html.find("--velmora-notice-button-text"), std::string::npos) << "unset: left out";
  // The search includes the raw quote because the escaped onload text is expected on the page, as
  // the list above shows.
  EXPECT_EQ(html.find(" onload=\""), std::string::npos);
}

TEST(Page, PolicyAllowsOnlyOurScriptInlineStylesAndTheGivenConnection) {
  EXPECT_EQ(ui::detail::content_security_policy("ws://127.0.0.1:5000"),
            "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'; connect-src ws://127.0.0.1:5000");
  // An empty connection must give 'none', not a connect-src with no source after it.
  EXPECT_NE(ui::detail::content_security_policy("").find("connect-src 'none'"), std::string::npos);
}

TEST(Page, EmbeddedShimIsTheWholeScript) {
  const std::string_view js = ui::detail::shim_js();
  EXPECT_NE(js.find("'use strict';"), std::string_view::npos);
  EXPECT_NE(js.find("velmoraApply"), std::string_view::npos);
  // Nothing may parse markup or run text as code.
  for (const char* banned : {"innerHTML", "outerHTML", "eval(", "document.write",
                             "insertAdjacentHTML", "new Function"}) {
    SCOPED_TRACE(banned);
    EXPECT_EQ(js.find(banned), std::string_view::npos);
  }
}

}  // namespace
