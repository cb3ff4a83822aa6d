// Fuzzing entry point: the bytes as a command line (one argument per line)
// through the group splitter, the application of every group, the simple
// parser, and every argument as a stream specifier matched against a small
// file of three streams in two programs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "cmdutils.h"
#include "test_table.h"

namespace {

// The file is built on the first call and the same pointer is handed out for each later input, so
// callers may only read it and must not free it.
AVFormatContext *spec_file()
{
    static AVFormatContext *fc = [] {
        AVFormatContext *s = avformat_alloc_context();
        const enum AVMediaType types[] = { AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO,
                                           AVMEDIA_TYPE_SUBTITLE };
        for (int i = 0; i < 3; i++) {
            AVStream *st = avformat_new_stream(s, nullptr);
            // The ids run from 0x100 to 0x102, so a specifier that names an id can hit exactly one
            // stream.
            st->id = 0x100 + i;
            st->codecpar->codec_type = types[i];
            st->disposition = i == 1 ? AV_DISPOSITION_DEFAULT : 0;
            // Stream 0 is "fra" and streams 1 and 2 are "eng", so a language can match one stream,
            // two or none.
            av_dict_set(&st->metadata, "language", i ? "eng" : "fra", 0);
        }
        // Program 1 holds streams 0 and 1, program 2 holds stream 2.
        AVProgram *p = av_new_program(s, 1);
        av_program_add_stream_index(s, p->id, 0);
        av_program_add_stream_index(s, p->id, 1);
        av_new_program(s, 2);
        av_program_add_stream_index(s, 2, 2);
        return s;
    }();
    return fc;
}

// Accepts every positional argument by returning 0 and keeps nothing of it.
int positional(void *optctx, const char *arg)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size > 4096)
        return 0;
    // Entry 0 takes the place of the program name, which is why the specifier loop below starts at
    // 1.
    std::vector<std::string> args{ "fuzz" };
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        // NUL splits as well as newline because the arguments are passed on as C strings, which
        // would otherwise end early.
        if (data[i] == '\n' || data[i] == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    // The last argument is added even when it is empty: "-a\n" gives "fuzz", "-a" and "".
    args.push_back(cur);
    if (args.size() > 64)
        return 0;
    // These pointers lead into the strings' own storage, so args must not grow or change while
    // argv is in use.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();

    CmdLineSplit split = {};
    TestCtx ctx = {};
    // Groups are applied only after a successful split, but the split is freed either way.
    if (cmdline_split(&split, argc, argv.data(), test_table, test_group_defs, 3) >= 0) {
        option_group_apply(&ctx, &split.global_group, test_table);
        for (int i = 0; i < split.nb_group_lists; i++)
            for (int j = 0; j < split.group_lists[i].nb_groups; j++)
                option_group_apply(&ctx, &split.group_lists[i].groups[j], test_table);
    }
    cmdline_split_free(&split);
    test_ctx_free(&ctx);
    avoption_dicts_free();

    // The simple parser works on a copy: handlers may keep pointers.
    std::vector<std::string> args2 = args;
    std::vector<char *> argv2;
    for (auto &a : args2)
        argv2.push_back(a.data());
    argv2.push_back(nullptr);
    options_parse_simple(&ctx, argc, argv2.data(), test_table, positional);
    test_ctx_free(&ctx);
    avoption_dicts_free();

    AVFormatContext *fc = spec_file();
    for (size_t i = 1; i < args.size(); i++) {
        for (int remainder = 0; remainder < 2; remainder++) {
            StreamSpec spec = {};
            // The spec is zeroed for each attempt, and it is freed whether or not the parse
            // succeeded.
            if (stream_spec_parse(&spec, args[i].c_str(), remainder, nullptr) >= 0)
                for (unsigned k = 0; k < fc->nb_streams; k++)
                    stream_spec_matches(&spec, fc, fc->streams[k], nullptr);
            stream_spec_free(&spec);
        }
        for (unsigned k = 0; k < fc->nb_streams; k++)
            stream_spec_check(fc, fc->streams[k], args[i].c_str());
    }
    // The call record is global and would otherwise carry over into the next input of the same
    // process.
    handler_calls.clear();
    return 0;
}
