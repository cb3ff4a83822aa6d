// Writers and the embedded resources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zlib.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "compat.h"
#include "log_capture.h"
#include "resource_manager.h"
#include "tf_test_util.h"

namespace {

// Sends a byte, a string and a formatted text through the writer's three callbacks; together they
// must give "abc42-x" and a newline, which the tests compare.
void write_all_three(AVTextWriterContext *w)
{
    w->writer->write_byte(w, 'a');
    w->writer->write_string(w, "bc");
    va_list none;
    // The vprintf callback needs a va_list, which can only be made inside a variadic function,
    // hence the lambda with an ellipsis.
    auto call = [&](const char *fmt, ...) {
        va_list vl;
        va_start(vl, fmt);
        w->writer->vprintf(w, fmt, vl);
        va_end(vl);
    };
    (void)none;
    call("%d-%s\n", 42, "x");
}

std::string gzip_of(const std::string &text)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    // A window value of 31 is the largest window, 15, plus 16, which tells zlib to write a gzip
    // header and trailer instead of its own.
    deflateInit2(&s, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // The bound plus a reserve lets one deflate call with Z_FINISH complete; otherwise the call
    // would have to be repeated with more room.
    std::vector<unsigned char> out(deflateBound(&s, text.size()) + 64);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return std::string(out.begin(), out.end());
}

} // namespace

