// Printers of scopix run on a memory writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scopix.h"

extern "C" {
#include <libavutil/timecode.h>
}

namespace {

// A text context on a memory buffer with the prober's catalogue and key
// filter; the root and the given sections are open.
class Printed {
public:
    // Builds the memory buffer, the writer and the text context, then opens the root and the given
    // sections, outermost first. The key filter works from the global section selection, so a test
    // must select its sections before it prints. Failures are reported with EXPECT because ASSERT
    // returns from the function, which a constructor does not allow.
    Printed(const char *formatter, std::vector<int> open_ids)
    {
        av_bprint_init(&buf_, 0, AV_BPRINT_SIZE_UNLIMITED);
        EXPECT_EQ(avtextwriter_create_buffer(&wctx_, &buf_), 0);
        AVTextContextSettings settings = {};
        settings.key_filter = is_entry_selected;
        // -1 is the auto setting, so the formatter decides whether optional fields are shown.
        settings.show_optional_fields = -1;
        EXPECT_EQ(avtextformat_open(&tctx_, avtextformat_find_formatter(formatter), wctx_, nullptr,
                                    sections, SECTION_COUNT, &settings, nullptr),
                  0);
        avtextformat_section_begin(tctx_, nullptr, SECTION_ID_ROOT);
        for (int id : open_ids) {
            avtextformat_section_begin(tctx_, nullptr, id);
            open_++;
        }
    }
    AVTextContext *tctx() { return tctx_; }
    // Closes everything and returns the printed text. Call it once, as the last use of the object:
    // it closes the context before the writer it prints to, and copies the text before the buffer
    // is released.
    std::string finish()
    {
        // Runs once per section opened by the constructor, innermost first; the call after the
        // loop closes the root. Sections a test opens itself must be closed before this point.
        while (open_--)
            avtextformat_section_end(tctx_);
        avtextformat_section_end(tctx_);
        avtextformat_close(&tctx_);
        avtextwriter_close(&wctx_);
        std::string out(buf_.str, buf_.len);
        av_bprint_finalize(&buf_, nullptr);
        return out;
    }

private:
    AVBPrint buf_;
    AVTextWriterContext *wctx_ = nullptr;
    AVTextContext *tctx_ = nullptr;
    // Number of open sections, not counting the root.
    int open_ = 0;
};

// These tests change global switches such as bitexact and show_data as well as the selection, so
// both are put back around each test.
class ProberPrinterTest : public ::testing::Test {
protected:
    void SetUp() override { scopix_reset_state(); }
    void TearDown() override { scopix_reset_state(); }
};

} // namespace

TEST_F(ProberPrinterTest, PixelFormatFieldAndBitexact)
{
    struct Case {
        AVPixelFormat fmt;
        int bitexact;
        const char *printed;
    };
    // With bitexact the byte order suffix is dropped, so yuv420p10le and yuv420p10be both print as
    // yuv420p10. Names without a suffix stay as they are.
    const std::vector<Case> cases = {
        { AV_PIX_FMT_YUV420P, 0, "yuv420p" },
        { AV_PIX_FMT_YUV420P, 1, "yuv420p" },
        { AV_PIX_FMT_YUV420P10LE, 0, "yuv420p10le" },
        { AV_PIX_FMT_YUV420P10LE, 1, "yuv420p10" },
        { AV_PIX_FMT_YUV420P10BE, 1, "yuv420p10" },
        { AV_PIX_FMT_GRAY16BE, 1, "gray16" },
        { AV_PIX_FMT_RGB48LE, 0, "rgb48le" },
    };
    for (const Case &c : cases) {
        // The selection must be rebuilt before the context prints, since a key outside it is
        // filtered out.
        section_selection_reset();
        handle_show_streams_option(nullptr, "show_streams", nullptr);
        bitexact = c.bitexact;
        Printed p("default", { SECTION_ID_STREAMS, SECTION_ID_STREAM });
        write_pixel_format_field(p.tctx(), c.fmt);
        // The outer streams section leaves no lines of its own in the default format; only the
        // single stream gets a header and footer.
        EXPECT_EQ(p.finish(), std::string("[STREAM]\npix_fmt=") + c.printed + "\n[/STREAM]\n");
    }
    // An unknown format is an optional "unknown".
    section_selection_reset();
    handle_show_streams_option(nullptr, "show_streams", nullptr);
    Printed p("json", { SECTION_ID_STREAMS, SECTION_ID_STREAM });
    write_pixel_format_field(p.tctx(), AV_PIX_FMT_NONE);
    // In auto mode the JSON formatter leaves optional fields out, so the key does not appear at
    // all.
    EXPECT_EQ(p.finish().find("pix_fmt"), std::string::npos);
}

