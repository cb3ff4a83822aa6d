// tk_simple [OPTIONS] [POSITIONALS]: runs the simple parser (the one of the
// prober and the player) over the common rows plus one test row of every
// kind, then prints every stored value, the positional arguments and the
// routing dictionaries. Exit status 0 on success or an early end, 1 on error.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "driver_common.h"
#include "opt_common.h"

extern "C" {
#include <libavutil/mem.h>
}

const char program_short_name[] = "tk_simple";

namespace {

// Target of the rows that carry an offset. It must start zeroed, because the lists and the string
// are freed at the end whether or not an option set them.
struct Ctx {
    int b;
    int i;
    int64_t i64;
    float f;
    double d;
    int64_t t;
    char *s;
    StreamSpecifiedValueList spec;
    StreamSpecifiedValueList stream;
    // Shared by tstrs and its alias tcanon, so values given under either name end up in one list.
    StreamSpecifiedValueList strs;
};

// Filled in the order in which the parser reports the arguments.
std::vector<std::string> positionals;

// Callback for arguments that are not options; returning 0 reports success to the parser.
int positional(void *, const char *arg)
{
    positionals.push_back(arg);
    return 0;
}

#define OFF(field) { .offset = offsetof(Ctx, field) }

// The common rows come first and the row with a null name ends the table.
const CmdOptionDef options[] = {
    CMDUTILS_COMMON_OPTIONS,
    { "tbool", OPT_TYPE_BOOL, OPTF_OFFSET, OFF(b), "test bool", nullptr },
    { "tint", OPT_TYPE_INT, OPTF_OFFSET, OFF(i), "test int", "n" },
    { "tint64", OPT_TYPE_INT64, OPTF_OFFSET, OFF(i64), "test int64", "n" },
    { "tfloat", OPT_TYPE_FLOAT, OPTF_OFFSET, OFF(f), "test float", "x" },
    { "tdouble", OPT_TYPE_DOUBLE, OPTF_OFFSET, OFF(d), "test double", "x" },
    { "ttime", OPT_TYPE_TIME, OPTF_OFFSET, OFF(t), "test duration", "time" },
    { "tstr", OPT_TYPE_STRING, OPTF_OFFSET, OFF(s), "test string", "text" },
    { "tspec", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_SPEC, OFF(spec), "test per-spec int", "n" },
    { "tstream", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC | OPTF_PER_STREAM, OFF(stream),
      "test per-stream string", "text" },
    { "tstrs", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC, OFF(strs), "test per-spec string",
      "text" },
    { "tcanon", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC | OPTF_HAS_CANON, OFF(strs),
      "test alias of tstrs", "text", { .canon_name = "tstrs" } },
    { nullptr },
};

// Prints nothing for an empty list. The list's type decides which member of the value is read, so
// an int is never taken for a string pointer.
void print_list(const char *name, const StreamSpecifiedValueList *l)
{
    for (int k = 0; k < l->nb_opt; k++) {
        const StreamSpecifiedValue *v = &l->opt[k];
        printf("%s[%d] spec=%s def=%s ", name, k, c_escape(v->spec_text).c_str(),
               l->def ? l->def->name : "(null)");
        if (l->type == OPT_TYPE_STRING)
            printf("value=%s\n", c_escape(v->value.str).c_str());
        else
            printf("value=%d\n", v->value.i);
    }
}

// Only string values own memory of their own, so the caller says which kind the list holds.
void free_list(StreamSpecifiedValueList *l, bool strings)
{
    for (int k = 0; k < l->nb_opt; k++) {
        av_freep(&l->opt[k].spec_text);
        stream_spec_free(&l->opt[k].spec);
        if (strings)
            av_freep(&l->opt[k].value.str);
    }
    av_freep(&l->opt);
}

} // namespace

// The log callback is set before the listing is printed. The two zeros neither require nor reject
// a flag, so every row is listed.
void print_program_help(const char *topic, const char *arg)
{
    av_log_set_callback(help_log_callback);
    printf("help kind=%s name=%s\n", c_escape(topic).c_str(), c_escape(arg).c_str());
    help_print_options(options, "Main options:", 0, 0);
}

// Parses first and prints afterwards. After an ordinary error the values stored so far are still
// printed, and the exit status comes from the parser's result.
int main(int argc, char **argv)
{
    Ctx ctx{};
    dll_search_path_restrict();
    cmdline_preparse(argc, argv, options);
    int ret = options_parse_simple(&ctx, argc, argv, options, positional);

    printf("result=%d\n", ret);
    // An early end, such as after a help option, prints the result line alone and counts as
    // success.
    if (ret == AVERROR_EXIT)
        return 0;
    printf("hide_banner=%d\n", hide_banner);
    printf("tbool=%d\n", ctx.b);
    printf("tint=%d\n", ctx.i);
    printf("tint64=%lld\n", (long long)ctx.i64);
    printf("tfloat=%g\n", ctx.f);
    printf("tdouble=%g\n", ctx.d);
    printf("ttime=%lld\n", (long long)ctx.t);
    printf("tstr=%s\n", c_escape(ctx.s).c_str());
    print_list("tspec", &ctx.spec);
    print_list("tstream", &ctx.stream);
    print_list("tstrs", &ctx.strs);
    for (const auto &p : positionals)
        printf("positional=%s\n", c_escape(p.c_str()).c_str());
    print_dict("codec", route_codec);
    print_dict("format", route_format);
    print_dict("scaler", route_scaler);
    print_dict("resampler", route_resampler);

    av_freep(&ctx.s);
    free_list(&ctx.spec, false);
    free_list(&ctx.stream, true);
    free_list(&ctx.strs, true);
    // Must come after the routing dictionaries have been printed, since it releases them.
    avoption_dicts_free();
    return exit_status(ret);
}
