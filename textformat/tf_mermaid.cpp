// "mermaid" and "mermaidhtml": the section tree as a diagram in the Mermaid
// diagram language, bare or inside an HTML page.
#include "tf_internal.h"

#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

// Turns a walk over nested sections into Mermaid text: a section header opens a shape, subgraph,
// div or link, the value callbacks fill it and the footer closes it. Each depth has its own state
// slot, reset by the header and read by the later calls, so the calls must nest properly. Links
// are not written in place but gathered in a shared buffer and flushed when a level 1 section
// ends. The root header and footer add the init directive, the diagram keyword and, for the HTML
// variant, the two halves of the page template.
struct MermaidLevelState {
    // This and the next three strings are owned copies, set through set_owned and freed by
    // clear_level. Null means that no id was given or that the copy failed.
    char *node_id;
    char *link_type_text;
    char *src_id;
    char *dest_id;
    // Picks the connector in entity relationship diagrams only. The reset value 0 already means
    // one to zero-or-more.
    int64_t link_type;
    // Together with rounded, remembers which opening bracket the header wrote, so that the footer
    // can write the matching close.
    int text_shape;
    int rounded;
    // Set while the quoted title of a subgraph is unfinished. Values land in the title until the
    // first child section closes it, or the footer if there is no child.
    int subgraph_title_open;
    // Number of entries in the link label, which is also the number of blank lines the footer
    // appends below them.
    int label_lines;
    int suppressed; // a node or subgraph without an id draws nothing
};

struct MermaidContext {
    // Must stay the first member: the AVOption functions find the class of an object through the
    // pointer at its start.
    const AVClass *av_class;
    // Borrowed: stored as given and not freed in mermaid_uninit. It is read again by the root
    // footer, so it has to outlive the printing.
    MermaidDiagramSetup *diagram_config;
    // Raised by node and subgraph headers and lowered by their footers, even when the shape is
    // suppressed, so that the two stay balanced.
    int indent_level;
    int create_html;
    int enable_link_colors;
    // Indexed by section level. A parent's slot keeps its state while a child is open, which lets
    // the child finish the parent's title.
    MermaidLevelState section[SECTION_MAX_NB_LEVELS];
    // Finished link lines waiting for the end of the current level 1 section.
    AVBPrint link_buf;
    // Keys of the form src--dest for links already queued. Unlike link_buf it is not emptied at
    // each flush, so a pair drawn under one level 1 section is not drawn again under a later one.
    AVDictionary *link_dict;
    int template_missing; // the page could not be written: closing fails
};

#define OFFSET(x) offsetof(MermaidContext, x)

