// Opening input files: time limits, the container open, seeking, one input
// stream per container stream with its per-stream settings, the container
// summary and attachment dumps; then putting streams to use for stream copy
// or decoding, and the statistics and release at exit.
#include <cerrno>
#include <cmath>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "devices.h"
#include "vextra.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

// ---------------------------------------------------------------------------
// Log classes.

static const char *input_file_item_name(void *obj)
{
    // libavutil hands back the same pointer that was given to av_log, so the cast holds only as
    // long as this class is set on InputFile records alone.
    return static_cast<InputFile *>(obj)->log_name;
}

// Filled in by a lambda because the fields are set by name; whatever is not named stays zero. The
// callback reads log_name afresh for each message, so a file logs as "in#0" at first and with the
// demuxer's name appended once the container is open.
static const AVClass input_file_class = [] {
    AVClass c = {};
    c.class_name = "InputFile";
    c.item_name = input_file_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.category = AV_CLASS_CATEGORY_DEMUXER;
    return c;
}();

// Same arrangement as for files: the name was put together once in input_stream_create and is just
// returned here.
static const char *input_stream_item_name(void *obj)
{
    return static_cast<InputStream *>(obj)->log_name;
}

// input_stream_create stores the address of this class in the new record before anything logs
// through that record.
static const AVClass input_stream_class = [] {
    AVClass c = {};
    c.class_name = "InputStream";
    c.item_name = input_stream_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.category = AV_CLASS_CATEGORY_DEMUXER;
    return c;
}();

// ---------------------------------------------------------------------------
// Small option classes: -apply_cropping and -discard are evaluated as option
// values, so names, numbers and constant expressions are all accepted. The
// stream's own "discard" option is not reachable in the installed library.

namespace {
// The option functions treat the object's address as a pointer to an AVClass pointer, so av_class
// must stay the first member. The tables below reach value by its offset.
struct IntOptionObject {
    const AVClass *av_class;
    int value;
};
}

// The first entry is the option itself. The constants belong to it through the shared unit string
// "crop", which must be the same in all of them. Numbers outside CROP_DISABLED to CROP_CONTAINER
// are refused by the library, and the null entry ends the table.
static const AVOption apply_cropping_options[] = {
    { "apply_cropping", nullptr, offsetof(IntOptionObject, value), AV_OPT_TYPE_INT,
      { .i64 = CROP_ALL }, CROP_DISABLED, CROP_CONTAINER, AV_OPT_FLAG_DECODING_PARAM, "crop" },
    { "none", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = CROP_DISABLED }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "crop" },
    { "all", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = CROP_ALL }, 0, 0, AV_OPT_FLAG_DECODING_PARAM,
      "crop" },
    { "codec", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = CROP_CODEC }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "crop" },
    { "container", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = CROP_CONTAINER }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "crop" },
    { nullptr },
};

static const AVClass apply_cropping_class = [] {
    AVClass c = {};
    c.class_name = "apply_cropping";
    c.item_name = av_default_item_name;
    c.option = apply_cropping_options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

// Built like the cropping table, with the unit "avdiscard" joining the names to the option. The
// range here is the whole of int, so a plain number is not held to the named levels.
static const AVOption discard_options[] = {
    { "discard", nullptr, offsetof(IntOptionObject, value), AV_OPT_TYPE_INT,
      { .i64 = AVDISCARD_DEFAULT }, INT_MIN, INT_MAX, AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "none", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_NONE }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "default", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_DEFAULT }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "noref", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_NONREF }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "bidir", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_BIDIR }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "nointra", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_NONINTRA }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "nokey", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_NONKEY }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { "all", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = AVDISCARD_ALL }, 0, 0,
      AV_OPT_FLAG_DECODING_PARAM, "avdiscard" },
    { nullptr },
};

static const AVClass discard_class = [] {
    AVClass c = {};
    c.class_name = "discard";
    c.item_name = av_default_item_name;
    c.option = discard_options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

// Runs one text through the option parser with a throwaway object on the stack. *out is written
// only on success, so a caller's default survives a failed parse; a negative return is the
// library's error code.
static int int_option_eval(const AVClass *cls, const char *name, const char *text, int *out)
{
    IntOptionObject obj = { cls, 0 };
    // Gives value the default from the class's table, which also proves the object is wired to its
    // class before the text is set.
    av_opt_set_defaults(&obj);
    int ret = av_opt_set(&obj, name, text, 0);
    if (ret < 0)
        return ret;
    *out = obj.value;
    return 0;
}

int apply_cropping_parse(const char *text, int *mode)
{
    // For example "codec" stores CROP_CODEC, and so does that constant's number written out.
    return int_option_eval(&apply_cropping_class, "apply_cropping", text, mode);
}

int discard_level_parse(const char *text, int *level)
{
    // "nokey" stores AVDISCARD_NONKEY; an unknown word gives a negative error and leaves *level
    // alone.
    return int_option_eval(&discard_class, "discard", text, level);
}

// ---------------------------------------------------------------------------
// Pure rules.

int input_url_is_stdin(const char *url)
{
    // Exact spellings of standard input, including the descriptor paths with and without the
    // "file:" prefix.
    static const char *const names[] = {
        "-", "pipe:", "fd:", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "file:/dev/stdin",
        "pipe:0", "file:/dev/fd/0", "file:/proc/self/fd/0",
    };
    // A missing URL counts as not being standard input.
    if (!url)
        return 0;
    for (const char *n : names)
        if (!strcmp(url, n))
            return 1;
    // Any URL that begins with "pipe:" counts, whatever descriptor follows, so the two pipe
    // entries in the table are covered here as well.
    return !strncmp(url, "pipe:", 5);
}

int64_t input_seek_target(int64_t timestamp, int seek_to_pts, int has_video_delay)
{
    // With reordered frames, decoding timestamps run behind presentation timestamps, and a demuxer
    // that seeks by the former could land too late. The target is therefore moved back by 3 *
    // 1000000 / 23 = 130434 microseconds: a seek to 10000000 becomes 9869566. Demuxers that seek
    // by presentation time need no such margin.
    if (!seek_to_pts && has_video_delay)
        return timestamp - 3 * AV_TIME_BASE / 23;
    return timestamp;
}

uint32_t input_codec_tag_parse(const char *text)
{
    char *end;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal. A tag made of digits alone,
    // such as "1234", is thus read as a number and not as four characters. Empty text stops at
    // once with nothing left over and gives 0.
    uint32_t tag = (uint32_t)strtol(text, &end, 0);
    if (*end) {
        // Not wholly a number: up to four characters, zero-padded.
        uint8_t b[4] = { 0, 0, 0, 0 };
        // Text beyond four characters is ignored, and shorter text leaves the remaining bytes
        // zero.
        for (int i = 0; i < 4 && text[i]; i++)
            b[i] = (uint8_t)text[i];
        // The first character goes in the lowest byte: "avc1" is 0x61, 0x76, 0x63, 0x31 and
        // becomes 0x31637661.
        tag = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
              ((uint32_t)b[3] << 24);
    }
    return tag;
}

// Reads one unsigned decimal number at *p (no sign, no blanks); 0 on success.
static int read_unsigned(const char **p, unsigned long long max, unsigned long long *out)
{
    // Works on a copy of the position; *p moves on only when the number was accepted, and then
    // stands on the first character after it.
    const char *s = *p;
    // strtoull would skip blanks and accept a minus sign, turning "-1" into a huge value, so the
    // first character has to be a digit.
    if (*s < '0' || *s > '9')
        return -1;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a new one.
    errno = 0;
    char *end;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno == ERANGE || v > max)
        return -1;
    *out = v;
    *p = end;
    return 0;
}

static int expect(const char **p, const char *lit)
{
    // Steps over the literal when the text starts with it and returns 0, otherwise returns -1
    // without moving. This lets the parsers below chain calls with ||, where the first mismatch
    // ends the whole expression.
    size_t n = strlen(lit);
    if (strncmp(*p, lit, n))
        return -1;
    *p += n;
    return 0;
}

