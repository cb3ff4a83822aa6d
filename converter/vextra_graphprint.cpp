// The execution-graph printer: one structured document describing the run
// (filter graphs with their pads and negotiated links, input files and
// streams, decoders, encoders, output files and streams, and the stream
// links), in any format of the text output. Each filter graph prints itself
// into its own buffer on its own thread whenever it is configured; the main
// thread assembles the buffers and the file sections after the run.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "vextra.h"
#include "vextra_graphprint.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "avtextformat.h"
#include "avtextwriters.h"
#include "resource_manager.h"

// Section ids double as row positions in graph_sections, so a new id needs a row at the same place
// in the table and a matching GRAPH_SECTION_COUNT.
enum {
    SECTION_ID_ROOT,
    SECTION_ID_FILTERGRAPHS,
    SECTION_ID_FILTERGRAPH,
    SECTION_ID_GRAPH_INPUTS,
    SECTION_ID_GRAPH_INPUT,
    SECTION_ID_GRAPH_OUTPUTS,
    SECTION_ID_GRAPH_OUTPUT,
    SECTION_ID_FILTERS,
    SECTION_ID_FILTER,
    SECTION_ID_FILTER_INPUTS,
    SECTION_ID_FILTER_INPUT,
    SECTION_ID_FILTER_OUTPUTS,
    SECTION_ID_FILTER_OUTPUT,
    SECTION_ID_HWFRAMESCONTEXT,
    SECTION_ID_INPUTFILES,
    SECTION_ID_INPUTFILE,
    SECTION_ID_INPUTSTREAMS,
    SECTION_ID_INPUTSTREAM,
    SECTION_ID_OUTPUTFILES,
    SECTION_ID_OUTPUTFILE,
    SECTION_ID_OUTPUTSTREAMS,
    SECTION_ID_OUTPUTSTREAM,
    SECTION_ID_STREAMLINKS,
    SECTION_ID_STREAMLINK,
    SECTION_ID_DECODERS,
    SECTION_ID_DECODER,
    SECTION_ID_ENCODERS,
    SECTION_ID_ENCODER,
};

// One-letter flag names keep the table rows short. They are undefined right after the table,
// because macros this short would otherwise rewrite unrelated identifiers further down.
#define W SECTION_FLAG_WRAPPER
#define A SECTION_FLAG_ARRAY
#define V SECTION_FLAG_VARIABLE_FIELDS
#define N SECTION_FLAG_NODE
#define L SECTION_FLAG_LINK
#define D SECTION_FLAG_DIV
#define S SECTION_FLAG_SUBGRAPH

// Rows follow the order of the enum, and each child list ends with -1. The trailing strings name
// keys that the print functions emit: a filter_input row, for example, links source_filter_id to
// filter_id, both written by print_filter. Renaming a key there without renaming it here breaks
// the tie between the two. Too few rows would still compile and leave zeroed entries at the end.
static const AVTextSection graph_sections[GRAPH_SECTION_COUNT] = {
    { SECTION_ID_ROOT, "root", W,
      { SECTION_ID_FILTERGRAPHS, SECTION_ID_INPUTFILES, SECTION_ID_OUTPUTFILES,
        SECTION_ID_DECODERS, SECTION_ID_ENCODERS, SECTION_ID_STREAMLINKS, -1 } },
    { SECTION_ID_FILTERGRAPHS, "graphs", A, { SECTION_ID_FILTERGRAPH, -1 } },
    { SECTION_ID_FILTERGRAPH, "graph", V,
      { SECTION_ID_GRAPH_INPUTS, SECTION_ID_GRAPH_OUTPUTS, SECTION_ID_FILTERS, -1 },
      "graph_info" },
    { SECTION_ID_GRAPH_INPUTS, "graph_inputs", A, { SECTION_ID_GRAPH_INPUT, -1 }, nullptr,
      nullptr, nullptr, "id" },
    { SECTION_ID_GRAPH_INPUT, "graph_input", 0, { -1 }, nullptr, nullptr, nullptr, "filter_id" },
    { SECTION_ID_GRAPH_OUTPUTS, "graph_outputs", A, { SECTION_ID_GRAPH_OUTPUT, -1 }, nullptr,
      nullptr, nullptr, "id" },
    { SECTION_ID_GRAPH_OUTPUT, "graph_output", 0, { -1 }, nullptr, nullptr, nullptr, "filter_id" },
    { SECTION_ID_FILTERS, "filters", A | S, { SECTION_ID_FILTER, -1 }, nullptr, nullptr, nullptr,
      "graph_id" },
    { SECTION_ID_FILTER, "filter", N | D, { SECTION_ID_FILTER_INPUTS, SECTION_ID_FILTER_OUTPUTS, -1 },
      nullptr, nullptr, nullptr, "filter_id" },
    { SECTION_ID_FILTER_INPUTS, "filter_inputs", A, { SECTION_ID_FILTER_INPUT, -1 } },
    { SECTION_ID_FILTER_INPUT, "filter_input", L, { SECTION_ID_HWFRAMESCONTEXT, -1 }, nullptr,
      nullptr, nullptr, "filter_id", "source_filter_id", "filter_id" },
    { SECTION_ID_FILTER_OUTPUTS, "filter_outputs", A, { SECTION_ID_FILTER_OUTPUT, -1 } },
    { SECTION_ID_FILTER_OUTPUT, "filter_output", L, { SECTION_ID_HWFRAMESCONTEXT, -1 }, nullptr,
      nullptr, nullptr, "filter_id", "filter_id", "dest_filter_id" },
    { SECTION_ID_HWFRAMESCONTEXT, "hw_frames_context", 0, { -1 } },
    { SECTION_ID_INPUTFILES, "inputfiles", A | S, { SECTION_ID_INPUTFILE, -1 }, nullptr, nullptr,
      nullptr, "id" },
    { SECTION_ID_INPUTFILE, "inputfile", S, { SECTION_ID_INPUTSTREAMS, -1 }, nullptr, nullptr,
      nullptr, "id" },
    { SECTION_ID_INPUTSTREAMS, "inputstreams", A | S, { SECTION_ID_INPUTSTREAM, -1 }, nullptr,
      nullptr, nullptr, "id" },
    { SECTION_ID_INPUTSTREAM, "inputstream", N | D, { -1 }, nullptr, nullptr, nullptr, "id" },
    { SECTION_ID_OUTPUTFILES, "outputfiles", A | S, { SECTION_ID_OUTPUTFILE, -1 }, nullptr,
      nullptr, nullptr, "id" },
    { SECTION_ID_OUTPUTFILE, "outputfile", S, { SECTION_ID_OUTPUTSTREAMS, -1 }, nullptr, nullptr,
      nullptr, "id" },
    { SECTION_ID_OUTPUTSTREAMS, "outputstreams", A | S, { SECTION_ID_OUTPUTSTREAM, -1 }, nullptr,
      nullptr, nullptr, "id" },
    { SECTION_ID_OUTPUTSTREAM, "outputstream", N | D, { -1 }, nullptr, nullptr, nullptr, "id" },
    { SECTION_ID_STREAMLINKS, "streamlinks", A, { SECTION_ID_STREAMLINK, -1 } },
    { SECTION_ID_STREAMLINK, "streamlink", L, { -1 }, nullptr, nullptr, nullptr, nullptr,
      "source_stream_id", "dest_stream_id" },
    { SECTION_ID_DECODERS, "decoders", A | S, { SECTION_ID_DECODER, -1 } },
    { SECTION_ID_DECODER, "decoder", N | D | L, { -1 }, nullptr, nullptr, nullptr, "id",
      "source_id", "id" },
    { SECTION_ID_ENCODERS, "encoders", A | S, { SECTION_ID_ENCODER, -1 } },
    { SECTION_ID_ENCODER, "encoder", N | D | L, { -1 }, nullptr, nullptr, nullptr, "id", "id",
      "dest_id" },
};

