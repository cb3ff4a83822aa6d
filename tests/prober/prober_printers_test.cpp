// Printers of scopix run on a memory writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scopix.h"

namespace {

// A text context on a memory buffer with the prober's catalogue and key
// filter; the root and the given sections are open.
class Printed {
public:
    Printed(const char *formatter, std::vector<int> open_ids)
    {
        av_bprint_init(&buf_, 0, AV_BPRINT_SIZE_UNLIMITED);
        EXPECT_EQ(avtextwriter_create_buffer(&wctx_, &buf_), 0);
        AVTextContextSettings settings = {};
        settings.key_filter = is_entry_selected;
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
    std::string finish()
    {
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
    int open_ = 0;
};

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
        section_selection_reset();
        handle_show_streams_option(nullptr, "show_streams", nullptr);
        bitexact = c.bitexact;
        Printed p("default", { SECTION_ID_STREAMS, SECTION_ID_STREAM });
        write_pixel_format_field(p.tctx(), c.fmt);
        EXPECT_EQ(p.finish(), std::string("[STREAM]\npix_fmt=") + c.printed + "\n[/STREAM]\n");
    }
    // An unknown format is an optional "unknown".
    section_selection_reset();
    handle_show_streams_option(nullptr, "show_streams", nullptr);
    Printed p("json", { SECTION_ID_STREAMS, SECTION_ID_STREAM });
    write_pixel_format_field(p.tctx(), AV_PIX_FMT_NONE);
    EXPECT_EQ(p.finish().find("pix_fmt"), std::string::npos);
}

TEST_F(ProberPrinterTest, EntriesPassTheKeyFilter)
{
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "library_version=name,MAJOR"),
              1);
    Printed p("compact", {});
    write_library_versions(p.tctx());
    const std::string out = p.finish();
    char expected[64];
    snprintf(expected, sizeof(expected), "library_version|name=libavutil|major=%d\n",
             LIBAVUTIL_VERSION_MAJOR);
    EXPECT_EQ(out.substr(0, strlen(expected)), expected);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
    EXPECT_EQ(out.find("minor"), std::string::npos);
}
