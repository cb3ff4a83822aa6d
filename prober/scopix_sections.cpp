// The section catalogue of scopix and the selection of sections and entries.
#include "scopix_sections.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

// ---------------------------------------------------------------------------
// Type callbacks.

const char *section_type_of_literal(const void *data)
{
    // The caller passes the type text itself as `data`: write_dovi_metadata_fields hands over
    // "Reshaping curve", for example, and the same pointer comes back. A null `data`, as the film
    // grain sections pass, gives "unknown". Nothing is copied, so the result lives only as long as
    // the caller's string.
    return data ? static_cast<const char *>(data) : "unknown";
}

// The installed libavformat has no stream groups, so no group ever reaches
// this callback with a type the library could name.
const char *stream_group_type_name(const void *data)
{
    return "unknown";
}

// `data` must point at an AVPacketSideData, because the cast is unchecked. The side data rows of
// packets, streams and stream groups name this callback, so code that opens one of those sections
// has to pass the side data item as the section's data. A null item and a type without a library
// name both end as "unknown".
const char *packet_side_data_type_name(const void *data)
{
    const AVPacketSideData *sd = static_cast<const AVPacketSideData *>(data);
    const char *name = sd ? av_packet_side_data_name(sd->type) : nullptr;
    return name ? name : "unknown";
}

// The counterpart for AVFrameSideData. Packet and frame side data types are separate enums with
// their own numbering, so swapping the two callbacks would still compile but name the wrong kind.
const char *frame_side_data_type_name(const void *data)
{
    const AVFrameSideData *sd = static_cast<const AVFrameSideData *>(data);
    const char *name = sd ? av_frame_side_data_name(sd->type) : nullptr;
    return name ? name : "unknown";
}

// ---------------------------------------------------------------------------
// The catalogue.

#define W SECTION_FLAG_WRAPPER
#define A SECTION_FLAG_ARRAY
#define V SECTION_FLAG_VARIABLE_FIELDS
#define T SECTION_FLAG_HAS_TYPE
#define N SECTION_FLAG_NUMBERED_BY_TYPE

// Fills the first seven members of a row in declaration order and sets the last four to null. The
// initialisation is positional, so a change to the member order of AVTextSection has to be
// repeated here.
#define ROW(id_, name_, flags_, children_, elem_, uniq_, get_type_)                            \
    { id_, name_, flags_, children_, elem_, uniq_, get_type_, nullptr, nullptr, nullptr, nullptr }
// Closes the child list with -1. The tree walks in this file stop only at that value, so a row
// written without KIDS or NOKIDS would send them past its children.
#define KIDS(...) { __VA_ARGS__, -1 }
#define NOKIDS { -1 }