TEST_F(ProberPrinterTest, EntriesPassTheKeyFilter)
{
    // Keys are matched without regard to case: MAJOR selects the field printed as major.
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "library_version=name,MAJOR"),
              1);
    // No sections are opened here because write_library_versions opens its own under the root.
    Printed p("compact", {});
    write_library_versions(p.tctx());
    const std::string out = p.finish();
    char expected[64];
    // The major number comes from the headers the test is built with, so the expected text follows
    // the installed library.
    snprintf(expected, sizeof(expected), "library_version|name=libavutil|major=%d\n",
             LIBAVUTIL_VERSION_MAJOR);
    EXPECT_EQ(out.substr(0, strlen(expected)), expected);
    // The compact format puts one library on a line, seven in all. The missing "minor" below shows
    // that keys that were not asked for are filtered out.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
    EXPECT_EQ(out.find("minor"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Side data printers.

extern "C" {
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/downmix_info.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/stereo3d.h>
}

#include "scopix_sidedata.h"

namespace {

// The keys printed by the default formatter, in order, without the section
// header and footer lines.
std::vector<std::string> printed_keys(const std::string &out)
{
    std::vector<std::string> keys;
    size_t pos = 0;
    while (pos < out.size()) {
        // A last line without a line end is taken up to the end of the text.
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos)
            eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        const size_t eq = line.find('=');
        // Lines without an equals sign, such as the rows of a matrix or hex dump, belong to the
        // value above them and yield no key. Reading line[0] is valid because a line containing
        // '=' is not empty.
        if (eq != std::string::npos && line[0] != '[')
            keys.push_back(line.substr(0, eq));
        pos = eol + 1;
    }
    return keys;
}

// Prints one side data record as a packet's and returns the text. The selection is rebuilt on each
// call, so calls do not depend on each other, but switches such as show_data keep their value
// between calls.
std::string packet_side_data_text(AVPacketSideDataType type, const void *data, size_t size)
{
    section_selection_reset();
    handle_show_packets_option(nullptr, "show_packets", nullptr);
    // The copy is exactly size bytes long. For the shortened records this means a printer that
    // reads past the size leaves the allocation, where a memory checker can see it, and does not
    // find the rest of the full record.
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(data),
                               static_cast<const uint8_t *>(data) + size);
    AVPacketSideData sd = {};
    sd.type = type;
    // An empty record is passed as a null pointer with size 0, so the empty rows also test that
    // the printer does not read through it.
    sd.data = bytes.empty() ? nullptr : bytes.data();
    sd.size = size;
    Printed p("default", { SECTION_ID_PACKETS, SECTION_ID_PACKET, SECTION_ID_PACKET_SIDE_DATA_LIST });
    write_side_data_fields(p.tctx(), 64, 64, &sd, SECTION_ID_PACKET_SIDE_DATA);
    // The printer is given the section id and leaves that section open. It is closed here because
    // finish only knows the sections opened by the constructor.
    avtextformat_section_end(p.tctx());
    return p.finish();
}

} // namespace

