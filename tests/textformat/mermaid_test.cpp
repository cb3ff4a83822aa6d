// The diagram formatters' error paths and link rules.
#include <gtest/gtest.h>

#include <string>

#include "compat.h"
#include "log_capture.h"
#include "tf_test_util.h"

namespace {

// The diagram text after the directive and the diagram kind's lines.
std::string body(const std::string &t, const char *kind = "flowchart LR\n")
{
    size_t p = t.find(kind);
    // Returning the whole text makes a failed comparison show what was written instead.
    if (p == std::string::npos)
        return t;
    p += strlen(kind);
    // Flowcharts carry one more line to skip. If no newline follows, npos + 1 wraps to 0 and the
    // whole text is returned.
    if (!strcmp(kind, "flowchart LR\n"))
        p = t.find('\n', p) + 1; // the gradient node
    return t.substr(p);
}

} // namespace

TEST(MermaidFormatter, MissingIdsDrawNothingHalfOpen)
{
    LogCapture cap;
    MermaidDiagramSetup setup = {0, "", nullptr};
    BufferedContext c(&avtextformatter_mermaid);
    // The setup is handed over after opening and before the first section, since the diagram kind
    // and the theme are written ahead of the sections' own text.
    mermaid_set_diagram_setup(c.tctx, &setup);
    c.begin(T_ROOT);
    c.begin(T_GRAPH);
    c.str("name", "lost");
    c.begin(T_NODE);
    c.str("name", "also lost");
    c.end();
    c.end();
    c.end();
    EXPECT_TRUE(cap.contains("Unable to write subgraph start. Missing id field. Section: graph", AV_LOG_ERROR));
    EXPECT_TRUE(cap.contains("Unable to write shape start. Missing id field. Section: node", AV_LOG_ERROR));
    // Blank lines alone remain: as no subgraph was started, closing the graph may not write an
    // "end" either.
    EXPECT_EQ(body(c.text()), "\n\n\n\n");
}

TEST(MermaidFormatter, IdKeysAreStoredNotPrinted)
{
    MermaidDiagramSetup setup = {0, "a'b\\c\nd", nullptr};
    BufferedContext c(&avtextformatter_mermaid);
    mermaid_set_diagram_setup(c.tctx, &setup);
    // T1 comes from the section data and names the shape line; the id entry below changes just the
    // class line, giving T1@{...} followed by class T2.
    AVTextSectionData text_node = {"T1", nullptr, SECTION_DATA_FLAG_TEXT_SHAPE};
    c.begin(T_ROOT);
    c.begin(T_NODE, &text_node);
    c.str("id", "T2"); // the id key replaces the id of the class line
    c.str("label", "say \"x\" <b>");
    c.end();
    AVTextSectionData plain = {"P1", nullptr, SECTION_DATA_FLAG_TEXT_SHAPE};
    c.begin(T_NODE, &plain);
    c.num("id", 5); // an integer clears it: no class line
    c.end();
    c.end();
    std::string t = c.text();
    // In the style text the quote gets a backslash, the backslash is doubled and the newline
    // becomes a space, so it stays one quoted string.
    EXPECT_NE(t.find("\"themeCSS\": \"a\\'b\\\\c d\""), std::string::npos) << t;
    // Double quotes in the label turn into single ones and the angle brackets into entities.
    EXPECT_EQ(body(t),
              "\n  T1@{ shape: text, label: \"<div class=\"zq-node\"><span class=\"label\">say 'x' &lt;b&gt;</span>"
              "</div>\"}\n  class T2 zq-node\n\n\n"
              "  P1@{ shape: text, label: \"<div class=\"zq-node\"></div>\"}\n\n\n");
}

TEST(MermaidFormatter, EntityRelationsByLinkType)
{
    MermaidDiagramSetup setup = {1, nullptr, nullptr};
    BufferedContext c(&avtextformatter_mermaid);
    mermaid_set_diagram_setup(c.tctx, &setup);
    c.begin(T_ROOT);
    // In Mermaid's notation || means exactly one and o{ zero or more, so 0 is one to many, 1 many
    // to one, 3 many to many and 7 one to one.
    const int kinds[] = {0, 1, 3, 7};
    for (int k : kinds) {
        char id[16];
        snprintf(id, sizeof(id), "e%d", k);
        // The section data points into id, so both must last until the matching end, as they do
        // within one pass of the loop.
        AVTextSectionData d = {id, nullptr, 0};
        c.begin(T_ENTITY, &d);
        c.str("id", id);
        // No src is given: the entity's own id becomes the left end of the relation.
        c.str("ref", "target");
        c.num("kind", k);
        c.end();
    }
    c.end();
    std::string t = c.text();
    EXPECT_NE(t.find("\"layout\": \"elk\""), std::string::npos);
    EXPECT_NE(t.find("\n  e0 ||--o{ target : \"\""), std::string::npos) << t;
    EXPECT_NE(t.find("\n  e1 }o--|| target : \"\""), std::string::npos);
    EXPECT_NE(t.find("\n  e3 }o--o{ target : \"\""), std::string::npos);
    EXPECT_NE(t.find("\n  e7 ||--|| target : \"\""), std::string::npos);
}

TEST(MermaidFormatter, LinksNeedBothEndsAndAreDrawnOnce)
{
    BufferedContext c(&avtextformatter_mermaid, "link_coloring=0");
    c.begin(T_ROOT);
    AVTextSectionData g = {"G", nullptr, 0};
    c.begin(T_GRAPH, &g);
    for (int i = 0; i < 3; i++) {
        c.begin(T_LINK);
        c.str("src", "A");
        // Passes 0 and 2 give the same link from A to B and pass 1 has no dest, so three link
        // sections must leave a single arrow.
        if (i != 1)
            c.str("dest", "B");
        c.end();
    }
    c.end();
    c.end();
    std::string t = body(c.text());
    // The arrow stands after the subgraph's "end" although the links were read inside it, so they
    // are held back until the graph is closed.
    EXPECT_EQ(t, "\n  subgraph G[\"<div class=\"zq-graph\"></div>\"]\n  end\n  class G zq-graph\n\n  A ==> B\n\n");
}

TEST(MermaidFormatter, PageAroundTheDiagramAndSetupMisuse)
{
    LogCapture cap;
    // The marker __###__ shows where the diagram goes: the text before it opens the page and the
    // text after it closes it.
    MermaidDiagramSetup setup = {0, nullptr, "<p>head</p>__###__<p>tail</p>"};
    BufferedContext c(&avtextformatter_mermaidhtml);
    mermaid_set_diagram_setup(c.tctx, &setup);
    c.begin(T_ROOT);
    c.end();
    std::string t = c.text();
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(t.rfind("<p>head</p>%%{init:", 0), 0u) << t;
    // The 14 characters are the closing brace, two newlines and the 11 of <p>tail</p>.
    EXPECT_EQ(t.substr(t.size() - 14), "}\n\n<p>tail</p>") << t;

    BufferedContext j(&avtextformatter_json);
    mermaid_set_diagram_setup(j.tctx, &setup);
    EXPECT_TRUE(cap.contains("Diagram setup given to a formatter that draws no diagram", AV_LOG_ERROR));
}
