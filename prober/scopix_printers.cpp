// The descriptive sections of scopix: program and library versions, pixel
// formats, programs, stream groups, streams, chapters and the format.
#include "scopix.h"
#include "scopix_sidedata.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#if __has_include("toolkit_buildconf.h")
#include "toolkit_buildconf.h"
#endif
#ifndef TOOLKIT_VERSION_TEXT
// Fallback for builds in which the optional toolkit_buildconf.h is absent or does not define this
// name. The same holds for the two macros below, so each can be overridden on its own.
#define TOOLKIT_VERSION_TEXT "1.0"
#endif
#ifndef TOOLKIT_COMPILER_IDENT
// Adjacent string literals are joined at compile time, so __VERSION__ has to be a literal, as it
// is with GCC and Clang.
#define TOOLKIT_COMPILER_IDENT "gcc " __VERSION__
#endif
#ifndef TOOLKIT_BUILD_CONFIGURATION
#define TOOLKIT_BUILD_CONFIGURATION ""
#endif

#define SCOPIX_FIRST_YEAR 2024

// Called at the end of the stream and format sections so that finished output leaves the stdio
// buffer at once.
static void flush_stdout(void)
{
    fflush(stdout);
}

void write_program_version(AVTextContext *tctx)
{
    AVBPrint notice;
    av_bprint_init(&notice, 1, AV_BPRINT_SIZE_UNLIMITED);
    // __DATE__ has the fixed form "Mmm dd yyyy", with a one-digit day padded by a space, so the
    // year starts at offset 7: "Jan  5 2025" gives "2025". The closing year is therefore the year
    // this file was compiled.
    av_bprintf(&notice, "Copyright (c) %d-%s the scopix developers", SCOPIX_FIRST_YEAR,
               &__DATE__[7]);

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_PROGRAM_VERSION);
    avtextformat_print_string(tctx, "version", TOOLKIT_VERSION_TEXT, 0);
    avtextformat_print_string(tctx, "copyright", notice.str, 0);
    avtextformat_print_string(tctx, "compiler_ident", TOOLKIT_COMPILER_IDENT, 0);
    avtextformat_print_string(tctx, "configuration", TOOLKIT_BUILD_CONFIGURATION, 0);
    avtextformat_section_end(tctx);
    // Frees the buffer without handing out a string. It must follow the printing, because
    // notice.str points into that buffer.
    av_bprint_finalize(&notice, nullptr);
}

// Prints one library's section. The caller supplies major, minor and micro from the headers but
// version from the loaded library, so the two can differ when a shared library was replaced after
// the build.
static void write_library_version(AVTextContext *tctx, const char *name, int major, int minor,
                                  int micro, unsigned version, const char *ident)
{
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_LIBRARY_VERSION);
    avtextformat_print_string(tctx, "name", name, 0);
    avtextformat_print_int(tctx, "major", major, 0);
    avtextformat_print_int(tctx, "minor", minor, 0);
    avtextformat_print_int(tctx, "micro", micro, 0);
    avtextformat_print_int(tctx, "version", version, 0);
    avtextformat_print_string(tctx, "ident", ident, 0);
    avtextformat_section_end(tctx);
}

// Token pasting builds all names from the two spellings: avutil and AVUTIL give "libavutil",
// LIBAVUTIL_VERSION_MAJOR and avutil_version(). The function packs its result as major << 16 |
// minor << 8 | micro, so 58.2.100 is 3801700.
#define LIBRARY_VERSION_ROW(tctx, libname, LIBNAME)                                           \
    write_library_version(tctx, "lib" #libname, LIB##LIBNAME##_VERSION_MAJOR,                \
                          LIB##LIBNAME##_VERSION_MINOR, LIB##LIBNAME##_VERSION_MICRO,        \
                          libname##_version(), LIB##LIBNAME##_IDENT)

// Each row calls into its library, so the program must be linked against every library listed
// here.
void write_library_versions(AVTextContext *tctx)
{
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_LIBRARY_VERSIONS);
    LIBRARY_VERSION_ROW(tctx, avutil, AVUTIL);
    LIBRARY_VERSION_ROW(tctx, avcodec, AVCODEC);
    LIBRARY_VERSION_ROW(tctx, avformat, AVFORMAT);
    LIBRARY_VERSION_ROW(tctx, avdevice, AVDEVICE);
    LIBRARY_VERSION_ROW(tctx, avfilter, AVFILTER);
    LIBRARY_VERSION_ROW(tctx, swscale, SWSCALE);
    LIBRARY_VERSION_ROW(tctx, swresample, SWRESAMPLE);
    avtextformat_section_end(tctx);
}

