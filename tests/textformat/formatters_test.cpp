// Formatter details that the end-to-end readers do not pin.
#include <gtest/gtest.h>

#include <string>

#include "compat.h"
#include "log_capture.h"
#include "tf_test_util.h"

namespace {

// Two stream elements, the second with a tag block after its entries.
std::string two_streams(const AVTextFormatDef *fmt, const char *args = nullptr)
{
    BufferedContext c(fmt, args);
    // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void and this
    // one returns the text.
    EXPECT_EQ(c.open_ret, 0);
    c.begin(T_ROOT);
    c.begin(T_STREAMS);
    for (int i = 0; i < 2; i++) {
        c.begin(T_STREAM);
        c.num("index", i);
        // Leaving the first element without tags lets one text show both how a plain element
        // closes and how a nested section attaches to its parent.
        if (i == 1) {
            c.begin(T_TAGS);
            c.str("title", "x");
            c.end();
        }
        c.end();
    }
    c.end();
    c.end();
    return c.text();
}

} // namespace

TEST(LineFormatters, ArraysOfSeveralElements)
{
    EXPECT_EQ(two_streams(&avtextformatter_ini),
              "# scopix output\n\n[streams.stream.0]\nindex=0\n\n[streams.stream.1]\nindex=1\n\n"
              "[streams.stream.1.tags]\ntitle=x\n");
    // With h=0 the path loses its streams level but the tags still name their parent:
    // [streams.stream.1.tags] becomes [stream.1.tags].
    EXPECT_EQ(two_streams(&avtextformatter_ini, "h=0"),
              "# scopix output\n\n[stream.0]\nindex=0\n\n[stream.1]\nindex=1\n\n[stream.1.tags]\ntitle=x\n");
    EXPECT_EQ(two_streams(&avtextformatter_compact), "stream|index=0\nstream|index=1|tag:title=x\n");
    // With p=0 and nk=1 the section name and the keys both go, so the second row shrinks from
    // stream|index=1|tag:title=x to 1;x.
    EXPECT_EQ(two_streams(&avtextformatter_compact, "p=0:nk=1:s=;"), "0\n1;x\n");
    // The s option sets what joins the path. Strings come out quoted and integers bare, as
    // title="x" beside index=1 shows.
    EXPECT_EQ(two_streams(&avtextformatter_flat, "s=/"),
              "streams/stream/0/index=0\nstreams/stream/1/index=1\nstreams/stream/1/tags/title=\"x\"\n");
    // Neither streams nor tags gets brackets of its own: the tag entry stays inside its stream as
    // TAG:title=x.
    EXPECT_EQ(two_streams(&avtextformatter_default),
              "[STREAM]\nindex=0\n[/STREAM]\n[STREAM]\nindex=1\nTAG:title=x\n[/STREAM]\n");
    // c=1 keeps an element's entries on the line of its braces, but the nested tags object still
    // starts a line of its own.
    EXPECT_EQ(two_streams(&avtextformatter_json, "c=1"),
              "{\n    \"streams\": [\n        { \"index\": 0 },\n        { \"index\": 1,\n"
              "            \"tags\": { \"title\": \"x\" } }\n    ]\n}\n");
}

