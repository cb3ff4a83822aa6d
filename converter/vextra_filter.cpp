// Filter graphs: records made from a description, its open pads bound to
// input streams, loopback decoders, other graphs and encoders. The
// libavfilter graph itself is built later, on the graph's thread.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "vextra.h"
#include "zq_assert.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#define fg_assert(cond) ZQ_ASSERT_AT("zqtools/vextra_filter", cond)

// Logging callback for filter_graph_class. The returned pointer refers to the buffer inside the
// record, so it stays valid for as long as the graph does and must not be freed.
const char *filter_graph_item_name(void *obj)
{
    return static_cast<FilterGraph *>(obj)->log_name;
}

const char *output_filter_item_name(void *obj)
{
    return static_cast<OutputFilter *>(obj)->log_name;
}

// av_log reads an AVClass pointer from the start of the object it is given, which is why
// graph_new_with stores this class in av_class before the record is first used as a log context.
static const AVClass filter_graph_class = {
    .class_name = "FilterGraph",
    .item_name = filter_graph_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_FILTER,
};

// Unlike the graph's class this one names a parent context: av_log follows the pointer at the
// offset of log_parent. graph_output_add points it at the graph, and graph_output_bind_encoder
// clears it for simple graphs.
static const AVClass output_filter_class = {
    .class_name = "OutputFilter",
    .item_name = output_filter_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = offsetof(OutputFilter, log_parent),
    .category = AV_CLASS_CATEGORY_FILTER,
};

int graph_is_simple(const FilterGraph *fg)
{
    return fg->is_simple;
}

// ---------------------------------------------------------------------------
// Queries the stream mapping of the outputs uses.

const char *graph_output_link_label(const OutputFilter *ofilter)
{
    // A bound output gives no label, so a stream mapping cannot pick it a second time. Null
    // therefore means either already bound or never labelled; graph_output_is_bound tells the two
    // apart.
    return ofilter->bound ? nullptr : ofilter->linklabel;
}

enum AVMediaType graph_output_media_type(const OutputFilter *ofilter)
{
    return static_cast<enum AVMediaType>(ofilter->type);
}

int graph_output_is_bound(const OutputFilter *ofilter)
{
    return ofilter->bound;
}

int graph_output_index_in_graph(const OutputFilter *ofilter)
{
    // This is the position in the graph's outputs array, and also the output number passed to
    // sch_filter_out when the output is linked.
    return ofilter->index;
}

// ---------------------------------------------------------------------------
// The description pre-pass.

