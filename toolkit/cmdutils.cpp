// Option tables, option parsing, command-line splitting, option routing and
// stream specifiers.
#include "cmdutils.h"
#include "devices.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/eval.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// A null text in a message prints as "(null)" rather than being handed to
// printf, where it is undefined.
static const char *nz(const char *s)
{
    return s ? s : "(null)";
}

// ---------------------------------------------------------------------------
// Process-wide state.

AVDictionary *route_codec;
AVDictionary *route_format;
AVDictionary *route_scaler;
AVDictionary *route_resampler;
char **utf8_argv;
int utf8_argc;
int hide_banner;

const CmdOptionDef avoption_passthrough_def = {
    "AVOption passthrough", OPT_TYPE_FUNC, OPTF_TAKES_ARG, { .func_arg = avoption_route },
    nullptr, nullptr, {},
};

const CmdOptionGroupDef global_option_group = { "global", nullptr, 0 };

int char_is_alnum(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---------------------------------------------------------------------------
// Option tables.

void option_table_check(const CmdOptionDef *table)
{
    for (const CmdOptionDef *po = table; po->name; po++) {
        if (po->flags & OPTF_PER_FILE)
            CMDUTILS_ASSERT(po->flags & ((1 << 11) | (1 << 12) | (1 << 15)));
        CMDUTILS_ASSERT((po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0)));
        if (po->type == OPT_TYPE_FUNC)
            CMDUTILS_ASSERT(!(po->flags & ((1 << 8) | (1 << 9))));
    }
}

const CmdOptionDef *option_find_row(const CmdOptionDef *table, const char *text)
{
    if (*text == '/')
        text++;
    const CmdOptionDef *po = table;
    for (; po->name; po++) {
        size_t len = strlen(po->name);
        if (!strncmp(text, po->name, len) && (text[len] == '\0' || text[len] == ':'))
            break;
    }
    return po;
}

// A double that is a whole number inside the int64 range. NaN, the
// infinities and 2^63 itself fail before any conversion is attempted.
static bool is_exact_int64(double d)
{
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    return (double)(int64_t)d == d;
}

static bool is_exact_int(double d)
{
    if (!std::isfinite(d) || d < (double)INT_MIN || d > (double)INT_MAX)
        return false;
    return (double)(int)d == d;
}

// The number rule: the first failing test picks the message.
static int number_rule(const char *context, const char *numstr, int type, double min,
                       double max, double *dst)
{
    const char *error;
    double d = 0;
    if (!numstr) {
        error = "Expected number for %s but found: %s\n";
    } else {
        char *tail = nullptr;
        d = av_strtod(numstr, &tail);
        if (*tail)
            error = "Expected number for %s but found: %s\n";
        else if (d < min || d > max)
            error = "The value for %s was %s which is not within %f - %f\n";
        else if (type == OPT_TYPE_INT64 && !is_exact_int64(d))
            error = "Expected int64 for %s but found %s\n";
        else if (type == OPT_TYPE_INT && !is_exact_int(d))
            error = "Expected int for %s but found %s\n";
        else {
            *dst = d;
            return 0;
        }
    }
    av_log(nullptr, AV_LOG_FATAL, error, nz(context), nz(numstr), min, max);
    return AVERROR(EINVAL);
}

int option_parse_number(const char *context, const char *numstr, int type, double min,
                        double max, double *dst)
{
    return number_rule(context, numstr, type, min, max, dst);
}

int array_grow(void **array, int elem_size, int *size, int new_size)
{
    if (new_size >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return AVERROR(ERANGE);
    }
    if (*size < new_size) {
        uint8_t *tmp = (uint8_t *)av_realloc_array(*array, new_size, elem_size);
        if (!tmp)
            return AVERROR(ENOMEM);
        memset(tmp + (size_t)*size * elem_size, 0, (size_t)(new_size - *size) * elem_size);
        *size = new_size;
        *array = tmp;
    }
    return 0;
}

void *array_append_new(void *ptr_array, int elem_size, int *nb_elems)
{
    void *elem = av_mallocz(elem_size);
    if (!elem)
        return nullptr;
    if (av_dynarray_add_nofree(ptr_array, nb_elems, elem) < 0) {
        av_free(elem);
        return nullptr;
    }
    return elem;
}