TEST_F(ProberPrinterTest, PacketSideDataKindsAndSizeGuards)
{
    int32_t matrix[9];
    av_display_rotation_set(matrix, 90);
    // Two 32-bit little-endian numbers, 0x0400 = 1024 and 0x10 = 16, then one byte for each
    // reason. The eleventh byte is there only for the row with a record that is too long.
    uint8_t skip[11] = { 0x00, 0x04, 0, 0, 0x10, 0, 0, 0, 1, 2, 3 };
    AVStereo3D stereo = {};
    stereo.type = AV_STEREO3D_TOPBOTTOM;
    stereo.flags = AV_STEREO3D_FLAG_INVERT;
    stereo.view = AV_STEREO3D_VIEW_RIGHT;
    AVContentLightMetadata cll = { 1000, 400 };
    AVDOVIDecoderConfigurationRecord dovi = { 1, 0, 8, 6, 1, 0, 1, 4 };
    // An eight-byte big-endian id, 7, followed by four bytes of data.
    const uint8_t block[12] = { 0, 0, 0, 0, 0, 0, 0, 7, 'A', 'B', 'C', 'D' };
    size_t cpb_size = 0;
    // The library reports the size of its own structure; the table uses it for the full record and
    // one byte less for the short one.
    AVCPBProperties *cpb = av_cpb_properties_alloc(&cpb_size);
    ASSERT_NE(cpb, nullptr);
    cpb->buffer_size = 49152;
    cpb->vbv_delay = 77;
    const int32_t service = 3;
    const uint8_t stream_id = 224;

    // The pointers refer to the locals above and own nothing. keys is the complete list in
    // printing order, so an additional or misplaced key fails the row as well.
    struct Case {
        const char *label;
        AVPacketSideDataType type;
        const void *data;
        size_t size;
        std::vector<std::string> keys;
    };
    // The common rule is that a record of the wrong size prints its type and nothing else. Most
    // kinds are tried at full size and cut short. Skip samples must be exactly 10 bytes, so 9 and
    // 11 are both refused, and a block additional needs at least its eight-byte id, so 7 is
    // refused.
    const std::vector<Case> cases = {
        { "display matrix", AV_PKT_DATA_DISPLAYMATRIX, matrix, 36,
          { "side_data_type", "displaymatrix", "rotation" } },
        { "display matrix 35 bytes", AV_PKT_DATA_DISPLAYMATRIX, matrix, 35, { "side_data_type" } },
        { "skip samples", AV_PKT_DATA_SKIP_SAMPLES, skip, 10,
          { "side_data_type", "skip_samples", "discard_padding", "skip_reason", "discard_reason" } },
        { "skip samples 9 bytes", AV_PKT_DATA_SKIP_SAMPLES, skip, 9, { "side_data_type" } },
        { "skip samples 11 bytes", AV_PKT_DATA_SKIP_SAMPLES, skip, 11, { "side_data_type" } },
        { "stereo 3D", AV_PKT_DATA_STEREO3D, &stereo, sizeof(stereo),
          { "side_data_type", "type", "inverted", "view" } },
        { "stereo 3D short", AV_PKT_DATA_STEREO3D, &stereo, sizeof(stereo) - 1, { "side_data_type" } },
        { "content light", AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &cll, sizeof(cll),
          { "side_data_type", "max_content", "max_average" } },
        { "content light short", AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &cll, 2, { "side_data_type" } },
        { "dovi config", AV_PKT_DATA_DOVI_CONF, &dovi, sizeof(dovi),
          { "side_data_type", "dv_version_major", "dv_version_minor", "dv_profile", "dv_level",
            "rpu_present_flag", "el_present_flag", "bl_present_flag",
            "dv_bl_signal_compatibility_id" } },
        { "dovi config short", AV_PKT_DATA_DOVI_CONF, &dovi, 7, { "side_data_type" } },
        { "block additional", AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, sizeof(block),
          { "side_data_type", "block_additional_id" } },
        { "block additional short", AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, 7,
          { "side_data_type" } },
        { "cpb properties", AV_PKT_DATA_CPB_PROPERTIES, cpb, cpb_size,
          { "side_data_type", "max_bitrate", "min_bitrate", "avg_bitrate", "buffer_size",
            "vbv_delay" } },
        { "cpb properties short", AV_PKT_DATA_CPB_PROPERTIES, cpb, cpb_size - 1, { "side_data_type" } },
        { "service type", AV_PKT_DATA_AUDIO_SERVICE_TYPE, &service, 4,
          { "side_data_type", "service_type" } },
        { "service type short", AV_PKT_DATA_AUDIO_SERVICE_TYPE, &service, 3, { "side_data_type" } },
        { "mpegts id", AV_PKT_DATA_MPEGTS_STREAM_ID, &stream_id, 1, { "side_data_type", "id" } },
        { "mpegts id empty", AV_PKT_DATA_MPEGTS_STREAM_ID, &stream_id, 0, { "side_data_type" } },
        { "afd empty", AV_PKT_DATA_AFD, &stream_id, 0, { "side_data_type" } },
        { "webvtt without data or hash", AV_PKT_DATA_WEBVTT_IDENTIFIER, "cue-1", 5,
          { "side_data_type" } },
        { "type only kind", AV_PKT_DATA_PALETTE, block, sizeof(block), { "side_data_type" } },
    };
    for (const Case &c : cases) {
        const std::string out = packet_side_data_text(c.type, c.data, c.size);
        EXPECT_EQ(printed_keys(out), c.keys) << c.label << "\n" << out;
    }
    av_free(cpb);

    // Exact values of some kinds.
    std::string out = packet_side_data_text(AV_PKT_DATA_DISPLAYMATRIX, matrix, 36);
    // The library's rotation angle of the matrix it made for 90 degrees.
    EXPECT_NE(out.find("displaymatrix=\n00000000:            0       65536           0\n"
                       "00000001:       -65536           0           0\n"
                       "00000002:            0           0  1073741824\n"),
              std::string::npos)
        << out;
    // The sign changes because the library sets the matrix from a clockwise angle and reads it
    // back as a counterclockwise one.
    EXPECT_NE(out.find("rotation=-90\n"), std::string::npos) << out;
    out = packet_side_data_text(AV_PKT_DATA_SKIP_SAMPLES, skip, 10);
    EXPECT_NE(out.find("skip_samples=1024\ndiscard_padding=16\nskip_reason=1\ndiscard_reason=2\n"),
              std::string::npos)
        << out;
    out = packet_side_data_text(AV_PKT_DATA_STEREO3D, &stereo, sizeof(stereo));
    EXPECT_NE(out.find("type=top and bottom\ninverted=1\nview=right\n"), std::string::npos) << out;
    out = packet_side_data_text(AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, sizeof(block));
    EXPECT_NE(out.find("block_additional_id=7\n"), std::string::npos) << out;
    // The rows above rely on this being off, as they expect no data key. It stays on for the rest
    // of the test, and TearDown resets it.
    show_data = 1;
    out = packet_side_data_text(AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, sizeof(block));
    // 41 42 43 44 are the ASCII codes of ABCD: the dump begins after the eight bytes of the id.
    EXPECT_NE(out.find("block_additional_data=\n00000000: 4142 4344"), std::string::npos) << out;
    // With show_data on, a WebVTT record prints its data key; in the table above, with it off,
    // such a record printed only the type.
    out = packet_side_data_text(AV_PKT_DATA_WEBVTT_SETTINGS, "cue-1", 5);
    EXPECT_EQ(printed_keys(out), (std::vector<std::string>{ "side_data_type", "data" })) << out;
}