namespace {

// Read position in the description. It is passed by reference, so that skip_ws and av_get_token
// both advance the same pointer.
struct Cursor {
    const char *p;
};

void skip_ws(Cursor &c)
{
    // strspn counts the leading whitespace characters and returns 0 at the end of the text, so the
    // cursor cannot pass the terminating null.
    c.p += strspn(c.p, " \n\t\r");
}

// Reads one option value from a file: the whole content for binary options
// (as hex text, the form binary options parse from), the text otherwise.
int option_value_from_file(void *logctx, const AVOption *o, const char *path, std::string &out)
{
    // Binary content may hold null bytes and cannot travel inside a C string, so it is turned into
    // hex digits. Other option types take the text as file_read_all returns it.
    if (o->type == AV_OPT_TYPE_BINARY) {
        AVIOContext *io = nullptr;
        int ret = avio_open2(&io, path, AVIO_FLAG_READ, &int_cb, nullptr);
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Cannot open file '%s': %s\n", path, av_err2str(ret));
            return ret;
        }
        int64_t size = avio_size(io);
        // Unseekable sources report no size: never allocate for one.
        if (size < 0 || size > INT_MAX) {
            av_log(logctx, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
            avio_closep(&io);
            return AVERROR(EIO);
        }
        std::string data(static_cast<size_t>(size), '\0');
        // An empty file skips the read, because avio_read could report end of file as an error
        // there. It then yields an empty hex string and succeeds.
        ret = size ? avio_read(io, reinterpret_cast<unsigned char *>(&data[0]), (int)size) : 0;
        avio_closep(&io);
        if (ret < 0)
            return ret;
        // A short read is treated as a failure, since the rest of the buffer would still hold the
        // zero bytes it was filled with and would end up in the option value.
        if (ret != size) {
            av_log(logctx, AV_LOG_ERROR, "Error reading file %s\n", path);
            return AVERROR(EIO);
        }
        static const char hex[] = "0123456789ABCDEF";
        out.clear();
        for (unsigned char ch : data) {
            // Two digits per byte, high half first: for 0xAB the shift gives 10, which selects A,
            // and the mask gives 11, which selects B. The text is thus twice as long as the file.
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
        return 0;
    }
    char *text = file_read_all(path);
    if (!text)
        return AVERROR(EIO);
    out = text;
    av_free(text);
    return 0;
}

// Backslash-escapes the characters in special. av_escape in this mode also escapes backslashes,
// single quotes and whitespace at either end, so one later round of unescaping gives back the
// original text.
std::string escape(const char *text, const char *special)
{
    char *e = nullptr;
    if (av_escape(&e, text, special, AV_ESCAPE_MODE_BACKSLASH, 0) < 0 || !e)
        return std::string();
    std::string s(e);
    av_free(e);
    return s;
}

const AVOption *option_find(const AVFilter *f, const char *key)
{
    const AVClass *generic = avfilter_get_class();
    // The options common to filters are searched before the filter's own. No filter instance
    // exists yet, so the search gets the address of a class pointer together with
    // AV_OPT_SEARCH_FAKE_OBJ, which tells it to look at the class alone and not at a real object.
    const AVOption *o = av_opt_find2(&generic, key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr);
    if (o)
        return o;
    if (!f->priv_class)
        return nullptr;
    const AVClass *pc = f->priv_class;
    // The child classes are searched as well, so that options a filter passes on to a nested
    // context are accepted here.
    return av_opt_find2(&pc, key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ,
                        nullptr);
}

// Checks the options of one filter and loads '/' keys; *rewritten is set
// when the argument text had to change, with the new (graph-level escaped)
// text in out.
int filter_args_prepare(void *logctx, const AVFilter *f, const char *args, int *rewritten,
                        std::string &out)
{
    *rewritten = 0;
    std::string rebuilt;
    const char *p = args;
    int first = 1;
    while (*p) {
        char *key = nullptr, *value = nullptr;
        const char *start = p;
        // Called without the implicit-key flag, so an item without a key gives an error, which is
        // handled below as a positional value. On success the pointer stops at the ':' separator,
        // which the end of the loop steps over.
        int ret = av_opt_get_key_value(&p, "=", ":", 0, &key, &value);
        std::string piece;
        if (ret < 0) {
            // A value given by position: copied as it stands.
            p = start;
            char *tok = av_get_token(&p, ":");
            if (!tok)
                return AVERROR(ENOMEM);
            piece = escape(tok, ":=");
            av_free(tok);
        } else {
            const AVOption *o = option_find(f, key);
            // The key is first looked up as written, so an option whose real name starts with a
            // slash would win. The slash is taken as a load request just when the literal name is
            // unknown and the rest of the name is a known option.
            if (!o && key[0] == '/' && (o = option_find(f, key + 1))) {
                std::string loaded;
                ret = option_value_from_file(logctx, o, value, loaded);
                if (ret < 0) {
                    av_log(logctx, AV_LOG_ERROR,
                           "Error loading value for option '%s' from file '%s'\n", key + 1,
                           value);
                    av_free(key);
                    av_free(value);
                    return ret;
                }
                piece = escape(key + 1, ":=") + "=" + escape(loaded.c_str(), ":=");
                *rewritten = 1;
            } else if (!o) {
                av_log(logctx, AV_LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n",
                       key, f->name, av_err2str(AVERROR_OPTION_NOT_FOUND));
                av_free(key);
                av_free(value);
                return AVERROR_OPTION_NOT_FOUND;
            } else {
                piece = escape(key, ":=") + "=" + escape(value, ":=");
            }
            av_free(key);
            av_free(value);
        }
        // Separators are put back between pieces and not after the last one: two pieces a=1 and
        // b=2 give a=1:b=2.
        if (!first)
            rebuilt += ':';
        rebuilt += piece;
        first = 0;
        if (*p == ':')
            p++;
    }
    // This second round protects the characters that end an argument list in a graph description.
    // It has to run after the pieces are joined, because the parser undoes the graph level first
    // and the option level second.
    out = escape(rebuilt.c_str(), "[],;");
    return 0;
}

} // namespace

// Copies the description piece by piece and replaces just those argument lists in which a file had
// to be loaded; the rest keeps its spelling, quotes and spacing. On success *pout is a string the
// caller frees with av_free, on failure it is null. Option names of known filters are checked on
// the way, so an unknown one fails here, before the libavfilter parser sees the text.
int graph_desc_prepare(void *logctx, const char *desc, char **pout)
{
    std::string out;
    Cursor c{desc};
    *pout = nullptr;

    skip_ws(c);
    // A leading scaler-flags section is not a filter and would be misread as one by the loop, so
    // it is copied up to and including its semicolon. Without a semicolon no filter can follow,
    // and the text is handed on unchanged.
    if (!strncmp(c.p, "sws_flags=", 10)) {
        const char *end = strchr(c.p, ';');
        if (!end) {
            *pout = av_strdup(desc);
            return *pout ? 0 : AVERROR(ENOMEM);
        }
        out.append(desc, end + 1 - desc);
        c.p = end + 1;
    } else {
        out.append(desc, c.p - desc);
    }

    while (*c.p) {
        // labels before the filter
        const char *seg = c.p;
        // Steps over any run of link labels, such as [a][b]. An unclosed bracket stops the run
        // without moving the cursor, which leaves the error to the parser.
        while (*c.p == '[') {
            const char *close = strchr(c.p, ']');
            if (!close)
                break;
            c.p = close + 1;
            skip_ws(c);
        }
        out.append(seg, c.p - seg);
        if (!*c.p)
            break;

        seg = c.p;
        // av_get_token returns the name unescaped and trimmed, which suits the lookup, while the
        // copy in out is taken from the original text between seg and the new cursor.
        char *name = av_get_token(&c.p, "=,;[");
        if (!name)
            return AVERROR(ENOMEM);
        out.append(seg, c.p - seg);
        std::string fname(name);
        av_free(name);
        // A filter may carry an instance name after '@'. For scale@main the lookup needs scale,
        // but the full form has already been appended to out and so reaches the parser.
        size_t at = fname.find('@');
        if (at != std::string::npos)
            fname.resize(at);
        const AVFilter *f = avfilter_get_by_name(fname.c_str());

        if (*c.p == '=') {
            c.p++;
            out += '=';
            seg = c.p;
            // The token ends at the first unquoted, unescaped bracket, comma or semicolon. A comma
            // inside quotes therefore stays part of the arguments.
            char *args = av_get_token(&c.p, "[],;");
            if (!args)
                return AVERROR(ENOMEM);
            std::string raw(seg, c.p - seg);
            if (f) {
                int rewritten = 0;
                std::string rebuilt;
                int ret = filter_args_prepare(logctx, f, args, &rewritten, rebuilt);
                av_free(args);
                if (ret < 0)
                    return ret;
                // The rebuilt text loses the original quoting, so it is used just when a file
                // value had to be inserted. Otherwise the raw slice goes through unchanged.
                out += rewritten ? rebuilt : raw;
            } else {
                // An unknown filter: the parser reports it.
                av_free(args);
                out += raw;
            }
        }

        // labels after the filter, then the separator
        seg = c.p;
        skip_ws(c);
        while (*c.p == '[') {
            const char *close = strchr(c.p, ']');
            if (!close)
                break;
            c.p = close + 1;
            skip_ws(c);
        }
        // One separator is consumed per round. The whitespace after it is skipped and copied too,
        // so the next round starts at a label, a filter name or the end of the text.
        if (*c.p == ',' || *c.p == ';')
            c.p++;
        skip_ws(c);
        out.append(seg, c.p - seg);
        // No progress since seg means that looping again could repeat forever on the same
        // character. The test is also true at the end of the text, where the remainder is empty
        // and appending it does nothing.
        if (c.p == seg) {
            // Nothing the pre-pass understands: the rest goes to the parser.
            out += c.p;
            break;
        }
    }
    *pout = av_strdup(out.c_str());
    return *pout ? 0 : AVERROR(ENOMEM);
}

// The parser hands out open pads in no useful order (a filter's outputs come
// last pad first): order them by filter, in the order the description
// creates the filters, then by pad.
static void inouts_sort(AVFilterGraph *graph, AVFilterInOut **list)
{
    std::vector<AVFilterInOut *> v;
    for (AVFilterInOut *cur = *list; cur; cur = cur->next)
        v.push_back(cur);
    auto pos = [graph](const AVFilterContext *f) {
        for (unsigned i = 0; i < graph->nb_filters; i++)
            if (graph->filters[i] == f)
                return i;
        // A filter not found in the graph gets a position one past the last, so it sorts to the
        // end.
        return graph->nb_filters;
    };
    std::stable_sort(v.begin(), v.end(), [&](const AVFilterInOut *a, const AVFilterInOut *b) {
        unsigned pa = pos(a->filter_ctx), pb = pos(b->filter_ctx);
        return pa != pb ? pa < pb : a->pad_idx < b->pad_idx;
    });
    AVFilterInOut **link = list;
    for (AVFilterInOut *io : v) {
        *link = io;
        link = &io->next;
    }
    *link = nullptr;
}

// Parses a description into graph and returns the open pads in sorted order. Once the parser has
// filled the lists they belong to the caller, even when a later step here fails, so the caller
// must release them with avfilter_inout_free on both paths.
int graph_text_parse(void *logctx, AVFilterGraph *graph, const char *desc,
                     AVFilterInOut **inputs, AVFilterInOut **outputs, AVBufferRef *hw_device)
{
    char *prepared = nullptr;
    int ret = graph_desc_prepare(logctx, desc, &prepared);
    if (ret < 0)
        return ret;
    ret = avfilter_graph_parse2(graph, prepared, inputs, outputs);
    av_free(prepared);
    if (ret < 0)
        return ret;
    inouts_sort(graph, inputs);
    inouts_sort(graph, outputs);
    if (hw_device) {
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            AVFilterContext *f = graph->filters[i];
            if (f->hw_device_ctx)
                continue;
            // Each filter holds its own reference to the device, which is released with the
            // filter. Filters that already have a device keep it.
            f->hw_device_ctx = av_buffer_ref(hw_device);
            if (!f->hw_device_ctx)
                return AVERROR(ENOMEM);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Records.

static char *pad_name(AVFilterInOut *io, int in)
{
    AVFilterContext *ctx = io->filter_ctx;
    const AVFilterPad *pads = in ? ctx->input_pads : ctx->output_pads;
    unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
    // The pad name is added when the filter has one pad.
    if (nb_pads == 1)
        return av_asprintf("%s:%s", ctx->filter->name, avfilter_pad_get_name(pads, io->pad_idx));
    return av_strdup(ctx->filter->name);
}

// Creates an input record with everything still undecided. The record joins the graph's array
// before its frame and queue are allocated, so after a failure there it is still reachable and
// graph_release frees it.
static FilterInput *graph_input_add(FilterGraph *fg)
{
    FilterInput *ifp = static_cast<FilterInput *>(av_mallocz(sizeof(*ifp)));
    if (!ifp)
        return nullptr;
    // This variant leaves the array as it was when it fails, so the new record has no owner yet
    // and must be freed here.
    if (av_dynarray_add_nofree(&fg->inputs, &fg->nb_inputs, ifp) < 0) {
        av_free(ifp);
        return nullptr;
    }
    ifp->graph = fg;
    ifp->index = fg->nb_inputs - 1;
    ifp->frame = av_frame_alloc();
    // The queue stores frame pointers and grows past its initial 8 entries when needed. The frames
    // themselves are not freed with the queue, which is why graph_release drains it first.
    ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
    if (!ifp->frame || !ifp->frame_queue)
        return nullptr;
    ifp->format = -1;
    ifp->color_space = AVCOL_SPC_UNSPECIFIED;
    ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
    ifp->alpha_mode = 0;
    ifp->type_src = AVMEDIA_TYPE_UNKNOWN;
    // The trim range starts out open: no start time and the largest possible end. claim_output
    // stays at -1 until the check pass in graph_inputs_bind records an output for this input.
    ifp->opts.trim_start_us = AV_NOPTS_VALUE;
    ifp->opts.trim_end_us = INT64_MAX;
    ifp->claim_output = -1;
    return ifp;
}

// Like graph_input_add, but the new record makes no further allocations, so it is either complete
// and in the array or does not exist. An output is logged by the first letter of its media type
// and its index: the first video output is vo0.
static OutputFilter *graph_output_add(FilterGraph *fg, enum AVMediaType type)
{
    OutputFilter *ofp = static_cast<OutputFilter *>(av_mallocz(sizeof(*ofp)));
    if (!ofp)
        return nullptr;
    if (av_dynarray_add_nofree(&fg->outputs, &fg->nb_outputs, ofp) < 0) {
        av_free(ofp);
        return nullptr;
    }
    ofp->av_class = &output_filter_class;
    ofp->log_parent = fg;
    ofp->graph = fg;
    ofp->type = type;
    ofp->format = -1;
    ofp->color_space = AVCOL_SPC_UNSPECIFIED;
    ofp->color_range = AVCOL_RANGE_UNSPECIFIED;
    ofp->alpha_mode = 0;
    ofp->index = fg->nb_outputs - 1;
    ofp->trim_start_us = AV_NOPTS_VALUE;
    ofp->trim_duration_us = INT64_MAX;
    ofp->dup_warning = 1000;
    ofp->vsync_method = VSYNC_AUTO;
    const char *tn = av_get_media_type_string(type);
    snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d", tn ? tn[0] : '?', ofp->index);
    return ofp;
}

// Takes ownership of the description and clears the caller's pointer at once, so the caller must
// not free it whatever the result. With pfg the graph is returned there and stays out of the
// global array; with a null pfg it is appended to filtergraphs. A failure after that point leaves
// the partly filled record with that owner, and graph_release can take it down because unset
// fields are zero.
int graph_new_with(FilterGraph **pfg, char **graph_desc, Scheduler *sch,
                   const OutputFilterOptions *opts)
{
    char *desc = *graph_desc;
    *graph_desc = nullptr;

    FilterGraph *fg = static_cast<FilterGraph *>(av_mallocz(sizeof(*fg)));
    if (!fg) {
        av_free(desc);
        return AVERROR(ENOMEM);
    }
    av_bprint_init(&fg->graph_print_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    if (pfg) {
        *pfg = fg;
        // A graph outside the global array has no position in it. simple_graph_new later replaces
        // the log name derived from this value.
        fg->index = -1;
    } else {
        int ret = av_dynarray_add_nofree(&filtergraphs, &nb_filtergraphs, fg);
        if (ret < 0) {
            av_free(desc);
            av_bprint_finalize(&fg->graph_print_buf, nullptr);
            av_free(fg);
            return ret;
        }
        fg->index = nb_filtergraphs - 1;
    }

    fg->av_class = &filter_graph_class;
    fg->graph_desc = desc;
    fg->nb_threads = -1;
    fg->disable_conversions = !auto_conversion_filters;
    fg->sch = sch;
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", fg->index);
    fg->frame = av_frame_alloc();
    fg->frame_enc = av_frame_alloc();
    if (!fg->frame || !fg->frame_enc)
        return AVERROR(ENOMEM);
    if (!desc)
        return AVERROR(EINVAL);

    // This libavfilter graph serves to find the open pads and their types and is freed before
    // returning. It never processes frames, so a single thread is enough.
    AVFilterGraph *graph = avfilter_graph_alloc();
    if (!graph)
        return AVERROR(ENOMEM);
    graph->nb_threads = 1;

    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = graph_text_parse(fg, graph, fg->graph_desc, &inputs, &outputs, hw_device_for_graphs());
    if (ret < 0)
        goto fail;

    // The files the graph's sources read, for the outputs' same-file check.
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const AVFilterContext *f = graph->filters[i];
        if (strcmp(f->filter->name, "movie") && strcmp(f->filter->name, "amovie"))
            continue;
        uint8_t *name = nullptr;
        if (av_opt_get(graph->filters[i], "filename", AV_OPT_SEARCH_CHILDREN, &name) < 0 || !name)
            continue;
        // On success the array owns the name, and graph_release frees it. When the array cannot
        // grow the name still belongs to this function.
        ret = av_dynarray_add_nofree(&fg->source_files, &fg->nb_source_files, name);
        if (ret < 0) {
            av_free(name);
            goto fail;
        }
    }

    for (AVFilterInOut *cur = inputs; cur; cur = cur->next) {
        FilterInput *ifp = graph_input_add(fg);
        if (!ifp) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        ifp->linklabel = cur->name;
        // The label moves to the record. Clearing it here keeps avfilter_inout_free at the end
        // from freeing a string the record still uses.
        cur->name = nullptr;
        ifp->type = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
        if (ifp->type != AVMEDIA_TYPE_VIDEO && ifp->type != AVMEDIA_TYPE_AUDIO) {
            av_log(fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
            ret = AVERROR(ENOSYS);
            goto fail;
        }
        ifp->name = pad_name(cur, 1);
        if (!ifp->name) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
    }

    if (!outputs) {
        av_log(fg, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        ret = AVERROR(ENOSYS);
        goto fail;
    }

    for (AVFilterInOut *cur = outputs; cur; cur = cur->next) {
        enum AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
        OutputFilter *ofp = graph_output_add(fg, type);
        if (!ofp) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        ofp->linklabel = cur->name;
        cur->name = nullptr;
        ofp->name = pad_name(cur, 0);
        if (!ofp->name) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        if (opts) {
            ofp->flags = opts->flags;
            ofp->crop_top = opts->crop_top;
            ofp->crop_bottom = opts->crop_bottom;
            ofp->crop_left = opts->crop_left;
            ofp->crop_right = opts->crop_right;
            for (int i = 0; i < opts->nb_side_data; i++) {
                ret = frame_side_data_array_add(&ofp->side_data, &ofp->nb_side_data,
                                                opts->side_data[i]);
                if (ret < 0)
                    goto fail;
                // The display matrix is kept twice, in the side data array and as a plain copy.
                // The size test keeps memcpy from reading past the end of a short entry.
                if (opts->side_data[i]->type == AV_FRAME_DATA_DISPLAYMATRIX &&
                    opts->side_data[i]->size >= sizeof(ofp->displaymatrix))
                    memcpy(ofp->displaymatrix, opts->side_data[i]->data, sizeof(ofp->displaymatrix));
            }
        }
    }

    ret = scheduler_add_filter_graph(sch, fg->nb_inputs, fg->nb_outputs, graph_worker, fg);
    if (ret < 0)
        goto fail;
    // A non-negative result is the graph's number in the scheduler, which every later
    // scheduler_link for this graph depends on. Registration comes last because it needs the final
    // input and output counts.
    fg->sch_idx = ret;
    ret = 0;

// Success passes through here as well: the parse graph and the pad lists are temporary in both
// cases, and ret tells the outcome.
fail:
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&graph);
    return ret;
}

int graph_new(FilterGraph **pfg, char *graph_desc, Scheduler *sch)
{
    // The description is passed as the address of the local parameter, so the caller's own pointer
    // is not cleared, although the string now belongs to the graph.
    return graph_new_with(pfg, &graph_desc, sch, nullptr);
}

// Creates a graph with one input and one output and connects both ends at once: the stream to the
// input and the encoder to the output. pfg must not be null, since the new graph is read back
// through it. After an error *pfg may hold a graph that still has to be released.
int simple_graph_new(FilterGraph **pfg, InputStream *ist, char **graph_desc, Scheduler *sch,
                     unsigned sch_idx_enc, const OutputFilterOptions *opts)
{
    int ret = graph_new_with(pfg, graph_desc, sch, nullptr);
    if (ret < 0)
        return ret;
    FilterGraph *fg = *pfg;
    enum AVMediaType type = ist->st->codecpar->codec_type;
    const char *tn = av_get_media_type_string(type);
    // Set before the two binding calls because both read it: the input side passes it to
    // input_stream_bind_filter, and the output side takes over the graph's log name.
    fg->is_simple = 1;
    snprintf(fg->log_name, sizeof(fg->log_name), "%cf%s", tn ? tn[0] : '?', opts->name);

    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        av_log(fg, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. "
               "However, it had %d input(s) and %d output(s). Please adjust, or use a complex "
               "filtergraph (-filter_complex) instead.\n",
               fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
        return AVERROR(EINVAL);
    }
    if (fg->outputs[0]->type != type) {
        const char *ot = av_get_media_type_string(static_cast<AVMediaType>(fg->outputs[0]->type));
        av_log(fg, AV_LOG_ERROR,
               "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               ot ? ot : "unknown", tn ? tn : "unknown");
        return AVERROR(EINVAL);
    }

    ret = graph_input_bind_stream(fg->inputs[0], ist, &opts->vs);
    if (ret < 0)
        return ret;
    ret = graph_output_bind_encoder(fg->outputs[0], sch_idx_enc, opts);
    if (ret < 0)
        return ret;
    // A negative count leaves the -1 that graph_new_with stored, meaning that no thread count was
    // chosen for this graph.
    if (opts->nb_threads >= 0)
        fg->nb_threads = (int)opts->nb_threads;
    return 0;
}

// ---------------------------------------------------------------------------
// Binding.

static const char *type_name(int type)
{
    const char *s = av_get_media_type_string(static_cast<AVMediaType>(type));
    return s ? s : "unknown";
}

// Connects an input stream to an open input, which may be done once per input. The input is marked
// bound before the checks, so it stays marked after a failure and cannot be retried. The graph
// must already have its scheduler index, because the last step links the stream's scheduler node
// to it.
int graph_input_bind_stream(FilterInput *ifp, InputStream *ist, const ViewSpecifier *vs)
{
    FilterGraph *fg = ifp->graph;
    fg_assert(!ifp->bound);
    ifp->bound = 1;

    enum AVMediaType st_type = ist->st->codecpar->codec_type;
    // Subtitles are accepted on video inputs, where they are drawn onto a picture. In that case
    // type stays video and type_src records subtitle, and the set-up at the end depends on that
    // difference.
    if (ifp->type != st_type &&
        !(st_type == AVMEDIA_TYPE_SUBTITLE && ifp->type == AVMEDIA_TYPE_VIDEO)) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
               type_name(st_type), type_name(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->type_src = st_type;
    ifp->ist = ist;
    // Allocated before input_stream_bind_filter, which receives the address of opts.
    ifp->opts.fallback = av_frame_alloc();
    if (!ifp->opts.fallback)
        return AVERROR(ENOMEM);

    NodeRef src = {};
    int ret = input_stream_bind_filter(ist, ifp, fg->is_simple, vs, &ifp->opts, &src);
    if (ret < 0)
        return ret;
    ifp->source_name = av_strdup(ifp->opts.name ? ifp->opts.name : "");
    if (!ifp->source_name)
        return AVERROR(EINVAL);

    ret = scheduler_link(fg->sch, src, sch_filter_in(fg->sch_idx, ifp->index));
    if (ret < 0)
        return ret;

    if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video_frame = av_frame_alloc();
        if (!ifp->sub2video_frame)
            return AVERROR(ENOMEM);
        // Subtitle pictures are timed in microseconds, 1/1000000, and use a BGRA canvas, whose
        // alpha channel lets the picture below show through where there is no text. The canvas
        // size comes from the options filled in when the stream was bound.
        ifp->time_base = AVRational{1, AV_TIME_BASE};
        ifp->width = ifp->opts.sub2video_width;
        ifp->height = ifp->opts.sub2video_height;
        ifp->format = AV_PIX_FMT_BGRA;
        av_log(fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
    }
    return 0;
}

// Feeds output out_idx of fg_src into an input of another graph. The types must match exactly
// here, without the subtitle exception. Both records are changed and point to each other
// afterwards, so neither can be bound again.
int graph_output_bind_graph(FilterInput *ifp, FilterGraph *fg_src, int out_idx)
{
    FilterGraph *fg = ifp->graph;
    OutputFilter *ofp = fg_src->outputs[out_idx];
    fg_assert(!ifp->bound);
    ifp->bound = 1;

    if (ofp->type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s output to %s input\n", type_name(ofp->type),
               type_name(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->type_src = ofp->type;

    char name[32];
    // The output is named after the input it feeds: input 0 of graph 1 gives fg:1:0. The name is
    // also added to the output's log name.
    snprintf(name, sizeof(name), "fg:%d:%d", fg->index, ifp->index);
    fg_assert(!ofp->bound);
    fg_assert(ofp->type == ifp->type);
    ofp->bound = 1;
    ofp->claimed = 1;
    // The label has served its purpose. With it gone, a later search by label or a stream mapping
    // cannot find this output.
    av_freep(&ofp->linklabel);
    ofp->output_name = av_strdup(name);
    if (!ofp->output_name)
        return AVERROR(EINVAL);
    ofp->bound_graph = fg;
    ifp->bound_source = ofp;
    // Between two graphs frames keep their time base and timing: no rate
    // conversion.
    ofp->enc_timebase = AVRational{-2, 1};
    ofp->vsync_method = VSYNC_PASSTHROUGH;
    if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        ofp->last_frame = av_frame_alloc();
        if (!ofp->last_frame)
            return AVERROR(ENOMEM);
    }
    av_strlcatf(ofp->log_name, sizeof(ofp->log_name), "->%s", ofp->output_name);

    return scheduler_link(fg->sch, sch_filter_out(fg_src->sch_idx, out_idx),
                          sch_filter_in(fg->sch_idx, ifp->index));
}

// Finds the current place of a graph in the array, for log messages. The stored index cannot serve
// for this, because filter_graphs_bind closes gaps when it removes graphs while the index keeps
// its value from creation. Returns -1 for a graph that is not in the array.
static int graph_position(const FilterGraph *fg)
{
    for (int i = 0; i < nb_filtergraphs; i++)
        if (filtergraphs[i] == fg)
            return i;
    return -1;
}

// Handles labels that start with dec:, whose four characters are skipped first. dec:1 selects
// decoder 1, and for a video input the text after a further colon is read as a view specifier.
// There is no check-only mode: the binding happens at the first call, and the bound mark makes the
// later pass skip this input.
static int bind_decoder_input(FilterGraph *fg, FilterInput *ifp)
{
    char *end;
    const char *p = ifp->linklabel + 4;
    long dec_idx = strtol(p, &end, 0);
    // strtol returns 0 when it finds no digits, which would look like decoder 0, so the end
    // pointer has to be compared as well.
    if (end == p || dec_idx < 0 || dec_idx >= nb_decoders) {
        av_log(fg, AV_LOG_ERROR, "Invalid decoder index %ld in filtergraph description %s\n",
               dec_idx, fg->graph_desc);
        return AVERROR(EINVAL);
    }
    ViewSpecifier vs = {};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        const char *rest = end;
        if (*rest == ':')
            rest++;
        int ret = view_spec_parse(&rest, &vs);
        if (ret < 0)
            return ret;
    }
    fg_assert(!ifp->bound);
    ifp->bound = 1;
    Decoder *dec = decoders[dec_idx];
    if (dec->type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
               type_name(dec->type), type_name(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->type_src = ifp->type;
    NodeRef src = {};
    int ret = decoder_output_request(dec, &ifp->opts, &vs, &src);
    if (ret < 0)
        return ret;
    ifp->source_name = av_strdup(ifp->opts.name ? ifp->opts.name : "");
    if (!ifp->source_name)
        return AVERROR(EINVAL);
    return scheduler_link(fg->sch, src, sch_filter_in(fg->sch_idx, ifp->index));
}

// Reads the label as a file index and a stream specifier: 0:v:1 gives file 0 and the specifier
// v:1. With commit 0 it checks that a stream matches and changes nothing.
static int bind_labelled_stream(FilterGraph *fg, FilterInput *ifp, int commit)
{
    char *end;
    const char *label = ifp->linklabel;
    long file_idx = strtol(label, &end, 0);
    if (file_idx < 0 || file_idx >= nb_input_files) {
        av_log(fg, AV_LOG_FATAL, "Invalid file index %ld in filtergraph description %s.\n",
               file_idx, fg->graph_desc);
        return AVERROR(EINVAL);
    }
    const char *spec_text = end;
    if (*spec_text == ':')
        spec_text++;

    StreamSpec ss = {};
    int ret = stream_spec_parse(&ss, spec_text, 1, fg);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Invalid stream specifier: %s\n", spec_text);
        return ret;
    }
    ViewSpecifier vs = {};
    if (ifp->type == AVMEDIA_TYPE_VIDEO && ss.remainder) {
        // What the stream specifier leaves over is parsed as a view specifier, for video inputs.
        // The text belongs to ss, so ss must not be freed before this is done.
        const char *rest = ss.remainder;
        ret = view_spec_parse(&rest, &vs);
        if (ret < 0) {
            stream_spec_free(&ss);
            return ret;
        }
    }

    InputFile *f = input_files[file_idx];
    InputStream *ist = nullptr;
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *cand = f->streams[i];
        enum AVMediaType t = cand->st->codecpar->codec_type;
        // Streams of an unsuitable type are passed over before the specifier is tried, so a loose
        // specifier still finds the first stream that fits the pad. Subtitle streams count as
        // suitable for video inputs.
        if (t != ifp->type && !(ifp->type == AVMEDIA_TYPE_VIDEO && t == AVMEDIA_TYPE_SUBTITLE))
            continue;
        if (stream_spec_matches(&ss, f->ctx, cand->st, fg)) {
            ist = cand;
            break;
        }
    }
    stream_spec_free(&ss);
    if (!ist) {
        av_log(fg, AV_LOG_FATAL,
               "Stream specifier '%s' in filtergraph description %s matches no streams.\n",
               spec_text, fg->graph_desc);
        return AVERROR(EINVAL);
    }
    if (!commit)
        return 0;
    av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label,
           ist->file->index, ist->index);
    ret = graph_input_bind_stream(ifp, ist, &vs);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               ifp->name);
        return ret;
    }
    return 0;
}

// Finds the source of one input. A label is tried as a decoder, then as an output label of another
// graph, then as a stream specifier; an input without a label takes a free output of another graph
// or else an unused stream. With commit 0 the choice is checked and outputs are marked as claimed,
// with commit 1 the link is made. The decoder case ignores commit.
int graph_inputs_bind(FilterGraph *fg, FilterInput *ifp, int commit)
{
    int ret;
    if (ifp->linklabel && !strncmp(ifp->linklabel, "dec:", 4)) {
        ret = bind_decoder_input(fg, ifp);
        if (ret < 0)
            av_log(fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n",
                   ifp->name);
        return ret;
    }

    if (ifp->linklabel) {
        for (int i = 0; i < nb_filtergraphs; i++) {
            FilterGraph *other = filtergraphs[i];
            // A graph is never connected to itself, since its own output would then have to exist
            // before its input.
            if (other == fg)
                continue;
            for (int j = 0; j < other->nb_outputs; j++) {
                OutputFilter *ofp = other->outputs[j];
                if (ofp->bound || !ofp->linklabel || strcmp(ofp->linklabel, ifp->linklabel))
                    continue;
                if (!commit) {
                    // Claiming is enough here and the output need not be remembered, because the
                    // commit pass finds it again by its label. An unlabelled input has nothing to
                    // search by, so it records the graph and output number below.
                    ofp->claimed = 1;
                    return 0;
                }
                av_log(fg, AV_LOG_VERBOSE,
                       "Binding input with label '%s' to filtergraph output %d:%d\n",
                       ifp->linklabel, i, j);
                ret = graph_output_bind_graph(ifp, other, j);
                if (ret < 0)
                    av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %s\n",
                           ifp->linklabel);
                return ret;
            }
        }
        return bind_labelled_stream(fg, ifp, commit);
    }

    // Unlabelled: the output of another graph the check pass recorded, else
    // an unused input stream.
    if (!commit) {
        for (int i = 0; i < nb_filtergraphs; i++) {
            FilterGraph *other = filtergraphs[i];
            if (other == fg)
                continue;
            for (int j = 0; j < other->nb_outputs; j++) {
                OutputFilter *ofp = other->outputs[j];
                // Outputs that a label or another unlabelled input has claimed are skipped, as are
                // those bound to an encoder. The first free one in graph and output order is
                // taken.
                if (ofp->bound || ofp->claimed)
                    continue;
                ofp->claimed = 1;
                ifp->claim_graph = other;
                ifp->claim_output = j;
                return 0;
            }
        }
    } else if (ifp->claim_graph) {
        int pos = graph_position(ifp->claim_graph);
        int j = ifp->claim_output;
        av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n",
               pos, j);
        ret = graph_output_bind_graph(ifp, ifp->claim_graph, j);
        if (ret < 0)
            av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %d:%d\n", pos, j);
        return ret;
    }

    // Reached in both passes when no graph output was free. The check pass tests that a suitable
    // stream exists, and the commit pass asks again and binds the answer.
    InputStream *ist = unused_input_stream_find(static_cast<AVMediaType>(ifp->type));
    if (!ist) {
        av_log(fg, AV_LOG_FATAL,
               "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
               type_name(ifp->type), ifp->name);
        return AVERROR(EINVAL);
    }
    if (!commit)
        return 0;
    av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index,
           ist->file->index, ist->index);
    ret = graph_input_bind_stream(ifp, ist, nullptr);
    if (ret < 0)
        av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               ifp->name);
    return ret;
}

