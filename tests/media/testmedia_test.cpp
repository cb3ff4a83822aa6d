// Reads each recipe back through the demuxers and checks what it promises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "testmedia.h"

namespace {

// Closes the input even when an ASSERT leaves the test early; a null ic is accepted.
struct Opened {
    AVFormatContext *ic = nullptr;
    ~Opened() { avformat_close_input(&ic); }
};

// mkstemp supplies an unused name, the placeholder is removed again, and the extension is
// appended. The returned path does not exist yet: mkmedia_write creates it and the test unlinks
// it.
std::string temp_path(const char *ext)
{
    char buf[] = "/tmp/testmediaXXXXXX";
    int fd = mkstemp(buf);
    if (fd >= 0)
        close(fd);
    unlink(buf);
    return std::string(buf) + ext;
}

// ASSERT macros return without a value, so this has to be void and hands its results back through
// references.
void open_written(const char *recipe, const char *ext, Opened &o, std::string &path)
{
    path = temp_path(ext);
    ASSERT_EQ(mkmedia_write(path.c_str(), recipe), 0);
    ASSERT_EQ(avformat_open_input(&o.ic, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(o.ic, nullptr), 0);
}

// A missing tag reads as "", so a comparison fails with a message and no null pointer gets into
// it.
const char *tag(const AVStream *st, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(st->metadata, key, nullptr, 0);
    return e ? e->value : "";
}

} // namespace

TEST(TestMedia, MatroskaWithTwoLanguagesAndCover)
{
    Opened o;
    std::string path;
    open_written("mkv_vaa_pic", ".mkv", o, path);
    // Three recipe streams and the cover, which was added after them.
    ASSERT_EQ(o.ic->nb_streams, 4u);
    AVStream **s = o.ic->streams;
    EXPECT_EQ(s[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(s[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(s[0]->codecpar->width, 64);
    EXPECT_STREQ(tag(s[0], "title"), "main video");
    EXPECT_EQ(s[1]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_STREQ(tag(s[1], "language"), "eng");
    // Masked to the two flags under test, so other dispositions set by the demuxer do not matter.
    EXPECT_EQ(s[1]->disposition & (AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED),
              AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED);
    EXPECT_EQ(s[2]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_STREQ(tag(s[2], "language"), "fra");
    EXPECT_FALSE(s[2]->disposition & AV_DISPOSITION_FORCED);
    // Written as an attachment, the cover comes back as a video stream with the attached-picture
    // flag.
    EXPECT_EQ(s[3]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(s[3]->codecpar->codec_id, AV_CODEC_ID_PNG);
    EXPECT_TRUE(s[3]->disposition & AV_DISPOSITION_ATTACHED_PIC);
    unlink(path.c_str());
}

TEST(TestMedia, TransportStreamWithProgramAndIds)
{
    Opened o;
    std::string path;
    open_written("ts_prog", ".ts", o, path);
    ASSERT_EQ(o.ic->nb_streams, 2u);
    ASSERT_EQ(o.ic->nb_programs, 1u);
    EXPECT_EQ(o.ic->programs[0]->id, 1);
    // Both streams must belong to the one program, not merely be present in the file.
    EXPECT_EQ(o.ic->programs[0]->nb_stream_indexes, 2u);
    // For MPEG-TS the demuxer reports the PID as the stream id, so this checks that the recipe's
    // ids got through the muxer.
    EXPECT_EQ(o.ic->streams[0]->id, 0x1011);
    EXPECT_EQ(o.ic->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(o.ic->streams[1]->id, 0x1100);
    EXPECT_EQ(o.ic->streams[1]->codecpar->codec_id, AV_CODEC_ID_MP2);
    EXPECT_STREQ(tag(o.ic->streams[1], "language"), "eng");
    unlink(path.c_str());
}

TEST(TestMedia, Mp4WithDisplayMatrix)
{
    Opened o;
    std::string path;
    open_written("mp4_rot90", ".mp4", o, path);
    ASSERT_EQ(o.ic->nb_streams, 2u);
    const uint8_t *sd =
        av_stream_get_side_data(o.ic->streams[0], AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    // An ASSERT, because the next check reads through the pointer.
    ASSERT_NE(sd, nullptr);
    // Counter-clockwise degrees: a clockwise quarter turn reads as -90.
    EXPECT_NEAR(av_display_rotation_get((const int32_t *)sd), -90.0, 0.01);
    EXPECT_EQ(o.ic->streams[1]->codecpar->codec_id, AV_CODEC_ID_AAC);
    unlink(path.c_str());
}

// The name is looked up before the path is used, so an unknown recipe fails without creating a
// file.
TEST(TestMedia, UnknownRecipeFails)
{
    EXPECT_EQ(mkmedia_write("/tmp/never-written.mkv", "no_such_recipe"), AVERROR(EINVAL));
}