// Walks the library's own descriptor table, so it needs no opened input. The flags and components
// subsections depend on probe_request.
void write_pixel_formats(AVTextContext *tctx)
{
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_PIXEL_FORMATS);
    for (const AVPixFmtDescriptor *desc = nullptr; (desc = av_pix_fmt_desc_next(desc));) {
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_PIXEL_FORMAT);
        avtextformat_print_string(tctx, "name", desc->name, 0);
        avtextformat_print_int(tctx, "nb_components", desc->nb_components, 0);
        // Chroma shifts make sense only with separate chroma components: yuv420p has three and
        // prints 1 and 1, while gray has one and rgb24 carries the RGB flag, so both print "N/A".
        if (desc->nb_components > 2 && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
            avtextformat_print_int(tctx, "log2_chroma_w", desc->log2_chroma_w, 0);
            avtextformat_print_int(tctx, "log2_chroma_h", desc->log2_chroma_h, 0);
        } else {
            avtextformat_print_string(tctx, "log2_chroma_w", "N/A", PRINT_FLAG_OPTIONAL);
            avtextformat_print_string(tctx, "log2_chroma_h", "N/A", PRINT_FLAG_OPTIONAL);
        }
        // The result is 0 for formats without a defined pixel size, such as hardware surfaces, and
        // is then shown as not available.
        const int bpp = av_get_bits_per_pixel(desc);
        if (bpp)
            avtextformat_print_int(tctx, "bits_per_pixel", bpp, 0);
        else
            avtextformat_print_string(tctx, "bits_per_pixel", "N/A", PRINT_FLAG_OPTIONAL);
        if (probe_request.pixel_format_flags) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_FLAGS);
            avtextformat_print_int(tctx, "big_endian", !!(desc->flags & AV_PIX_FMT_FLAG_BE), 0);
            avtextformat_print_int(tctx, "palette", !!(desc->flags & AV_PIX_FMT_FLAG_PAL), 0);
            avtextformat_print_int(tctx, "bitstream", !!(desc->flags & AV_PIX_FMT_FLAG_BITSTREAM),
                                   0);
            avtextformat_print_int(tctx, "hwaccel", !!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL), 0);
            avtextformat_print_int(tctx, "planar", !!(desc->flags & AV_PIX_FMT_FLAG_PLANAR), 0);
            avtextformat_print_int(tctx, "rgb", !!(desc->flags & AV_PIX_FMT_FLAG_RGB), 0);
            avtextformat_print_int(tctx, "alpha", !!(desc->flags & AV_PIX_FMT_FLAG_ALPHA), 0);
            avtextformat_section_end(tctx);
        }
        // Formats without components, such as opaque hardware ones, get no components section at
        // all rather than an empty one.
        if (probe_request.pixel_format_components && desc->nb_components) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENTS);
            for (int i = 0; i < desc->nb_components; i++) {
                avtextformat_section_begin(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENT);
                // Components are numbered from 1 in the output although the array starts at 0.
                avtextformat_print_int(tctx, "index", i + 1, 0);
                avtextformat_print_int(tctx, "bit_depth", desc->comp[i].depth, 0);
                avtextformat_section_end(tctx);
            }
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }
    avtextformat_section_end(tctx);
}

// Prints every pair of a metadata dictionary as a validated string in its
// own tags section; stops at the first failing pair.
static int write_tags(AVTextContext *tctx, const AVDictionary *tags, int section_id)
{
    int ret = 0;
    // A missing dictionary is not an error: it leaves no empty section and returns 0, so callers
    // carry on.
    if (!tags)
        return 0;
    avtextformat_section_begin(tctx, nullptr, section_id);
    for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(tags, t));) {
        // A negative result ends the loop but not the function: the section is closed first, and
        // the error then travels up through the section printers as their return value.
        ret = avtextformat_print_string(tctx, t->key, t->value, PRINT_FLAG_VALIDATE);
        if (ret < 0)
            break;
    }
    avtextformat_section_end(tctx);
    return ret;
}