#undef W
#undef A
#undef V
#undef N
#undef L
#undef D
#undef S

// Hands out the static table itself, so the caller must not free it; it has GRAPH_SECTION_COUNT
// rows.
const AVTextSection *graph_printer_sections(void)
{
    return graph_sections;
}

// State of one printing pass. It is allocated zeroed, which lets graph_printer_close work on a
// printer that was only partly set up. The target buffer is not held here, since it belongs to the
// caller and outlives the printer.
struct GraphPrinter {
    AVTextContext *tfc;
    AVTextWriterContext *wctx;
    // Its address is given to the text context; as a member it lives until graph_printer_close has
    // closed that context.
    MermaidDiagramSetup diagram_config;
    // Number put in front of ids so that equal filter names from different printing passes stay
    // distinct in the joined document.
    int id_prefix_num;
    int is_diagram;
    // Flags for secondary fields: PRINT_FLAG_OPTIONAL for diagram formats, 0 otherwise, in which
    // case those fields are printed like the rest.
    int opt_flags;
    // Set for diagram formats: the filters at the graph's ends are left out, and their neighbours
    // refer to the labelled input and output ids instead.
    int skip_buffer_filters;
    AVBPrint pbuf;
};

// Shared by all printing passes. It is atomic because filter graphs print on their own threads,
// and two of them drawing the same number would produce clashing ids.
static std::atomic<int> prefix_num{0};

static const char *media_type_name(int type)
{
    const char *s = av_get_media_type_string((enum AVMediaType)type);
    return s ? s : "unknown";
}

// Replaces each byte outside ASCII letters and digits with an underscore, so "scale@1" becomes
// "scale_1". Null gives an empty string. Different names can map to the same result, for instance
// "a:b" and "a.b". A multi-byte character yields one underscore per byte.
static std::string sanitized(const char *name)
{
    std::string s = name ? name : "";
    for (char &c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    return s;
}

// With prefix number 3, the name "scale@1" becomes "G3_scale_1". The number is the same throughout
// one pass, so a reference built from a neighbour's name matches the id that neighbour prints for
// itself. A null name leaves just "G3_".
static std::string prefixed_id(const GraphPrinter *gp, const char *name)
{
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "G%d_", gp->id_prefix_num);
    return prefix + sanitized(name);
}

// The format must take int arguments and no more than two. Callers with a single placeholder pass
// 0 as the second value, which printf-style formatting ignores. Results are cut at 63 characters.
static std::string fmt(const char *f, int a, int b)
{
    char buf[64];
    snprintf(buf, sizeof(buf), f, a, b);
    return buf;
}

static void section_open(GraphPrinter *gp, int id, const char *data_id = nullptr,
                         const char *type = nullptr, int flags = 0)
{
    AVTextSectionData data = { data_id, type, flags };
    // Section data is passed only when at least one of the three values is set; otherwise the
    // formatter gets a null pointer rather than an empty structure.
    avtextformat_section_begin(gp->tfc, data_id || type || flags ? &data : nullptr, id);
}

static void section_close(GraphPrinter *gp)
{
    avtextformat_section_end(gp->tfc);
}