int mastering_display_parse(const char *text, AVMasteringDisplayMetadata *md)
{
    // G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)
    static const char *const heads[5] = { "G(", "B(", "R(", "WP(", "L(" };
    // Pairs in the order of the text: v[0..1] green, v[2..3] blue, v[4..5] red, v[6..7] white
    // point, v[8] and v[9] the maximum and minimum luminance.
    unsigned long long v[10];
    const char *p = text;
    for (int i = 0; i < 5; i++) {
        // Coordinates must fit 16 bits. Luminance may go up to INT_MAX, which is what makes the
        // casts to int below exact.
        unsigned long long max = i < 4 ? 65535ULL : (unsigned long long)INT_MAX;
        if (expect(&p, heads[i]) || read_unsigned(&p, max, &v[2 * i]) || expect(&p, ",") ||
            read_unsigned(&p, max, &v[2 * i + 1]) || expect(&p, ")"))
            return AVERROR(EINVAL);
    }
    // The maximum comes first in the text. Equal values pass; a minimum above the maximum does
    // not. Nothing has been written to md up to here, so a rejected text leaves it as it was.
    if (v[8] < v[9])
        return AVERROR(EINVAL);
    // Order in the record: red, green, blue.
    static const int order[3] = { 2, 0, 1 };
    // Record slot 0 (red) reads v[4] and v[5], slot 1 (green) v[0] and v[1], slot 2 (blue) v[2]
    // and v[3]. The text counts in steps of 1/50000, so G(13250,34500) becomes 0.265 and 0.69.
    for (int c = 0; c < 3; c++) {
        md->display_primaries[c][0] = av_make_q((int)v[2 * order[c]], 50000);
        md->display_primaries[c][1] = av_make_q((int)v[2 * order[c] + 1], 50000);
    }
    md->white_point[0] = av_make_q((int)v[6], 50000);
    md->white_point[1] = av_make_q((int)v[7], 50000);
    // Luminance counts in steps of 1/10000: L(10000000,1) is a maximum of 1000 and a minimum of
    // 0.0001.
    md->max_luminance = av_make_q((int)v[8], 10000);
    md->min_luminance = av_make_q((int)v[9], 10000);
    // Both flags can be set without a test because the text must contain all five groups to get
    // this far.
    md->has_primaries = 1;
    md->has_luminance = 1;
    return 0;
}

int content_light_parse(const char *text, unsigned *max_cll, unsigned *max_fall)
{
    // Takes two numbers with a comma and no blanks between them: "1000,400" gives 1000 and 400.
    // Both outputs stay untouched unless both numbers were read.
    const char *p = text;
    unsigned long long a, b;
    if (read_unsigned(&p, 65535, &a) || expect(&p, ",") || read_unsigned(&p, 65535, &b))
        return AVERROR(EINVAL);
    *max_cll = (unsigned)a;
    *max_fall = (unsigned)b;
    return 0;
}

int attachment_name_is_safe(const char *name)
{
    // COM1 and LPT1 stand for their whole numbered families, since digits are folded to 1 before
    // the comparison.
    static const char *const reserved[] = { "AUX", "CON", "NUL", "PRN", "COM1", "LPT1" };
    if (!name || !*name)
        return 0;
    // Looks at the name one slash-separated part at a time for reserved device names.
    for (const char *part = name; part;) {
        // Room for five characters, one more than the longest reserved name. A longer part
        // therefore stays longer after the cut and cannot match by truncation: "CONSOLE" is
        // compared as "CONSO".
        char head[6];
        av_strlcpy(head, part, sizeof(head));
        char *slash = strchr(head, '/');
        if (slash)
            *slash = 0;
        // An extension does not lift the reservation, so "nul.txt" is compared as "nul".
        char *dot = strchr(head, '.');
        if (dot)
            *dot = 0;
        // Only the first digit from 1 to 9 is folded: "com7.txt" becomes "com7", then "com1", and
        // matches COM1 without regard to case. "COM10" stays "COM10" and does not match.
        for (char *c = head; *c; c++)
            if (*c >= '1' && *c <= '9') {
                *c = '1';
                break;
            }
        for (const char *r : reserved)
            if (!av_strcasecmp(head, r))
                return 0;
        part = strchr(part, '/');
        if (part)
            part++;
    }
    // Refuses hidden files as well as "." and "..".
    if (name[0] == '.')
        return 0;
    // What remains must consist of ASCII letters, digits, '-', '_' and '.'. Slash, backslash and
    // colon are not among them, so an accepted name is a plain file name with no directory or
    // drive in it.
    for (const char *c = name; *c; c++) {
        unsigned char ch = (unsigned char)*c;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.'))
            return 0;
    }
    return 1;
}

void subtitle_canvas_size(int par_w, int par_h, int max_video_w, int max_video_h, int *w, int *h)
{
    *w = par_w;
    *h = par_h;
    // A size with either side missing is dropped as a whole, so the width and height are not mixed
    // from the stream and the video.
    if (!*w || !*h) {
        *w = max_video_w;
        *h = max_video_h;
    }
    // Last resort when there is no usable video size either. Each side is raised to at least 720
    // or 576: 0x0 becomes 720x576, and 1920x0 becomes 1920x576.
    if (!*w || !*h) {
        *w = FFMAX(*w, 720);
        *h = FFMAX(*h, 576);
    }
}

int64_t input_ts_offset_compute(int64_t itsoffset, int copyts, int start_at_zero_on,
                                int64_t container_start, int64_t seek_timestamp)
{
    // Adding the result to a timestamp puts the seek point at zero, moved by the user's own
    // offset. With a seek timestamp of 11.4 s and no offset the result is -11.4 s. All values are
    // in AV_TIME_BASE units.
    if (!copyts)
        return itsoffset - seek_timestamp;
    // Timestamps are being kept, so the seek position is not taken off; just the container's own
    // start is, and only when it is known.
    if (start_at_zero_on && container_start != AV_NOPTS_VALUE)
        return itsoffset - container_start;
    return itsoffset;
}

int64_t input_trim_start(int64_t file_start, int accurate_seek, int copyts, int start_at_zero_on,
                         int64_t container_start)
{
    // No value means no trimming at the start: either no start position is in force or the user
    // accepts whatever point the seek landed on.
    if (file_start == AV_NOPTS_VALUE || !accurate_seek)
        return AV_NOPTS_VALUE;
    // input_ts_offset_compute has already moved the seek point to zero, so the cut is at zero as
    // well.
    if (!copyts)
        return 0;
    // With timestamps kept, the cut has to be given on the container's own clock. For a start of
    // 10 s in a container beginning at 1.4 s that is 11.4 s; with start-at-zero in force the 1.4 s
    // were already subtracted from the timestamps, and the cut is at 10 s.
    int64_t t = file_start;
    if (!start_at_zero_on && container_start != AV_NOPTS_VALUE)
        t += container_start;
    return t;
}

AVRational input_stream_framerate_forced(const InputStream *ist)
{
    // 0/0 stands for "no forced rate", both for a null stream and for one whose rate option was
    // not given.
    return ist ? ist->framerate : AVRational{ 0, 0 };
}

// ---------------------------------------------------------------------------
// Side data of the stream on decoded frames. The installed decoders copy only
// per-packet side data to frames, so what the container or the options put
// on the stream is attached here.

