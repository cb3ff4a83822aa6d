// Side data of packets, streams and frames, printed kind by kind.
//
// Side data comes from the input file through its demuxer or decoder, so it
// is untrusted: every kind that is read as a record needs at least the size
// of that record (otherwise only its type is printed), and every count taken
// from a record is clamped to the array it indexes.
#include "scopix_sidedata.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/downmix_info.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/timecode.h>
}

#include "scopix.h"

// Limits from above only. A signed count from a record can be negative, so callers raise such a
// value to 0 first. The explicit <int> at many calls converts narrow unsigned counts, as both
// arguments must have one type.
template <typename T> static T clamp_count(T value, T limit)
{
    return value > limit ? limit : value;
}

// `matrix` must hold nine values. The text starts with a line break and has one line per row,
// labelled 00000000 to 00000002. A column is 11 wide, which fits the longest 32-bit value,
// -2147483648, so the columns stay aligned.
void write_display_matrix_field(AVTextContext *tctx, const int32_t *matrix)
{
    AVBPrint bp;
    av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    av_bprintf(&bp, "\n");
    for (int row = 0; row < 3; row++) {
        av_bprintf(&bp, "%08x: ", row);
        for (int col = 0; col < 3; col++)
            av_bprintf(&bp, " %11d", matrix[row * 3 + col]);
        av_bprintf(&bp, "\n");
    }
    // The string belongs to the buffer, so it has to be printed before the buffer is finalized.
    avtextformat_print_string(tctx, "displaymatrix", bp.str, 0);
    av_bprint_finalize(&bp, nullptr);
}

static void write_rotation(AVTextContext *tctx, const int32_t *matrix)
{
    // The library returns NaN for a matrix it cannot derive an angle from. Converting NaN to an
    // integer is undefined in C++, so 0 is printed instead. Other angles lose their fraction
    // toward zero: -89.9 becomes -89.
    const double rotation = av_display_rotation_get(matrix);
    avtextformat_print_int(tctx, "rotation", std::isnan(rotation) ? 0 : (int64_t)rotation, 0);
}

void write_mastering_display_fields(AVTextContext *tctx, const AVMasteringDisplayMetadata *m)
{
    // The two flags are independent, and a group whose flag is clear is left out rather than
    // printed as zeros. The first index runs red, green, blue and the second x, y, which the keys
    // below have to follow.
    if (m->has_primaries) {
        avtextformat_print_rational(tctx, "red_x", m->display_primaries[0][0], '/');
        avtextformat_print_rational(tctx, "red_y", m->display_primaries[0][1], '/');
        avtextformat_print_rational(tctx, "green_x", m->display_primaries[1][0], '/');
        avtextformat_print_rational(tctx, "green_y", m->display_primaries[1][1], '/');
        avtextformat_print_rational(tctx, "blue_x", m->display_primaries[2][0], '/');
        avtextformat_print_rational(tctx, "blue_y", m->display_primaries[2][1], '/');
        avtextformat_print_rational(tctx, "white_point_x", m->white_point[0], '/');
        avtextformat_print_rational(tctx, "white_point_y", m->white_point[1], '/');
    }
    if (m->has_luminance) {
        avtextformat_print_rational(tctx, "min_luminance", m->min_luminance, '/');
        avtextformat_print_rational(tctx, "max_luminance", m->max_luminance, '/');
    }
}

void write_hdr10plus_fields(AVTextContext *tctx, const AVDynamicHDRPlus *m)
{
    // The clamped value drives the loops, while the stored value is what gets printed. A record
    // that claims 5 windows shows num_windows 5 but is read for 3, the size of the params array.
    // The other counts in this function are treated the same way.
    const int windows = clamp_count<int>(m->num_windows, 3);
    avtextformat_print_int(tctx, "application version", m->application_version, 0);
    avtextformat_print_int(tctx, "num_windows", m->num_windows, 0);
    // Window 0 is the whole picture and has no geometry.
    for (int w = 1; w < windows; w++) {
        const AVHDRPlusColorTransformParams *p = &m->params[w];
        avtextformat_print_rational(tctx, "window_upper_left_corner_x",
                                    p->window_upper_left_corner_x, '/');
        avtextformat_print_rational(tctx, "window_upper_left_corner_y",
                                    p->window_upper_left_corner_y, '/');
        avtextformat_print_rational(tctx, "window_lower_right_corner_x",
                                    p->window_lower_right_corner_x, '/');
        avtextformat_print_rational(tctx, "window_lower_right_corner_y",
                                    p->window_lower_right_corner_y, '/');
        avtextformat_print_int(tctx, "center_of_ellipse_x", p->center_of_ellipse_x, 0);
        avtextformat_print_int(tctx, "center_of_ellipse_y", p->center_of_ellipse_y, 0);
        avtextformat_print_int(tctx, "rotation_angle", p->rotation_angle, 0);
        avtextformat_print_int(tctx, "semimajor_axis_internal_ellipse",
                               p->semimajor_axis_internal_ellipse, 0);
        avtextformat_print_int(tctx, "semimajor_axis_external_ellipse",
                               p->semimajor_axis_external_ellipse, 0);
        avtextformat_print_int(tctx, "semiminor_axis_external_ellipse",
                               p->semiminor_axis_external_ellipse, 0);
        avtextformat_print_int(tctx, "overlap_process_option", p->overlap_process_option, 0);
    }

    avtextformat_print_rational(tctx, "targeted_system_display_maximum_luminance",
                                m->targeted_system_display_maximum_luminance, '/');
    // The peak luminance table exists only when its flag is set. Both limits are 25, the
    // dimensions of the array, and the values come out row by row under one repeated key, so a
    // reader needs the two counts printed before them to rebuild the table.
    if (m->targeted_system_display_actual_peak_luminance_flag) {
        const int rows = clamp_count<int>(m->num_rows_targeted_system_display_actual_peak_luminance, 25);
        const int cols = clamp_count<int>(m->num_cols_targeted_system_display_actual_peak_luminance, 25);
        avtextformat_print_int(tctx, "num_rows_targeted_system_display_actual_peak_luminance",
                               m->num_rows_targeted_system_display_actual_peak_luminance, 0);
        avtextformat_print_int(tctx, "num_cols_targeted_system_display_actual_peak_luminance",
                               m->num_cols_targeted_system_display_actual_peak_luminance, 0);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                avtextformat_print_rational(tctx, "targeted_system_display_actual_peak_luminance",
                                            m->targeted_system_display_actual_peak_luminance[i][j],
                                            '/');
    }

    // Unlike the geometry loop, this one starts at window 0, since the whole picture has
    // statistics too. The windows are walked three times in all, which groups the output by kind
    // of data; merging the loops would change the order of the printed entries.
    for (int w = 0; w < windows; w++) {
        const AVHDRPlusColorTransformParams *p = &m->params[w];
        for (int i = 0; i < 3; i++)
            avtextformat_print_rational(tctx, "maxscl", p->maxscl[i], '/');
        avtextformat_print_rational(tctx, "average_maxrgb", p->average_maxrgb, '/');
        avtextformat_print_int(tctx, "num_distribution_maxrgb_percentiles",
                               p->num_distribution_maxrgb_percentiles, 0);
        // The array has 15 entries. Percentage and percentile are printed in turn, so each pair
        // stays together under the repeated keys.
        const int percentiles = clamp_count<int>(p->num_distribution_maxrgb_percentiles, 15);
        for (int i = 0; i < percentiles; i++) {
            avtextformat_print_int(tctx, "distribution_maxrgb_percentage",
                                   p->distribution_maxrgb[i].percentage, 0);
            avtextformat_print_rational(tctx, "distribution_maxrgb_percentile",
                                        p->distribution_maxrgb[i].percentile, '/');
        }
        avtextformat_print_rational(tctx, "fraction_bright_pixels", p->fraction_bright_pixels, '/');
    }

    // The same scheme as the targeted display table: flag first, then stored sizes, then at most
    // 25 by 25 values.
    if (m->mastering_display_actual_peak_luminance_flag) {
        const int rows = clamp_count<int>(m->num_rows_mastering_display_actual_peak_luminance, 25);
        const int cols = clamp_count<int>(m->num_cols_mastering_display_actual_peak_luminance, 25);
        avtextformat_print_int(tctx, "num_rows_mastering_display_actual_peak_luminance",
                               m->num_rows_mastering_display_actual_peak_luminance, 0);
        avtextformat_print_int(tctx, "num_cols_mastering_display_actual_peak_luminance",
                               m->num_cols_mastering_display_actual_peak_luminance, 0);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                avtextformat_print_rational(tctx, "mastering_display_actual_peak_luminance",
                                            m->mastering_display_actual_peak_luminance[i][j], '/');
    }

    for (int w = 0; w < windows; w++) {
        const AVHDRPlusColorTransformParams *p = &m->params[w];
        // Knee point and curve anchors have meaning only with this flag. The anchor count is
        // printed as stored, and at most 15 anchors are read.
        if (p->tone_mapping_flag) {
            avtextformat_print_rational(tctx, "knee_point_x", p->knee_point_x, '/');
            avtextformat_print_rational(tctx, "knee_point_y", p->knee_point_y, '/');
            avtextformat_print_int(tctx, "num_bezier_curve_anchors", p->num_bezier_curve_anchors, 0);
            const int anchors = clamp_count<int>(p->num_bezier_curve_anchors, 15);
            for (int i = 0; i < anchors; i++)
                avtextformat_print_rational(tctx, "bezier_curve_anchors",
                                            p->bezier_curve_anchors[i], '/');
        }
        if (p->color_saturation_mapping_flag)
            avtextformat_print_rational(tctx, "color_saturation_weight",
                                        p->color_saturation_weight, '/');
    }
}