static const AVOption mermaid_options[] = {
    {"link_coloring", "enable colored links (requires Mermaid >= 11.5)", OFFSET(enable_link_colors),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass mermaid_class = {
    .class_name = "mermaid",
    .item_name = av_default_item_name,
    .option = mermaid_options,
    .version = LIBAVUTIL_VERSION_INT,
};

static const char *const init_directive_flowchart =
    "%%{init: {\"theme\": \"base\",\"curve\": \"monotoneX\",\"rankSpacing\": 10,\"nodeSpacing\": 10,"
    "\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe UI,sans-serif\",\"themeVariables\": "
    "{ \"clusterBkg\": \"white\", \"primaryBorderColor\": \"gray\", \"lineColor\": \"gray\", "
    "\"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": \"gray\", \"primaryTextColor\": "
    "\"#666\", \"secondaryTextColor\": \"red\" },\"flowchart\": { \"subGraphTitleMargin\": { "
    "\"top\": -15, \"bottom\": 20 }, \"diagramPadding\": 20, \"curve\": \"monotoneX\" } }}%%\n\n";

static const char *const init_directive_er =
    "%%{init: {\"theme\": \"base\",\"layout\": \"elk\",\"curve\": \"monotoneX\",\"rankSpacing\": "
    "65,\"nodeSpacing\": 60,\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe "
    "UI,sans-serif\",\"themeVariables\": { \"clusterBkg\": \"white\", \"primaryBorderColor\": "
    "\"gray\", \"lineColor\": \"gray\", \"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": "
    "\"gray\", \"primaryTextColor\": \"#666\", \"secondaryTextColor\": \"red\" },\"er\": { "
    "\"diagramPadding\": 12, \"entityPadding\": 4, \"minEntityWidth\": 150, \"minEntityHeight\": "
    "20, \"curve\": \"monotoneX\" } }}%%\n\n";

// An invisible node whose label defines the gradients the style sheet uses.
static const char *const gradient_def_line =
    "  gradient_def@{ shape: text, label: \"<svg width='1' height='1' "
    "xmlns='http://www.w3.org/2000/svg'><defs>"
    "<linearGradient id='zq-filtergradient' x1='0%' y1='0%' x2='0%' y2='100%'>"
    "<stop offset='0%' style='stop-color:hsl(0, 0%, 98.6%);'/>"
    "<stop offset='50%' style='stop-color:hsl(0, 0%, 100%);'/>"
    "<stop offset='100%' style='stop-color:hsl(0, 0%, 96.5%);'/>"
    "</linearGradient>"
    "<radialGradient id='zq-radgradient' cx='50%' cy='50%' r='100%' fx='45%' fy='40%'>"
    "<stop offset='25%' stop-color='hsl(0, 0%, 100%)'/>"
    "<stop offset='100%' stop-color='hsl(0, 0%, 96%)'/>"
    "</radialGradient></defs></svg>\" }\n";

// Marks two different slots: the place of the diagram in the page template and the place of the
// style sheet in the init directives above.
static const char *const html_token = "__###__";

// Frees the old string before copying, so src must not point into *dst. A null src just clears the
// field.
static void set_owned(char **dst, const char *src)
{
    av_freep(dst);
    if (src)
        *dst = av_strdup(src);
}

// Leaves every field null or zero, so it can be repeated on the same slot and is used both for
// reuse by the next sibling and for the final cleanup.
static void clear_level(MermaidLevelState *st)
{
    av_freep(&st->node_id);
    av_freep(&st->link_type_text);
    av_freep(&st->src_id);
    av_freep(&st->dest_id);
    st->link_type = 0;
    st->text_shape = 0;
    st->rounded = 0;
    st->subgraph_title_open = 0;
    st->label_lines = 0;
    st->suppressed = 0;
}

// Without a setup the output falls back to a flowchart, so the bare format works even if
// mermaid_set_diagram_setup is not called.
static int diagram_type(const MermaidContext *m)
{
    return m->diagram_config ? m->diagram_config->diagram_type : AV_DIAGRAMTYPE_GRAPH;
}

// Outside values go into HTML label markup: '&', '<' and '>' become entities
// and a double quote (which would end the label) a single quote. Inside the
// page the diagram text is HTML itself, and the diagram library decodes the
// entities of its element once before reading the diagram, so there the
// entities are escaped once more.
static const char *label_escape(AVTextContext *tctx, AVBPrint *dst, const char *src)
{
    // The text is appended to dst and the result points into it, so it lasts only until dst is
    // changed or finalized. For example, a<b becomes a&lt;b in the bare format and a&amp;lt;b in
    // the page.
    const MermaidContext *m = static_cast<const MermaidContext *>(tctx->priv);
    const char *amp = m->create_html ? "&amp;amp;" : "&amp;";
    const char *lt = m->create_html ? "&amp;lt;" : "&lt;";
    const char *gt = m->create_html ? "&amp;gt;" : "&gt;";
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '&': av_bprintf(dst, "%s", amp); break;
        case '<': av_bprintf(dst, "%s", lt); break;
        case '>': av_bprintf(dst, "%s", gt); break;
        case '"': av_bprint_chars(dst, '\'', 1); break;
        default:  av_bprint_chars(dst, *p, 1); break;
        }
    }
    return dst->str;
}