int input_stream_side_data_to_frame(const InputStream *ist, AVFrame *frame)
{
    // Which frame type answers to which stream type. The position in this table also indexes the
    // overridden array below, so both must keep the same order.
    static const struct {
        enum AVPacketSideDataType pkt;
        enum AVFrameSideDataType frm;
    } kinds[] = {
        { AV_PKT_DATA_DISPLAYMATRIX, AV_FRAME_DATA_DISPLAYMATRIX },
        { AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA },
        { AV_PKT_DATA_CONTENT_LIGHT_LEVEL, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL },
    };
    // Missing arguments mean there is nothing to attach, which is not an error.
    if (!ist || !ist->st || !frame)
        return 0;
    // Flags set in video_side_data_overrides when the user supplied that kind of data.
    const int overridden[3] = { ist->dm_overridden, ist->mastering_set, ist->content_light_set };
    for (int k = 0; k < 3; k++) {
        size_t size = 0;
        const uint8_t *data = av_stream_get_side_data(ist->st, kinds[k].pkt, &size);
        if (!data || !size)
            continue;
        // Data the decoder already put on the frame is more specific than the stream's and stays,
        // unless the stream's came from a user option. In that case the old entry is removed first
        // so that the frame does not carry two of the same type.
        if (av_frame_get_side_data(frame, kinds[k].frm)) {
            if (!overridden[k])
                continue;
            av_frame_remove_side_data(frame, kinds[k].frm);
        }
        // The frame gets its own buffer because the stream keeps the original for later frames.
        AVFrameSideData *sd = av_frame_new_side_data(frame, kinds[k].frm, size);
        if (!sd)
            return AVERROR(ENOMEM);
        memcpy(sd->data, data, size);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Choosing a decoder.

int decoder_choose(PerFileOptions *o, void *logctx, AVFormatContext *s, AVStream *st,
                   int hwaccel_id, enum AVHWDeviceType hwaccel_device_type,
                   const AVCodec **pcodec)
{
    // Three sources in falling priority: a decoder named by the user, a decoder that supports the
    // requested hardware device, and the library's default for the codec id. The first one that
    // applies ends the search.
    const char *codec_name = nullptr;
    per_stream_option_pick_string(logctx, &o->codec_names, s, st, &codec_name);
    if (codec_name) {
        // Looked up for the stream's current media type. An unknown name ends the call with an
        // error; there is no fallback to the default decoder.
        int ret = codec_find_by_name(logctx, codec_name, st->codecpar->codec_type, 0, pcodec);
        if (ret < 0)
            return ret;
        // The container's codec id gives way to the named decoder's. Callers depend on this side
        // effect: input_file_create makes the call before probing just to have the ids in place.
        st->codecpar->codec_id = (*pcodec)->id;
        // The media type follows the decoder only when recasting was allowed.
        if (recast_media && st->codecpar->codec_type != (*pcodec)->type)
            st->codecpar->codec_type = (*pcodec)->type;
        return 0;
    }
    // Needs a concrete device type. With "auto" the id is HWACCEL_AUTO, so the search is skipped
    // and the default decoder is taken.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && hwaccel_id == HWACCEL_GENERIC &&
        hwaccel_device_type != AV_HWDEVICE_TYPE_NONE) {
        void *it = nullptr;
        const AVCodec *c;
        // Goes through the registered codecs in library order; the first decoder for this id that
        // lists the wanted device type wins.
        while ((c = av_codec_iterate(&it))) {
            if (c->id != st->codecpar->codec_id || !av_codec_is_decoder(c))
                continue;
            for (int j = 0;; j++) {
                // A null entry marks the end of a codec's hardware configurations.
                const AVCodecHWConfig *config = avcodec_get_hw_config(c, j);
                if (!config)
                    break;
                if (config->device_type == hwaccel_device_type) {
                    av_log(logctx, AV_LOG_VERBOSE,
                           "Selecting decoder '%s' because of requested hwaccel method %s\n",
                           c->name, av_hwdevice_get_type_name(hwaccel_device_type));
                    *pcodec = c;
                    return 0;
                }
            }
        }
    }
    *pcodec = avcodec_find_decoder(st->codecpar->codec_id);
    // *pcodec may be null here, and that still counts as success: a stream without a decoder can
    // be copied. input_stream_use_common refuses it later if decoding is asked for.
    return 0;
}

// ---------------------------------------------------------------------------
// Creating an input stream.

static int hwaccel_settings(PerFileOptions *o, InputFile *f, InputStream *ist)
{
    AVFormatContext *ic = f->ctx;
    AVStream *st = ist->st;
    // Each pointer stays null when no option applies to this stream, and the tests below rely on
    // that.
    const char *hwaccel = nullptr, *hwaccel_output_format = nullptr, *hwaccel_device = nullptr;
    per_stream_option_pick_string(ist, &o->hwaccels, ic, st, &hwaccel);
    per_stream_option_pick_string(ist, &o->hwaccel_output_formats, ic, st,
                                  &hwaccel_output_format);
    DecoderOptions *d = &ist->dec_opts;
    // The format is settled before the method name is examined further down, because "cuvid" is
    // rewritten to "cuda" there and could no longer be told apart.
    d->hwaccel_output_format = AV_PIX_FMT_NONE;
    if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "cuvid")) {
        av_log(ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to cuda for compatibility "
               "with old commandlines. This behaviour is DEPRECATED and will be removed "
               "in the future. Please explicitly set \"-hwaccel_output_format cuda\".\n");
        d->hwaccel_output_format = AV_PIX_FMT_CUDA;
    } else if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "qsv")) {
        av_log(ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to qsv for compatibility "
               "with old commandlines. This behaviour is DEPRECATED and will be removed "
               "in the future. Please explicitly set \"-hwaccel_output_format qsv\".\n");
        d->hwaccel_output_format = AV_PIX_FMT_QSV;
    } else if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "mediacodec")) {
        d->hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
    } else if (hwaccel_output_format) {
        // An explicit format takes precedence over the defaults tied to the three method names
        // above.
        d->hwaccel_output_format = av_get_pix_fmt(hwaccel_output_format);
        if (d->hwaccel_output_format == AV_PIX_FMT_NONE)
            av_log(ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s",
                   hwaccel_output_format);
    }

    // Start from "no acceleration". A stream ends up with one of three outcomes: none, auto
    // without a device type, or generic together with a device type.
    d->hwaccel_id = HWACCEL_NONE;
    d->hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
    if (hwaccel) {
        // Both older names are handled as the cuda device type.
        if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
            hwaccel = "cuda";
        if (!strcmp(hwaccel, "none")) {
            d->hwaccel_id = HWACCEL_NONE;
        } else if (!strcmp(hwaccel, "auto")) {
            d->hwaccel_id = HWACCEL_AUTO;
        } else {
            enum AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
            if (type != AV_HWDEVICE_TYPE_NONE) {
                d->hwaccel_id = HWACCEL_GENERIC;
                // decoder_choose compares this type with the configurations of each candidate
                // decoder.
                d->hwaccel_device_type = type;
            } else {
                av_log(ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
                av_log(ist, AV_LOG_FATAL, "Supported hwaccels: ");
                // The iterator starts from NONE and returns NONE again after the last type.
                type = AV_HWDEVICE_TYPE_NONE;
                while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
                    av_log(ist, AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(type));
                av_log(ist, AV_LOG_FATAL, "\n");
                return AVERROR(EINVAL);
            }
        }
    }

    per_stream_option_pick_string(ist, &o->hwaccel_devices, ic, st, &hwaccel_device);
    if (hwaccel_device) {
        // A private copy that belongs to the stream record; input_file_release frees it.
        d->hwaccel_device = av_strdup(hwaccel_device);
        if (!d->hwaccel_device)
            return AVERROR(ENOMEM);
    }
    return 0;
}

static int video_side_data_overrides(PerFileOptions *o, InputFile *f, InputStream *ist)
{
    AVFormatContext *ic = f->ctx;
    AVStream *st = ist->st;
    // DBL_MAX and -1 mean "option not given". Zero could not serve as the mark, since a rotation
    // of 0 and a flip of 0 are valid requests.
    double rotation = DBL_MAX;
    int hflip = -1, vflip = -1;
    per_stream_option_pick_double(ist, &o->display_rotations, ic, st, &rotation);
    per_stream_option_pick_int(ist, &o->display_hflips, ic, st, &hflip);
    per_stream_option_pick_int(ist, &o->display_vflips, ic, st, &vflip);
    // Any one of the three options is enough to build a complete new matrix in place of the
    // container's. Asking for a horizontal flip alone thus also drops a rotation stored in the
    // file.
    if (rotation != DBL_MAX || hflip != -1 || vflip != -1) {
        // Nine 32-bit values, 36 bytes. The buffer belongs to the stream, so it is not freed here.
        uint8_t *buf = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
        if (!buf) {
            av_log(ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
            return AVERROR(ENOMEM);
        }
        int32_t *m = reinterpret_cast<int32_t *>(buf);
        // The library function turns clockwise, so the negated angle makes the option
        // counterclockwise: 90 is passed as -90. Without a rotation option the matrix starts from
        // angle 0.
        av_display_rotation_set(m, -(rotation != DBL_MAX ? rotation : 0.0));
        // Comparing with 0 treats "not given" (-1) and an explicit 0 alike as no flip. The call
        // changes the existing matrix, so it has to follow the rotation.
        av_display_matrix_flip(m, hflip > 0, vflip > 0);
        // Tells input_stream_side_data_to_frame to replace a matrix the decoder may have set.
        ist->dm_overridden = 1;
    }

    const char *mastering = nullptr, *content_light = nullptr;
    per_stream_option_pick_string(ist, &o->mastering_displays, ic, st, &mastering);
    if (mastering) {
        // Parsed into a local first, so a bad text is reported before anything has been allocated.
        AVMasteringDisplayMetadata parsed = {};
        if (mastering_display_parse(mastering, &parsed) < 0) {
            av_log(ist, AV_LOG_ERROR, "Failed to parse mastering display option\n");
            return AVERROR(EINVAL);
        }
        // Allocated through the library because the stream takes over this memory as side data.
        AVMasteringDisplayMetadata *md = av_mastering_display_metadata_alloc();
        if (!md)
            return AVERROR(ENOMEM);
        *md = parsed;
        int ret = av_stream_add_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                          reinterpret_cast<uint8_t *>(md), sizeof(*md));
        // The stream owns the record only after success; on failure it is still ours to free.
        if (ret < 0) {
            av_free(md);
            return ret;
        }
        ist->mastering_set = 1;
    }
    per_stream_option_pick_string(ist, &o->content_lights, ic, st, &content_light);
    if (content_light) {
        unsigned cll, fall;
        if (content_light_parse(content_light, &cll, &fall) < 0) {
            av_log(ist, AV_LOG_ERROR, "Failed to parse content light option\n");
            return AVERROR(EINVAL);
        }
        // The allocator reports the record's size, and that size is what the stream has to be
        // told.
        size_t size;
        AVContentLightMetadata *cl = av_content_light_metadata_alloc(&size);
        if (!cl)
            return AVERROR(ENOMEM);
        cl->MaxCLL = cll;
        cl->MaxFALL = fall;
        int ret = av_stream_add_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL,
                                          reinterpret_cast<uint8_t *>(cl), size);
        // Same ownership rule as for the mastering record.
        if (ret < 0) {
            av_free(cl);
            return ret;
        }
        ist->content_light_set = 1;
    }
    return 0;
}

