// Unit tests of the filtering steps that need no running graph: the
// description pre-pass (option files, unknown keys, unchanged text), the
// order of open pads, the per-frame frame-rate decision, the subtitle canvas
// painter and the reconfiguration reason text.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "vextra.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// Writes the content to a new file and returns its path. mkstemp replaces the X characters inside
// tmpl, so the array holds the real name afterwards. The file stays on disk until the caller
// unlinks it.
std::string temp_file(const std::string &content)
{
    char tmpl[] = "/tmp/vextra_filter_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
    return tmpl;
}

// Runs the pre-pass with no log context. A null result becomes an empty string, so callers tell
// failure by ret and not by the text.
std::string prepared(const std::string &desc, int *ret)
{
    char *out = nullptr;
    *ret = graph_desc_prepare(nullptr, desc.c_str(), &out);
    std::string s = out ? out : "";
    av_free(out);
    return s;
}

// Open pads of a description as "filter:pad:label" texts, in the order the
// graph records take them.
std::vector<std::string> open_pads(const char *desc, bool ours)
{
    // Both parsers fill the same two linked lists, so one loop can describe either result. The
    // texts are built while the graph lives, because filter_ctx points into it.
    std::vector<std::string> r;
    AVFilterGraph *g = avfilter_graph_alloc();
    AVFilterInOut *in = nullptr, *out = nullptr;
    int ret = ours ? graph_text_parse(nullptr, g, desc, &in, &out, nullptr)
                   : avfilter_graph_parse2(g, desc, &in, &out);
    EXPECT_GE(ret, 0) << desc;
    // Inputs are listed before outputs, and an unlabelled pad gives an empty last part. Tests that
    // index the result rely on this order.
    for (AVFilterInOut *c = in; c; c = c->next)
        r.push_back(std::string("in ") + c->filter_ctx->filter->name + ":" +
                    std::to_string(c->pad_idx) + ":" + (c->name ? c->name : ""));
    for (AVFilterInOut *c = out; c; c = c->next)
        r.push_back(std::string("out ") + c->filter_ctx->filter->name + ":" +
                    std::to_string(c->pad_idx) + ":" + (c->name ? c->name : ""));
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    avfilter_graph_free(&g);
    return r;
}

} // namespace

TEST(FilterDescPrepare, TextWithoutFileKeysStaysAsWritten)
{
    const char *cases[] = {
        "null",
        "scale=160:120",
        "scale=w=160:h=120,format=pix_fmts=yuv420p|gray",
        "[0:v]scale=w=iw/2:h=-1[a];[a][1:v]overlay=x=10:y=20[out]",
        "sws_flags=bicubic;[in]split[a][b]",
        "setpts='PTS+gte(N\\,10)*100/TB'",
        "aformat=sample_fmts=s16:channel_layouts=stereo , volume=0.5",
        "select='not(between(n,10,19))'",
    };
    // The comparison is exact, so spaces around a comma, quotes and backslashes must come back
    // untouched and not be normalised.
    for (const char *c : cases) {
        int ret = 0;
        EXPECT_EQ(prepared(c, &ret), c);
        EXPECT_EQ(ret, 0) << c;
    }
}

TEST(FilterDescPrepare, UnknownKeyIsRejectedWithTheFilterName)
{
    LogCapture log;
    int ret = 0;
    prepared("scale=bogus=1", &ret);
    EXPECT_EQ(ret, AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Error applying option 'bogus' to filter 'scale': Option not found",
                             AV_LOG_ERROR))
        << log.dump();
}

TEST(FilterDescPrepare, GenericAndChildOptionsAreKnown)
{
    // None of these keys is an option of the filter itself: sws_dither belongs to the scaler
    // inside scale, while enable and threads are options that filters share. A lookup in the
    // filter's private options alone would reject them.
    const char *cases[] = {"scale=w=10:h=10:sws_dither=ed", "null=enable='gte(t,1)'",
                           "scale=160:120:threads=2"};
    for (const char *c : cases) {
        int ret = 0;
        prepared(c, &ret);
        EXPECT_EQ(ret, 0) << c;
    }
}