char *file_read_all(const char *filename)
{
    AVIOContext *pb = nullptr;
    int ret = filename ? avio_open2(&pb, filename, AVIO_FLAG_READ, nullptr, nullptr)
                       : AVERROR(EINVAL);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", nz(filename));
        return nullptr;
    }
    AVBPrint bprint;
    av_bprint_init(&bprint, 0, AV_BPRINT_SIZE_UNLIMITED);
    ret = avio_read_to_bprint(pb, &bprint, SIZE_MAX);
    avio_closep(&pb);
    if (ret < 0 || !av_bprint_is_complete(&bprint)) {
        av_bprint_finalize(&bprint, nullptr);
        return nullptr;
    }
    char *str = nullptr;
    if (av_bprint_finalize(&bprint, &str) < 0)
        return nullptr;
    return str;
}

// ---------------------------------------------------------------------------
// Writing and parsing single options.

int option_write_value(void *optctx, const CmdOptionDef *po, const char *opt, const char *arg,
                       const CmdOptionDef *table)
{
    void *dst = (po->flags & OPTF_OFFSET) ? (void *)((uint8_t *)optctx + po->u.offset)
                                          : po->u.target;
    char *arg_allocated = nullptr;
    StreamSpecifiedValueList *sol = nullptr;
    double num;
    int ret = 0;

    if (*opt == '/') {
        opt++;
        if (po->type == OPT_TYPE_BOOL ||
            (po->type == OPT_TYPE_FUNC && !(po->flags & OPTF_TAKES_ARG))) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Requested to load an argument from file for an option '%s'"
                   " which does not take an argument\n",
                   po->name);
            return AVERROR(EINVAL);
        }
        arg_allocated = file_read_all(arg);
        if (!arg_allocated) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Error reading the value for option '%s' from file: %s\n", opt, nz(arg));
            return AVERROR(EINVAL);
        }
        arg = arg_allocated;
    }

    if (po->flags & OPTF_PER_SPEC) {
        sol = (StreamSpecifiedValueList *)dst;
        const char *colon = strchr(opt, ':');
        ret = array_grow((void **)&sol->opt, sizeof(*sol->opt), &sol->nb_opt, sol->nb_opt + 1);
        if (ret < 0)
            goto finish;
        StreamSpecifiedValue *sv = &sol->opt[sol->nb_opt - 1];
        sv->spec_text = av_strdup(colon ? colon + 1 : "");
        if (!sv->spec_text) {
            ret = AVERROR(ENOMEM);
            goto finish;
        }
        if (po->flags & OPTF_PER_STREAM) {
            ret = stream_spec_parse(&sv->spec, sv->spec_text, 0, nullptr);
            if (ret < 0)
                goto finish;
        }
        dst = &sv->value;
    }

    switch (po->type) {
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
        ret = number_rule(opt, arg, OPT_TYPE_INT64, INT_MIN, INT_MAX, &num);
        if (ret < 0)
            goto finish;
        *(int *)dst = (int)num;
        break;
    case OPT_TYPE_INT64:
        ret = number_rule(opt, arg, OPT_TYPE_INT64, -9223372036854775808.0,
                          9223372036854775808.0, &num);
        if (ret < 0)
            goto finish;
        *(int64_t *)dst = (int64_t)num;
        break;
    case OPT_TYPE_FLOAT:
        ret = number_rule(opt, arg, OPT_TYPE_FLOAT, -INFINITY, INFINITY, &num);
        if (ret < 0)
            goto finish;
        *(float *)dst = (float)num;
        break;
    case OPT_TYPE_DOUBLE:
        ret = number_rule(opt, arg, OPT_TYPE_DOUBLE, -INFINITY, INFINITY, &num);
        if (ret < 0)
            goto finish;
        *(double *)dst = num;
        break;
    case OPT_TYPE_STRING: {
        char *str;
        if (arg_allocated) {
            str = arg_allocated;
            arg_allocated = nullptr;
        } else {
            str = av_strdup(arg);
            if (!str) {
                ret = AVERROR(ENOMEM);
                goto finish;
            }
        }
        av_freep(dst);
        *(char **)dst = str;
        break;
    }
    case OPT_TYPE_TIME: {
        int64_t us = 0;
        ret = av_parse_time(&us, nz(arg), 1);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", opt, nz(arg));
            goto finish;
        }
        *(int64_t *)dst = us;
        break;
    }
    default:
        CMDUTILS_ASSERT(po->type == OPT_TYPE_FUNC && po->u.func_arg);
        ret = po->u.func_arg(optctx, opt, arg);
        if (ret < 0) {
            if (!(!strcmp(opt, "init_hw_device") && arg && !strcmp(arg, "list")))
                av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
                       nz(arg), opt, av_err2str(ret));
            goto finish;
        }
        break;
    }

    if (po->flags & OPTF_EXIT) {
        ret = AVERROR_EXIT;
        goto finish;
    }

    if (sol) {
        switch (po->type) {
        case OPT_TYPE_BOOL:
        case OPT_TYPE_INT:
            sol->type = OPT_TYPE_INT;
            break;
        case OPT_TYPE_INT64:
        case OPT_TYPE_TIME:
            sol->type = OPT_TYPE_INT64;
            break;
        default:
            sol->type = po->type;
            break;
        }
        sol->def = (po->flags & OPTF_HAS_CANON) ? option_find_row(table, po->alt.canon_name) : po;
    }

