/*
 * Parses page templates and compares the filled HTML with exact text. The status page is checked
 * with hostile values, then small templates cover links, text and quoted attributes. The last test
 * feeds sources that parse must turn down, so a template error shows up before any value is filled
 * in.
 */
#include "ui/page_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PageTemplate, StatusPageParses) {
  const auto page = ui::parseStatusPage();
  ASSERT_TRUE(page.ok()) << page.error().message();
}

TEST(PageTemplate, BothValuesAreEscapedForWhereTheyStand) {
  const auto page = ui::parseStatusPage();
  ASSERT_TRUE(page.ok());
  // Both values contain quotes and angle brackets, but the text gets HTML entities while the link
  // gets percent escapes, with only its ampersand as an entity.
  const std::string html = page->fill({
      {"Version", "1.0 \"<b>&'+"},
      {"WarpURL", "https://a\"<>&b.example.com/warp"},
  });
  EXPECT_NE(html.find("версия 1.0 &#34;&lt;b&gt;&amp;&#39;&#43; · живёт в трее"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"https://a%22%3c%3e&amp;b.example.com/warp\" target=\"_blank\""),
            std::string::npos);
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
}

TEST(PageTemplate, LinkSchemesOtherThanWebAndMailAreReplaced) {
  const auto tpl = ui::PageTemplate::parse("<a href=\"{{.U}}\">x</a>");
  ASSERT_TRUE(tpl.ok()) << tpl.error().message();
  // A refused scheme loses the whole value, whatever its letter case. In "./a:b" the colon follows
  // a slash, so it marks no scheme and the link stays.
  const struct {
    const char* url;
    const char* href;
  } cases[] = {
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:text/html,<script>", "#ZgotmplZ"},
      {"vbscript:x", "#ZgotmplZ"},
      {"HTTPS://Team.example.com/warp", "HTTPS://Team.example.com/warp"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"/warp?x=1 2&y='(", "/warp?x=1%202&amp;y=%27%28"},
      {"./a:b", "./a:b"},
      {"https://\xc3\xa9.example/", "https://%c3%a9.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(tpl->fill({{"U", c.url}}), std::string("<a href=\"") + c.href + "\">x</a>");
  }
}

TEST(PageTemplate, TextAndPlainAttributesUseHtmlEscapes) {
  const auto tpl = ui::PageTemplate::parse("<p title='{{ .T }}' class=x>{{.T}}|{{.Missing}}</p>");
  ASSERT_TRUE(tpl.ok()) << tpl.error().message();
  // A placeholder without a value becomes empty text: nothing stands between the bar and the
  // closing tag.
  EXPECT_EQ(tpl->fill({{"T", "a'b\"<&>"}}),
            "<p title='a&#39;b&#34;&lt;&amp;&gt;' class=x>a&#39;b&#34;&lt;&amp;&gt;|</p>");
}

TEST(PageTemplate, PlaceholdersWhereTheyCannotBeEscapedAreRejected) {
  const char* bad[] = {
      "<p>{{.X</p>",
      "<p>{{X}}</p>",
      "<p>{{.X | html}}</p>",
      "<script>var v = \"{{.X}}\";</script>",
      "<style>p{color:{{.X}}}</style>",
      "<a href={{.X}}>",
      "<a {{.X}}>",
      "<a onclick=\"{{.X}}\">",
      "<p style=\"{{.X}}\">",
      "<a href=\"/base/{{.X}}\">",
      "<!-- {{.X}} -->",
      "<p title=\"{{.X}}>",
      "<p",
      "<script>never closed",
  };
  for (const char* source : bad) {
    SCOPED_TRACE(source);
    const auto tpl = ui::PageTemplate::parse(source);
    ASSERT_FALSE(tpl.ok());
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(tpl.error().message().rfind("page template:", 0), 0u) << tpl.error().message();
  }
}

}  // namespace