// Expects tctx and m in the calling scope. Level 3 gives six columns; level 0 still gives one
// space, because the width is only a minimum for the printed character.
#define MM_INDENT() writer_printf(tctx, "%*c", m->indent_level * 2, ' ')

static int mermaid_init_common(AVTextContext *tctx)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    av_bprint_init(&m->link_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    return 0;
}

static int mermaid_init(AVTextContext *tctx)
{
    return mermaid_init_common(tctx);
}

static int mermaid_init_html(AVTextContext *tctx)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    // The flag is what separates the two formats from here on: it selects the double escaping and
    // the page template around the diagram.
    m->create_html = 1;
    return mermaid_init_common(tctx);
}

// Releases what the whole run gathered, including strings left in slots whose sections have
// already closed. The print callbacks return nothing, so this is where a missing template slot
// turns into an error code.
static int mermaid_uninit(AVTextContext *tctx)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    if (!m)
        return 0;
    av_bprint_finalize(&m->link_buf, nullptr);
    av_dict_free(&m->link_dict);
    for (int i = 0; i < SECTION_MAX_NB_LEVELS; i++)
        clear_level(&m->section[i]);
    return m->template_missing ? AVERROR(EINVAL) : 0;
}

// Call this before the root section is opened, since the root header already uses the template,
// the style sheet and the diagram type. The formatter check protects the cast below: another
// formatter's private data has a different layout.
void mermaid_set_diagram_setup(AVTextContext *tctx, MermaidDiagramSetup *setup)
{
    if (!tctx || (tctx->formatter != &avtextformatter_mermaid &&
                  tctx->formatter != &avtextformatter_mermaidhtml)) {
        av_log(tctx, AV_LOG_ERROR, "Diagram setup given to a formatter that draws no diagram\n");
        return;
    }
    static_cast<MermaidContext *>(tctx->priv)->diagram_config = setup;
}

// The part of the page template before (or after) the diagram slot, or null
// (logged) when the template has no slot.
static const char *find_html_token(AVTextContext *tctx, const char *tmpl)
{
    // The search ignores case and stops at the first match. Header and footer both come through
    // here, so they split the template at the same point, and a null template counts as one
    // without a slot.
    const char *pos = tmpl ? av_stristr(tmpl, html_token) : nullptr;
    if (!pos) {
        av_log(tctx, AV_LOG_ERROR,
               "Unable to locate the required token (__###__) in the html template.\n");
        static_cast<MermaidContext *>(tctx->priv)->template_missing = 1;
    }
    return pos;
}

static void mermaid_print_root_header(AVTextContext *tctx)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    const MermaidDiagramSetup *setup = m->diagram_config;
    const char *css = setup && setup->css ? setup->css : "";
    int type = diagram_type(m);
    AVBPrint css_buf, directive;

    // The page head has to come out before any diagram text. If the slot is missing, the directive
    // and the diagram keyword are left out as well.
    if (m->create_html) {
        const char *tmpl = setup ? setup->html_template : nullptr;
        const char *pos = find_html_token(tctx, tmpl);
        if (!pos)
            return;
        AVBPrint head;
        av_bprint_init(&head, 0, AV_BPRINT_SIZE_UNLIMITED);
        // The writer takes a terminated string, so the part of the template before the slot is
        // copied out first.
        av_bprint_append_data(&head, tmpl, pos - tmpl);
        writer_put_str(tctx, head.str);
        av_bprint_finalize(&head, nullptr);
    }

    // The style sheet goes inside a quoted string of the init directive.
    av_bprint_init(&css_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    // Line feeds become spaces to keep the directive on one line, and single quotes and
    // backslashes get a backslash in front. For example, content:'x' becomes content:\'x\'.
    for (const char *p = css; *p; p++) {
        if (*p == '\n') {
            av_bprint_chars(&css_buf, ' ', 1);
            continue;
        }
        if (*p == '\'' || *p == '\\')
            av_bprint_chars(&css_buf, '\\', 1);
        av_bprint_chars(&css_buf, *p, 1);
    }

    const char *tmpl = type == AV_DIAGRAMTYPE_ENTITYRELATIONSHIP ? init_directive_er
                                                                 : init_directive_flowchart;
    // Both directives contain the token, so slot is never null. The text is joined from pieces and
    // not used as a format, because printf would shrink its leading %% to a single percent sign.
    const char *slot = strstr(tmpl, html_token);
    av_bprint_init(&directive, 0, AV_BPRINT_SIZE_UNLIMITED);
    av_bprint_append_data(&directive, tmpl, slot - tmpl);
    av_bprintf(&directive, "%s", css_buf.str);
    av_bprintf(&directive, "%s", slot + strlen(html_token));
    writer_put_str(tctx, directive.str);
    av_bprint_finalize(&directive, nullptr);
    av_bprint_finalize(&css_buf, nullptr);

    if (type == AV_DIAGRAMTYPE_ENTITYRELATIONSHIP) {
        writer_put_str(tctx, "erDiagram\n");
    } else {
        writer_put_str(tctx, "flowchart LR\n");
        // The gradient node uses flowchart shape syntax, so it is written for that diagram type
        // only.
        writer_put_str(tctx, gradient_def_line);
    }
}