finish:
    av_freep(&arg_allocated);
    return ret;
}

int option_parse_one(void *optctx, const char *opt, const char *arg, const CmdOptionDef *table)
{
    const CmdOptionDef *po = option_find_row(table, opt);
    if (!po->name && opt[0] == 'n' && opt[1] == 'o') {
        // The row lookup skips a '/' right after "no".
        po = option_find_row(table, opt + 2);
        if (po->name && po->type == OPT_TYPE_BOOL)
            arg = "0";
    } else if (po->type == OPT_TYPE_BOOL) {
        arg = "1";
    }
    if (!po->name)
        po = &avoption_passthrough_def;

    bool needs_arg = (po->type != OPT_TYPE_BOOL && po->type != OPT_TYPE_FUNC) ||
                     (po->type == OPT_TYPE_FUNC && (po->flags & OPTF_TAKES_ARG));
    if (!arg && needs_arg) {
        av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
        return AVERROR(EINVAL);
    }

    int ret = option_write_value(optctx, po, opt, arg, table);
    if (ret < 0)
        return ret;

    if (po->type == OPT_TYPE_BOOL)
        return 0;
    if (po->type == OPT_TYPE_FUNC)
        return (po->flags & OPTF_TAKES_ARG) ? 1 : 0;
    return 1;
}