TEST(LineFormatters, NamesAndEscapes)
{
    // The opening and closing lines are built from the same long name, so a name cut short in
    // either one fails the comparison.
    BufferedContext d(&avtextformatter_default);
    d.begin(T_LONG);
    d.end();
    EXPECT_EQ(d.text(), "[A_VERY_LONG_SECTION_NAME_BEYOND]\n[/A_VERY_LONG_SECTION_NAME_BEYOND]\n");

    // A null args opens the formatter with its defaults. With e=none nothing is escaped, so a|b
    // plus newline gives two newlines at the end of the row: the value's own and the one that ends
    // the row.
    struct Case {
        const AVTextFormatDef *fmt;
        const char *args;
        const char *value;
        const char *expected;
    } cases[] = {
        {&avtextformatter_compact, nullptr, "a|b\\c\b\f", "stream|k=a\\|b\\\\c\\b\\f\n"},
        {&avtextformatter_compact, "e=none", "a|b\n", "stream|k=a|b\n\n"},
        {&avtextformatter_csv, nullptr, "a\"b", "stream,\"a\"\"b\"\n"},
        {&avtextformatter_csv, "s=;", "a,b;c", "stream;\"a,b;c\"\n"},
        {&avtextformatter_ini, nullptr, "#:=\\\x02", "[stream]\nk=\\#\\:\\=\\\\\\x0002\n"},
        {&avtextformatter_flat, nullptr, "$`\"\\\r", "stream.k=\"\\$\\`\\\"\\\\\\r\"\n"},
        {&avtextformatter_xml, "svr=?", "a\x01'b", "<stream k=\"a?'b\"/>\n"},
        {&avtextformatter_xml, nullptr, "l1\nl2\tt\r<", "<stream k=\"l1&#10;l2&#9;t&#13;&lt;\"/>\n"},
        {&avtextformatter_json, nullptr, "\x1f/\xc3\xa9", "{\n    \"stream\": {\n        \"k\": \"\\u001f/\xc3\xa9\"\n    }\n}\n"},
    };
    for (const Case &k : cases) {
        BufferedContext c(k.fmt, k.args);
        // ASSERT leaves the test here, so no section is begun on a context that failed to open.
        ASSERT_EQ(c.open_ret, 0) << k.fmt->name;
        c.begin(T_ROOT);
        c.begin(T_STREAM);
        c.str("k", k.value);
        c.end();
        c.end();
        std::string t = c.text();
        // Ini and xml write text ahead of the stream section, which is cut off below. The cut
        // needs a found position: substr with npos would throw instead of reporting the text.
        if (k.fmt == &avtextformatter_ini || k.fmt == &avtextformatter_xml) {
            ASSERT_NE(t.find(k.fmt == &avtextformatter_xml ? "<stream" : "["), std::string::npos) << t;
        }
        if (k.fmt == &avtextformatter_ini)
            t = t.substr(t.find('['));
        // For xml the root's closing tag is cut as well; the second argument of substr is a
        // length, hence end minus start.
        if (k.fmt == &avtextformatter_xml)
            t = t.substr(t.find("<stream"), t.find("</scopix>") - t.find("<stream"));
        EXPECT_EQ(t, k.expected) << k.fmt->name;
    }
}

// A free tag key holding the separator or a quote would cut the row for a
// reader: keys get the value's escaping, and csv quotes the field whole.
TEST(LineFormatters, KeysAreEscapedLikeValues)
{
    struct Case {
        const AVTextFormatDef *fmt;
        const char *args;
        const char *key;
        // In csv the quotes go around prefix, key and value together: key a,"b with value v gives
        // "tag:a,""b=v". Without nk=0 csv prints no keys, so a comma in the key calls for no
        // quotes and the row is stream,v,7.
        const char *expected;
    } cases[] = {
        {&avtextformatter_compact, nullptr, "a|b\\", "stream|tag:a\\|b\\\\=v|tag:n=7\n"},
        {&avtextformatter_compact, "e=none", "a|b", "stream|tag:a|b=v|tag:n=7\n"},
        {&avtextformatter_csv, "nk=0", "a,\"b", "stream,\"tag:a,\"\"b=v\",tag:n=7\n"},
        {&avtextformatter_csv, "nk=0", "plain", "stream,tag:plain=v,tag:n=7\n"},
        {&avtextformatter_csv, nullptr, "a,b", "stream,v,7\n"},
    };
    for (const Case &k : cases) {
        BufferedContext c(k.fmt, k.args);
        ASSERT_EQ(c.open_ret, 0) << k.fmt->name;
        c.begin(T_ROOT);
        c.begin(T_STREAM);
        c.begin(T_TAGS);
        c.str(k.key, "v");
        // A plain entry after the awkward one shows that the row carries on correctly: it must get
        // its own separator and tag: prefix.
        c.num("n", 7);
        c.end();
        c.end();
        c.end();
        EXPECT_EQ(c.text(), k.expected) << k.fmt->name << " " << k.key;
    }
    // A value that needs quoting takes its key inside the quotes too.
    BufferedContext c(&avtextformatter_csv, "nk=0");
    c.begin(T_ROOT);
    c.begin(T_STREAM);
    c.str("k", "x,y");
    c.end();
    c.end();
    EXPECT_EQ(c.text(), "stream,\"k=x,y\"\n");
}