static void mermaid_print_section_header(AVTextContext *tctx, const void *data_ptr)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    const AVTextSectionData *data = static_cast<const AVTextSectionData *>(data_ptr);
    if (!tf_section_access_ok(tctx))
        return;
    int lvl = tctx->level;
    const AVTextSection *section = tctx->open_sections[lvl];

    // Must come before the parent lookup below, which would index level -1 for the root.
    if (lvl == 0) {
        mermaid_print_root_header(tctx);
        return;
    }

    const AVTextSection *parent = tctx->open_sections[lvl - 1];
    MermaidLevelState *pst = &m->section[lvl - 1];
    MermaidLevelState *st = &m->section[lvl];
    bool flowchart = diagram_type(m) != AV_DIAGRAMTYPE_ENTITYRELATIONSHIP;
    const char *id = data ? data->id : nullptr;

    // The parent's title is still an open quoted string, so it has to end before this child writes
    // its own statement. Once it is closed, later plain values of that subgraph no longer have a
    // place in it.
    if ((parent->flags & SECTION_FLAG_SUBGRAPH) && pst->subgraph_title_open) {
        if (tctx->level_buf[lvl - 1].len)
            writer_put_str(tctx, tctx->level_buf[lvl - 1].str);
        writer_put_str(tctx, "</div>\"]\n");
        pst->subgraph_title_open = 0;
    }

    // The slot may still hold the previous sibling's state. Without the reset its ids could
    // produce a link for this section, or its suppressed flag could hide it.
    clear_level(st);

    if (section->flags & SECTION_FLAG_SUBGRAPH) {
        av_bprint_clear(&tctx->level_buf[lvl]);
        writer_w8(tctx, '\n');
        // Raised even when the id is missing, because the footer lowers it in either case.
        m->indent_level++;
        if (id) {
            MM_INDENT();
            writer_printf(tctx, "subgraph %s[\"<div class=\"zq-%s\">", id, section->name);
            st->subgraph_title_open = 1;
            // Kept for the footer, which needs the id for the class line after the subgraph's end.
            set_owned(&st->node_id, id);
        } else {
            av_log(tctx, AV_LOG_ERROR, "Unable to write subgraph start. Missing id field. Section: %s\n",
                   section->name);
            st->suppressed = 1;
        }
    }

    if (section->flags & SECTION_FLAG_NODE) {
        av_bprint_clear(&tctx->level_buf[lvl]);
        writer_w8(tctx, '\n');
        m->indent_level++;
        if (!id) {
            av_log(tctx, AV_LOG_ERROR, "Unable to write shape start. Missing id field. Section: %s\n",
                   section->name);
            st->suppressed = 1;
        } else {
            set_owned(&st->node_id, id);
            MM_INDENT();
            if (!flowchart) {
                writer_printf(tctx, "%s {\n", id);
            } else if (data->flags & SECTION_DATA_FLAG_TEXT_SHAPE) {
                writer_printf(tctx, "%s@{ shape: text, label: \"", id);
                st->text_shape = 1;
            } else if (data->flags & SECTION_DATA_FLAG_ROUNDED) {
                writer_printf(tctx, "%s([\"", id);
                st->rounded = 1;
            } else {
                writer_printf(tctx, "%s(\"", id);
            }
        }
    }

    // The type becomes a second class name: a section named stream with type video gets the
    // classes zq-stream and video. The closing div in the footer depends on the same flag and
    // suppressed state.
    if ((section->flags & SECTION_FLAG_DIV) && !st->suppressed) {
        if (data && data->type)
            writer_printf(tctx, "<div class=\"zq-%s %s\">", section->name, data->type);
        else
            writer_printf(tctx, "<div class=\"zq-%s\">", section->name);
    }

    if (section->flags & SECTION_FLAG_LINK) {
        // For a link this buffer collects the label, so text from an earlier section at this level
        // must go.
        av_bprint_clear(&tctx->level_buf[lvl]);
        st->label_lines = 0;
        if (data && data->type)
            set_owned(&st->link_type_text, data->type);
    }
}