// Null values are printed as empty strings, so callers can pass optional library strings such as a
// filter's description without checking them first.
static void put_str(GraphPrinter *gp, const char *key, const char *val, int flags = 0)
{
    avtextformat_print_string(gp->tfc, key, val ? val : "", flags);
}

static void put_str(GraphPrinter *gp, const char *key, const std::string &val, int flags = 0)
{
    avtextformat_print_string(gp->tfc, key, val.c_str(), flags);
}

static void put_int(GraphPrinter *gp, const char *key, int64_t val, int flags = 0)
{
    avtextformat_print_int(gp->tfc, key, val, flags);
}

// Releases whatever graph_printer_open managed to create and sets the caller's pointer to null.
// The text context goes first because it was opened on top of the writer. The target buffer is
// left alone, so the text written so far can still be used afterwards.
static void graph_printer_close(GraphPrinter **pgp)
{
    GraphPrinter *gp = *pgp;
    if (!gp)
        return;
    if (gp->tfc)
        avtextformat_close(&gp->tfc);
    if (gp->wctx)
        avtextwriter_close(&gp->wctx);
    av_bprint_finalize(&gp->pbuf, nullptr);
    av_freep(pgp);
}

// Sets up a printer that writes into target. The target is initialised before anything can fail,
// so callers may finalise it whatever this returns; any earlier content must have been released
// beforehand, since the initialisation does not free it. On failure *pgp stays null and nothing
// needs closing.
static int graph_printer_open(GraphPrinter **pgp, AVBPrint *target)
{
    const char *w_name = print_graphs_format ? print_graphs_format : "json";
    AVTextContextSettings settings = {};
    int ret;

    *pgp = nullptr;
    av_bprint_init(target, 0, AV_BPRINT_SIZE_UNLIMITED);

    const AVTextFormatDef *formatter = avtextformat_find_formatter(w_name);
    if (!formatter) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter graph output format with name '%s'\n",
               w_name);
        return AVERROR(EINVAL);
    }

    GraphPrinter *gp = static_cast<GraphPrinter *>(av_mallocz(sizeof(*gp)));
    if (!gp)
        return AVERROR(ENOMEM);
    av_bprint_init(&gp->pbuf, 0, AV_BPRINT_SIZE_UNLIMITED);

    ret = avtextwriter_create_buffer(&gp->wctx, target);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "avtextwriter_create_buffer failed. Error code %d\n", ret);
        graph_printer_close(&gp);
        return AVERROR(EINVAL);
    }

    // Text after the first '=' is passed on as the formatter's options; without an '=' the options
    // pointer stays null.
    const char *w_args = strchr(w_name, '=');
    if (w_args)
        w_args++;

    settings.show_optional_fields = -1;
    // A diagram format changes more than syntax: units are turned on, which merges some fields in
    // print_link_params, and further down secondary fields become optional and the end filters are
    // skipped.
    gp->is_diagram = !!(formatter->flags & FMT_FLAG_DIAGRAM);
    if (gp->is_diagram)
        settings.show_unit = 1;

    ret = avtextformat_open(&gp->tfc, formatter, gp->wctx, w_args, graph_sections,
                            GRAPH_SECTION_COUNT, &settings, nullptr);
    if (ret < 0) {
        graph_printer_close(&gp);
        return ret;
    }

    // Drawn only after the setup steps that can fail, so an unsuccessful open uses up no number.
    gp->id_prefix_num = prefix_num.fetch_add(1);

    if (gp->is_diagram) {
        gp->opt_flags = PRINT_FLAG_OPTIONAL;
        gp->skip_buffer_filters = 1;
        // Compared by address, which picks out these two formatter objects among the diagram
        // formats. The stylesheet goes to both, the page template only to the HTML one.
        if (formatter == &avtextformatter_mermaid || formatter == &avtextformatter_mermaidhtml) {
            gp->diagram_config.diagram_type = AV_DIAGRAMTYPE_GRAPH;
            gp->diagram_config.css = resource_get(RESOURCE_GRAPH_CSS);
            if (formatter == &avtextformatter_mermaidhtml)
                gp->diagram_config.html_template = resource_get(RESOURCE_GRAPH_HTML);
            mermaid_set_diagram_setup(gp->tfc, &gp->diagram_config);
        }
    }

    *pgp = gp;
    return 0;
}

// ---------------------------------------------------------------------------
// Filter graphs.

static void print_hw_frames_context(GraphPrinter *gp, AVBufferRef *hw_frames_ref)
{
    // For a hardware frames reference, the buffer's data pointer is the AVHWFramesContext itself.
    const AVHWFramesContext *hwfc = reinterpret_cast<const AVHWFramesContext *>(hw_frames_ref->data);
    if (!hwfc->device_ctx)
        return;
    const int opt = gp->opt_flags;
    section_open(gp, SECTION_ID_HWFRAMESCONTEXT);
    put_int(gp, "has_hw_frames_context", 1, opt);
    put_str(gp, "hw_device_type", av_hwdevice_get_type_name(hwfc->device_ctx->type));
    // The descriptor lookup returns null for an unset or unknown format, in which case the name
    // fields are left out.
    const AVPixFmtDescriptor *hw = av_pix_fmt_desc_get(hwfc->format);
    if (hw) {
        put_str(gp, "hw_pixel_format", hw->name);
        if (hw->alias)
            put_str(gp, "hw_pixel_format_alias", hw->alias, opt);
    }
    const AVPixFmtDescriptor *sw = av_pix_fmt_desc_get(hwfc->sw_format);
    if (sw) {
        put_str(gp, "sw_pixel_format", sw->name);
        if (sw->alias)
            put_str(gp, "sw_pixel_format_alias", sw->alias, opt);
    }
    put_int(gp, "width", hwfc->width, opt);
    put_int(gp, "height", hwfc->height, opt);
    put_int(gp, "initial_pool_size", hwfc->initial_pool_size, opt);
    section_close(gp);
}