TEST(FilterDescPrepare, FileKeyLoadsTheValue)
{
    std::string w = temp_file("160");
    std::string h = temp_file("iw/2:ih");  // a ':' inside the value must survive
    int ret = 0;
    // A slash before the key means that the value is a path. The slash goes away and the file's
    // content takes the path's place, while the labels and the h option keep their position.
    std::string out = prepared("[in]scale=/w=" + w + ":h=120[out]", &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(out, "[in]scale=w=160:h=120[out]");

    // Pasted in raw, the ':' of "iw/2:ih" would end the w option and start another. The test
    // parses the result and reads w back, so it checks the value that arrives and leaves the form
    // of escaping open.
    out = prepared("pad=/w=" + h, &ret);
    ASSERT_EQ(ret, 0);
    AVFilterGraph *g = avfilter_graph_alloc();
    AVFilterInOut *in = nullptr, *o = nullptr;
    // The graph is parsed but not configured, so w need not be an expression that can be
    // evaluated.
    ASSERT_GE(avfilter_graph_parse2(g, out.c_str(), &in, &o), 0) << out;
    uint8_t *val = nullptr;
    // av_opt_get returns a newly allocated string, which the caller has to free.
    ASSERT_GE(av_opt_get(g->filters[0], "w", AV_OPT_SEARCH_CHILDREN, &val), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(val), "iw/2:ih");
    av_free(val);
    avfilter_inout_free(&in);
    avfilter_inout_free(&o);
    avfilter_graph_free(&g);
    unlink(w.c_str());
    unlink(h.c_str());
}

TEST(FilterDescPrepare, MissingFileNamesOptionAndFile)
{
    LogCapture log;
    int ret = 0;
    // The log must name the option without its slash, as 'w', together with the path that could
    // not be read.
    prepared("scale=/w=/nonexistent/w.txt:h=120", &ret);
    EXPECT_LT(ret, 0);
    EXPECT_TRUE(log.contains("Error loading value for option 'w' from file '/nonexistent/w.txt'",
                             AV_LOG_ERROR))
        << log.dump();
}

TEST(FilterDescPrepare, BinaryOptionFromAnUnseekableSourceIsAnError)
{
    // A binary option read from a pipe has no size: refused, nothing allocated.
    const AVFilter *f = avfilter_get_by_name("buffersink");
    ASSERT_NE(f, nullptr);
    LogCapture log;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The path as the log shows it, after both levels of unescaping. With descriptor 5 the
    // description holds pipe\\:5, the graph level makes that pipe\:5 and the option level pipe:5.
    std::string path = "pipe:" + std::to_string(fds[0]);
    int ret = 0;
    // the value is escaped for both levels, as a user writes it
    prepared("buffersink=/pix_fmts=pipe\\\\:" + std::to_string(fds[0]), &ret);
    // The descriptors stay open until the call returns, so the failure comes from the missing size
    // and not from a closed pipe.
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(ret, AVERROR(EIO));
    EXPECT_TRUE(log.contains("Cannot obtain size of file " + path, AV_LOG_ERROR)) << log.dump();
}

TEST(FilterTextParse, OpenPadsMatchThePlainParserInFilterAndPadOrder)
{
    const char *cases[] = {"[x][y]overlay", "[0:v]scale=100:100,[1:v]overlay[o]",
                           "[a]null[b];[c]anull[d]", "color=c=red:s=16x16:d=0.2[0:v]"};
    for (const char *c : cases) {
        std::vector<std::string> plain = open_pads(c, false), ours = open_pads(c, true);
        // Both lists are sorted before comparing, since the two parsers may return the same pads
        // in different orders. Order is checked separately below.
        std::sort(plain.begin(), plain.end());
        std::vector<std::string> sorted = ours;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, plain) << c;
    }
    // The outputs of one filter come in pad order.
    std::vector<std::string> split = open_pads("split[a][b]", true);
    // Entry 0 is split's own open input, because open_pads puts inputs first. Outputs 0 and 1
    // follow as entries 1 and 2.
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[1], "out split:0:a");
    EXPECT_EQ(split[2], "out split:1:b");
}

// ---------------------------------------------------------------------------
// Frame-rate decisions: frames at given positions through the per-frame
// decision, with the sending step's counters applied.