int options_parse_simple(void *optctx, int argc, char **argv, const CmdOptionDef *table,
                         CmdPositionalHandler positional)
{
    argv_utf8_from_command_line(&argc, &argv);

    bool handle_options = true;
    int optindex = 1;
    while (optindex < argc) {
        const char *opt = argv[optindex++];
        if (handle_options && opt[0] == '-' && opt[1] != '\0') {
            if (opt[1] == '-' && opt[2] == '\0') {
                handle_options = false;
                continue;
            }
            opt++;
            const char *next = optindex < argc ? argv[optindex] : nullptr;
            int ret = option_parse_one(optctx, opt, next, table);
            if (ret < 0)
                return ret;
            optindex += ret;
        } else if (positional) {
            int ret = positional(optctx, opt);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int option_group_apply(void *optctx, const CmdOptionGroup *g, const CmdOptionDef *table)
{
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", nz(g->def->name),
           mask_url_passwords(nz(g->arg)).c_str());

    for (int i = 0; i < g->nb_options; i++) {
        const CmdOption *o = &g->options[i];
        if (g->def->allowed_flags && !(g->def->allowed_flags & o->def->flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an"
                   " input option to an output file or vice versa. Move this option before"
                   " the file it belongs to.\n",
                   nz(o->key), nz(o->def->help_text), nz(g->def->name), nz(g->arg));
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", nz(o->key),
               nz(o->def->help_text), nz(o->value));
        int ret = option_write_value(optctx, o->def, o->key, o->value, table);
        if (ret < 0)
            return ret;
    }

    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Splitting and routing.

void argv_utf8_from_command_line(int *argc, char ***argv)
{
    // The arguments of a POSIX process are already the bytes the user typed.
}

// A library option with non-zero flags; options without flags are internal.
static const AVOption *opt_find(void *obj, const char *name, int search_flags)
{
    const AVOption *o = av_opt_find(obj, name, nullptr, 0, search_flags);
    if (o && !o->flags)
        return nullptr;
    return o;
}

int avoption_route(void *optctx, const char *opt, const char *arg)
{
    const AVClass *cc = avcodec_get_class();
    const AVClass *fc = avformat_get_class();
    const AVClass *sc = sws_get_class();
    const AVClass *swr_class = swr_get_class();
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    bool consumed = false;
    const AVOption *o;

    if (!strcmp(opt, "debug") || !strcmp(opt, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    char opt_stripped[128];
    const char *colon = strchr(opt, ':');
    size_t len = colon ? (size_t)(colon - opt) : strlen(opt);
    if (len > sizeof(opt_stripped) - 1)
        len = sizeof(opt_stripped) - 1;
    memcpy(opt_stripped, opt, len);
    opt_stripped[len] = '\0';

    auto dict_flags = [&](const AVOption *found) {
        return (found->type == AV_OPT_TYPE_FLAGS && arg && (arg[0] == '-' || arg[0] == '+'))
                   ? AV_DICT_APPEND
                   : 0;
    };

    if ((o = opt_find(&cc, opt_stripped, search)) ||
        ((opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's') &&
         (o = opt_find(&cc, opt + 1, AV_OPT_SEARCH_FAKE_OBJ)))) {
        av_dict_set(&route_codec, opt, arg, dict_flags(o));
        consumed = true;
    }
    // An option that only a device knows is found once the devices are in
    // the format lists.
    o = opt_find(&fc, opt, search);
    if (!o && devices_may_know_option(opt)) {
        devices_register();
        o = opt_find(&fc, opt, search);
    }
    if (o) {
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n",
                   opt);
        av_dict_set(&route_format, opt, arg, dict_flags(o));
        consumed = true;
    }
    if (!consumed && (o = opt_find(&sc, opt, search))) {
        if (!strcmp(opt, "srcw") || !strcmp(opt, "srch") || !strcmp(opt, "dstw") ||
            !strcmp(opt, "dsth") || !strcmp(opt, "src_format") || !strcmp(opt, "dst_format")) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Directly using swscale dimensions/format options is not supported, please"
                   " use the -s or -pix_fmt options\n");
            return AVERROR(EINVAL);
        }
        av_dict_set(&route_scaler, opt, arg, dict_flags(o));
        consumed = true;
    }
    if (!consumed && (o = opt_find(&swr_class, opt, search))) {
        av_dict_set(&route_resampler, opt, arg, dict_flags(o));
        consumed = true;
    }
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

void avoption_dicts_free(void)
{
    av_dict_free(&route_codec);
    av_dict_free(&route_format);
    av_dict_free(&route_scaler);
    av_dict_free(&route_resampler);
}

int cmdline_add_option(CmdLineSplit *split, const CmdOptionDef *po, const char *key,
                       const char *value)
{
    CmdOptionGroup *g = (po->flags & OPTF_PER_FILE) ? &split->open_group : &split->global_group;
    int ret = array_grow((void **)&g->options, sizeof(*g->options), &g->nb_options,
                         g->nb_options + 1);
    if (ret < 0)
        return ret;
    CmdOption *o = &g->options[g->nb_options - 1];
    o->def = po;
    o->key = key;
    o->value = value;
    return 0;
}

int cmdline_finish_group(CmdLineSplit *split, int def_index, const char *arg)
{
    // A program that splits with no group definitions has nothing to close.
    CMDUTILS_ASSERT(def_index >= 0 && def_index < split->nb_group_lists);
    CmdOptionGroupList *l = &split->group_lists[def_index];
    int ret = array_grow((void **)&l->groups, sizeof(*l->groups), &l->nb_groups,
                         l->nb_groups + 1);
    if (ret < 0)
        return ret;
    CmdOptionGroup *g = &l->groups[l->nb_groups - 1];
    *g = split->open_group;
    g->def = l->def;
    g->arg = arg;
    // The library options read so far belong to this group from now on.
    g->codec_dict = route_codec;
    g->format_dict = route_format;
    g->scaler_dict = route_scaler;
    g->resampler_dict = route_resampler;
    route_codec = nullptr;
    route_format = nullptr;
    route_scaler = nullptr;
    route_resampler = nullptr;
    memset(&split->open_group, 0, sizeof(split->open_group));
    return 0;
}

int cmdline_split(CmdLineSplit *out, int argc, char **argv, const CmdOptionDef *table,
                  const CmdOptionGroupDef *defs, int nb_defs)
{
    argv_utf8_from_command_line(&argc, &argv);

    memset(out, 0, sizeof(*out));
    if (nb_defs > 0) {
        out->group_lists = (CmdOptionGroupList *)av_calloc(nb_defs, sizeof(*out->group_lists));
        if (!out->group_lists)
            return AVERROR(ENOMEM);
    }
    out->nb_group_lists = nb_defs;
    for (int i = 0; i < nb_defs; i++)
        out->group_lists[i].def = &defs[i];
    out->global_group.def = &global_option_group;
    out->global_group.arg = "";

    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

    int optindex = 1;
    int dashdash = -2; // index of the argument right after the last "--"
    while (optindex < argc) {
        const char *opt = argv[optindex++];
        const char *arg;
        int ret;

        // A non-option here is an output URL, which may carry a password.
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", mask_url_passwords(opt).c_str());

        if (opt[0] == '-' && opt[1] == '-' && opt[2] == '\0') {
            dashdash = optindex;
            continue;
        }

        // A non-option closes a group of the first definition.
        if (opt[0] != '-' || opt[1] == '\0' || dashdash == optindex - 1) {
            ret = cmdline_finish_group(out, 0, opt);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", nz(defs[0].name));
            continue;
        }
        opt++;

        int sep = -1;
        for (int i = 0; i < nb_defs; i++) {
            if (defs[i].separator && !strcmp(defs[i].separator, opt)) {
                sep = i;
                break;
            }
        }
        if (sep >= 0) {
            if (optindex >= argc) {
                av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                return AVERROR(EINVAL);
            }
            arg = argv[optindex++];
            ret = cmdline_finish_group(out, sep, arg);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n",
                   nz(defs[sep].name), mask_url_passwords(arg).c_str());
            continue;
        }

        const CmdOptionDef *po = option_find_row(table, opt);
        if (po->name) {
            if (po->flags & OPTF_EXIT) {
                // Takes the next argument (a help topic), null at the end.
                arg = optindex < argc ? argv[optindex++] : nullptr;
            } else if (po->type == OPT_TYPE_BOOL ||
                       (po->type == OPT_TYPE_FUNC && !(po->flags & OPTF_TAKES_ARG))) {
                arg = "1";
            } else {
                if (optindex >= argc) {
                    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                    return AVERROR(EINVAL);
                }
                arg = argv[optindex++];
            }
            ret = cmdline_add_option(out, po, opt, arg);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n",
                   po->name, nz(po->help_text), nz(arg));
            continue;
        }

        if (optindex < argc) {
            arg = argv[optindex];
            ret = avoption_route(nullptr, opt, arg);
            if (ret >= 0) {
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n",
                       opt, arg);
                optindex++;
                continue;
            } else if (ret != AVERROR_OPTION_NOT_FOUND) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n",
                       opt, arg);
                return AVERROR(EINVAL);
            }
        }

        if (opt[0] == 'n' && opt[1] == 'o') {
            po = option_find_row(table, opt + 2);
            if (po->name && po->type == OPT_TYPE_BOOL) {
                ret = cmdline_add_option(out, po, opt, "0");
                if (ret < 0)
                    return ret;
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n",
                       po->name, nz(po->help_text));
                continue;
            }
        }

        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", opt);
        return AVERROR_OPTION_NOT_FOUND;
    }

    if (out->open_group.nb_options || av_dict_count(route_codec) || av_dict_count(route_format))
        av_log(nullptr, AV_LOG_WARNING,
               "Trailing option(s) found in the command: may be ignored.\n");

    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