// Checks HDR10+ first with counts that fit the record and then with counts beyond its arrays. The
// same record is changed between the two runs, so the values set for window 0 still count in the
// second.
TEST_F(ProberPrinterTest, Hdr10PlusWindowsAndClampedCounts)
{
    size_t size = 0;
    AVDynamicHDRPlus *m = av_dynamic_hdr_plus_alloc(&size);
    ASSERT_NE(m, nullptr);
    m->application_version = 1;
    m->num_windows = 1;
    m->params[0].num_distribution_maxrgb_percentiles = 2;
    m->params[0].tone_mapping_flag = 1;
    m->params[0].num_bezier_curve_anchors = 3;
    std::string out = packet_side_data_text(AV_PKT_DATA_DYNAMIC_HDR10_PLUS, m, size);
    EXPECT_NE(out.find("application version=1\nnum_windows=1\n"), std::string::npos) << out;
    // The window geometry keys are printed from the second window on, so with a single window none
    // may appear.
    EXPECT_EQ(out.find("window_"), std::string::npos) << out;
    std::vector<std::string> keys = printed_keys(out);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "distribution_maxrgb_percentile"), 2);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "bezier_curve_anchors"), 3);
    // Three colour components for the one window.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "maxscl"), 3);

    // Counts beyond the record's arrays are printed as read but iterate
    // only over the arrays.
    m->num_windows = 200;
    m->params[1].num_distribution_maxrgb_percentiles = 255;
    m->targeted_system_display_actual_peak_luminance_flag = 1;
    m->num_rows_targeted_system_display_actual_peak_luminance = 200;
    m->num_cols_targeted_system_display_actual_peak_luminance = 30;
    out = packet_side_data_text(AV_PKT_DATA_DYNAMIC_HDR10_PLUS, m, size);
    keys = printed_keys(out);
    // 200 windows are cut to the three the record has room for, with three components each: 3 * 3
    // = 9.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "maxscl"), 9);
    // Windows 1 and 2 print their geometry, window 0 does not.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "window_upper_left_corner_x"), 2);
    // Window 0 still has its two percentiles, window 1 asks for 255 and gets the 15 its array
    // holds, and window 2 has none.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "distribution_maxrgb_percentile"), 2 + 15);
    // The array is 25 by 25, so 200 rows and 30 columns are both cut to 25, giving 625 values.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "targeted_system_display_actual_peak_luminance"),
              25 * 25);
    // A record one byte too short is refused before any count is read, so the large counts play no
    // part.
    EXPECT_EQ(printed_keys(packet_side_data_text(AV_PKT_DATA_DYNAMIC_HDR10_PLUS, m, size - 1)),
              std::vector<std::string>{ "side_data_type" });
    av_free(m);
}