TEST(TextWriters, UrlWriterWritesAFileAndReportsFailures)
{
    LogCapture cap;
    AVTextWriterContext *w = nullptr;
    // An empty and a null name are refused before any open is tried, and w must still be null
    // after all three failures.
    EXPECT_EQ(avtextwriter_create_url(&w, ""), AVERROR(EINVAL));
    EXPECT_EQ(avtextwriter_create_url(&w, nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(cap.contains("The output_filename cannot be NULL or empty", AV_LOG_ERROR));
    EXPECT_EQ(avtextwriter_create_url(&w, "/nonexistent/x"), AVERROR(ENOENT));
    EXPECT_EQ(w, nullptr);
    EXPECT_TRUE(cap.contains("Failed to open output '/nonexistent/x' with error: No such file or directory",
                             AV_LOG_ERROR)) << cap.dump();

    // mkstemp replaces the X characters in place, so this must be a writable array. Its descriptor
    // is closed at once because the writer opens the path itself.
    char path[] = "/tmp/tf_writer_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(avtextwriter_create_url(&w, path), 0);
    EXPECT_STREQ(writer_context_item_name(w), "aviowriter");
    write_all_three(w);
    EXPECT_EQ(avtextwriter_close(&w), 0);
    EXPECT_EQ(w, nullptr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "abc42-x\n");
    remove(path);
}

TEST(TextWriters, AvioWriterLeavesTheCallersContextOpen)
{
    AVIOContext *dyn = nullptr;
    ASSERT_EQ(avio_open_dyn_buf(&dyn), 0);
    AVTextWriterContext *w = nullptr;
    // The last argument is 0: the writer must not close a context that the caller opened.
    ASSERT_EQ(avtextwriter_create_from_avio(&w, dyn, 0), 0);
    write_all_three(w);
    EXPECT_EQ(avtextwriter_close(&w), 0);
    avio_w8(dyn, '!'); // still ours and open
    uint8_t *data = nullptr;
    int size = avio_close_dyn_buf(dyn, &data);
    // The dynamic buffer is returned with its size, and the caller must free it with av_free.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "abc42-x\n!");
    av_free(data);
}

TEST(TextWriters, BufferWriterAppendsToTheCallersText)
{
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    // Text put in before the writer exists must still be there at the end, as the writer appends
    // and doesn't reset the buffer.
    av_bprintf(&bp, "before:");
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_buffer(&w, &bp), 0);
    EXPECT_STREQ(writer_context_item_name(w), "bufferwriter");
    ASSERT_NE(writer_context_child_next(w, nullptr), nullptr);
    EXPECT_STREQ((*static_cast<const AVClass **>(writer_context_child_next(w, nullptr)))->class_name,
                 "bufferwriter");
    write_all_three(w);
    EXPECT_EQ(avtextwriter_close(&w), 0);
    EXPECT_STREQ(bp.str, "before:abc42-x\n");
    av_bprint_finalize(&bp, nullptr);

    ASSERT_EQ(avtextwriter_create_stdio(&w), 0);
    EXPECT_STREQ(writer_context_item_name(w), "stdoutwriter");
    EXPECT_EQ(avtextwriter_close(&w), 0);
    // The first close set w to null, so a second one reports an error instead of freeing twice.
    EXPECT_EQ(avtextwriter_close(&w), AVERROR(EINVAL));
    EXPECT_EQ(avtextwriter_open(&w, nullptr), AVERROR(EINVAL));
}

TEST(TextWritersDeathTest, AvioWriterNeedsAContext)
{
    // The threadsafe style runs the death test in a freshly started process, which matters because
    // another test in this program starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AVTextWriterContext *w = nullptr;
    EXPECT_DEATH(avtextwriter_create_from_avio(&w, nullptr, 0), "Assertion avio_ctx failed at zqtools/textformat");
}

TEST(Resources, InflateOnceCacheAndRelease)
{
    // Empties the cache, so the first calls below really inflate, whatever ran before.
    resource_release_all();
    const char *css = resource_get(RESOURCE_GRAPH_CSS);
    const char *page = resource_get(RESOURCE_GRAPH_HTML);
    ASSERT_NE(css, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_NE(strstr(css, "--zq-col-video: #6eaa7b"), nullptr);
    EXPECT_EQ(strpbrk(css, "\"\t\r<>"), nullptr);
    EXPECT_NE(strstr(page, "<title>Vextra Graph</title>"), nullptr);
    EXPECT_NE(strstr(page, "__###__"), nullptr);
    // An equal pointer, not just equal text, proves that the second call used the cache.
    EXPECT_EQ(resource_get(RESOURCE_GRAPH_HTML), page);
    // Copied because the release frees what page points to; after it, only the texts can be
    // compared.
    std::string page_copy = page;
    resource_release_all();
    const char *again = resource_get(RESOURCE_GRAPH_HTML);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(page_copy, again);
    EXPECT_EQ(resource_get(2), nullptr);
    EXPECT_EQ(resource_get(-1), nullptr);
    resource_release_all();
    // A repeated release finds nothing cached and must do nothing.
    resource_release_all();
}

TEST(Resources, ConcurrentFirstUseGivesOneText)
{
    resource_release_all();
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<const char *> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&got, i] { got[i] = resource_get(i % 2); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(got[i], nullptr);
        // Threads 0 and 1 ask for resources 0 and 1, so their results are the reference for the
        // other threads with the same remainder.
        EXPECT_EQ(got[i], got[i % 2]);
    }
    resource_release_all();
}

TEST(Resources, NeverHandsOutACutOrDamagedText)
{
    LogCapture cap;
    std::string big(70000, 'x');
    std::string gz = gzip_of(big);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(gz.data());
    // The text has 70000 bytes and the limit is 65535, so the result must be null, not the part
    // that fits.
    EXPECT_EQ(resource_inflate_gzip(data, gz.size(), 65535), nullptr);
    EXPECT_TRUE(cap.contains("Decompression buffer may be too small", AV_LOG_WARNING)) << cap.dump();

    // One byte more than the text, for the terminating zero.
    char *whole = resource_inflate_gzip(data, gz.size(), big.size() + 1);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(strlen(whole), big.size());
    av_free(whole);

    std::string damaged = gzip_of("some text to damage");
    // The gzip header written here takes 10 bytes, so index 12 lies in the compressed data and not
    // in the header.
    damaged[12] ^= 0x55;
    cap.clear();
    EXPECT_EQ(resource_inflate_gzip(reinterpret_cast<const unsigned char *>(damaged.data()), damaged.size(), 100),
              nullptr);
    EXPECT_TRUE(cap.contains("Inflate failed: ", AV_LOG_ERROR)) << cap.dump();

    cap.clear();
    std::string cut = gzip_of("a text whose stream ends too early");
    // Half of the compressed bytes: the header is intact but the stream has no end, which must
    // count as a failure.
    EXPECT_EQ(resource_inflate_gzip(reinterpret_cast<const unsigned char *>(cut.data()), cut.size() / 2, 100),
              nullptr);
    EXPECT_TRUE(cap.contains("Inflate failed: ", AV_LOG_ERROR)) << cap.dump();
}