// Rows must stand in the order of SectionId, because code indexes this table by id and uses the
// loop index in match_section as the id. A row inserted in the middle without renumbering the enum
// shifts the rows after it. The child lists must also stay free of cycles, since the walks recurse
// without a visited mark. packets_and_frames is in no child list, so a walk from the root does not
// reach it, though match_section still finds it by name.
const AVTextSection sections[SECTION_COUNT] = {
    ROW(SECTION_ID_CHAPTER, "chapter", 0, KIDS(SECTION_ID_CHAPTER_TAGS), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_CHAPTER_TAGS, "tags", V, NOKIDS, "tag", "chapter_tags", nullptr),
    ROW(SECTION_ID_CHAPTERS, "chapters", A, KIDS(SECTION_ID_CHAPTER), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_ERROR, "error", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FORMAT, "format", 0, KIDS(SECTION_ID_FORMAT_TAGS), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FORMAT_TAGS, "tags", V, NOKIDS, "tag", "format_tags", nullptr),
    ROW(SECTION_ID_FRAME, "frame", 0,
        KIDS(SECTION_ID_FRAME_TAGS, SECTION_ID_FRAME_SIDE_DATA_LIST, SECTION_ID_FRAME_LOGS),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FRAMES, "frames", A, KIDS(SECTION_ID_FRAME, SECTION_ID_SUBTITLE), nullptr,
        nullptr, nullptr),
    ROW(SECTION_ID_FRAME_TAGS, "tags", V, NOKIDS, "tag", "frame_tags", nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_FRAME_SIDE_DATA),
        "side_data", "frame_side_data_list", nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA, "side_data", V | T,
        KIDS(SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST),
        "side_datum", "frame_side_data", frame_side_data_type_name),
    ROW(SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST, "timecodes", A,
        KIDS(SECTION_ID_FRAME_SIDE_DATA_TIMECODE), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA_TIMECODE, "timecode", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST, "components", A,
        KIDS(SECTION_ID_FRAME_SIDE_DATA_COMPONENT), "component", "frame_side_data_components",
        nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA_COMPONENT, "component", V | T,
        KIDS(SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST), "component_entry",
        "frame_side_data_component", section_type_of_literal),
    ROW(SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST, "pieces", A, KIDS(SECTION_ID_FRAME_SIDE_DATA_PIECE),
        "piece", "frame_side_data_pieces", nullptr),
    ROW(SECTION_ID_FRAME_SIDE_DATA_PIECE, "piece", V | T, NOKIDS, "piece_entry",
        "frame_side_data_piece", section_type_of_literal),
    ROW(SECTION_ID_FRAME_LOG, "log", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FRAME_LOGS, "logs", A, KIDS(SECTION_ID_FRAME_LOG), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_LIBRARY_VERSION, "library_version", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_LIBRARY_VERSIONS, "library_versions", A, KIDS(SECTION_ID_LIBRARY_VERSION),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PACKET, "packet", 0,
        KIDS(SECTION_ID_PACKET_TAGS, SECTION_ID_PACKET_SIDE_DATA_LIST), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PACKET_TAGS, "tags", V, NOKIDS, "tag", "packet_tags", nullptr),
    ROW(SECTION_ID_PACKETS, "packets", A, KIDS(SECTION_ID_PACKET), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PACKETS_AND_FRAMES, "packets_and_frames", A | N, KIDS(SECTION_ID_PACKET),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PACKET_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_PACKET_SIDE_DATA),
        "side_data", "packet_side_data_list", nullptr),
    ROW(SECTION_ID_PACKET_SIDE_DATA, "side_data", V | T, NOKIDS, "side_datum",
        "packet_side_data", packet_side_data_type_name),
    ROW(SECTION_ID_PIXEL_FORMAT, "pixel_format", 0,
        KIDS(SECTION_ID_PIXEL_FORMAT_FLAGS, SECTION_ID_PIXEL_FORMAT_COMPONENTS), nullptr, nullptr,
        nullptr),
    ROW(SECTION_ID_PIXEL_FORMAT_FLAGS, "flags", 0, NOKIDS, nullptr, "pixel_format_flags", nullptr),
    ROW(SECTION_ID_PIXEL_FORMAT_COMPONENT, "component", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PIXEL_FORMAT_COMPONENTS, "components", A,
        KIDS(SECTION_ID_PIXEL_FORMAT_COMPONENT), nullptr, "pixel_format_components", nullptr),
    ROW(SECTION_ID_PIXEL_FORMATS, "pixel_formats", A, KIDS(SECTION_ID_PIXEL_FORMAT), nullptr,
        nullptr, nullptr),
    ROW(SECTION_ID_PROGRAM_STREAM_DISPOSITION, "disposition", 0, NOKIDS, nullptr,
        "program_stream_disposition", nullptr),
    ROW(SECTION_ID_PROGRAM_STREAM_TAGS, "tags", V, NOKIDS, "tag", "program_stream_tags", nullptr),
    ROW(SECTION_ID_PROGRAM, "program", 0,
        KIDS(SECTION_ID_PROGRAM_TAGS, SECTION_ID_PROGRAM_STREAMS), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PROGRAM_STREAMS, "streams", A, KIDS(SECTION_ID_PROGRAM_STREAM), nullptr,
        "program_streams", nullptr),
    ROW(SECTION_ID_PROGRAM_STREAM, "stream", 0,
        KIDS(SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS), nullptr,
        "program_stream", nullptr),
    ROW(SECTION_ID_PROGRAM_TAGS, "tags", V, NOKIDS, "tag", "program_tags", nullptr),
    ROW(SECTION_ID_PROGRAM_VERSION, "program_version", 0, NOKIDS, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_PROGRAMS, "programs", A, KIDS(SECTION_ID_PROGRAM), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, "disposition", 0, NOKIDS, nullptr,
        "stream_group_stream_disposition", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_STREAM_TAGS, "tags", V, NOKIDS, "tag", "stream_group_stream_tags",
        nullptr),
    ROW(SECTION_ID_STREAM_GROUP, "stream_group", 0,
        KIDS(SECTION_ID_STREAM_GROUP_TAGS, SECTION_ID_STREAM_GROUP_DISPOSITION,
             SECTION_ID_STREAM_GROUP_COMPONENTS, SECTION_ID_STREAM_GROUP_STREAMS),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAM_GROUP_COMPONENTS, "components", A,
        KIDS(SECTION_ID_STREAM_GROUP_COMPONENT), "component", "stream_group_components", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_COMPONENT, "component", V | T,
        KIDS(SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS),
        "component_entry", "stream_group_component", stream_group_type_name),
    ROW(SECTION_ID_STREAM_GROUP_SUBCOMPONENTS, "subcomponents", A,
        KIDS(SECTION_ID_STREAM_GROUP_SUBCOMPONENT), "component", nullptr, nullptr),
    ROW(SECTION_ID_STREAM_GROUP_SUBCOMPONENT, "subcomponent", V | T,
        KIDS(SECTION_ID_STREAM_GROUP_PIECES), "subcomponent_entry", nullptr,
        section_type_of_literal),
    ROW(SECTION_ID_STREAM_GROUP_PIECES, "pieces", A, KIDS(SECTION_ID_STREAM_GROUP_PIECE), "piece",
        "stream_group_pieces", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_PIECE, "piece", V | T, KIDS(SECTION_ID_STREAM_GROUP_SUBPIECES),
        "piece_entry", "stream_group_piece", section_type_of_literal),
    ROW(SECTION_ID_STREAM_GROUP_SUBPIECES, "subpieces", A, KIDS(SECTION_ID_STREAM_GROUP_SUBPIECE),
        "subpiece", nullptr, nullptr),
    ROW(SECTION_ID_STREAM_GROUP_SUBPIECE, "subpiece", V | T, KIDS(SECTION_ID_STREAM_GROUP_BLOCKS),
        "subpiece_entry", nullptr, section_type_of_literal),
    ROW(SECTION_ID_STREAM_GROUP_BLOCKS, "blocks", A, KIDS(SECTION_ID_STREAM_GROUP_BLOCK), "block",
        nullptr, nullptr),
    ROW(SECTION_ID_STREAM_GROUP_BLOCK, "block", V | T, NOKIDS, "block_entry", nullptr,
        section_type_of_literal),
    ROW(SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST, "side_data_list", A,
        KIDS(SECTION_ID_STREAM_GROUP_SIDE_DATA), "side_data", "stream_group_side_data_list",
        nullptr),
    ROW(SECTION_ID_STREAM_GROUP_SIDE_DATA, "side_data", V | T, NOKIDS, "side_datum",
        "stream_group_side_data", packet_side_data_type_name),
    ROW(SECTION_ID_STREAM_GROUP_STREAMS, "streams", A, KIDS(SECTION_ID_STREAM_GROUP_STREAM),
        nullptr, "stream_group_streams", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_STREAM, "stream", 0,
        KIDS(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, SECTION_ID_STREAM_GROUP_STREAM_TAGS),
        nullptr, "stream_group_stream", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_DISPOSITION, "disposition", 0, NOKIDS, nullptr,
        "stream_group_disposition", nullptr),
    ROW(SECTION_ID_STREAM_GROUP_TAGS, "tags", V, NOKIDS, "tag", "stream_group_tags", nullptr),
    ROW(SECTION_ID_STREAM_GROUPS, "stream_groups", A, KIDS(SECTION_ID_STREAM_GROUP), nullptr,
        nullptr, nullptr),
    ROW(SECTION_ID_ROOT, "root", W,
        KIDS(SECTION_ID_CHAPTERS, SECTION_ID_FORMAT, SECTION_ID_FRAMES, SECTION_ID_PROGRAMS,
             SECTION_ID_STREAM_GROUPS, SECTION_ID_STREAMS, SECTION_ID_PACKETS, SECTION_ID_ERROR,
             SECTION_ID_PROGRAM_VERSION, SECTION_ID_LIBRARY_VERSIONS, SECTION_ID_PIXEL_FORMATS),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAM, "stream", 0,
        KIDS(SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS,
             SECTION_ID_STREAM_SIDE_DATA_LIST),
        nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAM_DISPOSITION, "disposition", 0, NOKIDS, nullptr, "stream_disposition",
        nullptr),
    ROW(SECTION_ID_STREAMS, "streams", A, KIDS(SECTION_ID_STREAM), nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAM_TAGS, "tags", V, NOKIDS, "tag", "stream_tags", nullptr),
    ROW(SECTION_ID_STREAM_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_STREAM_SIDE_DATA),
        "side_data", "stream_side_data_list", nullptr),
    ROW(SECTION_ID_STREAM_SIDE_DATA, "side_data", V | T, NOKIDS, "side_datum", "stream_side_data",
        packet_side_data_type_name),
    ROW(SECTION_ID_SUBTITLE, "subtitle", 0, NOKIDS, nullptr, nullptr, nullptr),
};

