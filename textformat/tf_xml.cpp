// "xml": one XML document; plain sections become elements whose entries are
// attributes, arrays and tag sections become element lists.
#include "tf_internal.h"

#include <cinttypes>
#include <cstring>

// Writes the section tree as one XML document while it is walked. A plain section leaves its start
// tag open so that its values can be added as attributes; the next child or its own footer then
// ends the tag. Array and variable-field sections end their start tag at once and hold child
// elements instead. The flag for the unfinished tag is shared by header and footer, so the values
// of a plain section have to arrive before its first child section.
struct XMLContext {
    // Has to be the first member, because the AVOption functions read the class pointer from the
    // start of the object.
    const AVClass *av_class;
    // Nonzero while the innermost start tag still lacks its closing bracket. It also tells the
    // footer that the element had no children.
    int within_tag;
    int indent_level;
    // Affects the root element only: its prefix and its namespace attributes.
    int fully_qualified;
    int xsd_strict;
};

#define OFFSET(x) offsetof(XMLContext, x)

// The short names q and x write to the same fields as the long ones, so if both are given the one
// applied last counts.
static const AVOption xml_options[] = {
    {"fully_qualified", "specify if the output should be fully qualified", OFFSET(fully_qualified),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"q", "specify if the output should be fully qualified", OFFSET(fully_qualified),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"xsd_strict", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, 0, nullptr},
    {"x", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass xml_class = {
    .class_name = "xml",
    .item_name = av_default_item_name,
    .option = xml_options,
    .version = LIBAVUTIL_VERSION_INT,
};

// The namespace of the prober's output schema (ours; no schema file is shipped).
#define XML_SCHEMA_NAMESPACE "urn:zqtools:scopix"

// Strict output implies the qualified root, so that option is switched on here. Units and prefixes
// turn plain numbers into formatted text, so either one makes init fail; if both are set, the
// message names only the unit option.
static int xml_init(AVTextContext *tctx)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    if (xml->xsd_strict) {
        xml->fully_qualified = 1;
        if (tctx->settings.show_unit || tctx->settings.use_prefix) {
            const char *opt = tctx->settings.show_unit ? "unit" : "prefix";
            av_log(tctx, AV_LOG_ERROR,
                   "XSD-compliant output selected but option '%s' was selected, XML output may be "
                   "non-compliant.\nYou need to disable such option with '-no%s'\n",
                   opt, opt);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// The library's XML escape (with double quotes) after the control bytes that
// XML forbids have been replaced, so the document stays well-formed. Every
// value lands in an attribute, where a reader turns a raw tab, line feed or
// carriage return into a space: those three are written as character
// references so multi-line titles and comments keep their line breaks.
static const char *xml_escape(AVTextContext *tctx, AVBPrint *dst, const char *src)
{
    // Collects a run of ordinary text to be escaped in one go. The replacement text goes through
    // it too and is therefore escaped; without a configured replacement, forbidden bytes are
    // dropped.
    AVBPrint clean;
    const char *repl = tctx->string_validation_replacement ? tctx->string_validation_replacement : "";
    av_bprint_init(&clean, 1, AV_BPRINT_SIZE_UNLIMITED);
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters stay above 32.
    // As signed values they would be negative and be taken for control bytes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; p++) {
        if (*p == '\t' || *p == '\n' || *p == '\r') {
            // The pending run must be flushed first to keep the order. The reference then goes
            // straight to dst, since escaping it would turn its ampersand into text: a, line feed,
            // b< becomes a&#10;b&lt;.
            av_bprint_escape(dst, clean.str, nullptr, AV_ESCAPE_MODE_XML,
                             AV_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
            av_bprint_clear(&clean);
            av_bprintf(dst, "&#%d;", *p);
        } else if (*p < 32) {
            av_bprintf(&clean, "%s", repl);
        } else {
            av_bprint_chars(&clean, *p, 1);
        }
    }
    // Flushes what follows the last tab or line break, or the whole text if there was none.
    av_bprint_escape(dst, clean.str, nullptr, AV_ESCAPE_MODE_XML, AV_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
    av_bprint_finalize(&clean, nullptr);
    return dst->str;
}

// Expects tctx and xml in the calling scope. Elements directly below the root are at level 1 and
// start after four spaces.
#define XML_INDENT() writer_printf(tctx, "%*c", xml->indent_level * 4, ' ')

static void xml_print_section_header(AVTextContext *tctx, const void *data)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);

    // The root returns before the indent is raised, so its children start at level 1.
    if (tctx->level == 0) {
        const char *qual = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                           "xmlns:scopix=\"" XML_SCHEMA_NAMESPACE "\" "
                           "xsi:schemaLocation=\"" XML_SCHEMA_NAMESPACE " scopix.xsd\"";
        writer_put_str(tctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        writer_printf(tctx, "<%sscopix%s>\n", xml->fully_qualified ? "scopix:" : "",
                      xml->fully_qualified ? qual : "");
        return;
    }

    // A child follows, so the start tag left open by the enclosing section has to end before the
    // child's tag begins.
    if (xml->within_tag) {
        xml->within_tag = 0;
        writer_put_str(tctx, ">\n");
    }
    // Puts an empty line between the children of a wrapper, but not before the first.
    if (parent && (parent->flags & SECTION_FLAG_WRAPPER) && tctx->item_count[tctx->level - 1])
        writer_w8(tctx, '\n');
    xml->indent_level++;

    if (section->flags & (SECTION_FLAG_ARRAY | SECTION_FLAG_VARIABLE_FIELDS)) {
        XML_INDENT();
        writer_printf(tctx, "<%s", section->name);
        if (section->flags & SECTION_FLAG_HAS_TYPE) {
            AVBPrint buf;
            // The type attribute is written even when no type is known, with an empty value.
            const char *type = section->get_type ? section->get_type(data) : nullptr;
            av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
            writer_printf(tctx, " type=\"%s\"", xml_escape(tctx, &buf, type ? type : ""));
            av_bprint_finalize(&buf, nullptr);
        }
        // The tag ends here and within_tag stays 0, so the footer writes a separate end tag even
        // if the element remains empty.
        writer_put_str(tctx, ">\n");
    } else {
        XML_INDENT();
        // The trailing space already separates the name from the first attribute, which is why the
        // value callback adds none before it.
        writer_printf(tctx, "<%s ", section->name);
        xml->within_tag = 1;
    }
}

static void xml_print_section_footer(AVTextContext *tctx)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];

    if (tctx->level == 0) {
        // The prefix has to match the one in the root start tag, or the document is not
        // well-formed.
        writer_printf(tctx, "</%sscopix>\n", xml->fully_qualified ? "scopix:" : "");
    } else if (xml->within_tag) {
        // No child has ended the start tag, so the element closes itself: a stream with index 0
        // becomes <stream index="0"/>.
        xml->within_tag = 0;
        writer_put_str(tctx, "/>\n");
        xml->indent_level--;
    } else {
        XML_INDENT();
        writer_printf(tctx, "</%s>\n", section->name);
        xml->indent_level--;
    }
}

static void xml_print_value(AVTextContext *tctx, const char *key, const char *str, int64_t num,
                            bool is_int)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];

    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    if (section->flags & SECTION_FLAG_VARIABLE_FIELDS) {
        // The entry is an element one step below its section, so the indent is raised for this
        // line only.
        xml->indent_level++;
        XML_INDENT();
        writer_printf(tctx, "<%s key=\"%s\"",
                      section->element_name ? section->element_name : section->name,
                      xml_escape(tctx, &buf, key));
        // xml_escape appends, so without this the value would come out with the key in front of
        // it. The key has already been written by now.
        av_bprint_clear(&buf);
        if (is_int)
            writer_printf(tctx, " value=\"%" PRId64 "\"/>\n", num);
        else
            writer_printf(tctx, " value=\"%s\"/>\n", xml_escape(tctx, &buf, str));
        xml->indent_level--;
    } else {
        if (tctx->item_count[tctx->level])
            writer_w8(tctx, ' ');
        // The key is written unescaped as the attribute name, so it must be a valid XML name.
        if (is_int)
            writer_printf(tctx, "%s=\"%" PRId64 "\"", key, num);
        else
            writer_printf(tctx, "%s=\"%s\"", key, xml_escape(tctx, &buf, str));
    }
    av_bprint_finalize(&buf, nullptr);
}

static void xml_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    xml_print_value(tctx, key, value, 0, false);
}

static void xml_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    xml_print_value(tctx, key, nullptr, value, true);
}

// No uninit is needed, since the context holds only numbers and the class pointer.
const AVTextFormatDef avtextformatter_xml = {
    .priv_class = &xml_class,
    .priv_size = sizeof(XMLContext),
    .name = "xml",
    .init = xml_init,
    .uninit = nullptr,
    .print_section_header = xml_print_section_header,
    .print_section_footer = xml_print_section_footer,
    .print_integer = xml_print_int,
    .print_string = xml_print_str,
    .flags = FMT_FLAG_MIXED_ARRAYS,
};
