// Help topics and the listings of what the linked media libraries offer:
// the handlers of the common help and "show" rows, and the option and codec
// printers that the programs' own help routines call. Everything here writes
// to standard output; error lines go through the logger, which the help
// callback also sends to standard output.
#include "devices.h"
#include "opt_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Gives the type letter for the flag columns of the codec listings and for the pad summary of
// print_filters. Unlisted types become '?', so a column never loses its width.
char media_type_char(enum AVMediaType type)
{
    // Data takes 'D', so attachments use 'T'. The legends printed by print_codecs and
    // print_codecs_common must agree with these letters.
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return 'V';
    case AVMEDIA_TYPE_AUDIO: return 'A';
    case AVMEDIA_TYPE_DATA: return 'D';
    case AVMEDIA_TYPE_SUBTITLE: return 'S';
    case AVMEDIA_TYPE_ATTACHMENT: return 'T';
    default: return '?';
    }
}

// Every device category, generic input and output devices included.
bool class_is_device(const AVClass *cls)
{
    // A format without private options has no class and so counts as no device.
    if (!cls)
        return false;
    return AV_IS_INPUT_DEVICE(cls->category) || AV_IS_OUTPUT_DEVICE(cls->category);
}

// The next decoder (encoder) implementing `id` after *iter, or null.
const AVCodec *next_codec_for_id(enum AVCodecID id, void **iter, int encoder)
{
    // The position lives in *iter: set it to null before the first call and pass the same pointer
    // until null comes back. Starting on another id or the other direction without resetting it
    // would miss the codecs already passed.
    const AVCodec *c;
    while ((c = av_codec_iterate(iter))) {
        // Encoders and decoders sit in one library list and share codec ids, so the id alone does
        // not settle the direction.
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)))
            return c;
    }
    return nullptr;
}

// Comparator for qsort in codecs_sorted. The array elements are pointers, so a and b are pointers
// to pointers and need one more dereference.
int codec_desc_compare(const void *a, const void *b)
{
    const AVCodecDescriptor *da = *(const AVCodecDescriptor *const *)a;
    const AVCodecDescriptor *db = *(const AVCodecDescriptor *const *)b;
    // The type decides first, in enum order: video comes before audio, so "vp9" sorts ahead of
    // "aac" although its name is greater.
    if (da->type != db->type)
        return da->type < db->type ? -1 : 1;
    return strcmp(da->name, db->name);
}

// Text of a name column: name, specifier hint and argument name, at most
// 127 characters.
std::string option_name_column(const CmdOptionDef *po)
{
    // The av_strl* helpers cut at the buffer size and keep the terminator, so a long name is
    // shortened and never overruns. A per-stream option "c" with argument name "codec" gives
    // "c[:<stream_spec>] <codec>".
    char buf[128];
    av_strlcpy(buf, po->name, sizeof(buf));
    // The stream hint wins when a row carries both flags.
    if (po->flags & OPTF_PER_STREAM)
        av_strlcat(buf, "[:<stream_spec>]", sizeof(buf));
    else if (po->flags & OPTF_PER_SPEC)
        av_strlcat(buf, "[:<spec>]", sizeof(buf));
    // Flags and options without a value have no argument name and end after the hint.
    if (po->arg_name)
        av_strlcatf(buf, sizeof(buf), " <%s>", po->arg_name);
    return buf;
}