#undef W
#undef A
#undef V
#undef T
#undef N

// ---------------------------------------------------------------------------
// Selection.

SectionSelection section_selection[SECTION_COUNT];

// The selection arrays and the catalogue share this range, so one check covers an index into each
// of them. It also rejects -1, the end mark of the child lists.
static bool valid_id(int id)
{
    return id >= 0 && id < SECTION_COUNT;
}

int is_entry_selected(AVTextContext *tctx, const char *key)
{
    // With no context, a level out of range or no section open at the current level, there is
    // nothing to look the key up in, and the answer is 0: the entry is not printed.
    if (!tctx || tctx->level < 0 || tctx->level >= SECTION_MAX_NB_LEVELS ||
        !tctx->open_sections[tctx->level])
        return 0;
    const int id = tctx->open_sections[tctx->level]->id;
    if (!valid_id(id))
        return 0;
    // Show-all is tested first, so an entry list left from an earlier option has no effect while
    // the flag is set. A section with neither prints no entries, even if it is opened because
    // something below it is selected.
    const SectionSelection &sel = section_selection[id];
    // Without AV_DICT_MATCH_CASE the dictionary compares keys without case.
    return sel.show_all_entries || (sel.entries && av_dict_get(sel.entries, key, nullptr, 0));
}

// A non-null dictionary counts as a selection. It becomes non-null once an entry is copied in, and
// section_selection_reset makes it null again.
static bool section_selected_itself(int id)
{
    return section_selection[id].show_all_entries || section_selection[id].entries;
}