static void print_optional_na(AVTextContext *tctx, const char *key)
{
    avtextformat_print_string(tctx, key, "N/A", PRINT_FLAG_OPTIONAL);
}

// Shared by the stream and frame sections, so both spell a format alike. A value the library
// cannot name, including AV_PIX_FMT_NONE, prints as an optional "unknown".
void write_pixel_format_field(AVTextContext *tctx, enum AVPixelFormat pix_fmt)
{
    const char *name = av_get_pix_fmt_name(pix_fmt);
    if (!name) {
        avtextformat_print_string(tctx, "pix_fmt", "unknown", PRINT_FLAG_OPTIONAL);
        return;
    }
    // With -bitexact both byte orders of a format print as their shared name.
    enum AVPixelFormat swapped = av_pix_fmt_swap_endianness(pix_fmt);
    // Formats without a byte-order variant have no twin and keep their full name even with
    // -bitexact.
    const char *twin = swapped != AV_PIX_FMT_NONE ? av_get_pix_fmt_name(swapped) : nullptr;
    if (bitexact && twin) {
        char common[128];
        size_t i = 0;
        // Copies the common prefix of both names, which ends where the byte-order suffixes differ:
        // yuv420p10le and yuv420p10be give "yuv420p10". This makes the output the same on
        // little-endian and big-endian machines. The size test leaves room for the terminator.
        while (i < sizeof(common) - 1 && name[i] && name[i] == twin[i]) {
            common[i] = name[i];
            i++;
        }
        common[i] = '\0';
        avtextformat_print_string(tctx, "pix_fmt", common, 0);
        return;
    }
    avtextformat_print_string(tctx, "pix_fmt", name, 0);
}

// The three section ids that change with the place where a stream is printed; the entries inside
// are the same everywhere.
struct StreamSectionIds {
    int stream, disposition, tags;
};
// Indexed by StreamVariant, so the rows must stay in the order of that enum: top level, program,
// group.
static const StreamSectionIds stream_variant_sections[3] = {
    { SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS },
    { SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION,
      SECTION_ID_PROGRAM_STREAM_TAGS },
    { SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
      SECTION_ID_STREAM_GROUP_STREAM_TAGS },
};

// Like print_name_or_optional for frames but without a usability flag, so it suits lookups that
// return null for an unknown value.
static void print_name_or_unknown(AVTextContext *tctx, const char *key, const char *name)
{
    if (name)
        avtextformat_print_string(tctx, key, name, 0);
    else
        avtextformat_print_string(tctx, key, "unknown", PRINT_FLAG_OPTIONAL);
}

// A count of 0 prints as "N/A", so the output does not tell a stream that was never counted from
// one in which nothing was found.
static void print_count_or_na(AVTextContext *tctx, const char *key, uint64_t value)
{
    if (value) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%llu", (unsigned long long)value);
        avtextformat_print_string(tctx, key, buf, 0);
    } else {
        print_optional_na(tctx, key);
    }
}

// Every option of a private data record that the library marks as exported,
// with its current value as text.
static void write_exported_options(AVTextContext *tctx, void *priv)
{
    // av_opt_next finds the option table through the AVClass pointer at the start of the record,
    // so callers must check that the owner has a priv_class before passing its private data.
    for (const AVOption *opt = nullptr; (opt = av_opt_next(priv, opt));) {
        if (!(opt->flags & AV_OPT_FLAG_EXPORT))
            continue;
        // av_opt_get allocates the text, which is why it is freed on every pass; freeing null is
        // harmless if the call failed.
        uint8_t *value = nullptr;
        if (av_opt_get(priv, opt->name, 0, &value) >= 0 && value)
            avtextformat_print_string(tctx, opt->name, reinterpret_cast<const char *>(value), 0);
        av_free(value);
    }
}

