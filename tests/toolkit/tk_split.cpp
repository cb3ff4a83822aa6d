// tk_split [ARGS]: splits a command line the way the converter does (groups
// "output url", "input url" closed by -i, "loopback decoder" closed by -dec)
// over the common rows plus a few test rows, prints the groups, then applies
// every group (global first) as the converter would. Exit status 0 on
// success or an early end, 1 on error.
#include <cstddef>
#include <cstdio>

#include "driver_common.h"
#include "opt_common.h"

const char program_short_name[] = "tk_split";

namespace {

// Receives the values of one group; a new zeroed one is used for each.
struct FileCtx {
    int in_i;
    int out_i;
    int dec_i;
    // The row for this field carries both the input and the output flag, so either kind of group
    // may set it.
    int both_i;
};

// Reached by address instead of by offset, so there is one value for the whole run, not one per
// group.
int global_int;

#define OFF(field) { .offset = offsetof(FileCtx, field) }

const CmdOptionDef options[] = {
    CMDUTILS_COMMON_OPTIONS,
    { "tglobal", OPT_TYPE_INT, 0, { .target = &global_int }, "test global int", "n" },
    { "tin", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_INPUT, OFF(in_i),
      "test input int", "n" },
    { "tout", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_OUTPUT, OFF(out_i),
      "test output int", "n" },
    { "tdec", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_DECODER, OFF(dec_i),
      "test decoder int", "n" },
    { "tboth", OPT_TYPE_INT, OPTF_OFFSET | OPTF_PER_FILE | OPTF_INPUT | OPTF_OUTPUT, OFF(both_i),
      "test input/output int", "n" },
    { nullptr },
};

// The null separator means that no option closes an output group; the other two are closed by the
// named option.
const CmdOptionGroupDef groups[] = {
    { "output url", nullptr, OPTF_OUTPUT },
    { "input url", "i", OPTF_INPUT },
    { "loopback decoder", "dec", OPTF_DECODER },
};

// Shows the option as typed next to the name of the row it was matched to, then the group's four
// dictionaries. The indent is put before every line, so nested groups stay readable.
void print_group(const char *indent, const CmdOptionGroup *g)
{
    printf("%sarg=%s options=%d\n", indent, c_escape(g->arg).c_str(), g->nb_options);
    for (int i = 0; i < g->nb_options; i++) {
        const CmdOption *o = &g->options[i];
        printf("%s  option %s=%s (row %s)\n", indent, c_escape(o->key).c_str(),
               c_escape(o->value).c_str(), o->def->name);
    }
    std::string p = std::string(indent) + "  codec";
    print_dict(p.c_str(), g->codec_dict);
    p = std::string(indent) + "  format";
    print_dict(p.c_str(), g->format_dict);
    p = std::string(indent) + "  scaler";
    print_dict(p.c_str(), g->scaler_dict);
    p = std::string(indent) + "  resampler";
    print_dict(p.c_str(), g->resampler_dict);
}

// Applies the global group first, then the lists in order, and stops at the first failure,
// returning its code.
int apply_all(const CmdLineSplit *split)
{
    FileCtx global_ctx{};
    int ret = option_group_apply(&global_ctx, &split->global_group, options);
    if (ret < 0)
        return ret;
    printf("applied global tglobal=%d hide_banner=%d\n", global_int, hide_banner);
    for (int l = 0; l < split->nb_group_lists; l++) {
        const CmdOptionGroupList *list = &split->group_lists[l];
        for (int g = 0; g < list->nb_groups; g++) {
            // Starting from zeros for every group keeps values apart: an option in one input group
            // does not show up in the line of the next.
            FileCtx ctx{};
            ret = option_group_apply(&ctx, &list->groups[g], options);
            if (ret < 0)
                return ret;
            printf("applied %s %d tin=%d tout=%d tdec=%d tboth=%d\n", list->def->name, g,
                   ctx.in_i, ctx.out_i, ctx.dec_i, ctx.both_i);
        }
    }
    return 0;
}

} // namespace

// Zero for both flag arguments lists every row of the table.
void print_program_help(const char *topic, const char *arg)
{
    av_log_set_callback(help_log_callback);
    printf("help kind=%s name=%s\n", c_escape(topic).c_str(), c_escape(arg).c_str());
    help_print_options(options, "Main options:", 0, 0);
}

int main(int argc, char **argv)
{
    dll_search_path_restrict();
    cmdline_preparse(argc, argv, options);

    CmdLineSplit split;
    // The 3 is the number of rows in groups and has to change with it.
    int ret = cmdline_split(&split, argc, argv, options, groups, 3);
    printf("split=%d\n", ret);
    if (ret >= 0) {
        printf("global\n");
        print_group("  ", &split.global_group);
        for (int l = 0; l < split.nb_group_lists; l++) {
            const CmdOptionGroupList *list = &split.group_lists[l];
            printf("list %s groups=%d\n", list->def->name, list->nb_groups);
            for (int g = 0; g < list->nb_groups; g++) {
                printf("  group %d\n", g);
                print_group("    ", &list->groups[g]);
            }
        }
        // Options that ended up in no finished group. They are only counted here; apply_all does
        // not visit them.
        if (split.open_group.nb_options)
            printf("open options=%d\n", split.open_group.nb_options);
        // Replaces the result of the split, so the exit status reports whether applying worked.
        ret = apply_all(&split);
        printf("apply=%d\n", ret);
    }
    // Also runs after a failed split, so whatever was collected before the error is released.
    cmdline_split_free(&split);
    avoption_dicts_free();
    return exit_status(ret);
}