// Writes the negotiated properties of one link into the section that is currently open.
// print_filter calls it for both ends, so a link between two printed filters appears twice: as an
// output of one and as an input of the other.
static void print_link_params(GraphPrinter *gp, const AVFilterLink *link)
{
    const int opt = gp->opt_flags;
    const int units = gp->tfc->settings.show_unit;
    char buf[128];

    put_str(gp, "media_type", media_type_name(link->type), opt);

    if (link->type == AVMEDIA_TYPE_VIDEO || link->type == AVMEDIA_TYPE_SUBTITLE) {
        if (link->type == AVMEDIA_TYPE_VIDEO) {
            const AVHWFramesContext *hwfc =
                link->hw_frames_ctx
                    ? reinterpret_cast<const AVHWFramesContext *>(link->hw_frames_ctx->data)
                    : nullptr;
            const char *hw_name = hwfc ? av_get_pix_fmt_name(hwfc->format) : nullptr;
            const char *sw_name = hwfc ? av_get_pix_fmt_name(hwfc->sw_format) : nullptr;
            // Hardware frames show both formats, such as "cuda | nv12", where the second is the
            // layout of the data behind the surface. If either name is unknown, the link's own
            // format is used, and "?" if that has no name either.
            if (hw_name && sw_name) {
                snprintf(buf, sizeof(buf), "%s | %s", hw_name, sw_name);
                put_str(gp, "format", buf);
            } else {
                const char *name = av_get_pix_fmt_name((enum AVPixelFormat)link->format);
                put_str(gp, "format", name ? name : "?");
            }
        }
        // A size with a zero side is not printed at all. Otherwise 1920 by 1080 becomes one
        // "1920x1080" field when units are on, and separate width and height numbers when they are
        // off.
        if (link->w && link->h) {
            if (units) {
                snprintf(buf, sizeof(buf), "%dx%d", link->w, link->h);
                put_str(gp, "size", buf);
            } else {
                put_int(gp, "width", link->w);
                put_int(gp, "height", link->h);
            }
        }
        if (link->type == AVMEDIA_TYPE_VIDEO)
            avtextformat_print_rational(gp->tfc, "sar", link->sample_aspect_ratio, ':');
        // Links of the installed filter library carry no colour range or
        // colour space: those entries cannot be printed.
    } else if (link->type == AVMEDIA_TYPE_AUDIO) {
        char layout[64] = "";
        av_channel_layout_describe(&link->ch_layout, layout, sizeof(layout));
        put_str(gp, "channel_layout", layout);
        avtextformat_print_unit_int(gp->tfc, "channels", link->ch_layout.nb_channels,
                                    AV_TEXTFORMAT_VALUE_FMT_INT, "ch");
        if (units) {
            // Integer arithmetic with one decimal, cut rather than rounded: 44100 gives "44.1
            // kHz", 48000 gives "48.0 kHz" and 22050 gives "22.0 kHz".
            snprintf(buf, sizeof(buf), "%d.%d kHz", link->sample_rate / 1000,
                     link->sample_rate % 1000 / 100);
            put_str(gp, "sample_rate", buf);
        } else {
            avtextformat_print_unit_int(gp->tfc, "sample_rate", link->sample_rate,
                                        AV_TEXTFORMAT_VALUE_FMT_INT, "Hz");
        }
    }

    snprintf(buf, sizeof(buf), "%d/%d", link->time_base.num, link->time_base.den);
    put_str(gp, "time_base", buf, opt);

    if (link->hw_frames_ctx)
        print_hw_frames_context(gp, link->hw_frames_ctx);
}

// Maps the name of a filter at the edge of the graph to the label of the input or output it
// serves. It is filled while the graph's inputs and outputs are printed, then used for lookups by
// print_filter.
typedef std::map<std::string, std::string> LabelMap;

// Builds ids that can meet those of the file sections. An input label "0:1" gives "in_0_1", the
// form print_decoders uses for file 0, stream 1. An output name "#0:1" gives "out__0_1", the form
// print_encoders uses; the double underscore there comes from the replaced '#'.
static std::string labelled_id(const char *prefix, const std::string &label)
{
    // The id is kept within the 256 bytes its reader expects.
    std::string id = prefix + sanitized(label.c_str());
    // Cutting by bytes cannot split a character, as sanitized leaves plain ASCII.
    if (id.size() > 255)
        id.resize(255);
    return id;
}