// Prints one stream for all three places it can appear in. The caller must pass an index below
// nb_streams and a valid StreamVariant, as neither is checked here. A failing tag sets the return
// value, but side data and section ends are still written.
int write_stream_section(AVTextContext *tctx, ProbedInput *ifile, unsigned index, int variant)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    AVStream *stream = fmt_ctx->streams[index];
    AVCodecParameters *par = stream->codecpar;
    // May be null, for a stream without a decoder or one that appeared while reading, so every use
    // of dec below is guarded.
    AVCodecContext *dec = probed_stream_decoder(ifile, index);
    const StreamSectionIds &ids = stream_variant_sections[variant];
    char buf[128];
    int ret = 0;

    avtextformat_section_begin(tctx, nullptr, ids.stream);
    avtextformat_print_int(tctx, "index", stream->index, 0);

    const AVCodecDescriptor *cd = avcodec_descriptor_get(par->codec_id);
    if (cd) {
        avtextformat_print_string(tctx, "codec_name", cd->name, 0);
        // Long names are descriptive text that can change between library releases, so -bitexact
        // leaves the entry out.
        if (!bitexact)
            avtextformat_print_string(tctx, "codec_long_name",
                                      cd->long_name ? cd->long_name : "unknown", 0);
    } else {
        avtextformat_print_string(tctx, "codec_name", "unknown", PRINT_FLAG_OPTIONAL);
        if (!bitexact)
            avtextformat_print_string(tctx, "codec_long_name", "unknown", PRINT_FLAG_OPTIONAL);
    }

    // With -bitexact the name is skipped and the number is printed: H.264 profile 100 shows as
    // "High" normally and as "100" then. A known number without a name takes the same numeric
    // path, and only FF_PROFILE_UNKNOWN prints "unknown".
    const char *profile = bitexact ? nullptr : avcodec_profile_name(par->codec_id, par->profile);
    if (profile) {
        avtextformat_print_string(tctx, "profile", profile, 0);
    } else if (par->profile == FF_PROFILE_UNKNOWN) {
        avtextformat_print_string(tctx, "profile", "unknown", PRINT_FLAG_OPTIONAL);
    } else {
        snprintf(buf, sizeof(buf), "%d", par->profile);
        avtextformat_print_string(tctx, "profile", buf, 0);
    }

    print_name_or_unknown(tctx, "codec_type", av_get_media_type_string(par->codec_type));
    // The tag is read from the low byte up: 0x31637661 gives "avc1". Unprintable bytes appear as
    // numbers in brackets, so a tag of 0 gives "[0][0][0][0]" and, below, "0x0000". The buffer
    // must hold at least AV_FOURCC_MAX_STRING_SIZE bytes.
    av_fourcc_make_string(buf, par->codec_tag);
    avtextformat_print_string(tctx, "codec_tag_string", buf, 0);
    snprintf(buf, sizeof(buf), "0x%04x", par->codec_tag);
    avtextformat_print_string(tctx, "codec_tag", buf, 0);
    // No MIME codec string can be made with the installed libraries.

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        print_name_or_unknown(tctx, "sample_fmt",
                              av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
        avtextformat_print_unit_int(tctx, "sample_rate", par->sample_rate,
                                    AV_TEXTFORMAT_VALUE_FMT_INT, "Hz");
        avtextformat_print_int(tctx, "channels", par->ch_layout.nb_channels, 0);
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_describe(&par->ch_layout, buf, sizeof(buf));
            avtextformat_print_string(tctx, "channel_layout", buf, 0);
        } else {
            avtextformat_print_string(tctx, "channel_layout", "unknown", PRINT_FLAG_OPTIONAL);
        }
        // This depends on the codec alone and is 0 for codecs without a fixed sample size, as with
        // most compressed audio.
        avtextformat_print_int(tctx, "bits_per_sample", av_get_bits_per_sample(par->codec_id), 0);
        avtextformat_print_int(tctx, "initial_padding", par->initial_padding, 0);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        // Text subtitles have no canvas and leave width and height at 0, which is shown as not
        // available.
        if (par->width)
            avtextformat_print_int(tctx, "width", par->width, 0);
        else
            print_optional_na(tctx, "width");
        if (par->height)
            avtextformat_print_int(tctx, "height", par->height, 0);
        else
            print_optional_na(tctx, "height");
        break;
    case AVMEDIA_TYPE_VIDEO: {
        avtextformat_print_int(tctx, "width", par->width, 0);
        avtextformat_print_int(tctx, "height", par->height, 0);
        // The coded size can exceed the visible one because codecs work in whole blocks: 1080
        // lines of H.264 are commonly coded as 1088. The parameters do not carry it here, so it
        // needs a decoder.
        if (dec) {
            avtextformat_print_int(tctx, "coded_width", dec->coded_width, 0);
            avtextformat_print_int(tctx, "coded_height", dec->coded_height, 0);
            if (analyze_frames) {
                // The per-stream arrays may be shorter than the stream list, so the index is
                // tested before either array is read; a stream beyond them reports 0 for both.
                const bool known = index < (unsigned)stream_tally_count;
                avtextformat_print_int(tctx, "closed_captions",
                                       known && stream_has_closed_captions[index], 0);
                avtextformat_print_int(tctx, "film_grain", known && stream_has_film_grain[index],
                                       0);
            }
        }
        avtextformat_print_int(tctx, "has_b_frames", par->video_delay, 0);
        // No frame is at hand, so null is passed and the guess rests on the stream and its
        // container.
        AVRational sar = av_guess_sample_aspect_ratio(fmt_ctx, stream, nullptr);
        if (sar.num) {
            AVRational dar;
            avtextformat_print_rational(tctx, "sample_aspect_ratio", sar, ':');
            // Display ratio is the picture size scaled by the pixel shape: 720x576 with 16:15 is
            // 11520:8640, reduced to 4:3. The cast keeps the products from overflowing an int, and
            // the last argument caps both terms, so extreme ratios are approximated.
            av_reduce(&dar.num, &dar.den, (int64_t)par->width * sar.num,
                      (int64_t)par->height * sar.den, 1024 * 1024);
            avtextformat_print_rational(tctx, "display_aspect_ratio", dar, ':');
        } else {
            print_optional_na(tctx, "sample_aspect_ratio");
            print_optional_na(tctx, "display_aspect_ratio");
        }
        write_pixel_format_field(tctx, static_cast<AVPixelFormat>(par->format));
        avtextformat_print_int(tctx, "level", par->level, 0);

        const char *name = av_color_range_name(par->color_range);
        // The library returns a name for the unspecified value too, so a null test alone would
        // print it as a real setting. The four colour lookups after this one need the same double
        // test.
        if (name && par->color_range != AVCOL_RANGE_UNSPECIFIED)
            avtextformat_print_string(tctx, "color_range", name, 0);
        else
            avtextformat_print_string(tctx, "color_range", "unknown", PRINT_FLAG_OPTIONAL);
        name = av_color_space_name(par->color_space);
        if (name && par->color_space != AVCOL_SPC_UNSPECIFIED)
            avtextformat_print_string(tctx, "color_space", name, 0);
        else
            avtextformat_print_string(tctx, "color_space", "unknown", PRINT_FLAG_OPTIONAL);
        name = av_color_transfer_name(par->color_trc);
        if (name && par->color_trc != AVCOL_TRC_UNSPECIFIED)
            avtextformat_print_string(tctx, "color_transfer", name, 0);
        else
            avtextformat_print_string(tctx, "color_transfer", "unknown", PRINT_FLAG_OPTIONAL);
        name = av_color_primaries_name(par->color_primaries);
        if (name && par->color_primaries != AVCOL_PRI_UNSPECIFIED)
            avtextformat_print_string(tctx, "color_primaries", name, 0);
        else
            avtextformat_print_string(tctx, "color_primaries", "unknown", PRINT_FLAG_OPTIONAL);
        name = av_chroma_location_name(par->chroma_location);
        if (name && par->chroma_location != AVCHROMA_LOC_UNSPECIFIED)
            avtextformat_print_string(tctx, "chroma_location", name, 0);
        else
            avtextformat_print_string(tctx, "chroma_location", "unspecified", PRINT_FLAG_OPTIONAL);

        static const char *const field_orders[] = { "progressive", "tt", "bb", "tb", "bt" };
        // The unknown order lies below AV_FIELD_PROGRESSIVE, which is the first table entry, so
        // the subtraction turns the enum into an index: AV_FIELD_BB (3) minus 1 is 2, "bb". The
        // range test guards the table against values outside the enum.
        if (par->field_order >= AV_FIELD_PROGRESSIVE && par->field_order <= AV_FIELD_BT)
            avtextformat_print_string(tctx, "field_order",
                                      field_orders[par->field_order - AV_FIELD_PROGRESSIVE], 0);
        else
            avtextformat_print_string(tctx, "field_order", "unknown", PRINT_FLAG_OPTIONAL);
        // Shown only when frames were read, since the decoder learns its reference count from
        // decoding.
        if (dec && probe_request.read_frames)
            avtextformat_print_int(tctx, "refs", dec->refs, 0);
        break;
    }
    default:
        break;
    }

    if (show_private_data) {
        // The codec's priv_class shows that priv_data starts with an AVClass, which
        // write_exported_options relies on. The demuxer's private data is tested the same way
        // below and belongs to the whole input, so its options repeat in each stream section.
        if (dec && dec->codec && dec->codec->priv_class && dec->priv_data)
            write_exported_options(tctx, dec->priv_data);
        if (fmt_ctx->iformat->priv_class && fmt_ctx->priv_data)
            write_exported_options(tctx, fmt_ctx->priv_data);
    }

    // Only some containers have meaningful stream ids, such as the PIDs of MPEG-TS, and their
    // demuxers set this flag. An id of 256 prints as 0x100.
    if (fmt_ctx->iformat->flags & AVFMT_SHOW_IDS) {
        snprintf(buf, sizeof(buf), "0x%x", stream->id);
        avtextformat_print_string(tctx, "id", buf, 0);
    } else {
        print_optional_na(tctx, "id");
    }
    // Rates stay fractions, because a value like 30000/1001 has no exact decimal form.
    avtextformat_print_rational(tctx, "r_frame_rate", stream->r_frame_rate, '/');
    avtextformat_print_rational(tctx, "avg_frame_rate", stream->avg_frame_rate, '/');
    avtextformat_print_rational(tctx, "time_base", stream->time_base, '/');
    avtextformat_print_ts(tctx, "start_pts", stream->start_time, 0);
    avtextformat_print_time(tctx, "start_time", stream->start_time, &stream->time_base, 0);
    // Unlike a frame's duration, an unknown stream duration is AV_NOPTS_VALUE and not 0, so it is
    // passed with 0 as the last argument, like a timestamp.
    avtextformat_print_ts(tctx, "duration_ts", stream->duration, 0);
    avtextformat_print_time(tctx, "duration", stream->duration, &stream->time_base, 0);

    if (par->bit_rate > 0)
        avtextformat_print_unit_int(tctx, "bit_rate", par->bit_rate, AV_TEXTFORMAT_VALUE_FMT_INT,
                                    "bit/s");
    else
        print_optional_na(tctx, "bit_rate");
    // The peak rate and the raw sample depth are read from the decoder context, so a stream
    // without a decoder shows both as not available.
    if (dec && dec->rc_max_rate > 0)
        avtextformat_print_unit_int(tctx, "max_bit_rate", dec->rc_max_rate,
                                    AV_TEXTFORMAT_VALUE_FMT_INT, "bit/s");
    else
        print_optional_na(tctx, "max_bit_rate");
    if (dec && dec->bits_per_raw_sample > 0) {
        snprintf(buf, sizeof(buf), "%d", dec->bits_per_raw_sample);
        avtextformat_print_string(tctx, "bits_per_raw_sample", buf, 0);
    } else {
        print_optional_na(tctx, "bits_per_raw_sample");
    }

    // The container's own frame count, where 0 means that it gives none; the counts made while
    // reading follow separately.
    if (stream->nb_frames) {
        snprintf(buf, sizeof(buf), "%lld", (long long)stream->nb_frames);
        avtextformat_print_string(tctx, "nb_frames", buf, 0);
    } else {
        print_optional_na(tctx, "nb_frames");
    }
    // Streams that joined after the arrays were last grown have no entry, so they are given 0 and
    // print "N/A".
    const bool tallied = index < (unsigned)stream_tally_count;
    print_count_or_na(tctx, "nb_read_frames", tallied ? frames_read[index] : 0);
    print_count_or_na(tctx, "nb_read_packets", tallied ? packets_read[index] : 0);

    if (show_data)
        avtextformat_print_data_dump(tctx, "extradata", par->extradata, par->extradata_size);
    // The size and hash are left out when there is no extradata, whereas the dump above depends on
    // show_data alone.
    if (par->extradata_size > 0) {
        avtextformat_print_int(tctx, "extradata_size", par->extradata_size, 0);
        avtextformat_print_hash(tctx, "extradata_hash", par->extradata, par->extradata_size);
    }

    if (probe_request.stream_disposition) {
        avtextformat_section_begin(tctx, nullptr, ids.disposition);
        for (int bit = 0; bit < 32; bit++) {
            // The library names each single-bit value, and unnamed bits are skipped, so new
            // dispositions appear without a change here. Both set and clear flags are listed: a
            // disposition of 3 prints 1 for default and dub and 0 for the rest.
            const char *disposition = av_disposition_to_string(1 << bit);
            if (disposition)
                avtextformat_print_int(tctx, disposition, !!(stream->disposition & (1 << bit)), 0);
        }
        avtextformat_section_end(tctx);
    }
    if (probe_request.stream_tags)
        ret = write_tags(tctx, stream->metadata, ids.tags);

    // The installed libraries keep a stream's side data on the stream.
    if (stream->nb_side_data > 0) {
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_STREAM_SIDE_DATA_LIST);
        for (int i = 0; i < stream->nb_side_data; i++) {
            // The element's section id is handed to write_side_data_fields, so no begin appears
            // here, but the matching end does. Both must stay paired or the nesting of everything
            // after it shifts.
            write_side_data_fields(tctx, par->width, par->height, &stream->side_data[i],
                                   SECTION_ID_STREAM_SIDE_DATA);
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }

    avtextformat_section_end(tctx);
    flush_stdout();
    return ret;
}