// Entries are gathered into one piece per call; long keys, prefixes and
// values cross the gathering buffer's size and must come out whole.
TEST(LineFormatters, LongEntriesComeOutWhole)
{
    // Key, equals sign and value make 700 + 1 + 1500 = 2201 characters for one entry, and the
    // quoted csv value alone has 3001.
    const std::string plain(1500, 'x');
    const std::string key(700, 'k');
    struct Case {
        const AVTextFormatDef *fmt;
        const char *args;
        // These are owning strings because the texts are joined at run time; a const char * into
        // such a temporary would dangle once the table is built.
        std::string value;
        // In the row with s=\: the backslash keeps the colon from ending the option. Nothing is
        // escaped there, so the value's own colon and the separator stand side by side as two
        // colons.
        std::string expected;
    } cases[] = {
        {&avtextformatter_csv, nullptr, plain, "stream," + plain + ",7\n"},
        {&avtextformatter_csv, nullptr, plain + "," + plain, "stream,\"" + plain + "," + plain + "\",7\n"},
        {&avtextformatter_csv, "nk=0", plain, "stream," + key + "=" + plain + "," + key + "=7\n"},
        {&avtextformatter_compact, nullptr, plain + "|\n",
         "stream|" + key + "=" + plain + "\\|\\n|" + key + "=7\n"},
        {&avtextformatter_compact, "e=none:s=\\:", plain + ":", "stream:" + key + "=" + plain + "::" + key + "=7\n"},
        {&avtextformatter_default, nullptr, plain, "[STREAM]\n" + key + "=" + plain + "\n" + key + "=7\n[/STREAM]\n"},
    };
    for (const Case &k : cases) {
        BufferedContext c(k.fmt, k.args);
        ASSERT_EQ(c.open_ret, 0) << k.fmt->name;
        c.begin(T_ROOT);
        c.begin(T_STREAM);
        c.str(key.c_str(), k.value.c_str());
        // The short entry reuses the long key, so anything left over from the long one before it
        // would show up in the row.
        c.num(key.c_str(), 7);
        c.end();
        c.end();
        // Streaming a null const char * is undefined, so a row without args prints an empty
        // string.
        EXPECT_EQ(c.text(), k.expected) << k.fmt->name << (k.args ? k.args : "");
    }
}

TEST(LineFormatters, OptionErrors)
{
    LogCapture cap;
    struct Case {
        const AVTextFormatDef *fmt;
        const char *args;
        // Short and long option names, s and item_sep, must lead to the same message. The last row
        // fails on a value the option cannot take, not on the separator's length.
        const char *message;
    } cases[] = {
        {&avtextformatter_compact, "s=ab", "Item separator 'ab' specified, but must contain a single character"},
        {&avtextformatter_csv, "item_sep=xy", "Item separator 'xy' specified, but must contain a single character"},
        {&avtextformatter_compact, "e=xml", "Unknown escape mode 'xml'"},
        {&avtextformatter_flat, "sep_char=--", "Item separator '--' specified, but must contain a single character"},
        {&avtextformatter_default, "nw=maybe", "Failed to set option 'nw' with value 'maybe'"},
    };
    for (const Case &k : cases) {
        // Cleared before the context is built, because opening happens in its constructor and that
        // is when the message is logged.
        cap.clear();
        BufferedContext c(k.fmt, k.args);
        EXPECT_LT(c.open_ret, 0) << k.message;
        EXPECT_TRUE(cap.contains(k.message, AV_LOG_ERROR)) << cap.dump();
    }
}

TEST(AllFormatters, CallbacksCheckTheOpenSection)
{
    LogCapture cap;
    const AVTextFormatDef *all[] = {&avtextformatter_default, &avtextformatter_compact, &avtextformatter_csv,
                                    &avtextformatter_flat, &avtextformatter_ini, &avtextformatter_json,
                                    &avtextformatter_xml, &avtextformatter_mermaid, &avtextformatter_mermaidhtml};
    for (const AVTextFormatDef *f : all) {
        // Without this, the message left by the previous formatter would satisfy the check for the
        // next one.
        cap.clear();
        BufferedContext c(f);
        ASSERT_EQ(c.open_ret, 0) << f->name;
        // Called with no section open, as a broken caller would.
        f->print_string(c.tctx, "k", "v");
        f->print_integer(c.tctx, "k", 1);
        f->print_section_header(c.tctx, nullptr);
        // This also holds opening to writing nothing: the ini line "# scopix output", for example,
        // may not appear before a section is begun.
        EXPECT_EQ(c.text(), "") << f->name;
        EXPECT_TRUE(cap.contains("Invalid section access at level -1", AV_LOG_ERROR)) << f->name;
    }
}