// The installed library names stereo types but not views.
static const char *stereo3d_view_name(int view)
{
    // Values outside the listed views, including ones added by a later library, fall to "unknown",
    // so the result is never null.
    switch (view) {
    case AV_STEREO3D_VIEW_PACKED: return "packed";
    case AV_STEREO3D_VIEW_LEFT: return "left";
    case AV_STEREO3D_VIEW_RIGHT: return "right";
    default: return "unknown";
    }
}

static void write_sized_data(AVTextContext *tctx, const char *key, const uint8_t *data, size_t size)
{
    // The dump takes an int length. The cap keeps a larger size_t from turning negative in the
    // conversion; data beyond it is not printed.
    avtextformat_print_data_dump(tctx, key, data, size > INT32_MAX ? INT32_MAX : (int)size);
}

void write_side_data_fields(AVTextContext *tctx, int width, int height, const AVPacketSideData *sd,
                            int section_id)
{
    // A null payload is treated as size 0, so the minimum-size tests below fail and the pointer is
    // not read by those branches.
    const uint8_t *data = sd->data;
    const size_t size = data ? sd->size : 0;

    // The item is passed as the section's data so that the type callback can name it, which means
    // `section_id` must be one of the sections using packet_side_data_type_name. The section is
    // opened here but not ended: that is left to the caller.
    avtextformat_section_begin(tctx, sd, section_id);
    const char *name = av_packet_side_data_name(sd->type);
    // Printed before any size test, so an item that is too short or of a kind not handled below
    // still shows its type.
    avtextformat_print_string(tctx, "side_data_type", name ? name : "unknown", 0);

    switch (sd->type) {
    case AV_PKT_DATA_DISPLAYMATRIX:
        if (size >= 9 * sizeof(int32_t)) {
            int32_t matrix[9];
            // Copying into a local array gives aligned integers whatever the address of the
            // payload. The other records in this switch are copied for the same reason.
            memcpy(matrix, data, sizeof(matrix));
            write_display_matrix_field(tctx, matrix);
            write_rotation(tctx, matrix);
        }
        break;
    case AV_PKT_DATA_STEREO3D:
        if (size >= sizeof(AVStereo3D)) {
            AVStereo3D stereo;
            memcpy(&stereo, data, sizeof(stereo));
            avtextformat_print_string(tctx, "type", av_stereo3d_type_name(stereo.type), 0);
            // The double negation turns the masked bit into 0 or 1, whatever the value of the flag
            // constant.
            avtextformat_print_int(tctx, "inverted", !!(stereo.flags & AV_STEREO3D_FLAG_INVERT), 0);
            avtextformat_print_string(tctx, "view", stereo3d_view_name(stereo.view), 0);
        }
        break;
    case AV_PKT_DATA_AUDIO_SERVICE_TYPE:
        if (size >= sizeof(int32_t)) {
            int32_t service_type;
            memcpy(&service_type, data, sizeof(service_type));
            avtextformat_print_int(tctx, "service_type", service_type, 0);
        }
        break;
    case AV_PKT_DATA_CPB_PROPERTIES:
        if (size >= sizeof(AVCPBProperties)) {
            AVCPBProperties cpb;
            memcpy(&cpb, data, sizeof(cpb));
            avtextformat_print_int(tctx, "max_bitrate", cpb.max_bitrate, 0);
            avtextformat_print_int(tctx, "min_bitrate", cpb.min_bitrate, 0);
            avtextformat_print_int(tctx, "avg_bitrate", cpb.avg_bitrate, 0);
            avtextformat_print_int(tctx, "buffer_size", cpb.buffer_size, 0);
            // The field is unsigned 64-bit. The cast shows UINT64_MAX, libavcodec's mark for an
            // unspecified delay, as -1.
            avtextformat_print_int(tctx, "vbv_delay", (int64_t)cpb.vbv_delay, 0);
        }
        break;
    case AV_PKT_DATA_SKIP_SAMPLES:
        // This layout is fixed, so the size must be exactly 10: two 32-bit little-endian counts
        // and two single bytes. The first four bytes 40 08 00 00, for instance, read as 0x840,
        // which is 2112 samples to skip.
        if (size == 10) {
            avtextformat_print_int(tctx, "skip_samples", AV_RL32(data), 0);
            avtextformat_print_int(tctx, "discard_padding", AV_RL32(data + 4), 0);
            avtextformat_print_int(tctx, "skip_reason", data[8], 0);
            avtextformat_print_int(tctx, "discard_reason", data[9], 0);
        }
        break;
    case AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL:
        // The first 8 bytes are a big-endian id and the rest is the payload. The test also keeps
        // `size - 8` from wrapping around; with exactly 8 bytes the payload is empty.
        if (size >= 8) {
            avtextformat_print_int(tctx, "block_additional_id", (int64_t)AV_RB64(data), 0);
            if (show_data)
                write_sized_data(tctx, "block_additional_data", data + 8, size - 8);
        }
        break;
    case AV_PKT_DATA_WEBVTT_IDENTIFIER:
    case AV_PKT_DATA_WEBVTT_SETTINGS:
        // Only the dump depends on show_data. The hash is requested in both cases, so the content
        // can be compared without printing it.
        if (show_data)
            write_sized_data(tctx, "data", data, size);
        avtextformat_print_hash(tctx, "data_hash", data, size > INT32_MAX ? INT32_MAX : (int)size);
        break;
    case AV_PKT_DATA_MPEGTS_STREAM_ID:
        if (size >= 1)
            avtextformat_print_int(tctx, "id", data[0], 0);
        break;
    case AV_PKT_DATA_MASTERING_DISPLAY_METADATA:
        if (size >= sizeof(AVMasteringDisplayMetadata)) {
            AVMasteringDisplayMetadata m;
            memcpy(&m, data, sizeof(m));
            write_mastering_display_fields(tctx, &m);
        }
        break;
    case AV_PKT_DATA_SPHERICAL:
        if (size >= sizeof(AVSphericalMapping)) {
            AVSphericalMapping sph;
            memcpy(&sph, data, sizeof(sph));
            // The name can be null for a projection the library does not know, while the angles
            // further down are still printed.
            const char *projection = av_spherical_projection_name(sph.projection);
            avtextformat_print_string(tctx, "projection", projection ? projection : "unknown", 0);
            // Padding and tile bounds each belong to a single projection, so they are left out for
            // the others instead of showing meaningless values.
            if (sph.projection == AV_SPHERICAL_CUBEMAP) {
                avtextformat_print_int(tctx, "padding", sph.padding, 0);
            } else if (sph.projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE) {
                size_t l, t, r, b;
                // The record stores the bounds as fractions of the full picture, and the library
                // turns them into pixels with the size of the coded tile. This is the only use of
                // `width` and `height` in the function.
                av_spherical_tile_bounds(&sph, width, height, &l, &t, &r, &b);
                avtextformat_print_int(tctx, "bound_left", l, 0);
                avtextformat_print_int(tctx, "bound_top", t, 0);
                avtextformat_print_int(tctx, "bound_right", r, 0);
                avtextformat_print_int(tctx, "bound_bottom", b, 0);
            }
            // The angles are 16.16 fixed point, so dividing by 65536 gives degrees: -5898240
            // becomes -90. The final cast drops the fraction toward zero, so 98304, which is 1.5
            // degrees, prints as 1.
            avtextformat_print_int(tctx, "yaw", (int64_t)((double)sph.yaw / (1 << 16)), 0);
            avtextformat_print_int(tctx, "pitch", (int64_t)((double)sph.pitch / (1 << 16)), 0);
            avtextformat_print_int(tctx, "roll", (int64_t)((double)sph.roll / (1 << 16)), 0);
        }
        break;
    case AV_PKT_DATA_CONTENT_LIGHT_LEVEL:
        if (size >= sizeof(AVContentLightMetadata)) {
            AVContentLightMetadata cll;
            memcpy(&cll, data, sizeof(cll));
            avtextformat_print_int(tctx, "max_content", cll.MaxCLL, 0);
            avtextformat_print_int(tctx, "max_average", cll.MaxFALL, 0);
        }
        break;
    case AV_PKT_DATA_AFD:
        if (size > 0)
            avtextformat_print_int(tctx, "active_format", data[0], 0);
        break;
    case AV_PKT_DATA_DOVI_CONF:
        // The installed record is 8 bytes and has no metadata-compression
        // field, so that entry cannot be printed.
        if (size >= sizeof(AVDOVIDecoderConfigurationRecord)) {
            // The fields are read from a typed copy, not byte by byte, so the layout comes from
            // the installed header. Bytes beyond the record are ignored.
            AVDOVIDecoderConfigurationRecord dovi;
            memcpy(&dovi, data, sizeof(dovi));
            avtextformat_print_int(tctx, "dv_version_major", dovi.dv_version_major, 0);
            avtextformat_print_int(tctx, "dv_version_minor", dovi.dv_version_minor, 0);
            avtextformat_print_int(tctx, "dv_profile", dovi.dv_profile, 0);
            avtextformat_print_int(tctx, "dv_level", dovi.dv_level, 0);
            avtextformat_print_int(tctx, "rpu_present_flag", dovi.rpu_present_flag, 0);
            avtextformat_print_int(tctx, "el_present_flag", dovi.el_present_flag, 0);
            avtextformat_print_int(tctx, "bl_present_flag", dovi.bl_present_flag, 0);
            avtextformat_print_int(tctx, "dv_bl_signal_compatibility_id",
                                   dovi.dv_bl_signal_compatibility_id, 0);
        }
        break;
    case AV_PKT_DATA_DYNAMIC_HDR10_PLUS:
        if (size >= sizeof(AVDynamicHDRPlus)) {
            // Packet payloads carry no alignment promise: copy the record.
            AVDynamicHDRPlus *m = static_cast<AVDynamicHDRPlus *>(av_malloc(sizeof(*m)));
            // The record holds two 25 by 25 tables of rationals, about 10000 bytes, so it is put
            // on the heap and not on the stack. If the allocation fails, the fields are skipped
            // and the item still shows its type.
            if (m) {
                memcpy(m, data, sizeof(*m));
                write_hdr10plus_fields(tctx, m);
                av_free(m);
            }
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Frame side data.

static const char *downmix_type_name(int type)
{
    // The names are the values printed for preferred_downmix_type; the default also covers a value
    // outside the enum, since the field comes straight from the payload.
    switch (type) {
    case AV_DOWNMIX_TYPE_LORO: return "loro";
    case AV_DOWNMIX_TYPE_LTRT: return "ltrt";
    case AV_DOWNMIX_TYPE_DPLII: return "dplII";
    default: return "unknown";
    }
}

// The library's name functions return null for values they do not know, and this keeps that null
// from reaching the print calls.
static const char *name_or_unknown(const char *name)
{
    return name ? name : "unknown";
}

// Space-separated list of values printed with one format each.
template <typename T, typename F> static void print_list(AVTextContext *tctx, const char *key,
                                                         int count, F value_at)
{
    // `value_at` gets the buffer and an index and appends one value without a separator; the loop
    // puts a space before each value but the first. A count of 0 or less never calls it and prints
    // an empty string, as the buffer starts out as one. The callback has to respect array bounds
    // itself, so callers clamp `count` beforehand.
    AVBPrint bp;
    av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < count; i++) {
        if (i)
            av_bprint_chars(&bp, ' ', 1);
        value_at(&bp, i);
    }
    avtextformat_print_string(tctx, key, bp.str, 0);
    av_bprint_finalize(&bp, nullptr);
}

static void write_film_grain_fields(AVTextContext *tctx, const AVFilmGrainParams *fgp,
                                    const AVFrame *frame)
{
    static const char *const type_names[] = { "none", "av1", "h274" };
    // The descriptor is null for a frame format the library does not know. The uses below then
    // fall back to 0 for subsampling and bit depth.
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    char buf[32];

    // Indexes the table directly, so `fgp->type` must be 0 to 2. write_frame_side_data_fields
    // checks that range before it calls.
    avtextformat_print_string(tctx, "type", type_names[fgp->type], 0);
    // The seed is an unsigned 64-bit number. It is printed as text because the integer printer
    // takes a signed value, which would show large seeds as negative.
    snprintf(buf, sizeof(buf), "%" PRIu64, fgp->seed);
    avtextformat_print_string(tctx, "seed", buf, 0);

    // The installed record keeps picture size, subsampling and colours only
    // for H.274 (colours); the rest is derived from the frame it belongs to.
    const AVFilmGrainH274Params *h274 = &fgp->codec.h274;
    // `codec` is a union, so the H.274 members may be read only when this is true. Taking the
    // address above is harmless for other types; the colour lines below test this flag before they
    // look through the pointer.
    const bool is_h274 = fgp->type == AV_FILM_GRAIN_PARAMS_H274;
    avtextformat_print_int(tctx, "width", frame->width, 0);
    avtextformat_print_int(tctx, "height", frame->height, 0);
    avtextformat_print_int(tctx, "subsampling_x", desc ? desc->log2_chroma_w : 0, 0);
    avtextformat_print_int(tctx, "subsampling_y", desc ? desc->log2_chroma_h : 0, 0);
    avtextformat_print_string(
        tctx, "color_range",
        name_or_unknown(av_color_range_name(is_h274 ? h274->color_range : frame->color_range)), 0);
    avtextformat_print_string(
        tctx, "color_primaries",
        name_or_unknown(
            av_color_primaries_name(is_h274 ? h274->color_primaries : frame->color_primaries)),
        0);
    avtextformat_print_string(
        tctx, "color_trc",
        name_or_unknown(av_color_transfer_name(is_h274 ? h274->color_trc : frame->color_trc)), 0);
    avtextformat_print_string(
        tctx, "color_space",
        name_or_unknown(av_color_space_name(is_h274 ? h274->color_space : frame->colorspace)), 0);

    // For the type "none" neither branch runs, so only the common fields above are printed and no
    // component list is opened.
    if (fgp->type == AV_FILM_GRAIN_PARAMS_AV1) {
        const AVFilmGrainAOMParams *aom = &fgp->codec.aom;
        // The lag sets how many coefficients are read. It is limited to 0 to 3, while the stored
        // value is still the one printed below.
        const int lag = clamp_count(aom->ar_coeff_lag < 0 ? 0 : aom->ar_coeff_lag, 3);
        // A lag of 2 gives 2 * 2 * 3 = 12 luma coefficients. The largest lag, 3, gives 24, the
        // full length of ar_coeffs_y, so a higher limit on the lag would read past the array.
        const int coeffs_y = 2 * lag * (lag + 1);
        const int y_points = clamp_count(aom->num_y_points < 0 ? 0 : aom->num_y_points, 14);
        // Chroma has one more coefficient when luma grain exists, for the influence of luma on
        // chroma. The maximum is then 24 + 1 = 25, again the array length.
        const int coeffs_uv = coeffs_y + !!y_points;
        // Bit depths are derived from the frame's pixel format.
        const int depth_luma = desc ? desc->comp[0].depth : 0;
        // A format with one component, such as grey, has no chroma depth; 0 is printed for it.
        const int depth_chroma = desc && desc->nb_components > 1 ? desc->comp[1].depth : 0;

        avtextformat_print_int(tctx, "chroma_scaling_from_luma", aom->chroma_scaling_from_luma, 0);
        avtextformat_print_int(tctx, "scaling_shift", aom->scaling_shift, 0);
        avtextformat_print_int(tctx, "ar_coeff_lag", aom->ar_coeff_lag, 0);
        avtextformat_print_int(tctx, "ar_coeff_shift", aom->ar_coeff_shift, 0);
        avtextformat_print_int(tctx, "grain_scale_shift", aom->grain_scale_shift, 0);
        avtextformat_print_int(tctx, "overlap_flag", aom->overlap_flag, 0);
        avtextformat_print_int(tctx, "limit_output_range", aom->limit_output_range, 0);

        avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
        // Without luma scaling points no luma component is written, so the first component in the
        // list can be a chroma one. The bit depth key tells them apart.
        if (y_points) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtextformat_print_int(tctx, "bit_depth_luma", depth_luma, 0);
            print_list<int>(tctx, "y_points_value", y_points, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%u", aom->y_points[i][0]);
            });
            print_list<int>(tctx, "y_points_scaling", y_points, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%u", aom->y_points[i][1]);
            });
            print_list<int>(tctx, "ar_coeffs_y", coeffs_y, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%d", aom->ar_coeffs_y[i]);
            });
            avtextformat_section_end(tctx);
        }
        for (int uv = 0; uv < 2; uv++) {
            const int points = clamp_count(aom->num_uv_points[uv] < 0 ? 0 : aom->num_uv_points[uv], 10);
            // A chroma plane counts as present if it has its own points or takes its scaling from
            // luma. In the second case the point lists can be empty strings, but the coefficients
            // are still printed.
            if (!points && !aom->chroma_scaling_from_luma)
                continue;
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtextformat_print_int(tctx, "bit_depth_chroma", depth_chroma, 0);
            print_list<int>(tctx, "uv_points_value", points, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%u", aom->uv_points[uv][i][0]);
            });
            print_list<int>(tctx, "uv_points_scaling", points, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%u", aom->uv_points[uv][i][1]);
            });
            print_list<int>(tctx, "ar_coeffs_uv", coeffs_uv, [&](AVBPrint *bp, int i) {
                av_bprintf(bp, "%d", aom->ar_coeffs_uv[uv][i]);
            });
            avtextformat_print_int(tctx, "uv_mult", aom->uv_mult[uv], 0);
            avtextformat_print_int(tctx, "uv_mult_luma", aom->uv_mult_luma[uv], 0);
            avtextformat_print_int(tctx, "uv_offset", aom->uv_offset[uv], 0);
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    } else if (is_h274) {
        avtextformat_print_int(tctx, "model_id", h274->model_id, 0);
        avtextformat_print_int(tctx, "blending_mode_id", h274->blending_mode_id, 0);
        avtextformat_print_int(tctx, "log2_scale_factor", h274->log2_scale_factor, 0);
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
        // Component 0 is luma, 1 and 2 are chroma and share one bit depth. Absent components are
        // skipped, so a position in the output is not the component number.
        for (int c = 0; c < 3; c++) {
            if (!h274->component_model_present[c])
                continue;
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtextformat_print_int(tctx, c ? "bit_depth_chroma" : "bit_depth_luma",
                                   c ? h274->bit_depth_chroma : h274->bit_depth_luma, 0);
            // Pieces need their own array section inside the component. Each begin must be matched
            // by an end in reverse order: piece, piece list, component, component list. An early
            // exit between them would leave the text context at the wrong level.
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
            // The limits 256 and 6 are the array dimensions per component. All pieces of a
            // component share the same number of model values.
            const int intervals = clamp_count<int>(h274->num_intensity_intervals[c], 256);
            const int values = clamp_count<int>(h274->num_model_values[c], 6);
            for (int i = 0; i < intervals; i++) {
                avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE);
                avtextformat_print_int(tctx, "intensity_interval_lower_bound",
                                       h274->intensity_interval_lower_bound[c][i], 0);
                avtextformat_print_int(tctx, "intensity_interval_upper_bound",
                                       h274->intensity_interval_upper_bound[c][i], 0);
                print_list<int>(tctx, "comp_model_value", values, [&](AVBPrint *bp, int v) {
                    av_bprintf(bp, "%d", h274->comp_model_value[c][i][v]);
                });
                avtextformat_section_end(tctx);
            }
            avtextformat_section_end(tctx);
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }
}