// Prints the selected streams in input order and stops at the first error, closing the outer
// section either way.
int write_streams(AVTextContext *tctx, ProbedInput *ifile)
{
    int ret = 0;
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_STREAMS);
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_streams; i++) {
        // The index test must come first: nb_streams can grow during reading, while
        // stream_selected has stream_tally_count entries.
        if (i < (unsigned)stream_tally_count && stream_selected[i]) {
            ret = write_stream_section(tctx, ifile, i, STREAM_TOP_LEVEL);
            if (ret < 0)
                break;
        }
    }
    avtextformat_section_end(tctx);
    return ret;
}

// Lists each program with its selected streams. A stream that belongs to two programs is printed
// in both, and a program with no selected stream still appears, with an empty stream list.
int write_programs(AVTextContext *tctx, ProbedInput *ifile)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    int ret = 0;

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_PROGRAMS);
    for (unsigned i = 0; i < fmt_ctx->nb_programs && ret >= 0; i++) {
        const AVProgram *program = fmt_ctx->programs[i];
        if (!program)
            continue;
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_PROGRAM);
        avtextformat_print_int(tctx, "program_id", program->id, 0);
        avtextformat_print_int(tctx, "program_num", program->program_num, 0);
        // This is the program's full stream count, so it can exceed the number of stream sections
        // printed below it.
        avtextformat_print_int(tctx, "nb_streams", program->nb_stream_indexes, 0);
        avtextformat_print_int(tctx, "pmt_pid", program->pmt_pid, 0);
        avtextformat_print_int(tctx, "pcr_pid", program->pcr_pid, 0);
        if (probe_request.program_tags)
            ret = write_tags(tctx, program->metadata, SECTION_ID_PROGRAM_TAGS);
        // After a failed tag the streams are skipped, but the program section is still closed, and
        // the loop condition then ends the list.
        if (ret >= 0) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_PROGRAM_STREAMS);
            for (unsigned j = 0; j < program->nb_stream_indexes; j++) {
                const unsigned index = program->stream_index[j];
                // The program's indexes come from the container, so each is checked against both
                // the stream list and the tally arrays before it is used.
                if (index < fmt_ctx->nb_streams && index < (unsigned)stream_tally_count &&
                    stream_selected[index]) {
                    ret = write_stream_section(tctx, ifile, index, STREAM_OF_PROGRAM);
                    if (ret < 0)
                        break;
                }
            }
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }
    avtextformat_section_end(tctx);
    return ret;
}