static int input_stream_create(PerFileOptions *o, InputFile *f, AVStream *st,
                               AVDictionary **opts_used)
{
    // The order of the steps below matters. Acceleration settings feed the decoder choice, the
    // decoder decides which codec options apply, and the private copy of the parameters is taken
    // after the options have changed the container's. Errors return at once without undoing
    // anything.
    AVFormatContext *ic = f->ctx;
    AVCodecParameters *par = st->codecpar;
    int ret;

    // The record.
    InputStream **list = static_cast<InputStream **>(
        av_realloc_array(f->streams, f->nb_streams + 1, sizeof(*f->streams)));
    // A failed reallocation leaves the old array valid and still owned by the file.
    if (!list)
        return AVERROR(ENOMEM);
    f->streams = list;
    InputStream *ist = static_cast<InputStream *>(av_mallocz(sizeof(*ist)));
    if (!ist)
        return AVERROR(ENOMEM);
    // The record is hooked into the file before any setting can fail, so input_file_release finds
    // and frees a half-built stream too.
    f->streams[f->nb_streams++] = ist;
    ist->av_class = &input_stream_class;
    ist->file = f;
    ist->index = st->index;
    ist->st = st;
    // -1 means not yet known to the scheduler; input_stream_use_common assigns both indices on
    // first use.
    ist->sch_idx_stream = -1;
    ist->sch_idx_dec = -1;
    {
        // The first letter of the media type leads the name: video stream 1 of file 0 holding h264
        // is logged as "vist#0:1/h264".
        const char *type_name = av_get_media_type_string(par->codec_type);
        snprintf(ist->log_name, sizeof(ist->log_name), "%cist#%d:%d/%s",
                 type_name ? type_name[0] : '?', f->index, st->index,
                 avcodec_get_name(par->codec_id));
    }
    // Streams start out unused, with the demuxer told to drop their packets.
    // input_stream_use_common reverses both when an output or filter wants the stream.
    ist->discard = 1;
    st->discard = AVDISCARD_ALL;
    ist->first_dts = AV_NOPTS_VALUE;
    ist->next_dts = AV_NOPTS_VALUE;
    ist->dec_opts.time_base = st->time_base;
    ist->dec_opts.hwaccel_output_format = AV_PIX_FMT_NONE;

    // Scale, rotation, cropping.
    ist->ts_scale = 1.0;
    // As with the other picks here, the default is stored first and stays when no option matches
    // the stream.
    per_stream_option_pick_double(ist, &o->ts_scale, ic, st, &ist->ts_scale);
    ist->autorotate = 1;
    per_stream_option_pick_int(ist, &o->autorotate, ic, st, &ist->autorotate);
    ist->apply_cropping = CROP_ALL;
    {
        const char *crop = nullptr;
        per_stream_option_pick_string(ist, &o->apply_cropping, ic, st, &crop);
        if (crop) {
            // Writes straight into the record, which works because a failed parse leaves the
            // default in place.
            ret = apply_cropping_parse(crop, &ist->apply_cropping);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", crop);
                return ret;
            }
        }
    }

    // Codec tag.
    {
        const char *tag = nullptr;
        per_stream_option_pick_string(ist, &o->codec_tags, ic, st, &tag);
        if (tag)
            par->codec_tag = input_codec_tag_parse(tag);
    }

    // Video: side-data overrides and hardware acceleration.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        ret = video_side_data_overrides(o, f, ist);
        if (ret < 0)
            return ret;
        // Must come before decoder_choose, which reads the acceleration id and device type set
        // here.
        ret = hwaccel_settings(o, f, ist);
        if (ret < 0)
            return ret;
    }

    // Decoder and its options.
    ret = decoder_choose(o, ist, ic, st, ist->dec_opts.hwaccel_id,
                         ist->dec_opts.hwaccel_device_type, &ist->dec);
    if (ret < 0)
        return ret;
    // Without a decoder no codec options are matched; the dictionary stays empty until the entries
    // further down are added.
    if (ist->dec) {
        // opts_used collects what was taken across all streams of the file, so that
        // input_file_create can find the options that no stream wanted.
        ret = codec_options_for_stream(o->g->codec_dict, par->codec_id, ic, st, ist->dec,
                                       &ist->decoder_opts, opts_used);
        if (ret < 0)
            return ret;
    }

    // Filter reconfiguration.
    ist->reinit_filters = -1;
    // -1 records that the user said nothing, which is kept apart from an explicit 0 or 1.
    per_stream_option_pick_int(ist, &o->reinit_filters, ic, st, &ist->reinit_filters);
    per_stream_option_pick_int(ist, &o->drop_changed, ic, st, &ist->drop_changed);
    // The conflict arises only when the user switched reinitialisation on; the unset -1 is not
    // greater than 0 and passes.
    if (ist->drop_changed && ist->reinit_filters > 0) {
        av_log(ist, AV_LOG_ERROR,
               "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n");
        return AVERROR(EINVAL);
    }
    // An unset -1 is nonzero and would turn on the reinit flag in input_stream_bind_filter, so
    // dropping changed frames has to force it to 0.
    if (ist->drop_changed && ist->reinit_filters == -1)
        ist->reinit_filters = 0;

    // What the user discards.
    ist->user_set_discard = AVDISCARD_NONE;
    // A disabled media type marks its streams as discarded by the user, and
    // input_stream_use_common then refuses to use them.
    if ((o->video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
        (o->audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
        (o->subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
        (o->data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
        ist->user_set_discard = AVDISCARD_ALL;
    {
        const char *discard = nullptr;
        // Evaluated after the type switches, so a per-stream discard level replaces the one they
        // set.
        per_stream_option_pick_string(ist, &o->discard, ic, st, &discard);
        if (discard) {
            int level;
            ret = discard_level_parse(discard, &level);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing discard %s.\n", discard);
                return ret;
            }
            // Put on the stream right away and also remembered, because input_stream_use_common
            // writes the remembered level again when the stream is taken into use.
            st->discard = (enum AVDiscard)level;
            ist->user_set_discard = level;
        }
    }

    // 8-11. Decoder flags and options.
    if (o->bitexact)
        ist->dec_opts.flags |= DECODER_FLAG_BITEXACT;
    // The decoder handles only the cropping stored in the codec data, so "all" and "codec" turn it
    // on while "none" and "container" turn it off. Flags of 0 mean that this replaces an entry
    // already in the dictionary.
    av_dict_set(&ist->decoder_opts, "apply_cropping",
                (ist->apply_cropping == CROP_ALL || ist->apply_cropping == CROP_CODEC) ? "1" : "0",
                0);
    // The installed decoders have no "prefer packet side data" option; the
    // stream's side data is put on decoded frames by
    // input_stream_side_data_to_frame instead.
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
        av_dict_set(&ist->decoder_opts, "thread_type", "-frame", 0);

    // By media type.
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        const char *rate = nullptr;
        per_stream_option_pick_string(ist, &o->frame_rates, ic, st, &rate);
        if (rate) {
            // Without this option the rate stays 0/0, which later code reads as "not forced".
            ret = av_parse_video_rate(&ist->framerate, rate);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", rate);
                return ret;
            }
        }
        break;
    }
    case AVMEDIA_TYPE_AUDIO: {
        const char *layout = nullptr;
        per_stream_option_pick_string(ist, &o->audio_ch_layouts, ic, st, &layout);
        if (layout) {
            AVChannelLayout cl = {};
            ret = av_channel_layout_from_string(&cl, layout);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing channel layout %s.\n", layout);
                return ret;
            }
            // A layout has to agree with the channel count in the container. A count of 0 means
            // the container does not know, and then any layout is accepted.
            if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels != cl.nb_channels) {
                av_log(ist, AV_LOG_ERROR,
                       "Specified channel layout '%s' has %d channels, but input has %d "
                       "channels.\n",
                       layout, cl.nb_channels, par->ch_layout.nb_channels);
                av_channel_layout_uninit(&cl);
                return AVERROR(EINVAL);
            }
            // The old layout is released and the new one moved in by plain assignment. cl must not
            // be released afterwards, since par now owns what it refers to.
            av_channel_layout_uninit(&par->ch_layout);
            par->ch_layout = cl;
        } else {
            // INT_MAX places no limit on guessing. With a limit of 2, an unlabelled 2-channel
            // stream is still guessed as stereo, but a 6-channel one stays unspecified.
            int guess_layout_max = INT_MAX;
            per_stream_option_pick_int(ist, &o->guess_layout_max, ic, st, &guess_layout_max);
            if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC &&
                par->ch_layout.nb_channels > 0 &&
                par->ch_layout.nb_channels <= guess_layout_max) {
                // Saved first, because releasing the layout also clears its channel count.
                int nb = par->ch_layout.nb_channels;
                av_channel_layout_uninit(&par->ch_layout);
                av_channel_layout_default(&par->ch_layout, nb);
                // Not every channel count has a default layout; the order may still be
                // unspecified, and then no guess is reported.
                if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
                    char desc[256];
                    av_channel_layout_describe(&par->ch_layout, desc, sizeof(desc));
                    av_log(ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", desc);
                }
            }
        }
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA: {
        per_stream_option_pick_int(ist, &o->fix_sub_duration, ic, st, &ist->fix_sub_duration);
        const char *canvas = nullptr;
        per_stream_option_pick_string(ist, &o->canvas_sizes, ic, st, &canvas);
        if (canvas) {
            // Goes into the container's parameters, from where the copy below carries it into
            // ist->par. input_stream_bind_filter reads the subtitle canvas from there.
            ret = av_parse_video_size(&par->width, &par->height, canvas);
            if (ret < 0) {
                av_log(ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas);
                return ret;
            }
        }
        break;
    }
    default:
        break;
    }

    // Our own copy of the parameters.
    ist->par = avcodec_parameters_alloc();
    if (!ist->par)
        return AVERROR(ENOMEM);
    // Taken only now so that the copy includes the codec id, tag, layout and canvas set above.
    // From here on decoding works from ist->par.
    ret = avcodec_parameters_copy(ist->par, par);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
        return ret;
    }
    // The aspect ratio of the container stream takes precedence over the codec's when it is set.
    if (st->sample_aspect_ratio.num)
        ist->par->sample_aspect_ratio = st->sample_aspect_ratio;

    // Input bitstream filters.
    {
        const char *bsfs = nullptr;
        per_stream_option_pick_string(ist, &o->bitstream_filters, ic, st, &bsfs);
        if (bsfs) {
            // The parsed chain is stored in the record at once, so the error returns below leave
            // it for input_file_release.
            ret = av_bsf_list_parse_str(bsfs, &ist->bsf);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n",
                       bsfs, av_err2str(ret));
                return ret;
            }
            // The input parameters and time base have to be in place before av_bsf_init, which
            // works out the output parameters from them.
            ret = avcodec_parameters_copy(ist->bsf->par_in, par);
            if (ret < 0)
                return ret;
            ist->bsf->time_base_in = st->time_base;
            ret = av_bsf_init(ist->bsf);
            if (ret < 0) {
                av_log(ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n",
                       av_err2str(ret));
                return ret;
            }
            // par_out is valid only after initialisation. ist->par then describes the packets as
            // they leave the filters, possibly with another codec id.
            ret = avcodec_parameters_copy(ist->par, ist->bsf->par_out);
            if (ret < 0)
                return ret;
        }
    }

    // The descriptor of the final codec id.
    ist->codec_desc = avcodec_descriptor_get(ist->par->codec_id);
    return 0;
}

