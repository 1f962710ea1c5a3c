/*
 * Checks the JSON layer in its two stages. Parsing turns text into a flat list of nodes under
 * limits on size, depth and UTF-8; reading then walks those nodes into C++ records through the
 * fields functions. The Sub and Rec records exist to exercise strings, integers, booleans, lists,
 * a nested record and a list of records. The read tests rely on exact error messages, because the
 * path and the offending value in them are part of what is checked. Syntax errors come out of the
 * first stage, so they win over type mismatches.
 */
#include "base/json_reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json/error.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = base::json;
using json::Kind;
using Scope = json::Reader::Scope;

// Initialisers on every member let the tables name only the fields they set.
struct Sub {
  std::string s{};
  std::vector<std::int64_t> ks{};
  bool operator==(const Sub&) const = default;
};

// Comparison is member by member, so a table row also proves that the fields it does not name kept
// their initial values.
struct Rec {
  std::string s{};
  std::int64_t i = 0;
  bool b = false;
  std::vector<std::int64_t> ks{};
  Sub sub{};
  std::vector<Sub> subs{};
  bool operator==(const Rec&) const = default;
};

// Lists the members a record accepts. The decoding templates find this overload through the type
// of its argument, so it must stay in the namespace of the record. The && chain stops at the first
// field that reports false, which keeps later fields from being read after an error.
bool fields(Scope& scope, Sub& r) {
  return scope.field("s", r.s) && scope.field("ks", r.ks);
}

bool fields(Scope& scope, Rec& r) {
  return scope.field("s", r.s) && scope.field("i", r.i) && scope.field("b", r.b) &&
         scope.field("ks", r.ks) && scope.field("sub", r.sub) && scope.field("subs", r.subs);
}

// GoogleTest finds PrintTo by argument type and uses it to show the record when a comparison
// fails.
void PrintTo(const Sub& r, std::ostream* os) {
  *os << fmt::format("{{s=\"{}\" ks={}}}", r.s, r.ks);
}

void PrintTo(const Rec& r, std::ostream* os) {
  *os << fmt::format("{{s=\"{}\" i={} b={} ks={} sub=", r.s, r.i, r.b, r.ks);
  PrintTo(r.sub, os);
  *os << " subs=[";
  for (const Sub& s : r.subs) PrintTo(s, os);
  *os << "]}";
}

// Expected syntax messages are taken from the library itself, so the tables depend on the error
// code and not on its wording.
std::string boostMessage(boost::json::error e) {
  return boost::json::make_error_code(e).message();
}

TEST(JsonParse, KeepsEveryMemberInDocumentOrderWithDuplicates) {
  auto doc = json::parse(R"({"a":1,"b":{"c":[true,null,"x\u0041"]},"a":-2.5e1})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The tree is stored in document order, and end is the index just past a node's last descendant.
  // The object "b" at index 2 holds nodes 3 to 6, so its end is 7; a leaf at index i ends at i +
  // 1. Going to end therefore skips a whole subtree. Numbers keep their text as written, and
  // integer stays empty for -2.5e1 although its value is whole.
  struct Want {
    Kind kind;
    std::string name, text;
    std::optional<std::int64_t> integer;
    std::size_t end;
  };
  const Want want[] = {
      {Kind::object, "", "", {}, 8},      {Kind::number, "a", "1", 1, 2},
      {Kind::object, "b", "", {}, 7},     {Kind::array, "c", "", {}, 7},
      {Kind::boolean, "", "true", {}, 5}, {Kind::null, "", "", {}, 6},
      {Kind::string, "", "xA", {}, 7},    {Kind::number, "a", "-2.5e1", {}, 8},
  };
  // Must stop the test on a mismatch, since the loop indexes nodes by the size of want.
  ASSERT_EQ(doc->nodes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const json::Node& n = doc->nodes[i];
    EXPECT_EQ(n.kind, want[i].kind);
    EXPECT_EQ(n.name, want[i].name);
    EXPECT_EQ(n.text, want[i].text);
    EXPECT_EQ(n.integer, want[i].integer);
    EXPECT_EQ(n.end, want[i].end);
  }
}

TEST(JsonParse, Options) {
  // Ten thousand open arrays show that the depth limit can be raised far above its default without
  // the parser failing on the nesting itself.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* name;
    std::string text;
    json::ParseOptions options;
    std::optional<boost::json::error> error;  // none: parsed
  };
  // The object {"a":"b"} is nine bytes long, so a limit of 8 cuts off the closing brace and the
  // text counts as incomplete. The limit also hides what follows: with 2 bytes, "{} x" is just
  // "{}" and the extra data goes unnoticed. Depth counts arrays and objects together, so
  // [{"a":[]}] has depth 3.
  const Case cases[] = {
      {"whole document", " {} \n", {}, {}},
      {"whole: something after the value", "{} x", {}, boost::json::error::extra_data},
      {"whole: a second value", "1 2", {}, boost::json::error::extra_data},
      {"first value: garbage after it is never parsed", "{} ][ \"", {.firstValueOnly = true}, {}},
      {"first value: a second value", "1 2", {.firstValueOnly = true}, {}},
      {"empty", "", {.firstValueOnly = true}, boost::json::error::incomplete},
      {"white space only", " \n", {}, boost::json::error::incomplete},
      {"cut short", R"({"a":"b)", {}, boost::json::error::incomplete},
      {"byte limit: the value fits exactly", R"({"a":"b"})", {.maxBytes = 9}, {}},
      {"byte limit: one byte short",
       R"({"a":"b"})",
       {.maxBytes = 8},
       boost::json::error::incomplete},
      {"byte limit: what lies beyond is never read", "{} x", {.maxBytes = 2}, {}},
      {"invalid UTF-8 refused", "\"\xff\"", {}, boost::json::error::syntax},
      {"invalid UTF-8 allowed", "\"\xff\"", {.allowInvalidUtf8 = true}, {}},
      {"depth within the limit", "[{\"a\":1}]", {.maxDepth = 2}, {}},
      {"depth beyond the limit", "[{\"a\":[]}]", {.maxDepth = 2}, boost::json::error::too_deep},
      {"default depth is 32",
       std::string(33, '[') + std::string(33, ']'),
       {},
       boost::json::error::too_deep},
      {"deep nesting with the limit raised", deep, {.maxDepth = 10000}, {}},
      {"comments refused", "/* c */ {}", {}, boost::json::error::syntax},
      {"trailing comma refused", "[1,]", {}, boost::json::error::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::parse(c.text, c.options);
    if (!c.error) {
      EXPECT_TRUE(doc.ok()) << doc.error().message();
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().message(), boostMessage(*c.error));
    }
  }
}

