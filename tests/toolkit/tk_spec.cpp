// tk_spec SPEC [-r] [FILE]: parses a stream specifier (with -r a remainder is
// allowed) and prints its fields, or the error. With FILE, opens it and
// prints the indexes of the streams the specifier selects. Exit status 0 on
// success, 1 on error.
#include <cstdio>
#include <cstring>

#include "driver_common.h"
#include "opt_common.h"

extern "C" {
#include <libavformat/avformat.h>
}

const char program_short_name[] = "tk_spec";

void print_program_help(const char *topic, const char *arg) {}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SPEC [-r] [FILE]\n", argv[0]);
        return 2;
    }
    const char *spec = argv[1];
    int allow_remainder = 0;
    const char *file = nullptr;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "-r"))
            allow_remainder = 1;
        else
            file = argv[i];
    }

    StreamSpec ss;
    int ret = stream_spec_parse(&ss, spec, allow_remainder, nullptr);
    printf("parse=%d\n", ret);
    if (ret < 0)
        return 1;
    print_stream_spec("", &ss);

    if (file) {
        AVFormatContext *ic = nullptr;
        ret = avformat_open_input(&ic, file, nullptr, nullptr);
        if (ret >= 0)
            ret = avformat_find_stream_info(ic, nullptr);
        if (ret < 0) {
            fprintf(stderr, "cannot open %s: %s\n", file, av_err2str(ret));
            avformat_close_input(&ic);
            stream_spec_free(&ss);
            return 1;
        }
        printf("selected=");
        const char *sep = "";
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            if (stream_spec_matches(&ss, ic, ic->streams[i], nullptr)) {
                printf("%s%u", sep, i);
                sep = ",";
            }
        }
        printf("\n");
        avformat_close_input(&ic);
    }
    stream_spec_free(&ss);
    return 0;
}