// ---------------------------------------------------------------------------
// Attachment dumps.

static int attachment_dump(InputStream *ist, const char *filename)
{
    AVStream *st = ist->st;
    // An attachment's content is carried as the stream's extradata. Having none is worth a warning
    // but does not stop the run.
    if (!st->codecpar->extradata_size) {
        av_log(ist, AV_LOG_WARNING, "No extradata to dump.\n");
        return 0;
    }
    // An empty name asks for the one stored in the input's metadata.
    if (!*filename) {
        const AVDictionaryEntry *e = av_dict_get(st->metadata, "filename", nullptr, AV_DICT_MATCH_CASE);
        if (!e) {
            av_log(ist, AV_LOG_FATAL, "No filename specified and no 'filename' tag");
            return AVERROR(EINVAL);
        }
        filename = e->value;
        // Applied to names that come out of the input file; a name given with the option is used
        // as written.
        if (!attachment_name_is_safe(filename)) {
            av_log(ist, AV_LOG_ERROR, "Filename %s is unsafe\n", filename);
            return AVERROR(EINVAL);
        }
    }

    // Has to precede the open, since opening for writing truncates an existing file.
    int ret = output_overwrite_check(filename);
    if (ret < 0)
        return ret;

    AVIOContext *out = nullptr;
    // int_cb lets an interrupt break off an open that blocks.
    ret = avio_open2(&out, filename, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(ist, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename);
        return ret;
    }
    avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
    // avio_write returns nothing and its data may still be buffered. The close flushes it, and its
    // result is checked before success is reported.
    ret = avio_closep(&out);
    if (ret < 0)
        return ret;
    av_log(ist, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n",
           st->codecpar->extradata_size, filename);
    return 0;
}