// The installed libavformat has no stream groups: the list is always empty.
int write_stream_groups(AVTextContext *tctx, ProbedInput *ifile)
{
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_STREAM_GROUPS);
    avtextformat_section_end(tctx);
    return 0;
}

// Chapters are printed without any selection. The first failing tag ends the list after its own
// section has been closed.
int write_chapters(AVTextContext *tctx, ProbedInput *ifile)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    int ret = 0;

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_CHAPTERS);
    for (unsigned i = 0; i < fmt_ctx->nb_chapters; i++) {
        const AVChapter *chapter = fmt_ctx->chapters[i];
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_CHAPTER);
        avtextformat_print_int(tctx, "id", chapter->id, 0);
        // Each chapter brings its own time base, which its start and end use: with 1/1000 a start
        // of 5000 is five seconds.
        avtextformat_print_rational(tctx, "time_base", chapter->time_base, '/');
        avtextformat_print_int(tctx, "start", chapter->start, 0);
        avtextformat_print_time(tctx, "start_time", chapter->start, &chapter->time_base, 0);
        avtextformat_print_int(tctx, "end", chapter->end, 0);
        avtextformat_print_time(tctx, "end_time", chapter->end, &chapter->time_base, 0);
        if (probe_request.chapter_tags)
            ret = write_tags(tctx, chapter->metadata, SECTION_ID_CHAPTER_TAGS);
        avtextformat_section_end(tctx);
        if (ret < 0)
            break;
    }
    avtextformat_section_end(tctx);
    return ret;
}