// Walks the children depth first and stops at the first selected one. After -show_versions, for
// example, library_versions is not selected itself, but its child library_version is, so the call
// for library_versions returns 1.
int has_selected_descendant(int id)
{
    if (!valid_id(id))
        return 0;
    for (const int *child = sections[id].children_ids; *child != -1; child++) {
        if (!valid_id(*child))
            continue;
        if (section_selected_itself(*child) || has_selected_descendant(*child))
            return 1;
    }
    return 0;
}

// This is the wide test: a selection made through a shared name counts too. "tags=title" selects
// entries in packet_tags, so packets is requested here although the user did not name packets. Use
// section_is_requested_directly where such a match must not count.
int section_is_requested(int id)
{
    return valid_id(id) && (section_selected_itself(id) || has_selected_descendant(id));
}

// Sections that -show_entries named by a name no other section shares. A
// shared name such as "tags" or "side_data" selects entries in every owner
// that is printed anyway; it must not make the prober read and decode the
// whole input just because packets and frames own such sections too.
static bool section_named_alone[SECTION_COUNT];

// The same walk as has_selected_descendant, but over the marks left by match_section instead of
// the selection itself. `id` must be valid, as it indexes the catalogue unchecked; the public
// caller tests it first.
static bool named_alone_below(int id)
{
    for (const int *child = sections[id].children_ids; *child != -1; child++)
        if (valid_id(*child) && (section_named_alone[*child] || named_alone_below(*child)))
            return true;
    return false;
}