// Prints one filter with a subsection per connected pad. Neighbours are referred to by id, so the
// order in which filters are printed does not matter for the links. Unconnected pads are skipped,
// yet the printed index remains the real pad number.
static void print_filter(GraphPrinter *gp, const AVFilterContext *filter,
                         const LabelMap &input_map, const LabelMap &output_map)
{
    const int opt = gp->opt_flags;
    std::string id = prefixed_id(gp, filter->name);

    section_open(gp, SECTION_ID_FILTER, id.c_str());

    if (filter->filter) {
        put_str(gp, "filter_name", filter->filter->name);
        put_str(gp, "description", filter->filter->description, opt);
        put_int(gp, "nb_inputs", filter->nb_inputs, opt);
        put_int(gp, "nb_outputs", filter->nb_outputs, opt);
    }

    if (filter->hw_device_ctx) {
        const AVHWDeviceContext *dev =
            reinterpret_cast<const AVHWDeviceContext *>(filter->hw_device_ctx->data);
        put_int(gp, "has_hw_device_context", 1, opt);
        put_str(gp, "hw_device_type", av_hwdevice_get_type_name(dev->type), opt);
        if (filter->extra_hw_frames > 0)
            put_int(gp, "extra_hw_frames", filter->extra_hw_frames);
    }

    section_open(gp, SECTION_ID_FILTER_INPUTS);
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        const AVFilterLink *link = filter->inputs[i];
        if (!link)
            continue;
        section_open(gp, SECTION_ID_FILTER_INPUT, nullptr, media_type_name(link->type));
        put_int(gp, "input_index", i, opt);
        const char *pad = link->dstpad ? avfilter_pad_get_name(link->dstpad, 0) : nullptr;
        put_str(gp, "pad_name", pad ? pad : "pad", opt);
        const char *src_name = link->src ? link->src->name : nullptr;
        // If the neighbour is one of the graph's end filters, the link points at the labelled
        // stream id; otherwise it uses the prefixed filter name. A missing source goes straight to
        // end(), as a std::string key cannot be built from null.
        auto it = src_name ? input_map.find(src_name) : input_map.end();
        if (it != input_map.end())
            put_str(gp, "source_filter_id", labelled_id("in_", it->second));
        else
            put_str(gp, "source_filter_id", prefixed_id(gp, src_name));
        const char *src_pad = link->srcpad ? avfilter_pad_get_name(link->srcpad, 0) : nullptr;
        put_str(gp, "source_pad_name", src_pad ? src_pad : "", opt);
        put_str(gp, "filter_id", id);
        print_link_params(gp, link);
        section_close(gp);
    }
    section_close(gp);

    section_open(gp, SECTION_ID_FILTER_OUTPUTS);
    for (unsigned i = 0; i < filter->nb_outputs; i++) {
        const AVFilterLink *link = filter->outputs[i];
        if (!link)
            continue;
        section_open(gp, SECTION_ID_FILTER_OUTPUT, nullptr, media_type_name(link->type));
        const char *dst_name = link->dst ? link->dst->name : nullptr;
        // Same choice as for inputs, using the output map and the "out_" prefix.
        auto it = dst_name ? output_map.find(dst_name) : output_map.end();
        if (it != output_map.end())
            put_str(gp, "dest_filter_id", labelled_id("out_", it->second));
        else
            put_str(gp, "dest_filter_id", prefixed_id(gp, dst_name));
        put_int(gp, "output_index", i, opt);
        const char *pad = link->srcpad ? avfilter_pad_get_name(link->srcpad, 0) : nullptr;
        put_str(gp, "pad_name", pad ? pad : "", opt);
        const char *dst_pad = link->dstpad ? avfilter_pad_get_name(link->dstpad, 0) : nullptr;
        put_str(gp, "dest_pad_name", dst_pad ? dst_pad : "", opt);
        put_str(gp, "filter_id", id);
        print_link_params(gp, link);
        section_close(gp);
    }
    section_close(gp);

    section_close(gp);
}

// Renders one graph into its own buffer, replacing the text of an earlier configuration. With a
// null graph the inputs and outputs are still printed and just the filters section is missing. On
// an error from graph_printer_open the old text is already gone and the buffer is left empty.
int graph_printer_print_filter_graph(FilterGraph *fg, AVFilterGraph *graph)
{
    GraphPrinter *gp;
    AVBPrint *target = &fg->graph_print_buf;

    // graph_printer_open initialises the buffer anew, which would leak the previous text if it
    // were not released here.
    av_bprint_finalize(target, nullptr);
    int ret = graph_printer_open(&gp, target);
    if (ret < 0)
        return ret;

    const int idx = fg->index;
    const int num = gp->id_prefix_num;

    // These three levels are opened so the formatter has the right nesting; the text they produce
    // is thrown away just below, and graph_buffer_append later writes the surrounding graph
    // section again.
    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_ROOT);
    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_FILTERGRAPHS);
    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_FILTERGRAPH);
    // The buffer keeps only the graph's own content; the context stays
    // inside the "graph" section so that nesting and separators match the
    // document the content is put into later.
    av_bprint_clear(target);

    put_int(gp, "graph_index", idx);
    char name[64];
    snprintf(name, sizeof(name), "Graph %d.%d", num, idx);
    put_str(gp, "name", name);
    put_str(gp, "id", fmt("Graph_%d_%d", num, idx));
    put_str(gp, "description", fg->graph_desc);

    // Both maps must be complete before the filter loop, which uses them to skip end filters and
    // to name link ends.
    LabelMap input_map, output_map;

    section_open(gp, SECTION_ID_GRAPH_INPUTS, prefixed_id(gp, "Input_File").c_str());
    for (int i = 0; i < fg->nb_inputs; i++) {
        const FilterInput *ifp = fg->inputs[i];
        section_open(gp, SECTION_ID_GRAPH_INPUT);
        put_int(gp, "input_index", ifp->index);
        if (ifp->linklabel)
            put_str(gp, "link_label", ifp->linklabel);
        if (ifp->filter) {
            put_str(gp, "filter_id", prefixed_id(gp, ifp->filter->name));
            put_str(gp, "filter_name", ifp->filter->filter ? ifp->filter->filter->name : "");
            // The link label is preferred, then the input's name, then an empty string. Outputs
            // further down use their name and not their link label.
            input_map[ifp->filter->name] =
                ifp->linklabel ? ifp->linklabel : (ifp->name ? ifp->name : "");
        }
        put_str(gp, "media_type", media_type_name(ifp->type));
        section_close(gp);
    }
    section_close(gp);

    section_open(gp, SECTION_ID_GRAPH_OUTPUTS, prefixed_id(gp, "Output_File").c_str());
    for (int i = 0; i < fg->nb_outputs; i++) {
        const OutputFilter *ofp = fg->outputs[i];
        section_open(gp, SECTION_ID_GRAPH_OUTPUT);
        put_int(gp, "output_index", ofp->index);
        put_str(gp, "name", ofp->name);
        if (ofp->linklabel)
            put_str(gp, "link_label", ofp->linklabel);
        if (ofp->filter) {
            put_str(gp, "filter_id", prefixed_id(gp, ofp->filter->name));
            put_str(gp, "filter_name", ofp->filter->filter ? ofp->filter->filter->name : "");
            output_map[ofp->filter->name] = ofp->name ? ofp->name : "";
        }
        put_str(gp, "media_type", media_type_name(ofp->type));
        section_close(gp);
    }
    section_close(gp);

    if (graph) {
        std::string gid = fmt("Graph_%d_%d", num, idx);
        section_open(gp, SECTION_ID_FILTERS, gid.c_str());
        // Diagram formats repeat the graph's name, description and id here, because the filters
        // section is the one marked as a subgraph in the section table.
        if (gp->is_diagram) {
            put_str(gp, "name", name);
            put_str(gp, "description", fg->graph_desc);
            put_str(gp, "id", gid);
        }
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            const AVFilterContext *f = graph->filters[i];
            // These filters would appear as extra nodes between a decoder or encoder and the real
            // filters; the links already bypass them through the labelled ids.
            if (gp->skip_buffer_filters &&
                (input_map.count(f->name) || output_map.count(f->name)))
                continue;
            print_filter(gp, f, input_map, output_map);
        }
        section_close(gp);
    }

    // Diagram formats close the two inner levels while the buffer is still attached, so whatever
    // they write at the end of a section becomes part of the stored text. For the other formats
    // the closing belongs to the document that takes in the content.
    if (gp->is_diagram) {
        section_close(gp); // graph
        section_close(gp); // graphs
    }

    graph_printer_close(&gp);
    return 0;
}