// Takes a non-null name, as there is no check here; print_help_topic passes "" when the topic had
// no '='.
void show_help_demuxer(const char *name)
{
    const AVInputFormat *fmt = devices_find_input_format(name);
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    // The long name may be null, which printf must not get for %s.
    printf("Demuxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        printf("    Common extensions: %s.\n", fmt->extensions);
    // Only options marked for decoding are shown, since a demuxer is the reading side.
    if (fmt->priv_class)
        help_print_class_options(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

// Helper of show_help_muxer, called once per media type. kind is just the word put into the line.
void print_default_codec(const char *kind, enum AVCodecID id)
{
    // A muxer without a default for this type has AV_CODEC_ID_NONE, and then the line is left out.
    if (id == AV_CODEC_ID_NONE)
        return;
    // An id without a descriptor still gets a printable name from avcodec_get_name.
    const AVCodecDescriptor *desc = avcodec_descriptor_get(id);
    printf("    Default %s codec: %s.\n", kind, desc ? desc->name : avcodec_get_name(id));
}

// Has the same need for a non-null name as show_help_demuxer.
void show_help_muxer(const char *name)
{
    const AVOutputFormat *fmt = devices_find_output_format(name);
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    printf("Muxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type)
        printf("    Mime type: %s.\n", fmt->mime_type);
    print_default_codec("video", fmt->video_codec);
    print_default_codec("audio", fmt->audio_codec);
    print_default_codec("subtitle", fmt->subtitle_codec);
    // Restricts the private options to those marked for encoding, the writing side.
    if (fmt->priv_class)
        help_print_class_options(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_protocol(const char *name)
{
    // name is null for the bare topic "protocol" and empty for "protocol=", so both are tested
    // before the lookup.
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    const AVClass *cls = avio_protocol_get_class(name);
    if (!cls) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    // One class serves reading and writing, so options marked for either direction are printed.
    help_print_class_options(cls, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

// Prints one side of a filter; show_help_filter calls it with 0 for the inputs and 1 for the
// outputs.
void print_filter_pads(const AVFilter *f, int is_output)
{
    const AVFilterPad *pads = is_output ? f->outputs : f->inputs;
    // Counts the pads declared by the filter itself. Pads that depend on the options exist only in
    // an instance, which is why the dynamic flag is read as well.
    int count = (int)avfilter_filter_pad_count(f, is_output);
    bool dynamic = f->flags & (is_output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS
                                         : AVFILTER_FLAG_DYNAMIC_INPUTS);
    printf(is_output ? "    Outputs:\n" : "    Inputs:\n");
    for (int i = 0; i < count; i++) {
        // The library returns null for a type it has no word for, hence the fallback below.
        const char *type = av_get_media_type_string(avfilter_pad_get_type(pads, i));
        printf("       #%d: %s (%s)\n", i, avfilter_pad_get_name(pads, i),
               type ? type : "unknown");
    }
    // Dynamic has to be tested before the empty case: a filter with no fixed inputs but the
    // dynamic flag is not a source filter. Fixed pads and the dynamic line can both appear.
    if (dynamic)
        printf("        dynamic (depending on the options)\n");
    else if (!count)
        printf(is_output ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void show_help_filter(const char *name)
{
    // The bare topic "filter" arrives here as a null name.
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter *f = avfilter_get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    printf("Filter %s\n", f->name);
    if (f->description)
        printf("  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS)
        printf("    slice threading supported\n");
    print_filter_pads(f, 0);
    print_filter_pads(f, 1);
    // An option is shown if it has at least one of these flags, so audio and video filters can
    // share the call.
    if (f->priv_class)
        help_print_class_options(f->priv_class, AV_OPT_FLAG_VIDEO_PARAM |
                                                    AV_OPT_FLAG_FILTERING_PARAM |
                                                    AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        printf("This filter has support for timeline through the 'enable' option.\n");
}

void show_help_bsf(const char *name)
{
    // Null for "bsf" without '=', empty for "bsf=".
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const AVBitStreamFilter *bsf = av_bsf_get_by_name(name);
    if (!bsf) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    printf("Bit stream filter %s\n", bsf->name);
    // A null list means the filter is not tied to particular codecs, so the line is left out.
    // Otherwise the list ends at AV_CODEC_ID_NONE.
    if (bsf->codec_ids) {
        printf("    Supported codecs:");
        for (const enum AVCodecID *id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++)
            printf(" %s", avcodec_get_name(*id));
        printf("\n");
    }
    if (bsf->priv_class)
        help_print_class_options(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

// print_codecs: " (decoders: a b)" when some implementation's name differs
// from the codec's.
void print_codecs_for_id(const AVCodecDescriptor *desc, int encoder)
{
    void *iter = nullptr;
    const AVCodec *c;
    bool differs = false;
    // This pass only decides whether anything is worth printing and stops at the first different
    // name. If the sole decoder is named like the codec, the list would add nothing.
    while ((c = next_codec_for_id(desc->id, &iter, encoder))) {
        if (strcmp(c->name, desc->name)) {
            differs = true;
            break;
        }
    }
    if (!differs)
        return;
    printf(" (%s:", encoder ? "encoders" : "decoders");
    // The first pass stopped partway, so the walk must restart to list all names, including the
    // one equal to the codec's. A codec "av1" with decoders "libdav1d" and "av1" prints both.
    iter = nullptr;
    while ((c = next_codec_for_id(desc->id, &iter, encoder)))
        printf(" %s", c->name);
    printf(")");
}

// Body of print_decoders and print_encoders: the outer loop goes through the sorted descriptors,
// the inner one through the implementations of each.
int print_codecs_common(int encoder)
{
    const AVCodecDescriptor **codecs = nullptr;
    int nb = codecs_sorted(&codecs);
    // codecs_sorted leaves the pointer null on failure, so there is nothing to free on this path.
    if (nb < 0)
        return nb;

    printf("%s:\n"
           " V..... = Video\n"
           " A..... = Audio\n"
           " S..... = Subtitle\n"
           " .F.... = Frame-level multithreading\n"
           " ..S... = Slice-level multithreading\n"
           " ...X.. = Codec is experimental\n"
           " ....B. = Supports draw_horiz_band\n"
           " .....D = Supports direct rendering method 1\n"
           " ------\n",
           encoder ? "Encoders" : "Decoders");
    for (int i = 0; i < nb; i++) {
        const AVCodecDescriptor *desc = codecs[i];
        // Each descriptor needs a fresh walk from the start of the codec list.
        void *iter = nullptr;
        const AVCodec *c;
        while ((c = next_codec_for_id(desc->id, &iter, encoder))) {
            // The six characters must stay in the order of the legend above. A video codec with
            // frame threads and direct rendering prints "VF...D".
            printf(" %c%c%c%c%c%c", media_type_char(c->type),
                   (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                   (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                   (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                   (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
                   (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.');
            printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            // Shows which codec an implementation belongs to when its name does not tell:
            // "libx264" gets "(codec h264)".
            if (strcmp(c->name, desc->name))
                printf(" (codec %s)", desc->name);
            printf("\n");
        }
    }
    // Frees only the array; the descriptors belong to the library.
    av_free(codecs);
    return 0;
}

// kind: 0 every format, 1 demuxers only, 2 muxers only. device_only keeps
// only formats of a device category and leaves out the device column.
int print_formats_common(int kind, bool device_only)
{
    // Kind 0 makes both flags true, while 1 and 2 each switch one off.
    const bool want_muxers = kind != 1;
    const bool want_demuxers = kind != 2;
    // Has to come before the iterations below, which see the formats registered by then.
    devices_register();

    // Both headings share one format string. The %s slots hold the device column and stay empty
    // here, because in this listing every entry is a device.
    if (device_only)
        printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n",
               "Devices", "", "", "");
    else
        printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n",
               "Formats", ".", ".", " ..d = Is a device\n");

    // Each round picks the smallest name above the last one printed, so a
    // name that is both a muxer and a demuxer comes out once.
    std::string last;
    bool first = true;
    // One line is printed per round. With muxers mp3 and wav and demuxers aac and wav, the first
    // round takes mp3 and then replaces it with aac (D), the second gives mp3 (E), the third wav
    // (DE), and the fourth finds nothing and ends.
    for (;;) {
        const char *name = nullptr;
        const char *long_name = nullptr;
        // The flags describe this round's candidate only, so they start cleared each time.
        bool decode = false, encode = false, device = false;

        if (want_muxers) {
            void *iter = nullptr;
            const AVOutputFormat *ofmt;
            while ((ofmt = av_muxer_iterate(&iter))) {
                bool is_dev = class_is_device(ofmt->priv_class);
                if (device_only && !is_dev)
                    continue;
                // A candidate must be below the best name so far and above the last one printed;
                // first lifts the second condition in the opening round.
                if ((!name || strcmp(ofmt->name, name) < 0) &&
                    (first || strcmp(ofmt->name, last.c_str()) > 0)) {
                    name = ofmt->name;
                    long_name = ofmt->long_name;
                    encode = true;
                    device = is_dev;
                }
            }
        }
        // Runs after the muxers because it compares with the name they left as candidate.
        if (want_demuxers) {
            void *iter = nullptr;
            const AVInputFormat *ifmt;
            while ((ifmt = av_demuxer_iterate(&iter))) {
                bool is_dev = class_is_device(ifmt->priv_class);
                if (device_only && !is_dev)
                    continue;
                if ((!name || strcmp(ifmt->name, name) < 0) &&
                    (first || strcmp(ifmt->name, last.c_str()) > 0)) {
                    name = ifmt->name;
                    long_name = ifmt->long_name;
                    // This demuxer's name is smaller than the muxer's that was the candidate, so
                    // the encode flag set for that muxer must be dropped.
                    encode = false;
                    decode = true;
                    device = is_dev;
                } else if (name && !strcmp(ifmt->name, name)) {
                    // Same name as the candidate: encode keeps its value and decode is added,
                    // which gives the DE line. The device mark is then the demuxer's.
                    decode = true;
                    device = is_dev;
                }
            }
        }
        if (!name)
            break;
        // Moves the lower bound up. Without this the next round would find the same name again and
        // the loop would not end.
        last = name;
        first = false;

        printf(" %c%c%s %-15s %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ',
               device_only ? "" : (device ? "d" : " "), name, long_name ? long_name : " ");
    }
    return 0;
}

// Prints one line per device, with '*' before the default one. The media types follow in
// parentheses, or "none" if the device reports no types.
void print_device_entries(const AVDeviceInfoList *list)
{
    for (int i = 0; i < list->nb_devices; i++) {
        const AVDeviceInfo *dev = list->devices[i];
        // default_device is an index into the list; a value outside it simply leaves every line
        // unmarked.
        printf("%c %s [%s] (", list->default_device == i ? '*' : ' ', dev->device_name,
               dev->device_description ? dev->device_description : "");
        if (dev->nb_media_types > 0) {
            for (int j = 0; j < dev->nb_media_types; j++) {
                const char *type = av_get_media_type_string(dev->media_types[j]);
                printf("%s%s", j ? ", " : "", type ? type : "unknown");
            }
        } else {
            printf("none");
        }
        printf(")\n");
    }
}

// Queries one input device and prints what it finds. The error is also returned, though sources_of
// goes on regardless.
int list_device_sources(const AVInputFormat *fmt, AVDictionary *opts)
{
    // The class is tested for null first, since the category is read through it. A format that is
    // no input device prints nothing, not even the heading.
    if (!fmt || !fmt->priv_class || !AV_IS_INPUT_DEVICE(fmt->priv_class->category))
        return AVERROR(EINVAL);
    printf("Auto-detected sources for %s:\n", fmt->name);
    AVDeviceInfoList *list = nullptr;
    int ret = avdevice_list_input_sources(fmt, nullptr, opts, &list);
    // Written to standard output under the heading just printed, so the reader sees which device
    // failed.
    if (ret < 0)
        printf("Cannot list sources: %s\n", av_err2str(ret));
    else
        print_device_entries(list);
    // Reached on success and on failure; list starts as null, so a query that filled in nothing
    // leaves nothing to release.
    avdevice_free_list_devices(&list);
    return ret;
}

// Mirror of list_device_sources for output devices, with the same rules for the category check and
// for freeing the list.
int list_device_sinks(const AVOutputFormat *fmt, AVDictionary *opts)
{
    if (!fmt || !fmt->priv_class || !AV_IS_OUTPUT_DEVICE(fmt->priv_class->category))
        return AVERROR(EINVAL);
    printf("Auto-detected sinks for %s:\n", fmt->name);
    AVDeviceInfoList *list = nullptr;
    int ret = avdevice_list_output_sinks(fmt, nullptr, opts, &list);
    if (ret < 0)
        printf("Cannot list sinks: %s\n", av_err2str(ret));
    else
        print_device_entries(list);
    avdevice_free_list_devices(&list);
    return ret;
}

// "devicename[,options]": *dev gets the name pattern (null when none), *opts
// the options after the first ','. Without an argument, prints the hint.
int device_arg_parse(const char *arg, char **dev, AVDictionary **opts)
{
    *dev = nullptr;
    // Not an error: the result is 0 and *dev stays null, so print_devices_list goes on and lists
    // without a name filter.
    if (!arg) {
        printf("\nDevice name is not provided.\n"
               "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n");
        return 0;
    }
    const char *comma = strchr(arg, ',');
    // Length of the part before the first comma: "alsa,x=1" gives 4, and without a comma the whole
    // string is the name.
    size_t len = comma ? (size_t)(comma - arg) : strlen(arg);
    // With an empty name, as in ",x=1", *dev stays null and the options go to each device tried.
    if (len) {
        *dev = av_strndup(arg, len);
        if (!*dev)
            return AVERROR(ENOMEM);
    }
    // A comma at the very end, as in "alsa,", brings no options and is accepted.
    if (comma && comma[1]) {
        int ret = av_dict_parse_string(opts, comma + 1, "=", ":", 0);
        if (ret < 0) {
            // av_freep also clears the caller's pointer, so the av_free in print_devices_list does
            // not release it twice. Entries already put in *opts are left to the caller's
            // av_dict_free.
            av_freep(dev);
            return ret;
        }
    }
    return 0;
}

// Input devices of one iteration (audio or video), skipping lavfi: it is a
// filter-graph source with no device of its own to detect.
template <typename Next>
void sources_of(Next next, const char *pattern, AVDictionary *opts)
{
    // The library's device iterators start from null and take the previous entry to find the next.
    const AVInputFormat *fmt = nullptr;
    while ((fmt = next(fmt))) {
        if (!strcmp(fmt->name, "lavfi"))
            continue;
        // A format name can be a comma-separated list, and matching one entry is enough: "v4l2"
        // selects "video4linux2,v4l2".
        if (pattern && !av_match_name(pattern, fmt->name))
            continue;
        // The result is dropped on purpose of the loop: one device that fails must not keep the
        // others from being listed.
        list_device_sources(fmt, opts);
    }
}

// Output counterpart of sources_of. Next is any callable that maps the previous format to the next
// one, so the audio and video iterators share this code.
template <typename Next>
void sinks_of(Next next, const char *pattern, AVDictionary *opts)
{
    const AVOutputFormat *fmt = nullptr;
    while ((fmt = next(fmt))) {
        if (pattern && !av_match_name(pattern, fmt->name))
            continue;
        list_device_sinks(fmt, opts);
    }
}

// Common body of print_sources and print_sinks: parse the argument, register the devices, then
// walk audio devices before video ones.
int print_devices_list(const char *arg, bool sinks)
{
    // Saved because the level is global to the library; the line before the return puts it back on
    // every path.
    int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_WARNING);

    char *pattern = nullptr;
    AVDictionary *opts = nullptr;
    int ret = device_arg_parse(arg, &pattern, &opts);
    // Parsing comes first, so a bad argument returns its error before any device is touched.
    if (ret >= 0) {
        devices_register();
        if (sinks) {
            sinks_of(av_output_audio_device_next, pattern, opts);
            sinks_of(av_output_video_device_next, pattern, opts);
        } else {
            sources_of(av_input_audio_device_next, pattern, opts);
            sources_of(av_input_video_device_next, pattern, opts);
        }
        ret = 0;
    }
    // Runs after success and failure alike. Both variables start as null, so they can be freed
    // even if parsing stopped early.
    av_dict_free(&opts);
    av_free(pattern);
    av_log_set_level(saved_level);
    return ret;
}

} // namespace

// ---------------------------------------------------------------------------
// Option and codec printers.

void help_print_options(const CmdOptionDef *table, const char *header, int req_flags,
                        int rej_flags)
{
    // Delays the header until a row matches, so a section without matching rows prints no heading,
    // just the final empty line.
    bool first = true;
    for (const CmdOptionDef *po = table; po && po->name; po++) {
        // The first test needs every required bit, the second drops a row with any rejected bit.
        // With req_flags 0 the first test lets all rows pass.
        if ((po->flags & (uint32_t)req_flags) != (uint32_t)req_flags ||
            (po->flags & (uint32_t)rej_flags))
            continue;
        if (first) {
            printf("%s\n", header);
            first = false;
        }
        // The column is padded to 17 characters; a longer name is not cut here but pushes its help
        // text to the right.
        printf("-%-17s  %s\n", option_name_column(po).c_str(),
               po->help_text ? po->help_text : "");
    }
    printf("\n");
}

void help_print_class_options(const AVClass *cls, int flags)
{
    // Lets callers hand over a class they have not checked.
    if (!cls)
        return;
    if (cls->option) {
        // av_opt_show2 expects an object whose first field is an AVClass pointer. The address of
        // the local cls has that layout, so the options can be shown without creating a real
        // context.
        av_opt_show2(&cls, nullptr, flags, 0);
        printf("\n");
    }
    void *iter = nullptr;
    const AVClass *child;
    // Goes down into the child classes with the same flags, so the options of nested components
    // follow those of their parent.
    while ((child = av_opt_child_class_iterate(cls, &iter)))
        help_print_class_options(child, flags);
}

void print_codec_details(const AVCodec *c)
{
    // One function prints both kinds; the same codec struct describes an encoder or a decoder, and
    // only the heading differs.
    const bool encoder = av_codec_is_encoder(c);
    printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name,
           c->long_name ? c->long_name : "");

    // The table order is the printing order. The "threads" row joins three bits, so the word
    // appears once if any of them is set.
    static const struct {
        int64_t cap;
        const char *word;
    } caps[] = {
        { AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband" },
        { AV_CODEC_CAP_DR1, "dr1" },
        { AV_CODEC_CAP_DELAY, "delay" },
        { AV_CODEC_CAP_SMALL_LAST_FRAME, "small" },
        { AV_CODEC_CAP_EXPERIMENTAL, "exp" },
        { AV_CODEC_CAP_CHANNEL_CONF, "chconf" },
        { AV_CODEC_CAP_PARAM_CHANGE, "paramchange" },
        { AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable" },
        { AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS,
          "threads" },
        { AV_CODEC_CAP_AVOID_PROBING, "avoidprobe" },
        { AV_CODEC_CAP_HARDWARE, "hardware" },
        { AV_CODEC_CAP_HYBRID, "hybrid" },
        { AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE, "reorderedopaque" },
        { AV_CODEC_CAP_ENCODER_FLUSH, "flush" },
        { COMPAT_CODEC_CAP_ENCODER_RECON_FRAME, "reconframe" },
    };
    printf("    General capabilities: ");
    for (const auto &cap : caps)
        if (c->capabilities & cap.cap)
            printf("%s ", cap.word);
    // Tests the whole mask, not the table, so "none" means that no capability bit is set at all.
    if (!c->capabilities)
        printf("none");
    printf("\n");

    if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
        // Masks out the threading bits, because the general line above says only "threads" without
        // telling which kind.
        const int threads = c->capabilities & (AV_CODEC_CAP_FRAME_THREADS |
                                               AV_CODEC_CAP_SLICE_THREADS |
                                               AV_CODEC_CAP_OTHER_THREADS);
        const char *text = "none";
        // The combined case must come first, or a codec with both bits would be reported as
        // "frame" only. "other" is reached when neither frame nor slice is set.
        if ((threads & AV_CODEC_CAP_FRAME_THREADS) && (threads & AV_CODEC_CAP_SLICE_THREADS))
            text = "frame and slice";
        else if (threads & AV_CODEC_CAP_FRAME_THREADS)
            text = "frame";
        else if (threads & AV_CODEC_CAP_SLICE_THREADS)
            text = "slice";
        else if (threads & AV_CODEC_CAP_OTHER_THREADS)
            text = "other";
        printf("    Threading capabilities: %s\n", text);
    }

    // Asking for entry 0 tells whether there is any configuration, so the heading is not printed
    // without entries.
    if (avcodec_get_hw_config(c, 0)) {
        printf("    Supported hardware devices: ");
        const AVCodecHWConfig *config;
        // The configurations have no count; the library returns null past the last index.
        for (int i = 0; (config = avcodec_get_hw_config(c, i)); i++) {
            const char *type = av_hwdevice_get_type_name(config->device_type);
            printf("%s ", type ? type : "unknown");
        }
        printf("\n");
    }

    // A null list means the codec declares no restriction here, so the line is left out. The same
    // holds for the lists below, each with its own end mark; this one ends at 0/0.
    if (c->supported_framerates) {
        printf("    Supported framerates:");
        for (const AVRational *r = c->supported_framerates; r->num || r->den; r++)
            printf(" %d/%d", r->num, r->den);
        printf("\n");
    }
    // Ends at AV_PIX_FMT_NONE rather than at zero, since zero is a real pixel format.
    if (c->pix_fmts) {
        printf("    Supported pixel formats:");
        for (const enum AVPixelFormat *p = c->pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
            const char *n = av_get_pix_fmt_name(*p);
            printf(" %s", n ? n : "unknown");
        }
        printf("\n");
    }
    // Ends at a rate of 0.
    if (c->supported_samplerates) {
        printf("    Supported sample rates:");
        for (const int *r = c->supported_samplerates; *r; r++)
            printf(" %d", *r);
        printf("\n");
    }
    if (c->sample_fmts) {
        printf("    Supported sample formats:");
        for (const enum AVSampleFormat *s = c->sample_fmts; *s != AV_SAMPLE_FMT_NONE; s++) {
            const char *n = av_get_sample_fmt_name(*s);
            printf(" %s", n ? n : "unknown");
        }
        printf("\n");
    }
    // Ends at the first layout with no channels.
    if (c->ch_layouts) {
        printf("    Supported channel layouts:");
        for (const AVChannelLayout *l = c->ch_layouts; l->nb_channels; l++) {
            char buf[256];
            // A negative result means buf may hold no usable text, so a fixed word is printed
            // instead.
            int ret = av_channel_layout_describe(l, buf, sizeof(buf));
            printf(" %s", ret < 0 ? "unknown/invalid" : buf);
        }
        printf("\n");
    }

    // c may be an encoder or a decoder, so options marked for either are requested.
    if (c->priv_class)
        help_print_class_options(c->priv_class,
                                 AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void print_codec_help(const char *name, int encoder)
{
    // A null name comes from a topic without '=', such as plain "decoder".
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    // The name of a single implementation is tried first and prints just that one. Only if none
    // matches is the text taken as a codec name, so "h264" lists all its encoders when no encoder
    // itself is called that.
    const AVCodec *codec =
        encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec) {
        print_codec_details(codec);
        return;
    }
    const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by Vextra.\n", name);
        return;
    }
    void *iter = nullptr;
    // Separates a known codec without an implementation of this kind from an unknown name, as the
    // two get different messages.
    bool printed = false;
    while ((codec = next_codec_for_id(desc->id, &iter, encoder))) {
        printed = true;
        print_codec_details(codec);
    }
    if (!printed)
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to Vextra, but no %s for it are available. Vextra might "
               "need to be recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

int codecs_sorted(const AVCodecDescriptor ***out)
{
    *out = nullptr;
    // Two walks over the same list: the first counts so that the array can be allocated in one
    // piece, the second fills it.
    int nb = 0;
    const AVCodecDescriptor *desc = nullptr;
    while ((desc = avcodec_descriptor_next(desc)))
        nb++;
    // Asks for at least one element, so a null result can only mean that memory ran out.
    const AVCodecDescriptor **codecs =
        (const AVCodecDescriptor **)av_calloc(nb ? nb : 1, sizeof(*codecs));
    if (!codecs)
        return AVERROR(ENOMEM);
    int i = 0;
    desc = nullptr;
    // The i < nb bound keeps the writes inside the array, whatever the second walk returns.
    while ((desc = avcodec_descriptor_next(desc)) && i < nb)
        codecs[i++] = desc;
    // Sorts the i entries filled in. The type comes first, which keeps all codecs of one media
    // type together in the listings.
    qsort(codecs, i, sizeof(*codecs), codec_desc_compare);
    *out = codecs;
    return i;
}

// ---------------------------------------------------------------------------
// Handlers of the common rows.

int print_help_topic(void *optctx, const char *opt, const char *arg)
{
    // Installed before any topic is handled, so the error lines below reach standard output too.
    // The previous callback is not restored.
    av_log_set_callback(help_log_callback);

    // A copy is needed because the '=' is overwritten below.
    char *topic = av_strdup(arg ? arg : "");
    if (!topic)
        return AVERROR(ENOMEM);
    // Only the first '=' splits: "filter=a=b" gives the name "a=b". Without '=' name stays null.
    char *name = strchr(topic, '=');
    if (name)
        *name++ = '\0';

    // The demuxer and muxer helpers do not check for null and therefore get "" instead; the others
    // test the name themselves. Topics not listed here go to the program's own routine.
    if (!*topic)
        print_program_help(topic, name);
    else if (!strcmp(topic, "decoder"))
        print_codec_help(name, 0);
    else if (!strcmp(topic, "encoder"))
        print_codec_help(name, 1);
    else if (!strcmp(topic, "demuxer"))
        show_help_demuxer(name ? name : "");
    else if (!strcmp(topic, "muxer"))
        show_help_muxer(name ? name : "");
    else if (!strcmp(topic, "protocol"))
        show_help_protocol(name);
    else if (!strcmp(topic, "filter"))
        show_help_filter(name);
    else if (!strcmp(topic, "bsf"))
        show_help_bsf(name);
    else
        print_program_help(topic, name);

    // name points into this same block, so it must not be freed separately or used after this.
    av_free(topic);
    // Pushes buffered text out before the handler returns.
    fflush(stdout);
    return 0;
}

int print_formats(void *optctx, const char *opt, const char *arg)
{
    return print_formats_common(0, false);
}

int print_demuxers(void *optctx, const char *opt, const char *arg)
{
    return print_formats_common(1, false);
}

int print_muxers(void *optctx, const char *opt, const char *arg)
{
    return print_formats_common(2, false);
}

// Kind 0 keeps muxers and demuxers, and the device filter then cuts both down.
int print_devices(void *optctx, const char *opt, const char *arg)
{
    return print_formats_common(0, true);
}

int print_codecs(void *optctx, const char *opt, const char *arg)
{
    const AVCodecDescriptor **codecs = nullptr;
    int nb = codecs_sorted(&codecs);
    if (nb < 0)
        return nb;

    printf("Codecs:\n"
           " D..... = Decoding supported\n"
           " .E.... = Encoding supported\n"
           " ..V... = Video codec\n"
           " ..A... = Audio codec\n"
           " ..S... = Subtitle codec\n"
           " ..D... = Data codec\n"
           " ..T... = Attachment codec\n"
           " ...I.. = Intra frame-only codec\n"
           " ....L. = Lossy compression\n"
           " .....S = Lossless compression\n"
           " -------\n");
    for (int i = 0; i < nb; i++) {
        const AVCodecDescriptor *desc = codecs[i];
        // Descriptors with this text in their name are left out of the listing, though
        // codecs_sorted still returns them.
        if (strstr(desc->name, "_deprecated"))
            continue;
        void *iter = nullptr;
        // The first match is enough, as only its existence matters for the D flag.
        bool has_decoder = next_codec_for_id(desc->id, &iter, 0) != nullptr;
        // The decoder search left iter in the middle or at the end of the list, so the encoder
        // search must start over.
        iter = nullptr;
        bool has_encoder = next_codec_for_id(desc->id, &iter, 1) != nullptr;
        printf(" %c%c%c%c%c%c", has_decoder ? 'D' : '.', has_encoder ? 'E' : '.',
               media_type_char(desc->type), (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
               (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
               (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        // Appends the decoder names and then the encoder names, each only if one of them differs
        // from the codec's.
        print_codecs_for_id(desc, 0);
        print_codecs_for_id(desc, 1);
        printf("\n");
    }
    av_free(codecs);
    return 0;
}

int print_decoders(void *optctx, const char *opt, const char *arg)
{
    return print_codecs_common(0);
}

int print_encoders(void *optctx, const char *opt, const char *arg)
{
    return print_codecs_common(1);
}

int print_bsfs(void *optctx, const char *opt, const char *arg)
{
    printf("Bitstream filters:\n");
    void *iter = nullptr;
    const AVBitStreamFilter *bsf;
    while ((bsf = av_bsf_iterate(&iter)))
        printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

int print_protocols(void *optctx, const char *opt, const char *arg)
{
    void *opaque = nullptr;
    const char *name;
    printf("Supported file protocols:\nInput:\n");
    while ((name = avio_enum_protocols(&opaque, 0)))
        printf("  %s\n", name);
    printf("Output:\n");
    // Begins a new walk for the output side; the last argument of the call selects the direction.
    opaque = nullptr;
    while ((name = avio_enum_protocols(&opaque, 1)))
        printf("  %s\n", name);
    return 0;
}

int print_filters(void *optctx, const char *opt, const char *arg)
{
    printf("Filters:\n"
           "  T.. = Timeline support\n"
           "  .S. = Slice threading\n"
           "  A = Audio input/output\n"
           "  V = Video input/output\n"
           "  N = Dynamic number and/or type of input/output\n"
           "  | = Source or sink filter\n"
           "  ------\n");
    void *iter = nullptr;
    const AVFilter *f;
    while ((f = av_filter_iterate(&iter))) {
        // The pad summary stops growing at 60 characters.
        std::string descr;
        // Every character goes through this bound, so a filter with very many pads cannot stretch
        // the line.
        auto add = [&descr](char ch) {
            if (descr.size() < 60)
                descr += ch;
        };
        // Inputs are added first, then the arrow, then outputs: one video pad on each side gives
        // "V->V".
        for (int is_output = 0; is_output <= 1; is_output++) {
            if (is_output) {
                add('-');
                add('>');
            }
            const AVFilterPad *pads = is_output ? f->outputs : f->inputs;
            int count = (int)avfilter_filter_pad_count(f, is_output);
            for (int i = 0; i < count; i++)
                add(media_type_char(avfilter_pad_get_type(pads, i)));
            // A side without fixed pads gets a single mark instead: 'N' if its pads are dynamic,
            // '|' if it has none. A video source therefore reads "|->V".
            if (!count) {
                bool dynamic = f->flags & (is_output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS
                                                     : AVFILTER_FLAG_DYNAMIC_INPUTS);
                add(dynamic ? 'N' : '|');
            }
        }
        printf(" %c%c %-17s %-10s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
               (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, descr.c_str(),
               f->description ? f->description : "");
    }
    return 0;
}

int print_pix_fmts(void *optctx, const char *opt, const char *arg)
{
    printf("Pixel formats:\n"
           "I.... = Supported Input  format for conversion\n"
           ".O... = Supported Output format for conversion\n"
           "..H.. = Hardware accelerated format\n"
           "...P. = Paletted format\n"
           "....B = Bitstream format\n"
           "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
           "-----\n");
    const AVPixFmtDescriptor *desc = nullptr;
    // The id is looked up from the descriptor, because libswscale is asked by id and not by
    // descriptor.
    while ((desc = av_pix_fmt_desc_next(desc))) {
        enum AVPixelFormat fmt = av_pix_fmt_desc_get_id(desc);
        printf("%c%c%c%c%c %-16s       %d            %3d      %d",
               sws_isSupportedInput(fmt) ? 'I' : '.', sws_isSupportedOutput(fmt) ? 'O' : '.',
               (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
               (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name,
               desc->nb_components, av_get_bits_per_pixel(desc), desc->comp[0].depth);
        // The first depth is already printed, so each further one gets a leading '-': three 8-bit
        // components read "8-8-8".
        for (int i = 1; i < desc->nb_components; i++)
            printf("-%d", desc->comp[i].depth);
        printf("\n");
    }
    return 0;
}

int print_layouts(void *optctx, const char *opt, const char *arg)
{
    char name[128], descr[256];
    printf("Individual channels:\nNAME           DESCRIPTION\n");
    // Tries the channel ids 0 to 62, one bit position each in a native channel mask.
    for (int i = 0; i < 63; i++) {
        av_channel_name(name, sizeof(name), (enum AVChannel)i);
        // An id without an assigned channel gets a made-up name containing "USR" from the library,
        // and such gaps are skipped.
        if (strstr(name, "USR"))
            continue;
        av_channel_description(descr, sizeof(descr), (enum AVChannel)i);
        printf("%-14s %s\n", name, descr);
    }
    printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void *opaque = nullptr;
    const AVChannelLayout *layout;
    // opaque carries the position between calls and starts as null.
    while ((layout = av_channel_layout_standard(&opaque))) {
        av_channel_layout_describe(layout, descr, sizeof(descr));
        printf("%-14s ", descr);
        bool first = true;
        for (int i = 0; i < 63; i++) {
            // A negative index means the layout lacks this channel. Trying the ids in order prints
            // the channels in id order.
            if (av_channel_layout_index_from_channel(layout, (enum AVChannel)i) < 0)
                continue;
            av_channel_name(name, sizeof(name), (enum AVChannel)i);
            printf("%s%s", first ? "" : "+", name);
            first = false;
        }
        printf("\n");
    }
    return 0;
}

int print_sample_fmts(void *optctx, const char *opt, const char *arg)
{
    char buf[64];
    // Starts at -1 because av_get_sample_fmt_string then writes the column heading instead of a
    // format.
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++)
        printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), (enum AVSampleFormat)i));
    return 0;
}

int print_dispositions(void *optctx, const char *opt, const char *arg)
{
    for (int i = 0; i < 32; i++) {
        // The shift is done on an unsigned value because bit 31 does not fit a signed int. Bits
        // without a disposition return null and are skipped.
        const char *name = av_disposition_to_string((int)(1u << i));
        if (name)
            printf("%s\n", name);
    }
    return 0;
}

int print_colors(void *optctx, const char *opt, const char *arg)
{
    printf("%-32s #RRGGBB\n", "name");
    const char *name;
    const uint8_t *rgb;
    // The index runs until the library returns null past the last color. rgb then points to three
    // bytes, printed as two hex digits each: 255, 0, 0 gives #ff0000.
    for (int i = 0; (name = av_get_known_color_name(i, &rgb)); i++)
        printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

int print_sources(void *optctx, const char *opt, const char *arg)
{
    return print_devices_list(arg, false);
}

int print_sinks(void *optctx, const char *opt, const char *arg)
{
    return print_devices_list(arg, true);
}