// Trace for packets: "tags=title" matches nine rows, so no mark is set and the result is 0.
// "packet_tags=title" matches one row, whose mark is found on the way packets, packet,
// packet_tags, and the result is 1. -show_packets gives 1 through the show-all flag of packets
// itself.
int section_is_requested_directly(int id)
{
    return valid_id(id) && (section_selected_itself(id) || section_named_alone[id] ||
                            named_alone_below(id));
}

void select_subtree_all(int id)
{
    select_subtree_entries(id, 1, nullptr);
}

// With `show_all` the whole subtree is switched on and `entries` is ignored. Without it only the
// section `id` changes and its children keep their state. `entries` stays the caller's: its pairs
// are copied.
void select_subtree_entries(int id, int show_all, const AVDictionary *entries)
{
    if (!valid_id(id))
        return;
    // Only the flag is set, and an existing entry dictionary stays allocated until the reset. The
    // recursive call checks each child id itself, so the loop need not.
    if (show_all) {
        section_selection[id].show_all_entries = 1;
        for (const int *child = sections[id].children_ids; *child != -1; child++)
            select_subtree_entries(*child, 1, nullptr);
    } else {
        // Clearing the flag lets a later entry list narrow an earlier show-all; otherwise the flag
        // would hide the list. The copy adds to entries already there, so two lists for one
        // section are merged.
        section_selection[id].show_all_entries = 0;
        av_dict_copy(&section_selection[id].entries, entries, 0);
    }
}

// The name marks have to be cleared with the selection. If they stayed,
// section_is_requested_directly would keep answering 1 for a section selected before the reset.
void section_selection_reset(void)
{
    for (SectionSelection &sel : section_selection) {
        av_dict_free(&sel.entries);
        sel.show_all_entries = 0;
    }
    for (bool &named : section_named_alone)
        named = false;
}