// ---------------------------------------------------------------------------
// The final document.

static void print_input_files(GraphPrinter *gp)
{
    const int opt = gp->opt_flags;

    section_open(gp, SECTION_ID_INPUTFILES, prefixed_id(gp, "Inputs").c_str());
    // Files go from last to first, while streams inside a file keep their normal order.
    for (int n = nb_input_files - 1; n >= 0; n--) {
        InputFile *ifile = input_files[n];
        // The file and stream-list ids use the array position, whereas the stream ids below use
        // the file's own index.
        std::string fid = fmt("Input_%d", n, 0);
        section_open(gp, SECTION_ID_INPUTFILE, fid.c_str());
        put_int(gp, "index", ifile->index);
        if (ifile->ctx) {
            put_str(gp, "demuxer_name", ifile->ctx->iformat ? ifile->ctx->iformat->name : "");
            if (ifile->ctx->url) {
                char *ext = url_file_extension(ifile->ctx->url);
                if (ext)
                    put_str(gp, "file_extension", ext);
                av_free(ext);
                put_str(gp, "url", url_for_print(ifile->ctx->url));
            }
        }
        std::string sid = fmt("InputStreams_%d", n, 0);
        section_open(gp, SECTION_ID_INPUTSTREAMS, sid.c_str());
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            // The stream's own parameters take precedence over those of the container stream. An
            // empty slot gives null and is skipped.
            const AVCodecParameters *par = ist ? (ist->par ? ist->par : ist->st->codecpar) : nullptr;
            if (!par)
                continue;
            // This id is rebuilt from the same two indices by print_decoders and
            // print_stream_links, so the pattern must change in all three places together.
            std::string id = fmt("r_in_%d_%d", ifile->index, ist->index);
            section_open(gp, SECTION_ID_INPUTSTREAM, id.c_str(), media_type_name(par->codec_type));
            put_str(gp, "id", id);
            // Name, in order of preference: the codec's long name, the decoder's name in upper
            // case, a fixed word for attachments and data, or an empty string.
            const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
            std::string name;
            if (desc && desc->long_name) {
                name = desc->long_name;
            } else if (ist->dec) {
                name = ist->dec->name;
                if (name.size() > 255)
                    name.resize(255);
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values other than EOF, which a plain char can hold.
                for (char &c : name)
                    c = (char)toupper((unsigned char)c);
            } else if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
                name = "Attachment";
            } else if (par->codec_type == AVMEDIA_TYPE_DATA) {
                name = "Data";
            }
            put_str(gp, "name", name);
            put_int(gp, "index", ist->index);
            if (ist->decoder)
                put_str(gp, "media_type", media_type_name(par->codec_type), opt);
            section_close(gp);
        }
        section_close(gp);
        section_close(gp);
    }
    section_close(gp);
}