// Both value callbacks end here; for an integer str is null and num counts, otherwise the reverse.
// Keys that the section declares as ids or link type are stored for the footer and not drawn, and
// one key may fill several of these fields.
static void mermaid_print_value(AVTextContext *tctx, const char *key, const char *str, int64_t num,
                                bool is_int)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    int lvl = tctx->level;
    const AVTextSection *section = tctx->open_sections[lvl];
    MermaidLevelState *st = &m->section[lvl];
    bool flowchart = diagram_type(m) != AV_DIAGRAMTYPE_ENTITYRELATIONSHIP;
    bool matched = false;

    if (section->id_key && !strcmp(key, section->id_key)) {
        // Ids are strings only: an integer under an id key clears the field.
        set_owned(&st->node_id, is_int ? nullptr : str);
        matched = true;
    }
    if (section->dest_id_key && !strcmp(key, section->dest_id_key)) {
        set_owned(&st->dest_id, is_int ? nullptr : str);
        matched = true;
    }
    if (section->src_id_key && !strcmp(key, section->src_id_key)) {
        set_owned(&st->src_id, is_int ? nullptr : str);
        matched = true;
    }
    if (section->linktype_key && !strcmp(key, section->linktype_key)) {
        // A link type given as text counts as 0.
        st->link_type = is_int ? num : 0;
        matched = true;
    }
    // The root has no shape around it, so its values are dropped.
    if (matched || lvl == 0)
        return;

    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    // Node and div come before link, so a section that is also a node shows its values in the
    // shape and leaves the link label empty.
    if ((section->flags & (SECTION_FLAG_NODE | SECTION_FLAG_DIV)) ||
        ((section->flags & SECTION_FLAG_SUBGRAPH) && st->subgraph_title_open)) {
        if (st->suppressed) {
            // no shape to put the entry in
        } else if (flowchart) {
            // Integers show their key and strings only their text: width 1280 reads "width: 1280",
            // while the codec name h264 reads "h264".
            if (is_int)
                writer_printf(tctx, "<span class=\"%s\">%s: %" PRId64 "</span>", key, key, num);
            else
                writer_printf(tctx, "<span class=\"%s\">%s</span>", key, label_escape(tctx, &buf, str));
        } else if (!is_int && key[0] != '_') {
            // Entity rows leave out integers and keys that start with an underscore. The marker
            // comes from comparing values: with node id S1, a row whose value is S1 is marked PK,
            // and one equal to a link end is marked FK. The ids must have been stored before the
            // row arrives for this to work.
            const char *marker = "";
            if (st->node_id && !strcmp(str, st->node_id))
                marker = "PK";
            else if ((st->dest_id && !strcmp(str, st->dest_id)) ||
                     (st->src_id && !strcmp(str, st->src_id)))
                marker = "FK";
            MM_INDENT();
            writer_printf(tctx, "    %s %s %s\n", key, label_escape(tctx, &buf, str), marker);
        }
    } else if (section->flags & SECTION_FLAG_LINK) {
        AVBPrint *label = &tctx->level_buf[lvl];
        // A line break goes between entries and not before the first one.
        if (label->len)
            av_bprintf(label, "%s", "<br>");
        if (is_int)
            av_bprintf(label, "<span>%s: %" PRId64 "</span>", key, num);
        else
            av_bprintf(label, "<span>%s</span>", label_escape(tctx, &buf, str));
        st->label_lines++;
    }
    av_bprint_finalize(&buf, nullptr);
}