static void print_rationals(AVTextContext *tctx, const char *key, const AVRational *values, int n)
{
    // Numerator and denominator are written as stored, without reduction, so a list looks like
    // "1/1 0/1". Exactly `n` elements are read, and `n` must not exceed the array.
    print_list<int>(tctx, key, n, [&](AVBPrint *bp, int i) {
        av_bprintf(bp, "%d/%d", values[i].num, values[i].den);
    });
}

static void write_dovi_metadata_fields(AVTextContext *tctx, const AVDOVIMetadata *dovi)
{
    // These getters add the offsets stored in `dovi` to its own address. `dovi` must therefore
    // point into the complete side data item: a copy of the AVDOVIMetadata struct alone would lead
    // to memory outside it. The caller checks the three offsets before it calls.
    const AVDOVIRpuDataHeader *hdr = av_dovi_get_header(dovi);
    const AVDOVIDataMapping *mapping = av_dovi_get_mapping(dovi);
    const AVDOVIColorMetadata *color = av_dovi_get_color(dovi);

    avtextformat_print_int(tctx, "rpu_type", hdr->rpu_type, 0);
    avtextformat_print_int(tctx, "rpu_format", hdr->rpu_format, 0);
    avtextformat_print_int(tctx, "vdr_rpu_profile", hdr->vdr_rpu_profile, 0);
    avtextformat_print_int(tctx, "vdr_rpu_level", hdr->vdr_rpu_level, 0);
    avtextformat_print_int(tctx, "chroma_resampling_explicit_filter_flag",
                           hdr->chroma_resampling_explicit_filter_flag, 0);
    avtextformat_print_int(tctx, "coef_data_type", hdr->coef_data_type, 0);
    avtextformat_print_int(tctx, "coef_log2_denom", hdr->coef_log2_denom, 0);
    avtextformat_print_int(tctx, "vdr_rpu_normalized_idc", hdr->vdr_rpu_normalized_idc, 0);
    avtextformat_print_int(tctx, "bl_video_full_range_flag", hdr->bl_video_full_range_flag, 0);
    avtextformat_print_int(tctx, "bl_bit_depth", hdr->bl_bit_depth, 0);
    avtextformat_print_int(tctx, "el_bit_depth", hdr->el_bit_depth, 0);
    avtextformat_print_int(tctx, "vdr_bit_depth", hdr->vdr_bit_depth, 0);
    avtextformat_print_int(tctx, "spatial_resampling_filter_flag",
                           hdr->spatial_resampling_filter_flag, 0);
    avtextformat_print_int(tctx, "el_spatial_resampling_filter_flag",
                           hdr->el_spatial_resampling_filter_flag, 0);
    avtextformat_print_int(tctx, "disable_residual_flag", hdr->disable_residual_flag, 0);

    avtextformat_print_int(tctx, "vdr_rpu_id", mapping->vdr_rpu_id, 0);
    avtextformat_print_int(tctx, "mapping_color_space", mapping->mapping_color_space, 0);
    avtextformat_print_int(tctx, "mapping_chroma_format_idc", mapping->mapping_chroma_format_idc,
                           0);
    avtextformat_print_int(tctx, "nlq_method_idc", mapping->nlq_method_idc, 0);
    // The number is printed first and this text next to it, so a method without a known name can
    // still be told by its number.
    const char *nlq_name = mapping->nlq_method_idc == AV_DOVI_NLQ_NONE        ? "none"
                           : mapping->nlq_method_idc == AV_DOVI_NLQ_LINEAR_DZ ? "linear_dz"
                                                                              : "unknown";
    avtextformat_print_string(tctx, "nlq_method_idc_name", nlq_name, 0);
    avtextformat_print_int(tctx, "num_x_partitions", mapping->num_x_partitions, 0);
    avtextformat_print_int(tctx, "num_y_partitions", mapping->num_y_partitions, 0);

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // The three curves belong to the three colour components and are all written, with no presence
    // flag to test.
    for (int c = 0; c < 3; c++) {
        const AVDOVIReshapingCurve *curve = &mapping->curves[c];
        // Pivots are the borders of the pieces, so there is one more pivot than pieces: at most 9
        // for 8 pieces.
        const int pivots = clamp_count<int>(curve->num_pivots, AV_DOVI_MAX_PIECES + 1);
        // The string is the section's type text; section_type_of_literal returns it as it is. The
        // pieces below pass theirs the same way.
        avtextformat_section_begin(tctx, "Reshaping curve", SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        print_list<int>(tctx, "pivots", pivots, [&](AVBPrint *bp, int i) {
            av_bprintf(bp, "%u", curve->pivots[i]);
        });
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
        // Three pivots give two pieces. With 0 or 1 pivots the bound is -1 or 0 and the list stays
        // empty. The clamped count also keeps `i` inside the per-piece arrays.
        for (int i = 0; i < pivots - 1; i++) {
            const int idc = curve->mapping_idc[i];
            const char *text = idc == AV_DOVI_MAPPING_POLYNOMIAL ? "Polynomial mapping"
                               : idc == AV_DOVI_MAPPING_MMR      ? "MMR mapping"
                                                                 : "Unknown mapping";
            avtextformat_section_begin(tctx, text, SECTION_ID_FRAME_SIDE_DATA_PIECE);
            avtextformat_print_int(tctx, "mapping_idc", idc, 0);
            if (idc == AV_DOVI_MAPPING_POLYNOMIAL) {
                // A polynomial of order n has n + 1 coefficients, so order 1 prints two and the
                // limit of 2 prints three, the width of poly_coef. The stored order is printed
                // unclamped.
                const int order = clamp_count<int>(curve->poly_order[i], 2);
                avtextformat_print_string(tctx, "mapping_idc_name", "polynomial", 0);
                avtextformat_print_int(tctx, "poly_order", curve->poly_order[i], 0);
                print_list<int>(tctx, "poly_coef", order + 1, [&](AVBPrint *bp, int k) {
                    av_bprintf(bp, "%" PRIi64, curve->poly_coef[i][k]);
                });
            } else if (idc == AV_DOVI_MAPPING_MMR) {
                // Each order has seven coefficients, and the list flattens the two dimensions: k =
                // 9 is order index 9 / 7 = 1, coefficient 9 % 7 = 2. The limit of 3 gives at most
                // 21 values.
                const int order = clamp_count<int>(curve->mmr_order[i], 3);
                avtextformat_print_string(tctx, "mapping_idc_name", "mmr", 0);
                avtextformat_print_int(tctx, "mmr_order", curve->mmr_order[i], 0);
                avtextformat_print_int(tctx, "mmr_constant", curve->mmr_constant[i], 0);
                print_list<int>(tctx, "mmr_coef", order * 7, [&](AVBPrint *bp, int k) {
                    av_bprintf(bp, "%" PRIi64, curve->mmr_coef[i][k / 7][k % 7]);
                });
            } else {
                avtextformat_print_string(tctx, "mapping_idc_name", "unknown", 0);
            }
            avtextformat_section_end(tctx);
        }
        // Ends the piece list before the NLQ values are written, so that they become entries of
        // the curve's component and not of the list.
        avtextformat_section_end(tctx);
        // The NLQ parameters are printed only when a method is set. The two deadzone values belong
        // to the linear method alone; an unknown method shows just the offset and the maximum.
        if (mapping->nlq_method_idc != AV_DOVI_NLQ_NONE) {
            const AVDOVINLQParams *nlq = &mapping->nlq[c];
            avtextformat_print_int(tctx, "nlq_offset", nlq->nlq_offset, 0);
            avtextformat_print_int(tctx, "vdr_in_max", (int64_t)nlq->vdr_in_max, 0);
            if (mapping->nlq_method_idc == AV_DOVI_NLQ_LINEAR_DZ) {
                avtextformat_print_int(tctx, "linear_deadzone_slope",
                                       (int64_t)nlq->linear_deadzone_slope, 0);
                avtextformat_print_int(tctx, "linear_deadzone_threshold",
                                       (int64_t)nlq->linear_deadzone_threshold, 0);
            }
        }
        avtextformat_section_end(tctx);
    }
    avtextformat_section_end(tctx);

    avtextformat_print_int(tctx, "dm_metadata_id", color->dm_metadata_id, 0);
    avtextformat_print_int(tctx, "scene_refresh_flag", color->scene_refresh_flag, 0);
    // The matrices hold 9 rationals and the offset vector 3. These counts match the array sizes in
    // the colour record and are not taken from the data, so they need no clamp.
    print_rationals(tctx, "ycc_to_rgb_matrix", color->ycc_to_rgb_matrix, 9);
    print_rationals(tctx, "ycc_to_rgb_offset", color->ycc_to_rgb_offset, 3);
    print_rationals(tctx, "rgb_to_lms_matrix", color->rgb_to_lms_matrix, 9);
    avtextformat_print_int(tctx, "signal_eotf", color->signal_eotf, 0);
    avtextformat_print_int(tctx, "signal_eotf_param0", color->signal_eotf_param0, 0);
    avtextformat_print_int(tctx, "signal_eotf_param1", color->signal_eotf_param1, 0);
    avtextformat_print_int(tctx, "signal_eotf_param2", color->signal_eotf_param2, 0);
    avtextformat_print_int(tctx, "signal_bit_depth", color->signal_bit_depth, 0);
    avtextformat_print_int(tctx, "signal_color_space", color->signal_color_space, 0);
    avtextformat_print_int(tctx, "signal_chroma_format", color->signal_chroma_format, 0);
    avtextformat_print_int(tctx, "signal_full_range_flag", color->signal_full_range_flag, 0);
    avtextformat_print_int(tctx, "source_min_pq", color->source_min_pq, 0);
    avtextformat_print_int(tctx, "source_max_pq", color->source_max_pq, 0);
    avtextformat_print_int(tctx, "source_diagonal", color->source_diagonal, 0);
}

static void write_hdr_vivid_fields(AVTextContext *tctx, const AVDynamicHDRVivid *m)
{
    // At most 3 windows are read, the size of params, whatever count the record states. The
    // brightness values of all windows come first and the tone mapping of all windows after them,
    // in two loops.
    const int windows = clamp_count<int>(m->num_windows, 3);
    avtextformat_print_int(tctx, "system_start_code", m->system_start_code, 0);
    avtextformat_print_int(tctx, "num_windows", m->num_windows, 0);
    for (int w = 0; w < windows; w++) {
        const AVHDRVividColorTransformParams *p = &m->params[w];
        avtextformat_print_rational(tctx, "minimum_maxrgb", p->minimum_maxrgb, '/');
        avtextformat_print_rational(tctx, "average_maxrgb", p->average_maxrgb, '/');
        avtextformat_print_rational(tctx, "variance_maxrgb", p->variance_maxrgb, '/');
        avtextformat_print_rational(tctx, "maximum_maxrgb", p->maximum_maxrgb, '/');
    }
    for (int w = 0; w < windows; w++) {
        const AVHDRVividColorTransformParams *p = &m->params[w];
        avtextformat_print_int(tctx, "tone_mapping_mode_flag", p->tone_mapping_mode_flag, 0);
        if (p->tone_mapping_mode_flag) {
            avtextformat_print_int(tctx, "tone_mapping_param_num", p->tone_mapping_param_num, 0);
            // The count is a signed int, so it is raised to 0 before it is limited to 2, the
            // length of tm_params. Without the first step a negative count would pass clamp_count
            // unchanged.
            const int sets = clamp_count(p->tone_mapping_param_num < 0 ? 0 : p->tone_mapping_param_num, 2);
            for (int s = 0; s < sets; s++) {
                const AVHDRVividColorToneMappingParams *tm = &p->tm_params[s];
                avtextformat_print_rational(tctx, "targeted_system_display_maximum_luminance",
                                            tm->targeted_system_display_maximum_luminance, '/');
                avtextformat_print_int(tctx, "base_enable_flag", tm->base_enable_flag, 0);
                // Base curve and spline have separate enable flags: a parameter set can show one,
                // both or neither. The flags themselves are always printed within a set, so a
                // reader can tell a disabled curve from missing output.
                if (tm->base_enable_flag) {
                    avtextformat_print_rational(tctx, "base_param_m_p", tm->base_param_m_p, '/');
                    avtextformat_print_rational(tctx, "base_param_m_m", tm->base_param_m_m, '/');
                    avtextformat_print_rational(tctx, "base_param_m_a", tm->base_param_m_a, '/');
                    avtextformat_print_rational(tctx, "base_param_m_b", tm->base_param_m_b, '/');
                    avtextformat_print_rational(tctx, "base_param_m_n", tm->base_param_m_n, '/');
                    avtextformat_print_int(tctx, "base_param_k1", tm->base_param_k1, 0);
                    avtextformat_print_int(tctx, "base_param_k2", tm->base_param_k2, 0);
                    avtextformat_print_int(tctx, "base_param_k3", tm->base_param_k3, 0);
                    avtextformat_print_int(tctx, "base_param_Delta_enable_mode",
                                           tm->base_param_Delta_enable_mode, 0);
                    avtextformat_print_rational(tctx, "base_param_Delta", tm->base_param_Delta, '/');
                }
                avtextformat_print_int(tctx, "3Spline_enable_flag", tm->three_Spline_enable_flag, 0);
                if (tm->three_Spline_enable_flag) {
                    // The installed record holds one set of spline values
                    // whatever the count, so that set is printed once.
                    avtextformat_print_int(tctx, "3Spline_num", tm->three_Spline_num, 0);
                    avtextformat_print_int(tctx, "3Spline_TH_mode", tm->three_Spline_TH_mode, 0);
                    // This threshold is printed only for modes 0 and 2; the remaining spline
                    // values do not depend on the mode.
                    if (tm->three_Spline_TH_mode == 0 || tm->three_Spline_TH_mode == 2)
                        avtextformat_print_rational(tctx, "3Spline_TH_enable_MB",
                                                    tm->three_Spline_TH_enable_MB, '/');
                    avtextformat_print_rational(tctx, "3Spline_TH_enable",
                                                tm->three_Spline_TH_enable, '/');
                    avtextformat_print_rational(tctx, "3Spline_TH_Delta1",
                                                tm->three_Spline_TH_Delta1, '/');
                    avtextformat_print_rational(tctx, "3Spline_TH_Delta2",
                                                tm->three_Spline_TH_Delta2, '/');
                    avtextformat_print_rational(tctx, "3Spline_enable_Strength",
                                                tm->three_Spline_enable_Strength, '/');
                }
            }
        }
        avtextformat_print_int(tctx, "color_saturation_mapping_flag",
                               p->color_saturation_mapping_flag, 0);
        if (p->color_saturation_mapping_flag) {
            avtextformat_print_int(tctx, "color_saturation_num", p->color_saturation_num, 0);
            // Same order of steps as for the parameter sets: negative to 0, then at most 8 gains.
            // A stored count of 12 is printed as 12 but followed by 8 values.
            const int gains = clamp_count(p->color_saturation_num < 0 ? 0 : p->color_saturation_num, 8);
            for (int i = 0; i < gains; i++)
                avtextformat_print_rational(tctx, "color_saturation_gain",
                                            p->color_saturation_gain[i], '/');
        }
    }
}

void write_frame_side_data_fields(AVTextContext *tctx, const AVFrameSideData *sd,
                                  const AVFrame *frame, const AVStream *stream)
{
    // Unlike write_side_data_fields, this function opens no section for the item: the caller must
    // have the side data section open already. As there, a null payload counts as size 0.
    const uint8_t *data = sd->data;
    const size_t size = data ? sd->size : 0;

    const char *name = av_frame_side_data_name(sd->type);
    avtextformat_print_string(tctx, "side_data_type", name ? name : "unknown", 0);

    // Most branches mirror the packet kinds and reuse the same writers, so a change in a shared
    // writer alters the output of packets, streams and frames together.
    switch (sd->type) {
    case AV_FRAME_DATA_DOWNMIX_INFO:
        if (size >= sizeof(AVDownmixInfo)) {
            AVDownmixInfo dm;
            memcpy(&dm, data, sizeof(dm));
            avtextformat_print_string(tctx, "preferred_downmix_type",
                                      downmix_type_name(dm.preferred_downmix_type), 0);
            // The mix levels are handed over as stored, with the decibel format telling the text
            // context how to show them.
            avtextformat_print_unit_double(tctx, "center_mix_level_db", dm.center_mix_level,
                                           AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
            avtextformat_print_unit_double(tctx, "center_mix_level_ltrt_db",
                                           dm.center_mix_level_ltrt,
                                           AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
            avtextformat_print_unit_double(tctx, "surround_mix_level_db", dm.surround_mix_level,
                                           AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
            avtextformat_print_unit_double(tctx, "surround_mix_level_ltrt_db",
                                           dm.surround_mix_level_ltrt,
                                           AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
            avtextformat_print_unit_double(tctx, "lfe_mix_level_db", dm.lfe_mix_level,
                                           AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
        }
        break;
    case AV_FRAME_DATA_DISPLAYMATRIX:
        if (size >= 9 * sizeof(int32_t)) {
            int32_t matrix[9];
            memcpy(matrix, data, sizeof(matrix));
            write_display_matrix_field(tctx, matrix);
            write_rotation(tctx, matrix);
        }
        break;
    case AV_FRAME_DATA_AFD:
        if (size > 0)
            avtextformat_print_int(tctx, "active_format", data[0], 0);
        break;
    case AV_FRAME_DATA_MASTERING_DISPLAY_METADATA:
        if (size >= sizeof(AVMasteringDisplayMetadata)) {
            AVMasteringDisplayMetadata m;
            memcpy(&m, data, sizeof(m));
            write_mastering_display_fields(tctx, &m);
        }
        break;
    case AV_FRAME_DATA_GOP_TIMECODE:
        // The timecode sits in the low bits of a 64-bit integer in the machine's byte order, so
        // the whole integer is copied first and then cut to 32 bits. Copying only 4 bytes would
        // pick the wrong half on a big-endian machine.
        if (size >= 8) {
            char tcbuf[AV_TIMECODE_STR_SIZE];
            int64_t value;
            memcpy(&value, data, sizeof(value));
            av_timecode_make_mpeg_tc_string(tcbuf, (uint32_t)value);
            avtextformat_print_string(tctx, "timecode", tcbuf, 0);
        }
        break;
    case AV_FRAME_DATA_CONTENT_LIGHT_LEVEL:
        if (size >= sizeof(AVContentLightMetadata)) {
            AVContentLightMetadata cll;
            memcpy(&cll, data, sizeof(cll));
            avtextformat_print_int(tctx, "max_content", cll.MaxCLL, 0);
            avtextformat_print_int(tctx, "max_average", cll.MaxFALL, 0);
        }
        break;
    case AV_FRAME_DATA_ICC_PROFILE: {
        // The name comes from the item's metadata dictionary, not from the profile bytes, and the
        // entry is left out if it is absent. The braces around this case are needed: without them
        // later case labels would jump over the initialisation of `e`, which C++ does not allow.
        const AVDictionaryEntry *e = av_dict_get(sd->metadata, "name", nullptr, AV_DICT_MATCH_CASE);
        if (e)
            avtextformat_print_string(tctx, "name", e->value, 0);
        avtextformat_print_int(tctx, "size", sd->size, 0);
        break;
    }
    case AV_FRAME_DATA_S12M_TIMECODE:
        // The item is exactly four 32-bit words: a count and up to three timecodes.
        if (size == 16) {
            uint32_t codes[4];
            memcpy(codes, data, sizeof(codes));
            // Word 0 is the count, so the codes start at index 1. A count of 5 is cut to 3, which
            // keeps `i` within the four words; a count of 0 gives an empty list.
            const uint32_t count = codes[0] > 3 ? 3 : codes[0];
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST);
            for (uint32_t i = 1; i <= count; i++) {
                char tcbuf[AV_TIMECODE_STR_SIZE];
                // The frame rate is needed to format the code, and it comes from the stream
                // because the item does not carry it. `stream` must not be null here; no other
                // branch uses it.
                av_timecode_make_smpte_tc_string2(tcbuf, stream->avg_frame_rate, codes[i], 0, 0);
                avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE);
                avtextformat_print_string(tctx, "value", tcbuf, 0);
                avtextformat_section_end(tctx);
            }
            avtextformat_section_end(tctx);
        }
        break;
    case AV_FRAME_DATA_DYNAMIC_HDR_PLUS:
        if (size >= sizeof(AVDynamicHDRPlus))
            write_hdr10plus_fields(tctx, reinterpret_cast<const AVDynamicHDRPlus *>(data));
        break;
    case AV_FRAME_DATA_FILM_GRAIN_PARAMS:
        if (size >= sizeof(AVFilmGrainParams)) {
            // The record is used in place. Its type is tested before the call because
            // write_film_grain_fields uses it as a table index; an item with a type outside the
            // range shows only its kind.
            const AVFilmGrainParams *fgp = reinterpret_cast<const AVFilmGrainParams *>(data);
            if (fgp->type >= AV_FILM_GRAIN_PARAMS_NONE && fgp->type <= AV_FILM_GRAIN_PARAMS_H274)
                write_film_grain_fields(tctx, fgp, frame);
        }
        break;
    case AV_FRAME_DATA_DOVI_METADATA:
        if (size >= sizeof(AVDOVIMetadata)) {
            // The whole item is needed, as its parts are found by offset, so it is not copied. In
            // the test below, each size comparison comes before the subtraction that uses the same
            // record: sizes are unsigned, and a larger record would otherwise wrap the difference
            // to a huge limit that any offset passes.
            const AVDOVIMetadata *dovi = reinterpret_cast<const AVDOVIMetadata *>(data);
            // The three parts lie at offsets inside the item: each must fit.
            if (size >= sizeof(AVDOVIRpuDataHeader) && size >= sizeof(AVDOVIDataMapping) &&
                size >= sizeof(AVDOVIColorMetadata) &&
                dovi->header_offset <= size - sizeof(AVDOVIRpuDataHeader) &&
                dovi->mapping_offset <= size - sizeof(AVDOVIDataMapping) &&
                dovi->color_offset <= size - sizeof(AVDOVIColorMetadata))
                write_dovi_metadata_fields(tctx, dovi);
        }
        break;
    case AV_FRAME_DATA_DYNAMIC_HDR_VIVID:
        // A shorter item is not read in part; it shows only its type, like the other kinds here
        // that are read as a record.
        if (size >= sizeof(AVDynamicHDRVivid))
            write_hdr_vivid_fields(tctx, reinterpret_cast<const AVDynamicHDRVivid *>(data));
        break;
    default:
        break;
    }
}