static void print_decoders(GraphPrinter *gp)
{
    const int opt = gp->opt_flags;

    section_open(gp, SECTION_ID_DECODERS, prefixed_id(gp, "Decoders").c_str());
    // Walks the streams of all input files and prints those that have a decoder. Each entry acts
    // as a node and as a link at once: source_id points to the demuxed stream "r_in_0_1", and id
    // "in_0_1" is what filter graphs and transcode links refer to.
    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist)) {
        if (!ist->decoder)
            continue;
        const int type = ist->par ? ist->par->codec_type : ist->st->codecpar->codec_type;
        std::string id = fmt("in_%d_%d", ist->file->index, ist->index);
        section_open(gp, SECTION_ID_DECODER, id.c_str(), media_type_name(type), 2);
        put_str(gp, "source_id", fmt("r_in_%d_%d", ist->file->index, ist->index));
        put_str(gp, "id", id);
        // The selected decoder's name comes first, then that of the codec in the opened context,
        // then an empty string.
        const char *name = ist->dec ? ist->dec->name
                           : (ist->decoder->dec_ctx && ist->decoder->dec_ctx->codec)
                               ? ist->decoder->dec_ctx->codec->name
                               : "";
        put_str(gp, "name", name);
        put_str(gp, "media_type", media_type_name(type), opt);
        section_close(gp);
    }
    section_close(gp);
}

static void print_encoders(GraphPrinter *gp)
{
    const int opt = gp->opt_flags;

    section_open(gp, SECTION_ID_ENCODERS, prefixed_id(gp, "Encoders").c_str());
    // The mirror image of the decoders: "out__0_1" receives frames from a graph or a decoder, and
    // dest_id leads on to the muxed stream "r_out__0_1". Streams without an encoder, such as
    // copied ones, get no entry.
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost)) {
        if (!ost->st || !ost->st->codecpar || !ost->enc)
            continue;
        std::string id = fmt("out__%d_%d", ost->file->index, ost->index);
        section_open(gp, SECTION_ID_ENCODER, id.c_str(), media_type_name(ost->type), 2);
        put_str(gp, "id", id);
        put_str(gp, "dest_id", fmt("r_out__%d_%d", ost->file->index, ost->index));
        const AVCodecContext *enc_ctx = ost->enc->enc_ctx;
        const char *name = "";
        // The context's own class callback is asked first; the const_cast is there because
        // item_name takes a non-const pointer. The codec's name is the fallback.
        if (enc_ctx && enc_ctx->av_class && enc_ctx->av_class->item_name)
            name = enc_ctx->av_class->item_name(const_cast<AVCodecContext *>(enc_ctx));
        else if (ost->enc->codec)
            name = ost->enc->codec->name;
        put_str(gp, "name", name);
        put_str(gp, "media_type", media_type_name(ost->type), opt);
        section_close(gp);
    }
    section_close(gp);
}

static void print_output_files(GraphPrinter *gp)
{
    const int opt = gp->opt_flags;

    section_open(gp, SECTION_ID_OUTPUTFILES, prefixed_id(gp, "Outputs").c_str());
    for (int n = nb_output_files - 1; n >= 0; n--) {
        OutputFile *of = output_files[n];
        if (!of->fc)
            continue;
        std::string fid = fmt("Output_%d", n, 0);
        section_open(gp, SECTION_ID_OUTPUTFILE, fid.c_str());
        put_int(gp, "index", of->index);
        put_str(gp, "muxer_name", of->fc->oformat ? of->fc->oformat->name : "");
        // The muxer's URL wins over the one stored with the output file. With neither, both the
        // extension and the URL are left out.
        const char *url = of->fc->url ? of->fc->url : of->url;
        if (url) {
            char *ext = url_file_extension(url);
            if (ext)
                put_str(gp, "file_extension", ext);
            av_free(ext);
            put_str(gp, "url", url_for_print(url));
        }
        std::string sid = fmt("OutputStreams_%d", n, 0);
        section_open(gp, SECTION_ID_OUTPUTSTREAMS, sid.c_str());
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            // Has to match the dest_id from print_encoders and the destination of copied streams
            // in print_stream_links.
            std::string id = fmt("r_out__%d_%d", of->index, ost->index);
            section_open(gp, SECTION_ID_OUTPUTSTREAM, id.c_str(), media_type_name(ost->type));
            put_str(gp, "id", id);
            const AVCodecDescriptor *desc =
                ost->st && ost->st->codecpar ? avcodec_descriptor_get(ost->st->codecpar->codec_id)
                                             : nullptr;
            put_str(gp, "name", desc && desc->long_name ? desc->long_name : "unknown");
            put_int(gp, "index", ost->index);
            put_str(gp, "media_type", media_type_name(ost->type), opt);
            section_close(gp);
        }
        section_close(gp);
        section_close(gp);
    }
    section_close(gp);
}

static void print_stream_links(GraphPrinter *gp)
{
    const int opt = gp->opt_flags;

    section_open(gp, SECTION_ID_STREAMLINKS);
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost)) {
        // Leaves out outputs without a source stream and those fed by a filter, since the latter
        // are already connected through the ids printed with their graph.
        if (!ost->ist || ost->filter)
            continue;
        const InputStream *ist = ost->ist;
        section_open(gp, SECTION_ID_STREAMLINK, nullptr, media_type_name(ost->type));
        // An encoded stream is linked from decoder to encoder, "in_0_1" to "out__0_0". A copied
        // one has neither, so the link joins the file streams directly, "r_in_0_1" to
        // "r_out__0_0".
        if (ost->enc) {
            put_str(gp, "dest_stream_id", fmt("out__%d_%d", ost->file->index, ost->index));
            put_str(gp, "source_stream_id", fmt("in_%d_%d", ist->file->index, ist->index));
            put_str(gp, "operation", "Transcode");
        } else {
            put_str(gp, "dest_stream_id", fmt("r_out__%d_%d", ost->file->index, ost->index));
            put_str(gp, "source_stream_id", fmt("r_in_%d_%d", ist->file->index, ist->index));
            put_str(gp, "operation", "Stream Copy");
        }
        put_str(gp, "media_type", media_type_name(ost->type), opt);
        section_close(gp);
    }
    section_close(gp);
}

