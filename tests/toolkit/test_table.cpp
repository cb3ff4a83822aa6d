/*
 * Supplies the option rows, handlers and group definitions that tests feed to the command line
 * parser, plus the cleanup for what gets stored. Rows with OPTF_OFFSET write into a TestCtx at a
 * byte offset, while the handler rows append to the shared handler_calls, which nothing here
 * empties. Values and specifier texts stored in a context belong to it until test_ctx_free
 * releases them.
 */
#include "test_table.h"

#include <cstddef>

extern "C" {
#include <libavutil/mem.h>
}

std::vector<std::pair<std::string, std::string>> handler_calls;

// A missing argument is stored as "<null>", since a std::string cannot be built from a null
// pointer.
static int record(void *, const char *opt, const char *arg)
{
    handler_calls.emplace_back(opt, arg ? arg : "<null>");
    return 0;
}

// Records the call before failing, so a test can check both that the handler ran and that its
// error came back.
static int fail_eio(void *, const char *opt, const char *arg)
{
    handler_calls.emplace_back(opt, arg ? arg : "<null>");
    return AVERROR(EIO);
}

// Offsets are relative to TestCtx, so rows using this also need OPTF_OFFSET.
#define OFF(field) { .offset = offsetof(TestCtx, field) }

// The row with a null name ends the table. tstrs and tcanon share one list.
const CmdOptionDef test_table[] = {
    { "hide_banner", OPT_TYPE_BOOL, 0, { .target = &hide_banner }, "do not show program banner",
      "hide_banner" },
    { "tbool", OPT_TYPE_BOOL, OPTF_OFFSET, OFF(b), "a bool", nullptr },
    { "tint", OPT_TYPE_INT, OPTF_OFFSET, OFF(i), "an int", "n" },
    { "tint64", OPT_TYPE_INT64, OPTF_OFFSET, OFF(i64), "an int64", "n" },
    { "tfloat", OPT_TYPE_FLOAT, OPTF_OFFSET, OFF(f), "a float", "x" },
    { "tdouble", OPT_TYPE_DOUBLE, OPTF_OFFSET, OFF(d), "a double", "x" },
    { "ttime", OPT_TYPE_TIME, OPTF_OFFSET, OFF(t), "a duration", "time" },
    { "tstr", OPT_TYPE_STRING, OPTF_OFFSET, OFF(s), "a string", "text" },
    { "tspec", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_SPEC, OFF(spec), "per-spec int", "n" },
    { "tstream", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC | OPTF_PER_STREAM, OFF(stream),
      "per-stream string", "text" },
    { "tstrs", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC, OFF(strs), "per-spec string",
      "text" },
    { "tcanon", OPT_TYPE_STRING, OPTF_OFFSET | OPTF_PER_SPEC | OPTF_HAS_CANON, OFF(strs),
      "alias of tstrs", "text", { .canon_name = "tstrs" } },
    { "h", OPT_TYPE_FUNC, OPTF_EXIT, { .func_arg = record }, "show help", "topic" },
    { "tfunc", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = record }, "a handler", "arg" },
    { "tflag", OPT_TYPE_FUNC, 0, { .func_arg = record }, "a flag handler", nullptr },
    { "tfail", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = fail_eio }, "a failing handler",
      "arg" },
    { "init_hw_device", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = fail_eio },
      "initialise a device", "args" },
    { "loglevel", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = record }, "set logging level",
      "loglevel" },
    { "v", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = record }, "set logging level",
      "loglevel" },
    { "report", OPT_TYPE_FUNC, 0, { .func_arg = record }, "generate a report", nullptr },
    { "tin", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_INPUT, OFF(in_i), "input int",
      "n" },
    { "tout", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_OUTPUT, OFF(out_i), "output int",
      "n" },
    { "tdec", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_DECODER, OFF(dec_i),
      "decoder int", "n" },
    { "texit", OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXIT, { .func_arg = record },
      "exit after", "arg" },
    { nullptr },
};

const CmdOptionGroupDef test_group_defs[3] = {
    { "output url", nullptr, OPTF_OUTPUT },
    { "input url", "i", OPTF_INPUT },
    { "loopback decoder", "dec", OPTF_DECODER },
};

// Pass strings as true only for lists of string options; an int value is no pointer and must not
// be freed.
static void list_free(StreamSpecifiedValueList *l, bool strings)
{
    for (int i = 0; i < l->nb_opt; i++) {
        av_freep(&l->opt[i].spec_text);
        stream_spec_free(&l->opt[i].spec);
        if (strings)
            av_freep(&l->opt[i].value.str);
    }
    av_freep(&l->opt);
    l->nb_opt = 0;
}

// Leaves the context zeroed and ready for another parse. The list shared by tstrs and tcanon is
// freed once.
void test_ctx_free(TestCtx *ctx)
{
    av_freep(&ctx->s);
    list_free(&ctx->spec, false);
    list_free(&ctx->stream, true);
    list_free(&ctx->strs, true);
    *ctx = TestCtx{};
}

// Puts a backslash before each special character: "a.b" becomes "a\.b".
std::string regex_literal(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}
