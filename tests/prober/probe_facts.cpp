// Dumps the facts of a media file straight from the library's API as JSON,
// independent of scopix's selection, counting and formatting code:
//   probe_facts FILE
#include <cstdio>
#include <string>
#include <vector>

#include "compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Prints one JSON object holding the container, stream and program facts of a media file. main
// opens and probes the file, reads it to the end to count the packets per stream, and prints only
// after that, so the counts are complete when the stream rows go out. Text values pass through
// json_string, which adds the quotes itself and turns a null pointer into an empty JSON string.
// Exit status 2 means wrong usage, 1 a file that could not be opened or probed.
static std::string json_string(const char *s)
{
    std::string out = "\"";
    for (; s && *s; s++) {
        // Unsigned, because a UTF-8 byte such as 0xC3 is negative in a signed char and would fall
        // into the control character branch below.
        unsigned char c = *s;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: probe_facts FILE\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext *fmt = nullptr;
    // The order matters: probing needs the context that opening creates, and a failed open skips
    // it.
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<long long> packets(fmt->nb_streams, 0);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index >= 0 && (unsigned)pkt->stream_index < fmt->nb_streams)
            packets[pkt->stream_index]++;
        // av_read_frame hands over a new reference each round, so the old one must be dropped or
        // its data leaks.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);

    // A duration or start time the library does not know goes out as the raw AV_NOPTS_VALUE
    // number, not as null. The size is -1 when the format has no I/O context.
    printf("{\"format_name\": %s, \"nb_streams\": %u, \"nb_programs\": %u, \"nb_chapters\": %u, "
           "\"duration_us\": %lld, \"start_time_us\": %lld, \"size\": %lld, \"bit_rate\": %lld, "
           "\"streams\": [",
           json_string(fmt->iformat->name).c_str(), fmt->nb_streams, fmt->nb_programs,
           fmt->nb_chapters, (long long)fmt->duration, (long long)fmt->start_time,
           (long long)(fmt->pb ? avio_size(fmt->pb) : -1), (long long)fmt->bit_rate);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        const AVCodecParameters *par = st->codecpar;
        printf("%s{\"index\": %d, \"codec_name\": %s, \"codec_type\": %s, \"width\": %d, "
               "\"height\": %d, \"sample_rate\": %d, \"channels\": %d, \"id\": %d, "
               "\"time_base\": \"%d/%d\", \"packets\": %lld, \"disposition\": %d, \"tags\": {",
               i ? ", " : "", st->index, json_string(avcodec_get_name(par->codec_id)).c_str(),
               json_string(av_get_media_type_string(par->codec_type)).c_str(), par->width,
               par->height, par->sample_rate, par->ch_layout.nb_channels, st->id,
               st->time_base.num, st->time_base.den, packets[i], st->disposition);
        const AVDictionaryEntry *t = nullptr;
        bool first = true;
        // Passing the previous entry back in moves to the next; the initial null starts at the
        // first tag.
        while ((t = av_dict_iterate(st->metadata, t))) {
            printf("%s%s: %s", first ? "" : ", ", json_string(t->key).c_str(),
                   json_string(t->value).c_str());
            first = false;
        }
        printf("}}");
    }
    printf("], \"programs\": [");
    for (unsigned i = 0; i < fmt->nb_programs; i++) {
        const AVProgram *p = fmt->programs[i];
        printf("%s{\"id\": %d, \"program_num\": %d, \"pmt_pid\": %d, \"pcr_pid\": %d, "
               "\"nb_streams\": %u}",
               i ? ", " : "", p->id, p->program_num, p->pmt_pid, p->pcr_pid,
               p->nb_stream_indexes);
    }
    printf("]}\n");
    avformat_close_input(&fmt);
    return 0;
}
