// Our reader against the installed media libraries: their MP4 and
// QuickTime muxers write a telemetry data track (uniform or per-sample
// sizes, several samples per chunk, interleaved with sound, moov first or
// last), and their demuxer gives the payload table our reader must match.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "GPMF_mp4reader.h"
#include "test_util.h"

using namespace tfx;

namespace {

// One case's choices for library_mux. The format is handed to the library as the muxer name, and
// the test also uses it as the file extension.
struct MuxOptions {
    const char *format = "mp4";
    bool faststart = false;
    bool with_sound = false;
};

// Writes the payloads as a "gpmd" data track, one every 1001 ms.
bool library_mux(const std::string &path, const std::vector<Bytes> &payloads, const MuxOptions &o)
{
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, o.format, path.c_str()) < 0)
        return false;
    AVStream *data = avformat_new_stream(oc, nullptr);
    data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    data->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
    // This tag is how both sides find the track again: library_probe compares codec_tag with it,
    // and our reader is opened with the same four letters.
    data->codecpar->codec_tag = MKTAG('g', 'p', 'm', 'd');
    // Packet times are given in milliseconds, so payload i at pts i * 1001 starts i * 1.001 s into
    // the track.
    data->time_base = AVRational{1, 1000};
    AVStream *sound = nullptr;
    if (o.with_sound) {
        sound = avformat_new_stream(oc, nullptr);
        sound->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        sound->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
        sound->codecpar->sample_rate = 8000;
        av_channel_layout_default(&sound->codecpar->ch_layout, 1);
        sound->codecpar->format = AV_SAMPLE_FMT_S16;
        sound->codecpar->bits_per_coded_sample = 16;
        sound->codecpar->block_align = 2;
        sound->time_base = AVRational{1, 8000};
    }
    av_dict_set(&oc->metadata, "creation_time", "2017-07-14T02:40:00Z", 0);
    AVDictionary *opts = nullptr;
    // With faststart the moov is moved ahead of the media data when the trailer is written, which
    // shifts the payload offsets.
    if (o.faststart)
        av_dict_set(&opts, "movflags", "faststart", 0);
    // The header is tried only if the file opened. From here on ok gates every write, while the
    // cleanup at the end runs either way.
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
              avformat_write_header(oc, &opts) >= 0;
    // avformat_write_header leaves the options it did not use in the dictionary, so it still has
    // to be freed here.
    av_dict_free(&opts);
    AVPacket *pkt = av_packet_alloc();
    for (size_t i = 0; ok && i < payloads.size(); i++) {
        if (sound) {
            // About one second of silence per payload, in quarter-second packets.
            for (int q = 0; q < 4 && ok; q++) {
                // 4004 bytes are 2002 mono 16-bit samples. Four such packets make 8008 samples, at
                // 8000 Hz exactly the 1.001 s that one payload covers, so sound and data stay in
                // step.
                ok = av_new_packet(pkt, 4004) >= 0;
                memset(pkt->data, 0, 4004);
                pkt->stream_index = sound->index;
                pkt->pts = pkt->dts = (int64_t)(i * 4 + q) * 2002;
                pkt->duration = 2002;
                ok = ok && av_interleaved_write_frame(oc, pkt) >= 0;
            }
        }
        ok = ok && av_new_packet(pkt, (int)payloads[i].size()) >= 0;
        if (!ok)
            break;
        memcpy(pkt->data, payloads[i].data(), payloads[i].size());
        pkt->stream_index = data->index;
        pkt->pts = pkt->dts = (int64_t)i * 1001;
        pkt->duration = 1001;
        // The interleaving write takes over the packet's data and leaves the packet blank, so the
        // same pkt can be filled again in the next round.
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    // The trailer writes out the packets still queued and finishes the sample tables, so it must
    // come before the output is closed.
    ok = ok && av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// Where the demuxer found one payload: pos is a byte offset in the file, size is in bytes, and pts
// is in the stream's time base, milliseconds here.
struct LibraryPacket {
    int64_t pos, size, pts;
};

// The library demuxer's view of the data track.
std::vector<LibraryPacket> library_probe(const std::string &path, int64_t *creation)
{
    // A file that can't be opened gives an empty list and leaves *creation as the caller set it;
    // an opened file without a usable creation time sets it to -1.
    std::vector<LibraryPacket> out;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(ic, nullptr);
    // Stays -1 if no stream carries the tag, which skips the metadata lookup and the packet loop.
    // With several matches the last one wins.
    int data = -1;
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->codec_tag == MKTAG('g', 'p', 'm', 'd'))
            data = (int)i;
    AVDictionaryEntry *e = data >= 0 ? av_dict_get(ic->streams[data]->metadata, "creation_time", nullptr, 0)
                                     : nullptr;
    *creation = -1;
    if (e) {
        struct tm tm = {};
        // strptime stops after the seconds and the rest of the text, such as a fraction or a Z, is
        // ignored.
        if (strptime(e->value, "%Y-%m-%dT%H:%M:%S", &tm))
            *creation = (int64_t)timegm(&tm);
    }
    AVPacket *pkt = av_packet_alloc();
    while (data >= 0 && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == data)
            out.push_back({pkt->pos, pkt->size, pkt->pts});
        // Every packet read holds a reference, the sound packets too, so it is dropped whether or
        // not the packet was recorded.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return out;
}