TEST(JsonRead, Table) {
  // Both texts are 60 bytes long, and a quoted value is cut to 40 bytes including its opening
  // quote. That leaves 39 letters of longText. For the two-byte accents, 39 would split the
  // twentieth letter, so the cut moves back to 38 bytes, which is 19 whole letters.
  const std::string longText(60, 'a');
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string text;
    bool fold;
    Rec want;
    std::string error;  // empty: decoded as want
  };
  // Duplicates are applied one after another: scalars and lists are overwritten, records are
  // merged, and null changes nothing. A mismatch fails the read even when another duplicate of the
  // same member is good. Folding covers ASCII case plus the long s and the Kelvin sign, the two
  // non-ASCII letters whose case folding gives s and k. Unknown members are skipped whatever they
  // contain, so 1e999 does no harm there.
  const Case cases[] = {
      // Types.
      {"every type",
       R"({"s":"x","i":-3,"b":true,"ks":[1,2],"sub":{"s":"y"},"subs":[{},{"ks":[3]}]})",
       false,
       {.s = "x", .i = -3, .b = true, .ks = {1, 2}, .sub = {.s = "y"}, .subs = {{}, {.ks = {3}}}},
       ""},
      {"integer limits",
       R"({"i":9223372036854775807,"ks":[-9223372036854775808]})",
       false,
       {.i = INT64_MAX, .ks = {INT64_MIN}},
       ""},
      {"unknown members ignored", R"({"x":{"s":1},"y":[{"i":"no"}],"n":1e999})", false, {}, ""},
      {"a null document is the empty record", "null", false, {}, ""},
      {"a fraction is no integer",
       R"({"i":1.0})",
       false,
       {},
       R"(cannot decode number 1.0 into "i" (integer wanted))"},
      {"an exponent is no integer",
       R"({"i":1e3})",
       false,
       {},
       R"(cannot decode number 1e3 into "i" (integer wanted))"},
      {"beyond int64",
       R"({"i":9223372036854775808})",
       false,
       {},
       R"(cannot decode number 9223372036854775808 into "i" (integer wanted))"},
      {"string for integer",
       R"({"i":"5"})",
       false,
       {},
       R"(cannot decode string "5" into "i" (integer wanted))"},
      {"number for string",
       R"({"s":5})",
       false,
       {},
       R"(cannot decode number 5 into "s" (string wanted))"},
      {"boolean for string",
       R"({"s":false})",
       false,
       {},
       R"(cannot decode boolean false into "s" (string wanted))"},
      {"object for string",
       R"({"s":{"a":1}})",
       false,
       {},
       R"(cannot decode object into "s" (string wanted))"},
      {"array for boolean",
       R"({"b":[true]})",
       false,
       {},
       R"(cannot decode array into "b" (boolean wanted))"},
      {"object for array",
       R"({"ks":{}})",
       false,
       {},
       R"(cannot decode object into "ks" (array wanted))"},
      {"string for record",
       R"({"sub":"x"})",
       false,
       {},
       R"(cannot decode string "x" into "sub" (object wanted))"},
      {"array at the top", "[]", false, {}, "cannot decode array into the answer (object wanted)"},
      {"string at the top",
       R"("a\n")",
       false,
       {},
       R"(cannot decode string "a\n" into the answer (object wanted))"},
      // Paths.
      {"item of a list",
       R"({"ks":[1,"x"]})",
       false,
       {},
       R"(cannot decode string "x" into "ks[1]" (integer wanted))"},
      {"deep path",
       R"({"subs":[{},{"ks":[1,true]}]})",
       false,
       {},
       R"(cannot decode boolean true into "subs[1].ks[1]" (integer wanted))"},
      {"member of a record",
       R"({"sub":{"s":[]}})",
       false,
       {},
       R"(cannot decode array into "sub.s" (string wanted))"},
      {"long values are cut",
       R"({"i":")" + longText + "\"}",
       false,
       {},
       "cannot decode string \"" + longText.substr(0, 39) + "... into \"i\" (integer wanted)"},
      {"cut between characters",
       R"({"i":")" + accents + "\"}",
       false,
       {},
       "cannot decode string \"" + accents.substr(0, 38) + "... into \"i\" (integer wanted)"},
      // Duplicates apply in document order.
      {"a later duplicate wins", R"({"s":"a","s":"b"})", false, {.s = "b"}, ""},
      {"a later null leaves the earlier value", R"({"s":"a","s":null})", false, {.s = "a"}, ""},
      {"duplicate records merge",
       R"({"sub":{"s":"a"},"sub":{"ks":[1]}})",
       false,
       {.sub = {.s = "a", .ks = {1}}},
       ""},
      {"a duplicate list replaces", R"({"ks":[1,2],"ks":[3]})", false, {.ks = {3}}, ""},
      {"a mismatch after a good value",
       R"({"s":"a","s":1})",
       false,
       {},
       R"(cannot decode number 1 into "s" (string wanted))"},
      {"a mismatch before a good value",
       R"({"s":1,"s":"a"})",
       false,
       {},
       R"(cannot decode number 1 into "s" (string wanted))"},
      // Member names.
      {"exact: case matters", R"({"S":"x","I":1})", false, {}, ""},
      {"folded: any ASCII case",
       R"({"S":"x","I":1,"Ks":[2]})",
       true,
       {.s = "x", .i = 1, .ks = {2}},
       ""},
      {"folded: long s", "{\"\xC5\xBF\":\"x\"}", true, {.s = "x"}, ""},
      {"folded: long s escaped", R"({"\u017f":"x"})", true, {.s = "x"}, ""},
      {"folded: Kelvin sign", "{\"\xE2\x84\xAAs\":[4]}", true, {.ks = {4}}, ""},
      {"exact: long s is not s", "{\"\xC5\xBF\":\"x\"}", false, {}, ""},
      {"folded: no other non-ASCII letter", R"({"\u0131":5})", true, {}, ""},  // dotless i
      {"folded: exact and folded names apply in order",
       R"({"s":"a","S":"b"})",
       true,
       {.s = "b"},
       ""},
      {"folded: the path shows the name as written",
       R"({"sUb":{"S":1}})",
       true,
       {},
       R"(cannot decode number 1 into "sUb.S" (string wanted))"},
      // Syntax comes first.
      {"syntax error after a mismatch",
       R"({"s":1,)",
       false,
       {},
       boostMessage(boost::json::error::incomplete)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through both stages with default parse options. An empty error in the row means success
    // is expected; otherwise the row's want is not looked at.
    auto r = json::decode<Rec>(c.text, {}, {.foldNames = c.fold});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JsonRead, NullLeavesEveryKindOfField) {
  // No field has its initial value, so any field that a null cleared would show up in the
  // comparison.
  const Rec filled{.s = "s", .i = 7, .b = true, .ks = {1}, .sub = {.s = "t"}, .subs = {{.s = "u"}}};
  const char* cases[] = {
      "null",
      "{}",
      R"({"s":null,"i":null,"b":null,"ks":null,"sub":null,"subs":null})",
      R"({"sub":{"s":null,"ks":null}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // Reading changes the record in place, so each text starts from its own filled copy.
    Rec r = filled;
    auto st = json::read(*doc, r);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r, filled);
  }
}

TEST(JsonRead, TheTopCarriesTheCallersName) {
  auto doc = json::parse("5");
  ASSERT_TRUE(doc.ok());
  Rec r;
  // A mismatch at the root has no member path to report; the caller's name appears there instead
  // of the usual "the answer".
  auto st = json::read(*doc, r, {.topName = "the manifest"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot decode number 5 into the manifest (object wanted)");
}

}  // namespace