static int attachments_dump(PerFileOptions *o, InputFile *f)
{
    // Options are taken in the order given, each against all streams, so a stream matched by two
    // options is written twice. The first failure ends the whole run of dumps.
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const StreamSpecifiedValue *v = &o->dump_attachment.opt[i];
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream *ist = f->streams[j];
            // Negative is an error in the specifier, 1 is a match, and other values leave the
            // stream out.
            int m = stream_spec_check(f->ctx, ist->st, v->spec_text ? v->spec_text : "");
            if (m < 0)
                return m;
            if (m == 1) {
                int ret = attachment_dump(ist, v->value.str ? v->value.str : "");
                if (ret < 0)
                    return ret;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Opening an input file.

static InputFile *input_file_append(void)
{
    // Growing by one entry keeps the array compact; on failure the old array stays in place.
    InputFile **list = static_cast<InputFile **>(
        av_realloc_array(input_files, nb_input_files + 1, sizeof(*input_files)));
    if (!list)
        return nullptr;
    input_files = list;
    InputFile *f = static_cast<InputFile *>(av_mallocz(sizeof(*f)));
    if (!f)
        return nullptr;
    // Registered before it is filled in, so a file that later fails to open can still be released
    // through input_files. The index is its position in that array.
    input_files[nb_input_files++] = f;
    f->av_class = &input_file_class;
    f->index = nb_input_files - 1;
    snprintf(f->log_name, sizeof(f->log_name), "in#%d", f->index);
    // AV_NOPTS_VALUE marks times not known yet. Zero cannot do that because it is a valid
    // timestamp.
    f->start_time = AV_NOPTS_VALUE;
    f->start_time_effective = AV_NOPTS_VALUE;
    // INT64_MAX means no limit on the duration; input_stream_bind_filter passes it on as the trim
    // end.
    f->recording_time = INT64_MAX;
    f->last_ts = AV_NOPTS_VALUE;
    f->time_base = AVRational{ 1, 1 };
    f->min_pts = AV_NOPTS_VALUE;
    f->min_pts_tb = AVRational{ 1, 1 };
    f->max_pts = AV_NOPTS_VALUE;
    f->max_pts_tb = AVRational{ 1, 1 };
    f->min_dts_raw = AV_NOPTS_VALUE;
    // -1 means that no other input serves as the sync reference; 0 would name the first file.
    f->input_sync_ref = -1;
    return f;
}

static const char *last_string(const StreamSpecifiedValueList *sol)
{
    // The last occurrence of an option wins. Null is returned when it was not given.
    return sol->nb_opt ? sol->opt[sol->nb_opt - 1].value.str : nullptr;
}

static int readrate_settings(PerFileOptions *o, InputFile *f)
{
    // Infinity and NaN are no pace: the pacing arithmetic would overflow.
    const struct { const char *name; double value; } rates[] = {
        { "readrate", o->readrate },
        { "readrate_initial_burst", o->readrate_initial_burst },
        { "readrate_catchup", o->readrate_catchup },
    };
    for (const auto &r : rates) {
        // Checked first for all three values, even if pacing turns out to be off.
        if (!std::isfinite(r.value)) {
            av_log(f, AV_LOG_ERROR, "Option -%s is %f; it must be a finite number.\n", r.name,
                   r.value);
            return AVERROR(EINVAL);
        }
    }

    // 0 means unpaced reading and is the value that switches off the rest of the pacing setup.
    f->readrate = o->readrate ? o->readrate : 0.0f;
    if (f->readrate < 0.0f) {
        av_log(f, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n",
               f->readrate);
        return AVERROR(EINVAL);
    }
    // -re is shorthand for a rate of 1; an explicit rate takes precedence over it.
    if (o->rate_emu) {
        if (f->readrate) {
            av_log(f, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n",
                   f->readrate);
        } else {
            f->readrate = 1.0f;
        }
    }
    if (f->readrate) {
        // A zero in the options reads as "not given", so 0.5 is used then.
        f->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
        if (f->readrate_initial_burst < 0.0) {
            av_log(f, AV_LOG_ERROR,
                   "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
                   f->readrate_initial_burst);
            return AVERROR(EINVAL);
        }
        // Catching up defaults to five percent above the normal rate: a rate of 2 gives about 2.1.
        // A value below the rate itself is refused, since it could not make up for lost time.
        f->readrate_catchup = o->readrate_catchup ? o->readrate_catchup : f->readrate * 1.05f;
        if (f->readrate_catchup < f->readrate) {
            av_log(f, AV_LOG_ERROR,
                   "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n",
                   f->readrate_catchup, f->readrate);
            return AVERROR(EINVAL);
        }
    } else {
        // Without a rate these two options have no effect, so they lead to warnings and not to an
        // error.
        if (o->readrate_initial_burst)
            av_log(f, AV_LOG_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re "
                   "were given\n");
        if (o->readrate_catchup)
            av_log(f, AV_LOG_WARNING,
                   "Option -readrate_catchup ignored since neither -readrate nor -re were "
                   "given\n");
    }
    return 0;
}

// Takes one input from options to ready streams. Options must be in place before the open, forced
// codec ids before probing, the seek target before the timestamp offset, and the file fields
// before the streams. After the first step an error return leaves the record in input_files, where
// input_file_release cleans it up.
int input_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    int ret;

    // 1-2.
    InputFile *f = input_file_append();
    if (!f)
        return AVERROR(ENOMEM);
    // Follows directly on the append because f->index is later used as the scheduler's demuxer
    // number, so both lists must grow in step.
    ret = scheduler_add_demuxer(sch, demuxer_read_loop, f);
    if (ret < 0)
        return ret;
    f->sch = sch;

    // Time limits.
    int64_t recording_time = o->recording_time;
    // INT64_MAX means "not given" for both limits.
    if (o->stop_time != INT64_MAX && recording_time != INT64_MAX) {
        av_log(f, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->stop_time != INT64_MAX) {
        // -to is a position, not a length, and is measured against the start: a start of 10 s and
        // a stop of 30 s give a recording time of 20 s. A stop equal to the start is refused too.
        int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
        if (o->stop_time <= start) {
            av_log(f, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        recording_time = o->stop_time - start;
    }

    // Forced format.
    const AVInputFormat *file_iformat = nullptr;
    if (o->format) {
        // A forced format also unlocks the private-option checks further down, which need to know
        // the demuxer before the open.
        file_iformat = devices_find_input_format(o->format);
        if (!file_iformat) {
            av_log(f, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->format);
            return AVERROR(EINVAL);
        }
    }

    // Standard input: the library reads it as "pipe:" and the keyboard
    // must then be left alone.
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    if (input_url_is_stdin(filename))
        stdin_interaction = 0;

    // The format context.
    AVFormatContext *ic = avformat_alloc_context();
    // Until the open has succeeded the context belongs to this function and not to f, so an early
    // return has to free it.
    if (!ic)
        return AVERROR(ENOMEM);

    // Format options from stream options.
    AVDictionary **fmt_opts = &o->g->format_dict;
    // Added to the group's format dictionary, overriding an entry of the same name. When the
    // option was repeated, the last value counts.
    if (o->audio_sample_rate.nb_opt)
        av_dict_set_int(fmt_opts, "sample_rate",
                        o->audio_sample_rate.opt[o->audio_sample_rate.nb_opt - 1].value.i, 0);
    // Asks the demuxer's private class whether it knows "ch_layout" before setting it. No demuxer
    // instance exists yet, so the search runs on the address of the class pointer in place of an
    // object.
    if (file_iformat && file_iformat->priv_class &&
        av_opt_find(const_cast<AVClass **>(&file_iformat->priv_class), "ch_layout", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)) {
        if (o->audio_channels.nb_opt) {
            char buf[32];
            // Two channels become the layout text "2C", a bare count without a channel order.
            snprintf(buf, sizeof(buf), "%dC",
                     o->audio_channels.opt[o->audio_channels.nb_opt - 1].value.i);
            av_dict_set(fmt_opts, "ch_layout", buf, 0);
        }
        // Set after the count, so an explicit layout replaces it.
        if (o->audio_ch_layouts.nb_opt)
            av_dict_set(fmt_opts, "ch_layout", last_string(&o->audio_ch_layouts), 0);
    }
    if (file_iformat && file_iformat->priv_class &&
        av_opt_find(const_cast<AVClass **>(&file_iformat->priv_class), "framerate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) &&
        o->frame_rates.nb_opt)
        av_dict_set(fmt_opts, "framerate", last_string(&o->frame_rates), 0);
    if (o->frame_sizes.nb_opt)
        av_dict_set(fmt_opts, "video_size", last_string(&o->frame_sizes), 0);
    if (o->frame_pix_fmts.nb_opt)
        av_dict_set(fmt_opts, "pixel_format", last_string(&o->frame_pix_fmts), 0);

    // Forced decoders by media type.
    {
        static const struct {
            char letter;
            enum AVMediaType type;
        } kinds[4] = { { 'v', AVMEDIA_TYPE_VIDEO },
                       { 'a', AVMEDIA_TYPE_AUDIO },
                       { 's', AVMEDIA_TYPE_SUBTITLE },
                       { 'd', AVMEDIA_TYPE_DATA } };
        // Null entries leave the choice for that media type to the library.
        const AVCodec *forced[4] = {};
        int err = 0;
        for (int k = 0; k < 4; k++) {
            const char *name = per_type_option_pick_string(&o->codec_names, kinds[k].letter);
            if (!name)
                continue;
            // All four types are tried even after a failure, so each bad name is looked up in one
            // run; the first error is the one returned.
            int r = codec_find_by_name(f, name, kinds[k].type, 0, &forced[k]);
            if (r < 0 && !err)
                err = r;
        }
        // f->ctx is not set yet, so releasing the file would not reach this context.
        if (err < 0) {
            avformat_free_context(ic);
            return err;
        }
        // Makes probing use the decoders the user named, in the order of the kinds table.
        ic->video_codec = forced[0];
        ic->audio_codec = forced[1];
        ic->subtitle_codec = forced[2];
        ic->data_codec = forced[3];
        ic->video_codec_id = forced[0] ? forced[0]->id : AV_CODEC_ID_NONE;
        ic->audio_codec_id = forced[1] ? forced[1]->id : AV_CODEC_ID_NONE;
        ic->subtitle_codec_id = forced[2] ? forced[2]->id : AV_CODEC_ID_NONE;
        ic->data_codec_id = forced[3] ? forced[3]->id : AV_CODEC_ID_NONE;
    }

    // Context flags and the interrupt callback.
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= AVFMT_FLAG_BITEXACT;
    // Has to be set before the open so that a stalled open can be interrupted as well.
    ic->interrupt_callback = int_cb;

    // 10-11. Open.
    int scan_all_pmts_set = 0;
    // Adds a default of our own if the user gave no value, and remembers that so the entry can be
    // taken out again after the open.
    if (!av_dict_get(*fmt_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(fmt_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = 1;
    }
    if (!file_iformat)
        devices_register_for_input(filename);
    // Removes from the dictionary the options that were accepted. On failure the library frees the
    // context itself, so the error path must not free it again.
    ret = avformat_open_input(&ic, filename, file_iformat, fmt_opts);
    if (ret < 0) {
        // AVERROR_EXIT means the open was interrupted on request, which is not reported as an
        // input error.
        if (ret != AVERROR_EXIT) {
            av_log(f, AV_LOG_ERROR, "Error opening input: %s\n", av_err2str(ret));
            if (ret == AVERROR_PROTOCOL_NOT_FOUND)
                av_log(f, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        }
        return ret;
    }
    // From here on the file owns the context, and input_file_release closes it.
    f->ctx = ic;
    // A null value deletes the entry. Demuxers that do not know the option leave it behind, and
    // the check for unused options below would reject a setting the user never gave.
    if (scan_all_pmts_set)
        av_dict_set(fmt_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);

    // The log name gains the demuxer's name (the installed library's
    // context has no name field of its own).
    av_strlcatf(f->log_name, sizeof(f->log_name), "/%s", ic->iformat->name);

    // Format options the demuxer did not take.
    dict_remove_keys(fmt_opts, o->g->codec_dict);
    // Names that are also codec options were just removed, since a stream may still take them.
    // What is left was accepted by nobody and ends the open.
    ret = dict_check_unused(*fmt_opts);
    if (ret < 0)
        return ret;

    // Forced codec ids per stream.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        // The decoder found is not kept; the call is made for the codec id it writes into the
        // stream parameters. Acceleration plays no part yet, so neutral values are passed.
        const AVCodec *dummy;
        ret = decoder_choose(o, f, ic, ic->streams[i], HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE,
                             &dummy);
        if (ret < 0)
            return ret;
    }

    // Stream information.
    if (o->find_stream_info) {
        AVDictionary **opts = nullptr;
        ret = stream_info_options_for_file(ic, o->g->codec_dict, &opts);
        if (ret < 0)
            return ret;
        // Probing can discover further streams, but opts has one dictionary for each stream known
        // before it. With 2 streams before and 3 after, two entries are freed.
        int orig_nb_streams = ic->nb_streams;
        ret = avformat_find_stream_info(ic, opts);
        for (int i = 0; i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
        // A failed probe is fatal only if there are no streams at all; otherwise the open goes on
        // with what is known.
        if (ret < 0) {
            av_log(f, AV_LOG_FATAL, "could not find codec parameters\n");
            if (ic->nb_streams == 0)
                return ret;
        }
    }

    // Start position.
    int64_t start_time = o->start_time;
    // The start position wins over the position from the end when both are given.
    if (start_time != AV_NOPTS_VALUE && o->start_time_eof != AV_NOPTS_VALUE) {
        av_log(f, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    } else if (o->start_time_eof != AV_NOPTS_VALUE) {
        if (o->start_time_eof >= 0) {
            av_log(f, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
            return AVERROR(EINVAL);
        }
        if (ic->duration > 0) {
            // The value is negative, so adding it counts back from the end: -10 s in a 60 s file
            // starts at 50 s, while -90 s would give -30 s and is dropped.
            start_time = o->start_time_eof + ic->duration;
            if (start_time < 0) {
                av_log(f, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
                start_time = AV_NOPTS_VALUE;
            }
        } else {
            av_log(f, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
        }
    }
    // Holds a usable number even without a start option, because the timestamp offset below is
    // computed from it in any case.
    int64_t timestamp = start_time == AV_NOPTS_VALUE ? 0 : start_time;
    // A start position counts from the beginning of the content: 10 s in a container starting at
    // 1.4 s means timestamp 11.4 s. With seek_timestamp the user gave a container timestamp
    // already.
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;
    if (start_time != AV_NOPTS_VALUE) {
        int has_delay = 0;
        // One stream with reordering is enough, because the seek applies to the container as a
        // whole.
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (ic->streams[i]->codecpar->video_delay)
                has_delay = 1;
        int64_t target = input_seek_target(timestamp, !!(ic->iformat->flags & AVFMT_SEEK_TO_PTS),
                                           has_delay);
        // The maximum equals the target, so the seek is asked to land at or before it. Stream -1
        // means the values are in AV_TIME_BASE units. A failure is only a warning, and reading
        // goes on from the current position.
        ret = avformat_seek_file(ic, -1, INT64_MIN, target, target, 0);
        if (ret < 0)
            av_log(f, AV_LOG_WARNING, "could not seek to position %0.3f\n",
                   (double)timestamp / AV_TIME_BASE);
    }

    // File fields.
    f->start_time = start_time;
    f->recording_time = recording_time;
    f->input_sync_ref = o->input_sync_ref;
    f->input_ts_offset = o->input_ts_offset;
    // Uses timestamp and not the reduced seek target, so the requested position and not the
    // earlier landing point maps to zero.
    f->ts_offset = input_ts_offset_compute(o->input_ts_offset, copy_ts, start_at_zero,
                                           ic->start_time, timestamp);
    f->accurate_seek = o->accurate_seek;
    f->loop = o->loop;
    // Remembers how many streams were known when the file was opened.
    f->nb_streams_warn = ic->nb_streams;

    // Pacing.
    ret = readrate_settings(o, f);
    if (ret < 0)
        return ret;

    // Streams.
    AVDictionary *opts_used = nullptr;
    // Created in container order, so the position in f->streams matches the stream's index in the
    // context.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        ret = input_stream_create(o, f, ic->streams[i], &opts_used);
        if (ret < 0) {
            av_dict_free(&opts_used);
            return ret;
        }
    }

    // Stream groups do not exist in the installed library.

    // Summary.
    av_dump_format(ic, f->index, url_for_print(filename).c_str(), 0);

    // Codec options no stream took.
    ret = codec_options_check_used(o->g->codec_dict, opts_used, f, 1);
    // Released before the result is tested, which covers both outcomes.
    av_dict_free(&opts_used);
    if (ret < 0)
        return ret;

    // Attachments to dump.
    return attachments_dump(o, f);
}

// ---------------------------------------------------------------------------
// Putting streams to use.

static int input_stream_use_common(InputStream *ist, int decode, const ViewSpecifier *vs,
                                   NodeRef *src, const char *what)
{
    // Can be called repeatedly for the same stream. Registration, counting and the decoder happen
    // once; later users get a reference to what already exists. Callers set decoding_needed or
    // streamcopy_needed beforehand.
    InputFile *f = ist->file;
    int ret;

    if (ist->user_set_discard == AVDISCARD_ALL) {
        av_log(ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", what);
        return AVERROR(EINVAL);
    }
    // Stream copy gets past this test, because it needs no decoder.
    if (decode && !ist->dec) {
        av_log(ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               avcodec_get_name(ist->par->codec_id));
        return AVERROR(EINVAL);
    }

    // The scheduler's number for this stream, shared by all its later users.
    if (ist->sch_idx_stream < 0) {
        ret = scheduler_add_demuxer_stream(f->sch, f->index);
        if (ret < 0)
            return ret;
        ist->sch_idx_stream = ret;
    }
    // The flag makes sure a stream is counted once, however many outputs use it.
    if (ist->discard) {
        ist->discard = 0;
        f->nb_streams_used++;
    }
    // Replaces the "drop all" set at creation with the user's level, so the demuxer starts
    // returning packets.
    ist->st->discard = (enum AVDiscard)ist->user_set_discard;

    // One decoder serves all users of the stream; its options are fixed by the first user that
    // needs decoding.
    if (decode && !ist->decoder) {
        DecoderOptions *d = &ist->dec_opts;
        int64_t use_wallclock = 0;
        ret = av_opt_get_int(f->ctx, "use_wallclock_as_timestamps", 0, &use_wallclock);
        if (ret < 0)
            return ret;
        if (ist->fix_sub_duration)
            d->flags |= DECODER_FLAG_FIX_SUB_DURATION;
        // Formats without timestamps are marked as unreliable, unless the demuxer stamps packets
        // with the wall clock.
        if ((f->ctx->iformat->flags & AVFMT_NOTIMESTAMPS) && !use_wallclock)
            d->flags |= DECODER_FLAG_TS_UNRELIABLE;
        if (f->loop && ist->par->codec_type == AVMEDIA_TYPE_AUDIO)
            d->flags |= DECODER_FLAG_SEND_END_TS;
        // The flag separates a rate the user insists on from the container's average, which is
        // passed as an ordinary value.
        if (ist->framerate.num) {
            d->flags |= DECODER_FLAG_FRAMERATE_FORCED;
            d->framerate = ist->framerate;
        } else {
            d->framerate = ist->st->avg_frame_rate;
        }
        // Relies on the callers having updated decoding_needed first. A compute_edt value from the
        // user is kept because of the no-overwrite flag.
        if (ist->dec->id == AV_CODEC_ID_DVB_SUBTITLE &&
            (ist->decoding_needed & DECODING_FOR_OUTPUT)) {
            av_dict_set(&ist->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
            if (ist->decoding_needed & DECODING_FOR_FILTER)
                av_log(ist, AV_LOG_WARNING,
                       "Warning using DVB subtitles for filtering and output at the same time "
                       "is not fully supported, also see -compute_edt [0|1]\n");
        }
        // d->name is only a pointer, so the text is kept in the stream record, which lives as long
        // as the decoder. Stream 1 of file 0 is named "0:1".
        snprintf(ist->dec_name, sizeof(ist->dec_name), "%d:%d", f->index, ist->index);
        d->name = ist->dec_name;
        d->log_parent = ist;
        d->codec = ist->dec;
        d->par = ist->par;

        // Passed to the decoder's creation and kept in the record; input_stream_bind_filter copies
        // from it when a fallback frame is wanted.
        ist->decoded_params = av_frame_alloc();
        if (!ist->decoded_params)
            return AVERROR(ENOMEM);
        // A non-negative return is the decoder's index in the scheduler.
        ret = decoder_instance_new(&ist->decoder, f->sch, &ist->decoder_opts, d,
                                   ist->decoded_params);
        if (ret < 0)
            return ret;
        ist->sch_idx_dec = ret;
        // Connects the demuxer stream to the decoder's input. Being inside this block, it is done
        // once per decoder.
        ret = scheduler_link(f->sch, sch_demux_stream(f->index, ist->sch_idx_stream),
                             sch_dec_in(ist->sch_idx_dec));
        if (ret < 0)
            return ret;
        if (ist->par->codec_type == AVMEDIA_TYPE_AUDIO)
            f->audio_dec = 1;
    }

    // A copying output reads packets straight from the demuxer.
    if (!decode) {
        *src = sch_demux_stream(f->index, ist->sch_idx_stream);
        return 0;
    }
    // Decoders for other media types are referred to through output 0; only video may have several
    // views.
    if (ist->par->codec_type != AVMEDIA_TYPE_VIDEO) {
        *src = sch_dec_out(ist->sch_idx_dec, 0);
        return 0;
    }
    // An empty specifier stands in for a missing one, and the match picks the decoder output that
    // src will refer to.
    ViewSpecifier none = {};
    return view_spec_match(ist->decoder, vs ? vs : &none, src);
}

int input_stream_use(InputStream *ist, int decode, const ViewSpecifier *vs, NodeRef *src)
{
    // Recorded before the common part, which reads decoding_needed while setting up a DVB subtitle
    // decoder.
    if (decode)
        ist->decoding_needed |= DECODING_FOR_OUTPUT;
    else
        ist->streamcopy_needed = 1;
    int ret = input_stream_use_common(ist, decode, vs, src, decode ? "decode" : "streamcopy");
    return ret;
}

int input_stream_bind_filter(InputStream *ist, FilterInput *fi, int is_simple,
                             const ViewSpecifier *vs, InputFilterOptions *opts, NodeRef *src)
{
    InputFile *f = ist->file;
    // A simple filter chain feeds one output directly and so counts as decoding for output; other
    // filter graphs count as decoding for a filter.
    ist->decoding_needed |= is_simple ? DECODING_FOR_OUTPUT : DECODING_FOR_FILTER;
    int ret = input_stream_use_common(ist, 1, vs, src, "decode");
    if (ret < 0)
        return ret;

    FilterInput **list = static_cast<FilterInput **>(
        av_realloc_array(ist->filters, ist->nb_filters + 1, sizeof(*ist->filters)));
    if (!list)
        return AVERROR(ENOMEM);
    ist->filters = list;
    // The stream only refers to the filter input. At release the list is freed, not the entries in
    // it.
    ist->filters[ist->nb_filters++] = fi;

    if (ist->par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A forced rate also asks the filter for constant frame rate. Otherwise the library's
        // estimate is passed without that flag.
        if (ist->framerate.num > 0 && ist->framerate.den > 0) {
            opts->framerate = ist->framerate;
            opts->flags |= IFILTER_FLAG_CFR;
        } else {
            opts->framerate = av_guess_frame_rate(f->ctx, ist->st, nullptr);
        }
        // Container cropping side data does not exist in the installed
        // library: the crop values stay 0 and the crop flag is never set.
    } else if (ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        // Width and height are maximised independently: videos of 1920x800 and 1280x1080 give
        // 1920x1080.
        int max_w = 0, max_h = 0;
        for (int i = 0; i < f->nb_streams; i++) {
            const AVCodecParameters *p = f->streams[i]->par;
            if (p && p->codec_type == AVMEDIA_TYPE_VIDEO) {
                max_w = FFMAX(max_w, p->width);
                max_h = FFMAX(max_h, p->height);
            }
        }
        // Uses the subtitle's own size if it has one, otherwise the maximum found above.
        subtitle_canvas_size(ist->par->width, ist->par->height, max_w, max_h,
                             &opts->sub2video_width, &opts->sub2video_height);
        // One packet per file, allocated with the first subtitle stream that is bound to a filter
        // and shared by later ones.
        if (!f->pkt_heartbeat) {
            f->pkt_heartbeat = av_packet_alloc();
            if (!f->pkt_heartbeat)
                return AVERROR(ENOMEM);
        }
        ist->sub2video = 1;
    }

    // Lets the caller's fallback frame describe the stream before any frame has been decoded.
    if (opts->fallback && ist->decoded_params) {
        ret = av_frame_copy_props(opts->fallback, ist->decoded_params);
        if (ret < 0)
            return ret;
        // av_frame_copy_props leaves out the fields that determine the data layout, so format,
        // size and channel layout are copied one by one.
        opts->fallback->format = ist->decoded_params->format;
        opts->fallback->width = ist->decoded_params->width;
        opts->fallback->height = ist->decoded_params->height;
        ret = av_channel_layout_copy(&opts->fallback->ch_layout, &ist->decoded_params->ch_layout);
        if (ret < 0)
            return ret;
    }

    // Recomputed from the file fields for each filter input; AV_NOPTS_VALUE here means the filter
    // does not cut the start.
    opts->trim_start_us = input_trim_start(f->start_time, f->accurate_seek, copy_ts,
                                           start_at_zero, f->ctx->start_time);
    opts->trim_end_us = f->recording_time;

    // Frees a name from an earlier use of the options; the caller's structure owns the new copy.
    av_freep(&opts->name);
    opts->name = av_strdup(ist->dec_name);
    if (!opts->name)
        return AVERROR(ENOMEM);
    // The unset -1 counts as true, so filters are reinitialised on changes unless the user or
    // drop_changed turned that off.
    if (ist->reinit_filters)
        opts->flags |= IFILTER_FLAG_REINIT;
    if (ist->drop_changed)
        opts->flags |= IFILTER_FLAG_DROPCHANGED;
    if (ist->autorotate)
        opts->flags |= IFILTER_FLAG_AUTOROTATE;
    return 0;
}

InputStream *unused_input_stream_find(enum AVMediaType type)
{
    // Walks the streams in the order of input_stream_next and returns the first match, or null
    // when there is none.
    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist)) {
        // discard is still 1 for a stream nobody has taken. One the user disabled is skipped, as
        // input_stream_use_common would refuse it.
        if (ist->st->codecpar->codec_type == type && ist->discard &&
            ist->user_set_discard != AVDISCARD_ALL)
            return ist;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Statistics and release.

static void input_file_statistics(InputFile *f)
{
    uint64_t total_packets = 0, total_size = 0;
    av_log(f, AV_LOG_VERBOSE, "Input file #%d (%s):\n", f->index,
           url_for_print(f->ctx->url).c_str());
    for (int j = 0; j < f->nb_streams; j++) {
        InputStream *ist = f->streams[j];
        // ist->par is missing if the stream's setup stopped early, and the container's parameters
        // then give the type.
        enum AVMediaType type = ist->par ? ist->par->codec_type : ist->st->codecpar->codec_type;
        // Unused streams and attachments appear neither in the list nor in the totals.
        if (ist->discard || type == AVMEDIA_TYPE_ATTACHMENT)
            continue;
        total_size += ist->data_size;
        total_packets += ist->nb_packets;
        av_log(f, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, j,
               av_get_media_type_string(type));
        av_log(f, AV_LOG_VERBOSE, "%llu packets read (%llu bytes); ",
               (unsigned long long)ist->nb_packets, (unsigned long long)ist->data_size);
        // Both are tested because decoding_needed is set before the decoder is created, which can
        // still fail.
        if (ist->decoding_needed && ist->decoder) {
            av_log(f, AV_LOG_VERBOSE, "%llu frames decoded; %llu decode errors",
                   (unsigned long long)ist->decoder->frames_decoded,
                   (unsigned long long)ist->decoder->decode_errors);
            // Sample counts are meaningful for audio only.
            if (type == AVMEDIA_TYPE_AUDIO)
                av_log(f, AV_LOG_VERBOSE, " (%llu samples)",
                       (unsigned long long)ist->decoder->samples_decoded);
            av_log(f, AV_LOG_VERBOSE, "; ");
        }
        av_log(f, AV_LOG_VERBOSE, "\n");
    }
    av_log(f, AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) demuxed\n",
           (unsigned long long)total_packets, (unsigned long long)total_size);
}

void input_file_release(InputFile **pif)
{
    InputFile *f = *pif;
    if (!f)
        return;
    // Printed before anything is freed, since it reads the streams, the decoders and the context's
    // URL. A file that was never read has no figures to show.
    if (f->read_started && f->ctx)
        input_file_statistics(f);
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        // An entry may already be null; the remaining streams still have to be released.
        if (!ist)
            continue;
        // Goes first, because the decoder was set up with pointers to the parameters and the name
        // held in this record.
        decoder_release(&ist->decoder);
        av_dict_free(&ist->decoder_opts);
        av_freep(&ist->filters);
        av_freep(&ist->dec_opts.hwaccel_device);
        avcodec_parameters_free(&ist->par);
        av_frame_free(&ist->decoded_params);
        av_bsf_free(&ist->bsf);
        av_freep(&f->streams[i]);
    }
    for (int i = 0; i < f->nb_stream_groups; i++)
        av_freep(&f->stream_groups[i]);
    av_freep(&f->stream_groups);
    av_freep(&f->streams);
    // Closed after the stream records, whose st pointers lead into this context. Like the other
    // release calls here it accepts a null pointer, so a file that failed to open passes through
    // as well.
    avformat_close_input(&f->ctx);
    av_packet_free(&f->pkt_heartbeat);
    // Also clears the caller's pointer, so a second call returns at the top.
    av_freep(pif);
}
