/*
 * Binds described C++ records to template dictionaries and checks the text that comes out, from
 * the names a template mentions to the escaping of values by context. Most cases go through
 * renderWith, which writes a template into a temporary directory, loads it as a TemplateSet,
 * renders it twice and returns the text. The mention tests cover the name sets that the second of
 * those renders depends on. The last test calls the JSON text function directly, with no template
 * involved.
 */
#include "web/binder.h"

#include <gtest/gtest.h>

#include "web/page.h"
#include "web/templates.h"
#include "web_fixture.h"

namespace {

// Used by Sample as list element, optional value, map value and Bound content, so the same two
// names can be read through each kind of section. It stays an aggregate, which lets the cases
// write {"a", 1}.
struct Item {
    std::string Name;
    int64_t N = 0;
};
// Boost.Describe reports only the members listed here, so a field added to the struct has to be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(Item, (), (Name, N))

struct Sample {
    bool Flag = false;
    std::string Text;
    int64_t Count = 0;
    double Ratio = 0;
    std::vector<Item> Items;
    std::vector<std::string> Tags;
    std::optional<Item> Maybe;
    std::map<std::string, Item> ByKey;
    // Has no fixed type: one test puts a single Item here and another a whole vector of them.
    Bound Extra;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (Flag, Text, Count, Ratio, Items, Tags, Maybe, ByKey, Extra))

// Renders one template text with the record bound, through the real template set: once with
// every field bound and once with only the fields the template names, which must not differ.
template <class T>
std::string renderWith(const std::string& templateText, const T& record) {
    TempDir dir;
    dir.write("t.html", "{{%AUTOESCAPE context=\"HTML\"}}" + templateText);
    auto set = TemplateSet::load(dir.path());
    EXPECT_TRUE(set) << set.error().message;
    std::string rendered[2];
    // The first pass binds without a name set; the second hands the dictionary the template's
    // names. SetMentioned has to come before bindRecord, since the binding is what the names
    // narrow.
    for (bool named : {false, true}) {
        PageDictionary dict;
        if (named) {
            dict.SetMentioned((*set)->mentioned("t.html"));
        }
        bindRecord(dict, record);
        auto out = (*set)->render("t.html", dict);
        EXPECT_TRUE(out) << out.error().message;
        // The bool serves as the index, false for 0 and true for 1. A failed render leaves an
        // empty string, so the comparison below can still run.
        rendered[named] = out ? *out : std::string();
    }
    // A difference here means the name set lacked something that the template does use.
    EXPECT_EQ(rendered[0], rendered[1]) << templateText;
    return rendered[1];
}

// The names a template's markers mention: values with their modifiers, sections, inverse
// sections, includes; comments and pragmas mention nothing.
TEST(TemplateMentions, EveryKindOfMarkerCounts) {
    // Neither the name inside the comment nor the marker left open at the end may appear in the
    // result.
    TemplateMentions m = scanMentions(
        "{{%AUTOESCAPE context=\"HTML\"}}{{! a note with {{Hidden}} in it }}"
        "<a href=\"{{Link:x-url-escape}}\">{{ Title }}</a>{{#Items}}{{Name}}{{/Items}}"
        "{{#Tags_empty}}none{{/Tags_empty}}{{#Flag_false}}off{{/Flag_false}}{{>HEADER}}{{ "
        "unclosed");
    // A name with a rule suffix also brings in its base: Tags_empty adds Tags and Flag_false adds
    // Flag. The record's field is called Tags, so without the base name it would be skipped and
    // its empty section could not be decided. Modifiers are cut off, so Link:x-url-escape counts
    // as Link.
    MentionedNames want{"Link", "Title",      "Items", "Name",  "Tags_empty",
                        "Tags", "Flag_false", "Flag",  "HEADER"};
    EXPECT_EQ(m.names, want);
    EXPECT_EQ(m.includes, std::vector<std::string>{"HEADER"});
}

// A page template sees the names of the layout it includes, however deep.
TEST(TemplateMentions, IncludedTemplatesLendTheirNames) {
    TempDir dir;
    // The chain is page.html to header.html to party-panel.html, so Room is found two includes
    // down. Include names are not file names: PARTY leads to party-panel.html.
    dir.write("page.html", "{{>HEADER}}{{Body}}");
    dir.write("header.html", "{{SiteName}}{{>PARTY}}");
    dir.write("party-panel.html", "{{Room}}");
    auto set = TemplateSet::load(dir.path());
    ASSERT_TRUE(set) << set.error().message;
    const MentionedNames* names = (*set)->mentioned("page.html");
    ASSERT_NE(names, nullptr);
    for (const char* name : {"Body", "SiteName", "Room", "HEADER", "PARTY"}) {
        EXPECT_TRUE(names->contains(name)) << name;
    }
    EXPECT_FALSE(names->contains("Other"));
    // An unknown template gives a null pointer, which differs from a template that mentions
    // nothing.
    EXPECT_EQ((*set)->mentioned("missing.html"), nullptr);
}

TEST(Binder, EveryFieldKindFollowsItsSectionRule) {
    // Each bracket pair holds one field, so a wrong result points at its kind. A bool pairs its
    // section with _false, while strings, lists, maps, optionals and Bound pair theirs with
    // _empty. Numbers have no section here and print even when zero. Plain strings in a list are
    // read as Value, and map rows add Key to the fields of the Item.
    const std::string tpl =
        "[{{#Flag}}T{{/Flag}}{{#Flag_false}}F{{/Flag_false}}]"
        "[{{#Text}}S:{{Text}}{{/Text}}{{#Text_empty}}E{{/Text_empty}}]"
        "[{{Count}}|{{Ratio}}]"
        "[{{#Items}}<{{Name}}:{{N}}>{{/Items}}{{#Items_empty}}none{{/Items_empty}}]"
        "[{{#Tags}}({{Value}}){{/Tags}}{{#Tags_empty}}none{{/Tags_empty}}]"
        "[{{#Maybe}}M:{{Name}}{{/Maybe}}{{#Maybe_empty}}no{{/Maybe_empty}}]"
        "[{{#ByKey}}{{Key}}={{Name}};{{/ByKey}}{{#ByKey_empty}}nomap{{/ByKey_empty}}]"
        "[{{#Extra}}X:{{Name}}{{/Extra}}{{#Extra_empty}}noextra{{/Extra_empty}}]";
    Sample full;
    full.Flag = true;
    full.Text = "hi";
    full.Count = -42;
    full.Ratio = 0.25;
    full.Items = {{"a", 1}, {"b", 2}};
    full.Tags = {"x", "y"};
    full.Maybe = Item{"m", 0};
    // Entered in reverse on purpose: std::map iterates by key, so k1 has to come out before k2.
    full.ByKey = {{"k2", {"two", 0}}, {"k1", {"one", 0}}};
    full.Extra = Item{"bound", 0};

    struct Case {
        const char* name;
        Sample record;
        std::string want;
    } cases[] = {
        {"filled", full, "[T][S:hi][-42|0.25][<a:1><b:2>][(x)(y)][M:m][k1=one;k2=two;][X:bound]"},
        {"empty", Sample{}, "[F][E][0|0][none][none][no][nomap][noextra]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderWith(tpl, c.record), c.want) << c.name;
    }
}

TEST(Binder, BoundHoldsAnyBindableValue) {
    Bound list = std::vector<Item>{{"p", 1}, {"q", 2}};
    ASSERT_NE(list.get<std::vector<Item>>(), nullptr);
    // Asking for a type other than the one held gives null, even when it is the element type of
    // the held list.
    EXPECT_EQ(list.get<Item>(), nullptr);
    EXPECT_EQ(list.get<std::vector<Item>>()->size(), 2u);
    Sample s;
    // A list inside a Bound repeats its section for each element, p and then q, which gives "pq".
    s.Extra = list;
    EXPECT_EQ(renderWith("{{#Extra}}{{Name}}{{/Extra}}", s), "pq");
}

struct Contexts {
    std::string Text;
    std::string Link;
    // Case two shows this text reaching the page unchanged through the :none marker, whereas the
    // string fields are escaped where they land.
    SafeScript Raw;
};
BOOST_DESCRIBE_STRUCT(Contexts, (), (Text, Link, Raw))

TEST(Binder, ValuesAreEscapedForTheirContext) {
    // Text appears in four places that need different escaping. An ampersand becomes &amp; in the
    // paragraph and the title attribute, %26 in the query and \x26 in the script string.
    const std::string tpl =
        "<p>{{Text}}</p>|<i title=\"{{Text}}\"></i>|<a href=\"{{Link}}\">l</a>|"
        "<a href=\"/s?q={{Text:u}}\">q</a>|<script>var t = \"{{Text}}\";</script>|"
        "<script type=\"application/json\">{{Raw:none}}</script>";
    struct Case {
        std::string text, link, raw;
        // Fragments that must occur somewhere in the page. The whole page is not compared.
        std::vector<std::string> want;
        // Fragments that must occur nowhere, so one context left unescaped is enough to fail the
        // case.
        std::vector<std::string> never;
    } cases[] = {
        {"<b>\"Tom & 'Jerry'\"</b>",
         "https://ok.test/a?b=1&c=2",
         "[]",
         {"<p>&lt;b&gt;&quot;Tom &amp; &#39;Jerry&#39;&quot;&lt;/b&gt;</p>",
          "title=\"&lt;b&gt;&quot;Tom &amp; &#39;Jerry&#39;&quot;&lt;/b&gt;\"",
          "href=\"https://ok.test/a?b=1&amp;c=2\"",
          "href=\"/s?q=%3Cb%3E%22Tom+%26+%27Jerry%27%22%3C/b%3E\"",
          "var t = \"\\x3cb\\x3e\\x22Tom \\x26 \\x27Jerry\\x27\\x22\\x3c/b\\x3e\";"},
         {"<b>"}},
        {"</script><script>alert(1)</script>",
         "javascript:alert(1)",
         "{\"a\":\"\\u003c/script\\u003e\"}",
         {"href=\"#\"", "\\x3c/script\\x3e\\x3cscript\\x3ealert(1)\\x3c/script\\x3e",
          "<script type=\"application/json\">{\"a\":\"\\u003c/script\\u003e\"}</script>"},
         {"<script>alert(1)", "javascript:"}},
        {"x", " JavaScript:alert(1)", "", {"href=\"#\""}, {"alert"}},
        {"x", "data:text/html,<script>", "", {"href=\"#\""}, {"data:"}},
        {"x", "/watch/abc?t=5", "", {"href=\"/watch/abc?t=5\""}, {}},
    };
    for (const auto& c : cases) {
        // A link with a javascript: or data: scheme is replaced by "#", and neither a leading
        // space nor mixed case changes that. The https link and the relative path are kept, with &
        // written as &amp; inside the attribute.
        std::string out = renderWith(tpl, Contexts{c.text, c.link, SafeScript{c.raw}});
        for (const auto& w : c.want) {
            EXPECT_NE(out.find(w), std::string::npos) << "missing " << w << "\nin " << out;
        }
        for (const auto& n : c.never) {
            EXPECT_EQ(out.find(n), std::string::npos) << "found " << n << "\nin " << out;
        }
    }
}

TEST(Binder, TemplatesNeverSeeThePasswordOfAnAccount) {
    page p;
    // The hash is set on the record and the template asks for it by name, yet nothing may appear
    // between the bars. Because renderWith binds both ways, this holds with and without the name
    // set.
    p.User = User{"alice", "$argon2id$secret-hash", "Alice", "admin"};
    EXPECT_EQ(renderWith("{{#User}}{{Username}}|{{Password}}|{{Role}}{{/User}}", p),
              "alice||admin");
}

TEST(ScriptSafeJSON, EscapesWhatCouldEndAScriptOrALine) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"({"a":"</script>"})", R"({"a":"\u003c/script\u003e"})"},
        {R"({"q":"a&b"})", R"({"q":"a\u0026b"})"},
        {"[\"\xE2\x80\xA8\xE2\x80\xA9\"]", R"(["\u2028\u2029"])"},
        {"[\"\xE2\x80\xA6 caf\xC3\xA9\"]", "[\"\xE2\x80\xA6 caf\xC3\xA9\"]"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scriptSafeJSON(c.in), c.want) << c.in;
    }
}

}  // namespace