namespace {

// Totals of one run. For each row of the mode table, sent equals the input frames plus dup minus
// drop.
struct SyncRun {
    int64_t sent = 0;
    uint64_t dup = 0, drop = 0;
    // One entry per input frame. What the final flush adds goes into sent but not in here.
    std::vector<int64_t> n;
};

// Feeds frames to video_sync_decide and keeps the state between calls. Positions and duration
// count output frame periods: a step of 2 means that each input frame covers two output frames.
// The zeroed OutputFilter starts at output position 0.
SyncRun sync_run(int mode, const std::vector<double> &positions, double duration)
{
    OutputFilter *ofp = static_cast<OutputFilter *>(av_mallocz(sizeof(OutputFilter)));
    ofp->vsync_method = mode;
    // Starting threshold for the duplication warning, which a test below crosses.
    ofp->dup_warning = 1000;
    ofp->last_frame = av_frame_alloc();
    AVFrame *frame = av_frame_alloc();
    SyncRun r;
    for (double x : positions) {
        frame->pts = (int64_t)x;
        FpsDecision d = video_sync_decide(ofp, frame, duration, x);
        r.n.push_back(d.nb_frames);
        r.sent += d.nb_frames;
        // The decision itself does not send, so the loop moves the counters by the number of
        // frames decided. Without this, each decision would start again from output position 0.
        ofp->frame_num += d.nb_frames;
        // as the sending step: the next position saturates
        ofp->next_pts = ofp->next_pts > INT64_MAX - d.nb_frames ? INT64_MAX : ofp->next_pts + d.nb_frames;
        ofp->last_frame->pts = frame->pts;
    }
    // A null frame marks the end of the stream. Frames still owed at that point are added to the
    // total.
    FpsDecision d = video_sync_decide(ofp, nullptr, 0, 0);
    r.sent += d.nb_frames;
    // The counters are atomic, so they are read with load(); the dup and drop totals come from the
    // decision code and not from this loop.
    r.dup = ofp->nb_frames_dup.load();
    r.drop = ofp->nb_frames_drop.load();
    av_frame_free(&frame);
    // av_free releases only the struct's own block, so the frame it points to has to go first.
    av_frame_free(&ofp->last_frame);
    av_free(ofp);
    return r;
}

// Evenly spaced positions. Multiplying by i avoids a rounding error that grows with each step;
// count 25, step 1 and offset 3.4 give 3.4, 4.4 and so on up to 27.4.
std::vector<double> positions(int count, double step, double offset = 0)
{
    std::vector<double> v;
    for (int i = 0; i < count; i++)
        v.push_back(offset + i * step);
    return v;
}

} // namespace

TEST(FrameRateDecision, TableOfModesAndRates)
{
    struct Case {
        const char *name;
        int mode;
        std::vector<double> pos;
        double duration;
        int64_t sent;
        uint64_t dup, drop;
    };
    // Positions 0 to 9 and then 20 to 49: 40 frames with ten positions missing between them.
    std::vector<double> gap = positions(10, 1);
    for (int i = 20; i < 50; i++)
        gap.push_back(i);
    // The first row takes 50 frames of two periods each and sends 100, so 50 are duplicates. In
    // the second, 120 frames less 58 dropped leave 62. The two rows that start at 3.4 share their
    // input: cfr sends 3 extra frames to fill the start (28), mode 3 does not (25). The gap row
    // sends its 40 frames and leaves the hole unfilled.
    const Case cases[] = {
        {"25 to 50 cfr doubles every frame", VSYNC_CFR, positions(50, 2), 2, 100, 50, 0},
        {"60 to 30 cfr drops every other frame", VSYNC_CFR, positions(120, 0.5), 0.5, 62, 0, 58},
        {"same rate cfr sends each once", VSYNC_CFR, positions(25, 1), 1, 25, 0, 0},
        {"first frame 3.4 periods late, cfr fills the start", VSYNC_CFR, positions(25, 1, 3.4), 1, 28, 3, 0},
        {"first frame 3.4 periods late, no initial duplicates", 3, positions(25, 1, 3.4), 1, 25, 0, 0},
        {"vfr keeps a gap", VSYNC_VFR, gap, 1, 40, 0, 0},
        {"passthrough sends every frame", VSYNC_PASSTHROUGH, positions(30, 0.5), 0.5, 30, 0, 0},
    };
    for (const Case &c : cases) {
        SyncRun r = sync_run(c.mode, c.pos, c.duration);
        EXPECT_EQ(r.sent, c.sent) << c.name;
        EXPECT_EQ(r.dup, c.dup) << c.name;
        EXPECT_EQ(r.drop, c.drop) << c.name;
    }
}

TEST(FrameRateDecision, HugeJumpIsSkippedAndCountedAsDrop)
{
    LogCapture log;
    std::vector<double> pos = positions(5, 1);
    // After position 4, reaching 1e7 at a constant rate would take almost ten million duplicates.
    pos.push_back(1e7);
    SyncRun r = sync_run(VSYNC_CFR, pos, 1);
    // The last entry belongs to the jump frame: nothing is sent for it, and it counts as a single
    // drop.
    EXPECT_EQ(r.n.back(), 0);
    EXPECT_EQ(r.drop, 1u);
    EXPECT_TRUE(log.contains("frame duplication too large, skipping", AV_LOG_ERROR)) << log.dump();
}