// Connects the open inputs of the graphs in the global array in three steps: check and claim, deal
// with outputs nobody claimed, then bind. Outputs meant for encoders must be bound before this
// call, because graph_output_bind_encoder is what marks them as claimed and the second step
// rejects the rest. The first error ends the run with earlier bindings left in place.
int filter_graphs_bind(void)
{
    int ret;
    // Check pass: labelled inputs first, so that an unlabelled input never
    // claims an output a label names.
    for (int labelled = 1; labelled >= 0; labelled--) {
        for (int i = 0; i < nb_filtergraphs; i++) {
            FilterGraph *fg = filtergraphs[i];
            for (int j = 0; j < fg->nb_inputs; j++) {
                FilterInput *ifp = fg->inputs[j];
                if (ifp->bound || !!ifp->linklabel != labelled)
                    continue;
                ret = graph_inputs_bind(fg, ifp, 0);
                if (ret < 0)
                    return ret;
            }
        }
    }

    // Walks from the end so that removing entry i moves only entries already visited.
    for (int i = nb_filtergraphs - 1; i >= 0; i--) {
        FilterGraph *fg = filtergraphs[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofp = fg->outputs[j];
            if (ofp->claimed)
                continue;
            if (!fg->is_internal) {
                av_log(fg, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n",
                       ofp->name, j, ofp->linklabel ? ofp->linklabel : "unlabeled");
                return AVERROR(EINVAL);
            }
            av_log(fg, AV_LOG_DEBUG,
                   "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
                   ofp->name, j, ofp->linklabel ? ofp->linklabel : "unlabeled");
            // The scheduler has to be told first, since the call needs two fields of the graph
            // that the next line frees.
            scheduler_drop_filter_graph(fg->sch, fg->sch_idx);
            graph_release(&filtergraphs[i]);
            // Closes the gap: with 4 graphs and i equal to 1, two pointers move down from places 2
            // and 3 to 1 and 2. For the last graph the count is 0.
            memmove(&filtergraphs[i], &filtergraphs[i + 1],
                    (nb_filtergraphs - i - 1) * sizeof(*filtergraphs));
            nb_filtergraphs--;
            // The graph and its outputs are gone, so the inner loop must not look at the next
            // output.
            break;
        }
    }

    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *fg = filtergraphs[i];
        for (int j = 0; j < fg->nb_inputs; j++) {
            FilterInput *ifp = fg->inputs[j];
            // Inputs fed by a decoder were bound during the check pass, and binding them again
            // would trip the assertion.
            if (ifp->bound)
                continue;
            ret = graph_inputs_bind(fg, ifp, 1);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Connects an output to an encoder and copies the encoder's constraints into the record. Types are
// expected to agree already, so a mismatch is an assertion and not an error message. The output is
// marked as claimed as well as bound, which keeps filter_graphs_bind from treating it as
// unconnected.
int graph_output_bind_encoder(OutputFilter *ofp, unsigned sch_idx_enc,
                              const OutputFilterOptions *opts)
{
    FilterGraph *fg = ofp->graph;
    fg_assert(!ofp->bound);
    fg_assert(!opts->enc || ofp->type == opts->enc->type);

    ofp->bound = 1;
    ofp->claimed = 1;
    av_freep(&ofp->linklabel);
    // The flags are added and not assigned, because graph_new_with may have set some already.
    ofp->flags |= opts->flags;
    ofp->ts_offset = opts->ts_offset;
    ofp->enc_timebase = opts->output_tb;
    ofp->trim_start_us = opts->trim_start_us;
    ofp->trim_duration_us = opts->trim_duration_us;
    ofp->output_name = av_strdup(opts->name ? opts->name : "");
    if (!ofp->output_name)
        return AVERROR(EINVAL);
    int ret = av_dict_copy(&ofp->sws_opts, opts->sws_opts, 0);
    if (ret < 0)
        return ret;
    ret = av_dict_copy(&ofp->swr_opts, opts->swr_opts, 0);
    if (ret < 0)
        return ret;
    if (opts->flags & OFILTER_FLAG_AUDIO_24BIT) {
        ret = av_dict_set(&ofp->swr_opts, "output_sample_bits", "24", 0);
        if (ret < 0)
            return ret;
    }

    // A simple graph has one output, so that output logs under the graph's own name and without a
    // parent. In other graphs the encoder's name is appended to tell the outputs apart.
    if (fg->is_simple) {
        snprintf(ofp->log_name, sizeof(ofp->log_name), "%s", fg->log_name);
        ofp->log_parent = nullptr;
    } else {
        av_strlcatf(ofp->log_name, sizeof(ofp->log_name), "->%s", ofp->output_name);
    }

    if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        ofp->width = opts->width;
        ofp->height = opts->height;
        // A format of -1 means no fixed choice, in which case the list of accepted formats is kept
        // instead. The list is not freed in graph_release, so it must outlive the graph. Audio
        // below follows the same pattern, with 0 as the mark for an unset sample rate.
        if (opts->format != -1)
            ofp->format = opts->format;
        else
            ofp->formats = opts->formats;
        ofp->color_space = opts->color_space;
        ofp->color_range = opts->color_range;
        ofp->alpha_mode = opts->alpha_mode;
        // One output that forbids conversions turns them off for the whole graph, and a later
        // output cannot turn them back on.
        fg->disable_conversions |= !!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);
        ofp->last_frame = av_frame_alloc();
        if (!ofp->last_frame)
            return AVERROR(ENOMEM);
        ofp->vsync_method = opts->vsync_method;
        ofp->framerate = opts->frame_rate;
        ofp->max_frame_rate = opts->max_frame_rate;
        ofp->framerates = opts->frame_rates;
        if (opts->enc && opts->enc->id == AV_CODEC_ID_MPEG4)
            ofp->framerate_clip = 65535;
        ofp->dup_warning = 1000;
    } else if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        if (opts->format != -1)
            ofp->format = opts->format;
        else
            ofp->formats = opts->formats;
        if (opts->sample_rate)
            ofp->sample_rate = opts->sample_rate;
        else
            ofp->sample_rates = opts->sample_rates;
        // A channel count without a known order has to be made concrete. With 6 unordered channels
        // the first 6-channel entry of the accepted list is taken, and without such an entry the
        // library's default layout for 6. A layout with a known order is copied as it is.
        if (opts->ch_layout.nb_channels) {
            const AVChannelLayout *chosen = nullptr;
            if (opts->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
                chosen = &opts->ch_layout;
            } else if (opts->ch_layouts) {
                // The list ends with an entry of zero channels.
                for (const AVChannelLayout *l = opts->ch_layouts; l->nb_channels; l++)
                    if (l->nb_channels == opts->ch_layout.nb_channels) {
                        chosen = l;
                        break;
                    }
            }
            if (chosen)
                ret = av_channel_layout_copy(&ofp->ch_layout, chosen);
            else {
                av_channel_layout_default(&ofp->ch_layout, opts->ch_layout.nb_channels);
                ret = 0;
            }
            if (ret < 0)
                return ret;
        } else {
            // With no channel count given, the list itself is kept for a later choice. It is
            // shared, whereas ch_layout above is a copy that graph_release clears.
            ofp->ch_layouts = opts->ch_layouts;
        }
    }

    return scheduler_link(fg->sch, sch_filter_out(fg->sch_idx, ofp->index), sch_enc(sch_idx_enc));
}