// Moves a graph's stored text into the document. The target must be the buffer gp writes to,
// because the text is added directly, bypassing the formatter, between the opening and closing of
// a graph section. A missing graph or one that was never printed adds nothing, not even an empty
// section.
static void graph_buffer_append(GraphPrinter *gp, AVBPrint *target, FilterGraph *fg)
{
    if (!fg || !fg->graph_print_buf.len)
        return;
    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_FILTERGRAPH);
    av_bprint_append_data(target, fg->graph_print_buf.str, fg->graph_print_buf.len);
    // Emptied and made ready again, so the same graph cannot be added twice and the field can
    // still be finalised later.
    av_bprint_finalize(&fg->graph_print_buf, nullptr);
    av_bprint_init(&fg->graph_print_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    avtextformat_section_end(gp->tfc);
}

// Assembles the whole document and closes the printer; target then holds the text and the caller
// must finalise it, on failure too. It reads and empties the graphs' buffers without locking, so
// the threads that configure graphs must be done by then.
int graph_printer_document(AVBPrint *target)
{
    GraphPrinter *gp;
    int ret = graph_printer_open(&gp, target);
    if (ret < 0)
        return ret;

    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_ROOT);
    avtextformat_section_begin(gp->tfc, nullptr, SECTION_ID_FILTERGRAPHS);
    for (int i = 0; i < nb_filtergraphs; i++)
        graph_buffer_append(gp, target, filtergraphs[i]);
    // Simple graphs belong to their output stream and are reached through it; a stream without one
    // passes null, which the append function ignores.
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost))
        graph_buffer_append(gp, target, ost->fg_simple);
    avtextformat_section_end(gp->tfc);

    print_input_files(gp);
    print_decoders(gp);
    print_encoders(gp);
    print_output_files(gp);
    print_stream_links(gp);

    avtextformat_section_end(gp->tfc); // root

    graph_printer_close(&gp);
    return 0;
}

static int graph_document_emit(const AVBPrint *target)
{
    if (print_graphs_file) {
        if (!strcmp(print_graphs_file, "-")) {
            fwrite(target->str, 1, target->len, stdout);
            fflush(stdout);
        } else {
            AVIOContext *avio = nullptr;
            int ret = avio_open(&avio, print_graphs_file, AVIO_FLAG_WRITE);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Failed to open graph output file, \"%s\": %s\n",
                       print_graphs_file, av_err2str(ret));
                return ret;
            }
            // The length of a print buffer counts what should have been written, even if memory
            // ran out, so it is limited to the stored bytes without the terminator.
            avio_write(avio, (const unsigned char *)target->str,
                       FFMIN(target->len, target->size - 1));
            avio_flush(avio);
            // Closing can report a write error that the earlier calls do not return, so its result
            // is checked as well.
            ret = avio_closep(&avio);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Error closing graph output file, loss of information possible: %s\n",
                       av_err2str(ret));
                return ret;
            }
        }
    }
    // Independent of the file output: with both options set, the document goes to the file and to
    // the log.
    if (print_graphs)
        av_log(nullptr, AV_LOG_INFO, "%s    %c", target->str, '\n');
    return 0;
}

int graph_printer_finish(void)
{
    AVBPrint target;
    int ret = graph_printer_document(&target);
    if (ret >= 0)
        ret = graph_document_emit(&target);
    // Reached on success and failure alike, which works because graph_printer_open initialises the
    // buffer before its first error return. Resources come last, after the printer that was given
    // the stylesheet and template has been closed.
    av_bprint_finalize(&target, nullptr);
    resource_release_all();
    return ret;
}

int graph_printer_format_check(void)
{
    // No format given counts as valid, since graph_printer_open then falls back to "json". Uses
    // the same lookup as that function, so a wrong name can be rejected before any graph is
    // printed.
    if (!print_graphs_format || avtextformat_find_formatter(print_graphs_format))
        return 0;
    av_log(nullptr, AV_LOG_ERROR, "Unknown filter graph output format with name '%s'\n",
           print_graphs_format);
    return AVERROR(EINVAL);
}

// ---------------------------------------------------------------------------

char *url_file_extension(const char *url)
{
    if (!url)
        return nullptr;
    // Query and fragment are cut off first, so a dot inside them does not count:
    // "clip.tar.gz?x=1.5" gives "gz".
    size_t end = strcspn(url, "?#");
    const char *dot = nullptr, *sep = nullptr;
    for (size_t i = 0; i < end; i++) {
        if (url[i] == '.')
            dot = url + i;
        else if (url[i] == '/' || url[i] == '\\')
            sep = url + i;
    }
    // Besides rejecting a leading dot, this guards the look at the character before the dot below.
    if (!dot || dot == url)
        return nullptr;
    // Rejects names that merely start with a dot, like "dir/.profile", and dots belonging to a
    // directory, like "dir.d/file".
    if (dot[-1] == '/' || dot[-1] == '\\' || (sep && sep > dot))
        return nullptr;
    size_t start = (size_t)(dot - url) + 1;
    // A trailing dot, as in "clip.", leaves nothing to return.
    if (start >= end)
        return nullptr;
    // The copy is owned by the caller and released with av_free; null means no extension was found
    // or the allocation failed.
    return av_strndup(url + start, end - start);
}