static void mermaid_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    mermaid_print_value(tctx, key, value, 0, false);
}

static void mermaid_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    mermaid_print_value(tctx, key, nullptr, value, true);
}

// Attaches the style class in a statement of its own, for shapes that do not carry it on their
// closing line. Without an id there is nothing to refer to.
static void write_class_line(AVTextContext *tctx, const MermaidLevelState *st,
                             const AVTextSection *section)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    if (!st->node_id)
        return;
    MM_INDENT();
    writer_printf(tctx, "class %s zq-%s\n", st->node_id, section->name);
}

static void mermaid_print_section_footer(AVTextContext *tctx)
{
    MermaidContext *m = static_cast<MermaidContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    int lvl = tctx->level;
    const AVTextSection *section = tctx->open_sections[lvl];
    MermaidLevelState *st = &m->section[lvl];
    bool flowchart = diagram_type(m) != AV_DIAGRAMTYPE_ENTITYRELATIONSHIP;

    if (lvl > 0) {
        // The div was opened inside the node's label, so it has to be closed before the label's
        // quote is.
        if ((section->flags & SECTION_FLAG_DIV) && !st->suppressed)
            writer_put_str(tctx, "</div>");

        if (section->flags & SECTION_FLAG_NODE) {
            if (!st->suppressed) {
                if (!flowchart) {
                    MM_INDENT();
                    writer_put_str(tctx, "}\n\n");
                } else if (st->text_shape) {
                    // Each closing matches one opening in the header: a brace for the text shape,
                    // a bracket and parenthesis for the rounded one, a single parenthesis for the
                    // plain one.
                    writer_put_str(tctx, "\"}\n");
                    write_class_line(tctx, st, section);
                } else if (st->rounded) {
                    writer_printf(tctx, "\"]):::zq-%s\n", section->name);
                } else {
                    writer_printf(tctx, "\"):::zq-%s\n", section->name);
                }
            }
            // Lowered only after the closing lines are written, so that they line up with the
            // opening line.
            m->indent_level--;
        } else if (section->flags & SECTION_FLAG_SUBGRAPH) {
            if (!st->suppressed) {
                // Still open only if the subgraph had no child section to close it.
                if (st->subgraph_title_open) {
                    if (tctx->level_buf[lvl].len)
                        writer_put_str(tctx, tctx->level_buf[lvl].str);
                    writer_put_str(tctx, "</div>\"]\n");
                    st->subgraph_title_open = 0;
                }
                MM_INDENT();
                writer_put_str(tctx, "end\n");
                write_class_line(tctx, st, section);
            }
            m->indent_level--;
        }

        // A link needs both ends; with one missing, it is silently left out.
        if ((section->flags & SECTION_FLAG_LINK) && st->src_id && st->dest_id) {
            char *pair = av_asprintf("%s--%s", st->src_id, st->dest_id);
            // Only the first link for a pair is queued, together with its label. If the key cannot
            // be allocated, the link is skipped.
            if (pair && !av_dict_get(m->link_dict, pair, nullptr, 0)) {
                av_dict_set(&m->link_dict, pair, "1", 0);
                if (flowchart) {
                    // With ends A and B and type video, the line reads A video-A-B@== "label" ==>
                    // B. Without colours and label the pieces join to A ==> B.
                    if (st->link_type_text && m->enable_link_colors)
                        av_bprintf(&m->link_buf, "\n  %s %s-%s-%s@==", st->src_id,
                                   st->link_type_text, st->src_id, st->dest_id);
                    else
                        av_bprintf(&m->link_buf, "\n  %s ==", st->src_id);
                    if (tctx->level_buf[lvl].len) {
                        av_bprintf(&m->link_buf, " \"%s", tctx->level_buf[lvl].str);
                        // Adds one blank line per entry, so a label with two entries is followed
                        // by two blank lines inside the same quotes.
                        for (int i = 0; i < st->label_lines; i++)
                            av_bprintf(&m->link_buf, "%s", "<br>&nbsp;");
                        av_bprintf(&m->link_buf, "%s", "\" ==");
                    }
                    av_bprintf(&m->link_buf, "> %s", st->dest_id);
                } else {
                    av_bprintf(&m->link_buf, "\n  %s", st->src_id);
                    // Two bars mean exactly one, and a circle with a brace means zero or more.
                    // Type 1 with ends A and B gives A }o--|| B, many to one; values not listed,
                    // such as 2, give one to one.
                    switch (st->link_type) {
                    case 0: av_bprintf(&m->link_buf, "%s", " ||--o{ "); break;
                    case 1: av_bprintf(&m->link_buf, "%s", " }o--|| "); break;
                    case 3: av_bprintf(&m->link_buf, "%s", " }o--o{ "); break;
                    default: av_bprintf(&m->link_buf, "%s", " ||--|| "); break;
                    }
                    av_bprintf(&m->link_buf, "%s : \"\"", st->dest_id);
                }
            }
            // The dictionary made its own copy of the key, so this one is released whether or not
            // the link was new.
            av_free(pair);
        }
    }

    if (lvl == 0) {
        writer_w8(tctx, '\n');
        if (m->create_html) {
            const char *tmpl = m->diagram_config ? m->diagram_config->html_template : nullptr;
            const char *pos = find_html_token(tctx, tmpl);
            // Continues the template right after the slot, which completes the page.
            if (pos)
                writer_put_str(tctx, pos + strlen(html_token));
        }
    } else if (lvl == 1) {
        // Queued links come out only now, when the shapes of this level 1 section are closed.
        // Written as each link section ended, they could fall inside a shape that is still open.
        if (m->link_buf.len) {
            writer_put_str(tctx, m->link_buf.str);
            av_bprint_clear(&m->link_buf);
        }
        writer_w8(tctx, '\n');
    }
}

const AVTextFormatDef avtextformatter_mermaid = {
    .priv_class = &mermaid_class,
    .priv_size = sizeof(MermaidContext),
    .name = "mermaid",
    .init = mermaid_init,
    .uninit = mermaid_uninit,
    .print_section_header = mermaid_print_section_header,
    .print_section_footer = mermaid_print_section_footer,
    .print_integer = mermaid_print_int,
    .print_string = mermaid_print_str,
    .flags = FMT_FLAG_DIAGRAM,
};

// Differs from the bare format only in its name and init function. Both definitions must be
// accepted by mermaid_set_diagram_setup, which compares their addresses.
const AVTextFormatDef avtextformatter_mermaidhtml = {
    .priv_class = &mermaid_class,
    .priv_size = sizeof(MermaidContext),
    .name = "mermaidhtml",
    .init = mermaid_init_html,
    .uninit = mermaid_uninit,
    .print_section_header = mermaid_print_section_header,
    .print_section_footer = mermaid_print_section_footer,
    .print_integer = mermaid_print_int,
    .print_string = mermaid_print_str,
    .flags = FMT_FLAG_DIAGRAM,
};