static void group_free(CmdOptionGroup *g)
{
    av_freep(&g->options);
    g->nb_options = 0;
    av_dict_free(&g->codec_dict);
    av_dict_free(&g->format_dict);
    av_dict_free(&g->scaler_dict);
    av_dict_free(&g->resampler_dict);
}

void cmdline_split_free(CmdLineSplit *split)
{
    for (int i = 0; i < split->nb_group_lists; i++) {
        CmdOptionGroupList *l = &split->group_lists[i];
        for (int j = 0; j < l->nb_groups; j++)
            group_free(&l->groups[j]);
        av_freep(&l->groups);
    }
    av_freep(&split->group_lists);
    group_free(&split->open_group);
    group_free(&split->global_group);
    avoption_dicts_free();
    memset(split, 0, sizeof(*split));
}

int cmdline_find_option(int argc, char **argv, const CmdOptionDef *table, const char *name)
{
    for (int i = 1; i < argc; i++) {
        const char *cur = argv[i];
        if (cur[0] != '-' || cur[1] == '\0')
            continue;
        cur++;
        const CmdOptionDef *po = option_find_row(table, cur);
        if (!po->name && cur[0] == 'n' && cur[1] == 'o')
            po = option_find_row(table, cur + 2);
        if ((po->name && !strcmp(po->name, name)) || (!po->name && !strcmp(cur, name)))
            return i;
        if (!po->name || (po->type != OPT_TYPE_BOOL &&
                          (po->type != OPT_TYPE_FUNC || (po->flags & OPTF_TAKES_ARG))))
            i++;
    }
    return 0;
}