TEST(FrameRateDecision, TimestampBeyondAnyIntegerDoesNotOverflow)
{
    std::vector<double> pos = {0, 1e30};
    SyncRun r = sync_run(VSYNC_VFR, pos, 1);
    // One entry per position shows that both decisions returned. How many frames each gave is left
    // open.
    EXPECT_EQ(r.n.size(), 2u);
}

TEST(FrameRateDecision, DuplicationWarningThresholdGrowsTenfold)
{
    LogCapture log;
    // Each of the 1100 frames covers two periods and so adds one duplicate. That passes the
    // threshold of 1000 but not the next one of 10000, whose message must be absent.
    SyncRun r = sync_run(VSYNC_CFR, positions(1100, 2), 2);
    EXPECT_EQ(r.dup, 1100u);
    EXPECT_TRUE(log.contains("More than 1000 frames duplicated", AV_LOG_WARNING)) << log.dump();
    EXPECT_FALSE(log.contains("More than 10000 frames duplicated"));
}

// ---------------------------------------------------------------------------
// Subtitle canvas.

namespace {

// Keeps a library rectangle together with the pixel and palette storage that its data pointers
// refer to.
struct Rect {
    AVSubtitleRect r = {};
    std::vector<uint8_t> pixels;
    uint32_t palette[256] = {};
};

// Builds a bitmap rectangle with every pixel set to one palette index. The position and size are
// stored as given, even when they are negative or huge, so that the painter's own checks are
// exercised.
Rect bitmap(int x, int y, int w, int h, int nb_colors, uint8_t index)
{
    Rect b;
    b.r.type = SUBTITLE_BITMAP;
    b.r.x = x;
    b.r.y = y;
    b.r.w = w;
    b.r.h = h;
    b.r.nb_colors = nb_colors;
    // Storage follows the size only between 1 and 63; otherwise that side becomes 1. A width of
    // INT_MAX therefore allocates almost nothing, and such a rectangle must be rejected before its
    // pixels are read.
    int pw = w > 0 && w < 64 ? w : 1, ph = h > 0 && h < 64 ? h : 1;
    b.pixels.assign((size_t)(pw + 3) * ph, index);
    b.r.linesize[0] = pw + 3;  // padded rows: the line size must be honoured
    // Opaque blue and opaque green, as words with alpha in the top byte.
    b.palette[0] = 0xff0000ffu;
    b.palette[1] = 0xff00ff00u;
    b.r.data[0] = b.pixels.data();
    b.r.data[1] = reinterpret_cast<uint8_t *>(b.palette);
    return b;
}

// Allocates a cleared BGRA frame that the caller frees. Zero is fully transparent, so a pixel that
// still reads 0 shows no paint.
AVFrame *canvas(int w, int h)
{
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_BGRA;
    EXPECT_GE(av_frame_get_buffer(f, 0), 0);
    // Clears row by row, because linesize may be larger than the w * 4 bytes of visible pixels.
    for (int y = 0; y < h; y++)
        memset(f->data[0] + y * f->linesize[0], 0, w * 4);
    return f;
}

// The row offset is in bytes and is applied before the cast; x then counts whole 4-byte pixels.
uint32_t pixel(const AVFrame *f, int x, int y)
{
    return reinterpret_cast<const uint32_t *>(f->data[0] + y * f->linesize[0])[x];
}

// Wraps one rectangle in a subtitle for the painter. The pointer array lives on the stack and is
// valid only during the call.
void paint(AVFrame *f, Rect &b)
{
    AVSubtitleRect *rects[1] = {&b.r};
    AVSubtitle sub = {};
    sub.num_rects = 1;
    sub.rects = rects;
    sub2video_paint(f, &sub);
}

} // namespace

TEST(Sub2Video, PaintsThePaletteColourInsideTheRectangle)
{
    AVFrame *f = canvas(16, 16);
    // Covers x 4 to 6 and y 5 to 6. Two opposite corners must be green, while (7,5) and (4,7), one
    // step outside, must stay empty.
    Rect b = bitmap(4, 5, 3, 2, 2, 1);
    paint(f, b);
    EXPECT_EQ(pixel(f, 4, 5), 0xff00ff00u);
    EXPECT_EQ(pixel(f, 6, 6), 0xff00ff00u);
    EXPECT_EQ(pixel(f, 7, 5), 0u);
    EXPECT_EQ(pixel(f, 4, 7), 0u);
    av_frame_free(&f);
}