// Applies one section selector: every section whose name or unique
// name equals `name` (with case). Returns the number matched.
static int match_section(const char *name, int show_all, AVDictionary *entries)
{
    int matches = 0;
    // Remembers the row so that it can be marked after the loop, once it is known that no other
    // row has the same name.
    int last_match = -1;
    for (int i = 0; i < SECTION_COUNT; i++) {
        const AVTextSection *section = &sections[i];
        // A section without a unique name is compared by its plain name only. "stream" therefore
        // matches three rows: stream, program_stream and stream_group_stream. "program_stream"
        // matches just one.
        if (strcmp(section->name, name) != 0 &&
            !(section->unique_name && strcmp(section->unique_name, name) == 0))
            continue;
        av_log(nullptr, AV_LOG_DEBUG, "'%s' matches section with unique name '%s'\n", name,
               section->unique_name ? section->unique_name : section->name);
        matches++;
        last_match = i;
        // The flag is overwritten, not combined, so the order of options matters. -show_streams
        // followed by "stream=index" leaves only index in the stream section, while its tags and
        // disposition stay fully shown. In the opposite order the show-all wins.
        section_selection[i].show_all_entries = show_all;
        if (show_all) {
            for (const int *child = section->children_ids; *child != -1; child++)
                select_subtree_entries(*child, 1, nullptr);
        } else {
            // Each matching section gets its own copy, because one list may serve several sections
            // and handle_show_entries_option frees its dictionary after this call.
            av_dict_copy(&section_selection[i].entries, entries, 0);
        }
    }
    // The mark is set for a show-all selector and for an entry list alike; what counts is that the
    // name fits exactly one row.
    if (matches == 1)
        section_named_alone[last_match] = true;
    return matches;
}