namespace {

// A stream of a throw-away format context for the frame side-data printer.
struct FrameFixture {
    // Members are initialised in the order they are declared, so the format context must stay
    // above the stream made from it.
    AVFormatContext *fmt = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fmt, nullptr);
    AVFrame *frame = av_frame_alloc();
    FrameFixture()
    {
        st->avg_frame_rate = AVRational{ 25, 1 };
        st->time_base = AVRational{ 1, 25 };
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        frame->width = 64;
        frame->height = 32;
        // The film grain test depends on this format: 10 bits and 4:2:0 are where its bit depths
        // and subsampling values come from.
        frame->format = AV_PIX_FMT_YUV420P10LE;
    }
    ~FrameFixture()
    {
        // The stream belongs to the format context and is freed with it. The frame is separate and
        // releases the side data buffers it holds.
        av_frame_free(&frame);
        avformat_free_context(fmt);
    }
    // Adds the record (taken over) as the frame's only side data item.
    void set(AVFrameSideDataType type, void *record, size_t size)
    {
        // Starting from an empty list puts the new record at side_data[0], which is where text
        // reads it.
        while (frame->nb_side_data)
            av_frame_remove_side_data(frame, frame->side_data[0]->type);
        // The buffer will release the record with the library's own free function, so the record
        // must come from the library's allocator. The caller must not free or use it after this.
        AVBufferRef *buf = av_buffer_create(static_cast<uint8_t *>(record), size,
                                            av_buffer_default_free, nullptr, 0);
        ASSERT_NE(av_frame_new_side_data_from_buf(frame, type, buf), nullptr);
    }
    // Needs an earlier call of set, since it reads side_data[0] without a check. The selection is
    // rebuilt on each call.
    std::string text()
    {
        section_selection_reset();
        handle_show_frames_option(nullptr, "show_frames", nullptr);
        Printed p("default", { SECTION_ID_FRAMES, SECTION_ID_FRAME, SECTION_ID_FRAME_SIDE_DATA_LIST });
        // The frame printer writes only the fields, so the section is opened and closed here,
        // unlike in packet_side_data_text.
        avtextformat_section_begin(p.tctx(), frame->side_data[0], SECTION_ID_FRAME_SIDE_DATA);
        write_frame_side_data_fields(p.tctx(), frame->side_data[0], frame, st);
        avtextformat_section_end(p.tctx());
        return p.finish();
    }
};

// Makes a copy that set may take over, from the allocator the buffer's free function expects. The
// bytes are copied as they are, so T must be a plain structure or array. For an array argument T
// is the whole array type: the four codes are copied as 16 bytes, not as one element.
template <typename T> T *copy_record(const T &value)
{
    T *copy = static_cast<T *>(av_malloc(sizeof(T)));
    memcpy(copy, &value, sizeof(T));
    return copy;
}

} // namespace