TEST(Sub2Video, IndexOutsideThePaletteIsTransparent)
{
    AVFrame *f = canvas(8, 8);
    // Index 200 lies beyond the two colours that the rectangle declares.
    Rect b = bitmap(0, 0, 2, 2, 2, 200);
    paint(f, b);
    EXPECT_EQ(pixel(f, 0, 0), 0u);
    EXPECT_EQ(pixel(f, 1, 1), 0u);
    av_frame_free(&f);
}

TEST(Sub2Video, RectanglesOutsideTheCanvasAreSkippedWithAWarning)
{
    // The first case passes both edges: 700 + 100 is 800 against 720, and 500 + 100 is 600 against
    // 576. The others test a negative origin, a width for which 10 + INT_MAX does not fit in an
    // int, and a negative width.
    struct Case {
        int x, y, w, h;
        const char *text;
    } cases[] = {
        {700, 500, 100, 100, "sub2video: rectangle (700 500 100 100) overflowing 720 576"},
        {-1, 0, 2, 2, "sub2video: rectangle (-1 0 2 2) overflowing 720 576"},
        {10, 10, INT_MAX, 1, "sub2video: rectangle (10 10 2147483647 1) overflowing 720 576"},
        {10, 10, -5, 1, "sub2video: rectangle (10 10 -5 1) overflowing 720 576"},
    };
    AVFrame *f = canvas(720, 576);
    for (const Case &c : cases) {
        // A new capture for each case, so a warning from an earlier rectangle cannot satisfy the
        // check.
        LogCapture log;
        Rect b = bitmap(c.x, c.y, c.w, c.h, 2, 1);
        paint(f, b);
        EXPECT_TRUE(log.contains(c.text, AV_LOG_WARNING)) << log.dump();
    }
    // The bottom right pixel lies under the first rectangle, so this also shows that the rectangle
    // was skipped whole and not clipped.
    EXPECT_EQ(pixel(f, 719, 575), 0u);
    av_frame_free(&f);
}

TEST(Sub2Video, TextRectangleIsNotPainted)
{
    LogCapture log;
    AVFrame *f = canvas(8, 8);
    Rect b = bitmap(0, 0, 2, 2, 2, 1);
    // The rectangle would be painted as a bitmap; its type alone makes the painter refuse it.
    b.r.type = SUBTITLE_ASS;
    paint(f, b);
    EXPECT_TRUE(log.contains("sub2video: non-bitmap subtitle", AV_LOG_WARNING));
    EXPECT_EQ(pixel(f, 0, 0), 0u);
    av_frame_free(&f);
}

// ---------------------------------------------------------------------------
// Reconfiguration text.

TEST(ReinitReason, TextsOfEachReason)
{
    FilterInput ifp = {};
    ifp.format = AV_PIX_FMT_YUV420P;
    ifp.width = 160;
    ifp.height = 120;
    ifp.color_range = AVCOL_RANGE_MPEG;
    ifp.color_space = AVCOL_SPC_BT709;
    // The reasons are bits that can be combined. Several are joined with commas after one
    // "because", and 0 gives an empty text without that word.
    struct Case {
        int reasons;
        const char *text;
    } cases[] = {
        {0, ""},
        {VIDEO_CHANGED, " because video parameters changed to yuv420p(tv, bt709), 160x120, unspecified alpha"},
        {MATRIX_CHANGED | HWACCEL_CHANGED, " because display matrix changed, hwaccel changed"},
        {DOWNMIX_CHANGED, " because downmix medatata changed"},
    };
    for (const Case &c : cases) {
        AVBPrint bp;
        // Without a size limit the text cannot be cut short, so the whole string can be compared.
        av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
        graph_reinit_reason_print(&bp, &ifp, c.reasons);
        EXPECT_STREQ(bp.str, c.text);
        av_bprint_finalize(&bp, nullptr);
    }

    // Audio needs its own input, because format holds a sample format here and a pixel format
    // above.
    FilterInput a = {};
    a.format = AV_SAMPLE_FMT_FLTP;
    a.sample_rate = 48000;
    av_channel_layout_default(&a.ch_layout, 2);
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    graph_reinit_reason_print(&bp, &a, AUDIO_CHANGED);
    EXPECT_STREQ(bp.str, " because audio parameters changed to 48000 Hz, stereo, fltp");
    av_bprint_finalize(&bp, nullptr);
}