// Describes the container as a whole. Only a failing tag gives a negative result; missing values
// are printed as optional entries instead.
int write_format(AVTextContext *tctx, ProbedInput *ifile)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    // The container's start time and duration are in AV_TIME_BASE units, not in a stream's time
    // base: a duration of 2500000 is 2.5 seconds.
    static const AVRational microseconds = { 1, AV_TIME_BASE };
    int ret = 0;

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_FORMAT);
    // File names and URLs can hold bytes that are not valid UTF-8, so the text is validated like
    // the tags.
    avtextformat_print_string(tctx, "filename", fmt_ctx->url, PRINT_FLAG_VALIDATE);
    avtextformat_print_int(tctx, "nb_streams", fmt_ctx->nb_streams, 0);
    avtextformat_print_int(tctx, "nb_programs", fmt_ctx->nb_programs, 0);
    avtextformat_print_int(tctx, "nb_stream_groups", 0, 0);
    avtextformat_print_string(tctx, "format_name", fmt_ctx->iformat->name, 0);
    if (!bitexact) {
        if (fmt_ctx->iformat->long_name)
            avtextformat_print_string(tctx, "format_long_name", fmt_ctx->iformat->long_name, 0);
        else
            avtextformat_print_string(tctx, "format_long_name", "unknown", PRINT_FLAG_OPTIONAL);
    }
    avtextformat_print_time(tctx, "start_time", fmt_ctx->start_time, &microseconds, 0);
    avtextformat_print_time(tctx, "duration", fmt_ctx->duration, &microseconds, 0);
    // Some demuxers do their own input and leave pb null, and avio_size returns a negative error
    // when the size cannot be found, as with pipes. Both cases end up below 0 and print "N/A",
    // while an empty file still prints 0.
    const int64_t size = fmt_ctx->pb ? avio_size(fmt_ctx->pb) : -1;
    if (size >= 0)
        avtextformat_print_unit_int(tctx, "size", size, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    else
        print_optional_na(tctx, "size");
    if (fmt_ctx->bit_rate > 0)
        avtextformat_print_unit_int(tctx, "bit_rate", fmt_ctx->bit_rate,
                                    AV_TEXTFORMAT_VALUE_FMT_INT, "bit/s");
    else
        print_optional_na(tctx, "bit_rate");
    avtextformat_print_int(tctx, "probe_score", fmt_ctx->probe_score, 0);
    if (probe_request.format_tags)
        ret = write_tags(tctx, fmt_ctx->metadata, SECTION_ID_FORMAT_TAGS);
    avtextformat_section_end(tctx);
    flush_stdout();
    return ret;
}