TEST(TelemetryLibraryOracle, ReaderMatchesTheLibraryDemuxer)
{
    av_log_set_level(AV_LOG_ERROR);
    struct Case {
        const char *name;
        MuxOptions opts;
        bool equal_sizes;
    } cases[] = {
        {"mp4", {"mp4", false, false}, false},
        {"mp4 equal sizes", {"mp4", false, false}, true},
        {"mp4 faststart", {"mp4", true, false}, true},
        {"mov", {"mov", false, false}, false},
        {"mov faststart equal sizes", {"mov", true, false}, true},
        {"mov with sound", {"mov", false, true}, false},
        {"mov faststart with sound", {"mov", true, true}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<Bytes> payloads;
        for (int i = 0; i < 7; i++) {
            GpsPayload p;
            // Ten samples in each payload give equal sizes; 5 + i gives 5 to 11 samples, so the
            // sizes grow and each needs its own table entry.
            for (int s = 0; s < (c.equal_sizes ? 10 : 5 + i); s++)
                p.gps5.push_back({473521234 + s, 85431234 + i, 51234, 1234, 567});
            payloads.push_back(gps_payload(p));
        }
        std::string path = dir.file(std::string("t.") + c.opts.format);
        ASSERT_TRUE(library_mux(path, payloads, c.opts));
        int64_t creation = 0;
        std::vector<LibraryPacket> packets = library_probe(path, &creation);
        // The loop below indexes packets by payload number, so a different count has to end the
        // test here.
        ASSERT_EQ(packets.size(), payloads.size());
        // 1500000000 is 2017-07-14T02:40:00Z, the creation_time that library_mux set.
        EXPECT_EQ(creation, 1500000000);

        Mp4PayloadSource *s = OpenMP4Source(path.c_str(), MP4_FOURCC('m', 'e', 't', 'a'),
                                            MP4_FOURCC('g', 'p', 'm', 'd'));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(GetNumberPayloads(s), payloads.size());
        uint32_t *buf = nullptr;
        for (uint32_t i = 0; i < payloads.size(); i++) {
            uint64_t offset = 0;
            ASSERT_TRUE(GetPayloadOffset(s, i, &offset)) << i;
            EXPECT_EQ((int64_t)offset, packets[i].pos) << i;
            EXPECT_EQ((int64_t)GetPayloadSize(s, i), packets[i].size) << i;
            // The buffer from the previous round is handed back for reuse, so a single FreePayload
            // after the loop is enough.
            buf = GetPayload(s, buf, i);
            ASSERT_NE(buf, nullptr) << i;
            EXPECT_EQ(memcmp(buf, payloads[i].data(), payloads[i].size()), 0) << i;
            double start = 0, end = 0;
            ASSERT_EQ(GetPayloadTime(s, i, &start, &end), 0u);
            // Our times are absolute: payload 2 starts at 1500000000 + 2002 / 1000 =
            // 1500000002.002. Doubles of this size lie about 2.4e-7 apart, so the tolerance can't
            // be much tighter.
            EXPECT_NEAR(start, (double)creation + packets[i].pts / 1000.0, 1e-6) << i;
            EXPECT_NEAR(end - start, 1.001, 1e-6) << i;
        }
        FreePayload(buf);
        CloseSource(s);
    }
}

}  // namespace