// Reads selectors separated by ':', each a section name with an optional '=' and a comma list of
// entries. "stream=index,codec_name:format" first selects two entries in the three "stream"
// sections, then the whole format section with its tags. The result is the match count of the last
// selector, here 1, so success is positive. A null or empty argument gives 0, and an error gives a
// negative code.
int handle_show_entries_option(void *optctx, const char *opt, const char *arg)
{
    const char *p = arg ? arg : "";
    int ret = 0;

    while (*p) {
        AVDictionary *entries = nullptr;
        int show_all = 0;
        // The token is newly allocated and must be freed on every path. `p` is left on the
        // delimiter, or on the final zero, and that decides the next step.
        char *section_name = av_get_token(&p, "=:");
        // An empty name (as in "=a" or "a::b") is as missing as no token.
        if (!section_name || !*section_name) {
            av_log(nullptr, AV_LOG_ERROR, "Missing section name for option '%s'\n", opt);
            av_free(section_name);
            return AVERROR(EINVAL);
        }

        // The presence of '=' chooses between an entry list and show-all, not whether entries
        // follow. "format=" thus yields an empty list and does not turn on show-all.
        if (*p == '=') {
            p++;
            while (*p && *p != ':') {
                char *entry = av_get_token(&p, ",:");
                if (!entry)
                    break;
                // Logged before the insertion, because the dictionary then owns the string.
                av_log(nullptr, AV_LOG_VERBOSE,
                       "Adding '%s' to the entries to show in section '%s'\n", entry,
                       section_name);
                // The flag hands `entry` over without a copy, so it must not be freed here. Only
                // the keys matter: is_entry_selected just asks whether a key is present. A
                // repeated entry replaces the earlier one.
                av_dict_set(&entries, entry, "", AV_DICT_DONT_STRDUP_KEY);
                if (*p == ',')
                    p++;
            }
        } else {
            show_all = 1;
        }

        ret = match_section(section_name, show_all, entries);
        // A name that fits no row is an error, not an empty selection. Selectors to its left have
        // already been applied and are not undone.
        if (ret == 0) {
            av_log(nullptr, AV_LOG_ERROR, "No match for section '%s'\n", section_name);
            ret = AVERROR(EINVAL);
        }
        av_dict_free(&entries);
        av_free(section_name);
        // Both allocations are released before this exit, so success and failure share one
        // clean-up.
        if (ret <= 0)
            break;
        // Steps over the ':' between selectors. At the end of the string `p` must stay, or the
        // loop would read beyond the final zero.
        if (*p)
            p++;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// -sections

static void print_section_tree_row(int id, int depth)
{
    // The four columns follow the legend that handle_sections_option prints first. The
    // numbered-by-type flag has no column.
    const AVTextSection *section = &sections[id];
    printf("%c%c%c%c", section->flags & SECTION_FLAG_WRAPPER ? 'W' : '.',
           section->flags & SECTION_FLAG_ARRAY ? 'A' : '.',
           section->flags & SECTION_FLAG_VARIABLE_FIELDS ? 'V' : '.',
           section->flags & SECTION_FLAG_HAS_TYPE ? 'T' : '.');
    // The width pads a single space to four columns per level. Width 0 still prints that space, so
    // the name follows 3 spaces at the root, 6 at depth 1 and 10 at depth 2.
    printf("%*c  %s", depth * 4, ' ', section->name);
    if (section->unique_name)
        printf("/%s", section->unique_name);
    printf("\n");
    for (const int *child = section->children_ids; *child != -1; child++)
        if (valid_id(*child))
            print_section_tree_row(*child, depth + 1);
}

int handle_sections_option(void *optctx, const char *opt, const char *arg)
{
    puts("Sections:\n"
         "W... = Section is a wrapper (contains other sections, no local entries)\n"
         ".A.. = Section contains an array of elements of the same type\n"
         "..V. = Section may contain a variable number of fields with variable keys\n"
         "...T = Section contain a unique type\n"
         "FLAGS NAME/UNIQUE_NAME\n"
         "----");
    // The walk starts at the root, so only sections reachable through child lists are shown.
    print_section_tree_row(SECTION_ID_ROOT, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// -show_* options.

#define SHOW_HANDLER(fn, body)                                        \
    int fn(void *optctx, const char *opt, const char *arg)            \
    {                                                                 \
        body;                                                         \
        return 0;                                                     \
    }

// These handlers mark the outer section as show-all and then select the subtree of its element;
// the frames handler loops because that list has two element kinds, frame and subtitle. A handler
// body is a macro argument: braces do not protect commas, so a comma outside parentheses would
// split the argument and break the build. The handlers ignore their arguments and return 0.
SHOW_HANDLER(handle_show_chapters_option, {
    section_selection[SECTION_ID_CHAPTERS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_CHAPTER);
})
SHOW_HANDLER(handle_show_error_option, { section_selection[SECTION_ID_ERROR].show_all_entries = 1; })
SHOW_HANDLER(handle_show_format_option, {
    section_selection[SECTION_ID_FORMAT].show_all_entries = 1;
    select_subtree_all(SECTION_ID_FORMAT_TAGS);
})
SHOW_HANDLER(handle_show_frames_option, {
    section_selection[SECTION_ID_FRAMES].show_all_entries = 1;
    for (const int *child = sections[SECTION_ID_FRAMES].children_ids; *child != -1; child++)
        select_subtree_all(*child);
})
SHOW_HANDLER(handle_show_library_versions_option, {
    section_selection[SECTION_ID_LIBRARY_VERSIONS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_LIBRARY_VERSION);
})
SHOW_HANDLER(handle_show_packets_option, {
    section_selection[SECTION_ID_PACKETS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_PACKET);
})
SHOW_HANDLER(handle_show_pixel_formats_option, {
    section_selection[SECTION_ID_PIXEL_FORMATS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_PIXEL_FORMAT);
})
SHOW_HANDLER(handle_show_program_version_option,
             { section_selection[SECTION_ID_PROGRAM_VERSION].show_all_entries = 1; })
SHOW_HANDLER(handle_show_programs_option, {
    section_selection[SECTION_ID_PROGRAMS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_PROGRAM);
})
SHOW_HANDLER(handle_show_stream_groups_option, {
    section_selection[SECTION_ID_STREAM_GROUPS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_STREAM_GROUP);
})
SHOW_HANDLER(handle_show_streams_option, {
    section_selection[SECTION_ID_STREAMS].show_all_entries = 1;
    select_subtree_all(SECTION_ID_STREAM);
})
// Only the two leaves: library_versions is printed because it then has a
// selected descendant.
SHOW_HANDLER(handle_show_versions_option, {
    section_selection[SECTION_ID_PROGRAM_VERSION].show_all_entries = 1;
    section_selection[SECTION_ID_LIBRARY_VERSION].show_all_entries = 1;
})