// ---------------------------------------------------------------------------
// Release.

void graph_release(FilterGraph **pfg)
{
    // Frees the graph with its input and output records and sets the caller's pointer to null; an
    // empty pointer is accepted. It also handles graphs whose creation failed halfway, since the
    // free calls used here accept null fields. Streams, linked graphs and accepted-format lists
    // are left alone, as the records merely point to them.
    FilterGraph *fg = *pfg;
    if (!fg)
        return;
    for (int j = 0; j < fg->nb_source_files; j++)
        av_freep(&fg->source_files[j]);
    av_freep(&fg->source_files);
    fg->nb_source_files = 0;
    for (int j = 0; j < fg->nb_inputs; j++) {
        FilterInput *ifp = fg->inputs[j];
        if (ifp->frame_queue) {
            AVFrame *frame;
            // The queue holds bare pointers, so the frames still waiting must be taken out and
            // freed before the queue goes.
            while (av_fifo_read(ifp->frame_queue, &frame, 1) >= 0)
                av_frame_free(&frame);
            av_fifo_freep2(&ifp->frame_queue);
        }
        av_frame_free(&ifp->sub2video_frame);
        av_frame_free(&ifp->frame);
        av_frame_free(&ifp->opts.fallback);
        av_buffer_unref(&ifp->hw_frames_ctx);
        av_channel_layout_uninit(&ifp->ch_layout);
        av_freep(&ifp->linklabel);
        av_freep(&ifp->opts.name);
        frame_side_data_array_free(&ifp->side_data, &ifp->nb_side_data);
        av_freep(&ifp->name);
        av_freep(&ifp->source_name);
        // The record is freed last, after the fields that are reached through it.
        av_freep(&fg->inputs[j]);
    }
    av_freep(&fg->inputs);
    for (int j = 0; j < fg->nb_outputs; j++) {
        OutputFilter *ofp = fg->outputs[j];
        av_frame_free(&ofp->last_frame);
        av_dict_free(&ofp->sws_opts);
        av_dict_free(&ofp->swr_opts);
        av_freep(&ofp->linklabel);
        av_freep(&ofp->name);
        av_freep(&ofp->output_name);
        av_freep(&ofp->apad);
        av_channel_layout_uninit(&ofp->ch_layout);
        frame_side_data_array_free(&ofp->side_data, &ofp->nb_side_data);
        av_freep(&fg->outputs[j]);
    }
    av_freep(&fg->outputs);
    av_freep(&fg->graph_desc);
    av_bprint_finalize(&fg->graph_print_buf, nullptr);
    av_frame_free(&fg->frame);
    av_frame_free(&fg->frame_enc);
    // Clears the caller's slot too. For a graph in filtergraphs this leaves a null entry, which
    // filter_graphs_bind then closes by moving the later entries down.
    av_freep(pfg);
}

void filter_graph_release(FilterGraph **pfg)
{
    graph_release(pfg);
}
