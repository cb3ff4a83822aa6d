// The filter graph's slice workers: none for a graph whose filters never
// split their work, and the same pictures as a single thread when one does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "vextra_graph_exec.h"

namespace {

// Linux lists one entry per thread of the process in this directory. Names that begin with a dot
// are "." and "..", so they are not counted. If the directory cannot be opened the count is 0.
int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct GraphRun {
    std::vector<std::vector<uint8_t>> pictures;
    // Growth of the thread count while the graph still exists.
    int threads_added = 0;
};

// Runs three 64x64 RGB pictures through "filter" in a graph of the given
// thread count, with or without the executor.
GraphRun run_graph(const char *filter, bool with_executor, int nb_threads)
{
    GraphRun r;
    int before = thread_count();
    AVFilterGraph *g = avfilter_graph_alloc();
    g->nb_threads = nb_threads;
    // The thread count is set before this call, since attaching returns null for a count of one.
    // Attaching comes before the first filter is created, because libavfilter expects a graph's
    // execute callback to be in place by then.
    GraphExecutor *ex = with_executor ? graph_executor_attach(g) : nullptr;
    AVFilterContext *src = nullptr, *mid = nullptr, *sink = nullptr;
    EXPECT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in",
                                           "video_size=64x64:pix_fmt=rgb24:time_base=1/25",
                                           nullptr, g), 0);
    EXPECT_GE(avfilter_graph_create_filter(&mid, avfilter_get_by_name(filter), "f", nullptr,
                                           nullptr, g), 0);
    EXPECT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out",
                                           nullptr, nullptr, g), 0);
    EXPECT_GE(avfilter_link(src, 0, mid, 0), 0);
    EXPECT_GE(avfilter_link(mid, 0, sink, 0), 0);
    EXPECT_GE(avfilter_graph_config(g, nullptr), 0);

    AVFrame *in = av_frame_alloc(), *out = av_frame_alloc();
    for (int i = 0; i < 3; i++) {
        // av_buffersrc_add_frame takes over the frame's references and resets it, so format, size
        // and buffer are set up anew for each picture.
        in->format = AV_PIX_FMT_RGB24;
        in->width = in->height = 64;
        in->pts = i;
        EXPECT_GE(av_frame_get_buffer(in, 0), 0);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64 * 3; x++)
                in->data[0][y * in->linesize[0] + x] = static_cast<uint8_t>(x * 7 + y * 3 + i);
        EXPECT_GE(av_buffersrc_add_frame(src, in), 0);
        while (av_buffersink_get_frame(sink, out) >= 0) {
            std::vector<uint8_t> pic(64 * 64 * 3);
            // An alignment of 1 drops any row padding, so two runs can be compared byte by byte.
            av_image_copy_to_buffer(pic.data(), static_cast<int>(pic.size()), out->data,
                                    out->linesize, AV_PIX_FMT_RGB24, 64, 64, 1);
            r.pictures.push_back(pic);
            av_frame_unref(out);
        }
    }
    // Counted before the graph and the executor are freed, as workers end with their owner. The
    // graph goes first because it may still refer to the executor.
    r.threads_added = thread_count() - before;
    av_frame_free(&in);
    av_frame_free(&out);
    avfilter_graph_free(&g);
    graph_executor_free(&ex);
    return r;
}

}  // namespace

TEST(graph_executor, NoWorkersForFiltersThatNeverSplit)
{
    GraphRun lib = run_graph("null", false, 8);
    GraphRun ours = run_graph("null", true, 8);
    EXPECT_EQ(ours.pictures.size(), 3u);
    EXPECT_EQ(ours.threads_added, 0);
    // The library's own pool would have started its workers for this graph.
    EXPECT_GT(lib.threads_added, 0);
}

TEST(graph_executor, SplitFilterGivesTheSinglyThreadedPictures)
{
    const AVFilter *f = avfilter_get_by_name("colorchannelmixer");
    ASSERT_NE(f, nullptr);
    // Without slice support in this filter, the comparison below would prove nothing about split
    // work.
    ASSERT_TRUE(f->flags & AVFILTER_FLAG_SLICE_THREADS);
    GraphRun single = run_graph("colorchannelmixer", false, 1);
    GraphRun ours = run_graph("colorchannelmixer", true, 8);
    ASSERT_EQ(single.pictures.size(), 3u);
    EXPECT_EQ(ours.pictures, single.pictures);
    EXPECT_GT(ours.threads_added, 0);
    // A count of one needs no executor.
    AVFilterGraph *g = avfilter_graph_alloc();
    g->nb_threads = 1;
    EXPECT_EQ(graph_executor_attach(g), nullptr);
    avfilter_graph_free(&g);
}