TEST_F(ProberPrinterTest, FrameSideDataKinds)
{
    FrameFixture f;

    // SMPTE 12M: a count of 5 prints the three codes the record can hold.
    uint32_t codes[4] = { 5, 0, 0, 0 };
    // codes[0] is the count. The three time codes differ only in the frame number, 4, 5 and 6, so
    // the output shows which of them were printed.
    codes[1] = av_timecode_get_smpte(AVRational{ 25, 1 }, 0, 1, 2, 3, 4);
    codes[2] = av_timecode_get_smpte(AVRational{ 25, 1 }, 0, 1, 2, 3, 5);
    codes[3] = av_timecode_get_smpte(AVRational{ 25, 1 }, 0, 1, 2, 3, 6);
    f.set(AV_FRAME_DATA_S12M_TIMECODE, copy_record(codes), sizeof(codes));
    std::string out = f.text();
    EXPECT_NE(out.find("value=01:02:03:04\n"), std::string::npos) << out;
    EXPECT_NE(out.find("value=01:02:03:06\n"), std::string::npos) << out;
    std::vector<std::string> keys = printed_keys(out);
    // The count of 5 is limited to the three codes that follow it in the 16-byte record.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "value"), 3) << out;
    // Twelve bytes are one code short of the full record, so only the type is printed.
    f.set(AV_FRAME_DATA_S12M_TIMECODE, copy_record(codes), 12);
    EXPECT_EQ(printed_keys(f.text()), std::vector<std::string>{ "side_data_type" });

    // Downmix levels in decibels; a zero level is minus infinity.
    AVDownmixInfo dm = {};
    dm.preferred_downmix_type = AV_DOWNMIX_TYPE_LTRT;
    // Levels are linear gains printed as 20 * log10(gain). The inverse is used here, so -4.5 dB
    // becomes about 0.596 and prints as -4.5 again. The 0.5 below is -6.02 dB and prints as -6.0.
    dm.center_mix_level = dm.center_mix_level_ltrt = pow(10, -4.5 / 20);
    dm.surround_mix_level = dm.surround_mix_level_ltrt = 0.5;
    dm.lfe_mix_level = 0;
    f.set(AV_FRAME_DATA_DOWNMIX_INFO, copy_record(dm), sizeof(dm));
    out = f.text();
    EXPECT_NE(out.find("preferred_downmix_type=ltrt\ncenter_mix_level_db=-4.5\n"
                       "center_mix_level_ltrt_db=-4.5\nsurround_mix_level_db=-6.0\n"
                       "surround_mix_level_ltrt_db=-6.0\nlfe_mix_level_db=-inf\n"),
              std::string::npos)
        << out;

    // Display matrix on a frame.
    int32_t matrix[9];
    // The sign turns round as in the packet test: set with -90, printed as 90.
    av_display_rotation_set(matrix, -90);
    f.set(AV_FRAME_DATA_DISPLAYMATRIX, copy_record(matrix), sizeof(matrix));
    EXPECT_NE(f.text().find("rotation=90\n"), std::string::npos);

    // Film grain: AV1 with bit depths and sizes from the frame.
    AVFilmGrainParams *fg = av_film_grain_params_alloc(nullptr);
    fg->type = AV_FILM_GRAIN_PARAMS_AV1;
    fg->seed = 12345;
    // Points are pairs of value and scaling, (10, 20) and (30, 40). The printer turns them into
    // two lists, so the values read 10 30 and the scalings 20 40.
    fg->codec.aom.num_y_points = 2;
    fg->codec.aom.y_points[0][0] = 10;
    fg->codec.aom.y_points[0][1] = 20;
    fg->codec.aom.y_points[1][0] = 30;
    fg->codec.aom.y_points[1][1] = 40;
    // A lag of 1 gives 2 * 1 * (1 + 1) = 4 luma coefficients, printed below as four zeros.
    fg->codec.aom.ar_coeff_lag = 1;
    fg->codec.aom.num_uv_points[1] = 1;
    // From here the frame owns the record, which is why fg is allocated again for each of the next
    // cases.
    f.set(AV_FRAME_DATA_FILM_GRAIN_PARAMS, fg, sizeof(*fg));
    out = f.text();
    // The record's own size fields were left at zero; 64 and 32 are the frame's width and height.
    EXPECT_NE(out.find("type=av1\nseed=12345\nwidth=64\nheight=32\nsubsampling_x=1\n"
                       "subsampling_y=1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bit_depth_luma=10\ny_points_value=10 30\ny_points_scaling=20 40\n"
                       "ar_coeffs_y=0 0 0 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bit_depth_chroma=10\nuv_points_value=0\n"), std::string::npos) << out;
    // Counts beyond the arrays are clamped.
    fg = av_film_grain_params_alloc(nullptr);
    fg->type = AV_FILM_GRAIN_PARAMS_H274;
    fg->codec.h274.component_model_present[0] = 1;
    // The array holds 256 intervals. Only component 0 is marked present, so exactly 256 lower
    // bounds are expected.
    fg->codec.h274.num_intensity_intervals[0] = 1000;
    fg->codec.h274.num_model_values[0] = 200;
    f.set(AV_FRAME_DATA_FILM_GRAIN_PARAMS, fg, sizeof(*fg));
    keys = printed_keys(f.text());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "intensity_interval_lower_bound"), 256);
    // An unknown type prints only its side-data type.
    fg = av_film_grain_params_alloc(nullptr);
    // A value beyond the two known grain models, AV1 and H.274.
    fg->type = static_cast<AVFilmGrainParamsType>(3);
    f.set(AV_FRAME_DATA_FILM_GRAIN_PARAMS, fg, sizeof(*fg));
    EXPECT_EQ(printed_keys(f.text()), std::vector<std::string>{ "side_data_type" });

    // Dolby Vision metadata with polynomial and MMR pieces.
    size_t dovi_size = 0;
    AVDOVIMetadata *dovi = av_dovi_metadata_alloc(&dovi_size);
    // The mapping lies inside the block that dovi points to, so it is not freed separately and
    // must not be used once set has taken the record.
    AVDOVIDataMapping *map = av_dovi_get_mapping(dovi);
    map->nlq_method_idc = AV_DOVI_NLQ_LINEAR_DZ;
    // Three pivots enclose two pieces: piece 0 is set up as polynomial and piece 1 as MMR.
    map->curves[0].num_pivots = 3;
    map->curves[0].pivots[1] = 100;
    map->curves[0].pivots[2] = 1023;
    map->curves[0].mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
    // A polynomial of order 1 has two coefficients. The first stays 0 and the second is -5, hence
    // the "0 -5" expected below.
    map->curves[0].poly_order[0] = 1;
    map->curves[0].poly_coef[0][1] = -5;
    map->curves[0].mapping_idc[1] = AV_DOVI_MAPPING_MMR;
    map->curves[0].mmr_order[1] = 200; // clamped to 3
    map->curves[1].num_pivots = 250;   // clamped to 9
    f.set(AV_FRAME_DATA_DOVI_METADATA, dovi, dovi_size);
    out = f.text();
    EXPECT_NE(out.find("nlq_method_idc=0\nnlq_method_idc_name=linear_dz\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("pivots=0 100 1023\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mapping_idc_name=polynomial\npoly_order=1\npoly_coef=0 -5\n"),
              std::string::npos)
        << out;
    keys = printed_keys(out);
    // A curve has one piece fewer than pivots. Component 0 has 3 - 1 = 2, component 1 is limited
    // to 9 pivots and has 8, and component 2 has no pivots and prints none.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "mapping_idc"), 2 + 8 + 0);
    // The linear dead zone is printed once for each of the three components.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "linear_deadzone_slope"), 3);
    // The colour matrices were never filled in, so their rationals are 0/0 and must print as such.
    EXPECT_NE(out.find("ycc_to_rgb_offset=0/0 0/0 0/0\n"), std::string::npos) << out;

    // HDR Vivid: one spline set printed once; counts clamped.
    size_t vivid_size = 0;
    AVDynamicHDRVivid *vivid = av_dynamic_hdr_vivid_alloc(&vivid_size);
    vivid->num_windows = 1;
    vivid->params[0].tone_mapping_mode_flag = 1;
    // The record has room for two parameter sets, so 9 is cut to 2, as the count of the luminance
    // key shows.
    vivid->params[0].tone_mapping_param_num = 9;
    // Only the first of the two sets enables the splines. The spline count of 2 must not make the
    // printer repeat them, so each spline key is expected once.
    vivid->params[0].tm_params[0].three_Spline_enable_flag = 1;
    vivid->params[0].tm_params[0].three_Spline_num = 2;
    vivid->params[0].color_saturation_mapping_flag = 1;
    // The gain array has eight entries, so 100 is cut to 8.
    vivid->params[0].color_saturation_num = 100;
    f.set(AV_FRAME_DATA_DYNAMIC_HDR_VIVID, vivid, vivid_size);
    keys = printed_keys(f.text());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "targeted_system_display_maximum_luminance"), 2);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "3Spline_TH_enable"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "3Spline_TH_enable_MB"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "color_saturation_gain"), 8);

    // HDR10+ on a frame shares the packet printer.
    size_t plus_size = 0;
    AVDynamicHDRPlus *plus = av_dynamic_hdr_plus_alloc(&plus_size);
    // With two windows only the second prints its geometry, so the corner key is expected once, by
    // the same rule as for packets.
    plus->num_windows = 2;
    f.set(AV_FRAME_DATA_DYNAMIC_HDR_PLUS, plus, plus_size);
    keys = printed_keys(f.text());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "window_upper_left_corner_x"), 1);
}
