// Test-only driver for codec_options_for_stream:
//   tk_codecopts [--encoder NAME | --decoder NAME] [--streams TYPES] [--stream N]
//                [--video | --audio | --subtitle] KEY=VALUE ...
// Builds a format context (an output one with --encoder, an input one
// otherwise) whose streams have the media types of TYPES (letters v, a, s, d;
// --video, --audio and --subtitle are shorthands for one stream), filters the
// KEY=VALUE entries for stream N (default 0) and the named codec, and prints
// each kept entry as "kept KEY=VALUE" and each used key as "used KEY".
// On failure prints "error: TEXT" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec_opts.h"
#include "opt_common.h"

extern "C" {
#include <libavformat/avformat.h>
}

const char program_short_name[] = "tk_codecopts";

void print_program_help(const char *topic, const char *arg) {}

static int fail(const char *what)
{
    printf("error: %s\n", what);
    return 1;
}

int main(int argc, char **argv)
{
    const char *encoder = nullptr, *decoder = nullptr;
    const char *types = "v";
    int index = 0;
    AVDictionary *opts = nullptr;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--encoder") && i + 1 < argc)
            encoder = argv[++i];
        else if (!strcmp(a, "--decoder") && i + 1 < argc)
            decoder = argv[++i];
        else if (!strcmp(a, "--streams") && i + 1 < argc)
            types = argv[++i];
        else if (!strcmp(a, "--stream") && i + 1 < argc)
            index = atoi(argv[++i]);
        else if (!strcmp(a, "--video"))
            types = "v";
        else if (!strcmp(a, "--audio"))
            types = "a";
        else if (!strcmp(a, "--subtitle"))
            types = "s";
        else {
            const char *eq = strchr(a, '=');
            if (!eq)
                return fail("expected KEY=VALUE");
            std::string key(a, eq - a);
            av_dict_set(&opts, key.c_str(), eq + 1, 0);
        }
    }

    const AVCodec *codec = nullptr;
    if (encoder && !(codec = avcodec_find_encoder_by_name(encoder)))
        return fail("no such encoder");
    if (decoder && !(codec = avcodec_find_decoder_by_name(decoder)))
        return fail("no such decoder");

    AVFormatContext *s = nullptr;
    if (encoder) {
        if (avformat_alloc_output_context2(&s, nullptr, "nut", nullptr) < 0)
            return fail("cannot make an output context");
    } else if (!(s = avformat_alloc_context())) {
        return fail("cannot make an input context");
    }
    for (const char *c = types; *c; c++) {
        AVStream *st = avformat_new_stream(s, nullptr);
        if (!st)
            return fail("cannot add a stream");
        st->codecpar->codec_type = *c == 'v'   ? AVMEDIA_TYPE_VIDEO
                                   : *c == 'a' ? AVMEDIA_TYPE_AUDIO
                                   : *c == 's' ? AVMEDIA_TYPE_SUBTITLE
                                              : AVMEDIA_TYPE_DATA;
    }
    if (index < 0 || index >= (int)s->nb_streams)
        return fail("no such stream");

    AVDictionary *kept = nullptr, *used = nullptr;
    AVStream *st = s->streams[index];
    int ret = codec_options_for_stream(opts, codec ? codec->id : AV_CODEC_ID_NONE, s, st, codec,
                                       &kept, &used);
    int status = 0;
    if (ret < 0) {
        status = fail(av_err2str(ret));
    } else {
        const AVDictionaryEntry *t = nullptr;
        while ((t = av_dict_iterate(kept, t)))
            printf("kept %s=%s\n", t->key, t->value);
        while ((t = av_dict_iterate(used, t)))
            printf("used %s\n", t->key);
    }
    av_dict_free(&kept);
    av_dict_free(&used);
    av_dict_free(&opts);
    avformat_free_context(s);
    return status;
}
