// The descriptive side of an output file: metadata maps, chapters and the
// automatic metadata copies, stream groups (not available here), programs,
// -metadata values, dispositions and the forced-key-frame settings.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

// Builds the descriptive parts of an output's AVFormatContext from the options of its file group.
// The setup functions are separate steps that share of->fc and the option record; each returns 0,
// or a negative error code at the first problem. Order matters between them: -metadata values, and
// key frames given as "chapters", look at the chapters and programs already in of->fc, so these
// must have been created before. Copies made by maps and defaults keep keys that are already
// there, while -metadata values replace or delete them.
int64_t ts_add_saturated(int64_t a, int64_t b)
{
    // The test comes before the addition because signed overflow is undefined. With a = INT64_MAX
    // - 5 and b = 10, a is greater than INT64_MAX - 10, so the result is INT64_MAX. The
    // subtraction cannot overflow since b is positive here.
    if (b > 0 && a > INT64_MAX - b)
        return INT64_MAX;
    // The mirror case: INT64_MIN - b cannot overflow because b is below zero. A zero b passes both
    // tests and reaches the plain sum.
    if (b < 0 && a < INT64_MIN - b)
        return INT64_MIN;
    return a + b;
}

int disposition_eval(const char *text, int *disposition)
{
    // The stream's class is not reachable through the stream itself in this
    // library version: evaluate the flag text on a stand-in object.
    const AVClass *cls = av_stream_get_class();
    const AVOption *o = av_opt_find2(&cls, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ,
                                     nullptr);
    if (!o)
        return AVERROR_OPTION_NOT_FOUND;
    // The current flags are the starting value: "+forced" adds a bit to them, "-default" removes
    // one, and "forced" without a sign replaces them. Working on a copy leaves *disposition as it
    // was when the text does not parse.
    int v = *disposition;
    int ret = av_opt_eval_flags(&cls, o, text, &v);
    if (ret < 0)
        return ret;
    *disposition = v;
    return 0;
}

// Splits a specifier such as "g", "s:a:0", "c:2" or "p:1" by its first letter; an empty one means
// global. On success *type is set, but *index and *stream_spec are written only for the letters
// that use them, so a caller must initialise both.
int metadata_spec_parse(void *logctx, const char *arg, char *type, int *index,
                        const char **stream_spec)
{
    if (*arg) {
        *type = *arg;
        switch (*arg) {
        case 'g':
            break;
        case 's':
            if (*(++arg) && *arg != ':') {
                av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
                return AVERROR(EINVAL);
            }
            *stream_spec = *arg == ':' ? arg + 1 : "";
            break;
        case 'c':
        case 'p':
            // "c:3" stores 3, while a bare "c" leaves *index as the caller set it, which is 0 for
            // the callers here. The range is checked later, against the context the index is used
            // on.
            if (*(++arg) == ':')
                *index = (int)strtol(++arg, nullptr, 0);
            break;
        default:
            av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %c.\n", *arg);
            return AVERROR(EINVAL);
        }
    } else
        *type = 'g';
    return 0;
}

// ---------------------------------------------------------------------------
// Metadata mapped between files, streams, chapters and programs
// (-map_metadata, -map_chapters), and what is copied by default.

struct MetadataManual {
    // Set when a map takes over the global metadata, which stops the automatic copy from the first
    // input.
    int global;
    // Set when a map takes over stream metadata, which stops the copy from each input stream to
    // its output stream.
    int streams;
    // Set to have the chapters copied without their metadata; the chapters themselves are still
    // copied.
    int chapters;
};

// Hands back the address of the dictionary pointer, not the dictionary, because av_dict_copy has
// to allocate one when the pointer is still null. For type 's' it succeeds and leaves *meta alone,
// since metadata_map_one looks through the streams itself.
static int metadata_dict_pick(OutputFile *of, AVFormatContext *ctx, char type, int idx,
                              AVDictionary ***meta)
{
    switch (type) {
    case 'g':
        *meta = &ctx->metadata;
        break;
    case 'c':
        if (idx < 0 || idx >= (int)ctx->nb_chapters) {
            av_log(of, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
                   "chapter", idx);
            return AVERROR(EINVAL);
        }
        *meta = &ctx->chapters[idx]->metadata;
        break;
    case 'p':
        if (idx < 0 || idx >= (int)ctx->nb_programs) {
            av_log(of, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
                   "program", idx);
            return AVERROR(EINVAL);
        }
        *meta = &ctx->programs[idx]->metadata;
        break;
    default:
        break;
    }
    return 0;
}

// Applies one -map_metadata entry. Both specifiers are parsed and the flags in mm updated before
// any copying, so a null ic still has its effect on the defaults. Keys the destination already has
// are kept, so of two maps that carry the same key the earlier one wins.
static int metadata_map_one(OutputFile *of, AVFormatContext *ic, const char *outspec,
                            const char *inspec, MetadataManual *mm)
{
    AVFormatContext *oc = of->fc;
    AVDictionary **meta_in = nullptr, **meta_out = nullptr;
    char type_in, type_out;
    const char *istream_spec = nullptr, *ostream_spec = nullptr;
    int idx_in = 0, idx_out = 0;
    int ret;

    ret = metadata_spec_parse(of, inspec, &type_in, &idx_in, &istream_spec);
    if (ret < 0)
        return ret;
    ret = metadata_spec_parse(of, outspec, &type_out, &idx_out, &ostream_spec);
    if (ret < 0)
        return ret;

    // An empty output specifier counts as global and as streams. A plain "-map_metadata 1"
    // therefore stops both automatic copies, although the copy below moves only the global
    // dictionary.
    if (type_in == 'g' || type_out == 'g' || !*outspec)
        mm->global = 1;
    if (type_in == 's' || type_out == 's' || !*outspec)
        mm->streams = 1;
    // Mapping the global metadata leaves the chapters' own titles alone; only
    // a map that names chapters, or one that turns the copies off, does not.
    if (type_in == 'c' || type_out == 'c' || (!*outspec && !ic))
        mm->chapters = 1;

    // a negative input index only turns the automatic copies off
    if (!ic)
        return 0;

    ret = metadata_dict_pick(of, ic, type_in, idx_in, &meta_in);
    if (ret < 0)
        return ret;
    ret = metadata_dict_pick(of, oc, type_out, idx_out, &meta_out);
    if (ret < 0)
        return ret;

    // The first matching stream supplies the metadata and later matches are not looked at. For
    // this type meta_in is still null here, which is how the test after the loop knows that
    // nothing matched.
    if (type_in == 's') {
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            ret = stream_spec_check(ic, ic->streams[i], istream_spec);
            if (ret > 0) {
                meta_in = &ic->streams[i]->metadata;
                break;
            } else if (ret < 0)
                return ret;
        }
        if (!meta_in) {
            av_log(of, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n",
                   istream_spec);
            return AVERROR(EINVAL);
        }
    }

    // On the output side every matching stream receives the copy, and a specifier that matches no
    // stream is not an error.
    if (type_out == 's') {
        for (unsigned i = 0; i < oc->nb_streams; i++) {
            ret = stream_spec_check(oc, oc->streams[i], ostream_spec);
            if (ret > 0)
                av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
            else if (ret < 0)
                return ret;
        }
    } else
        av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
    return 0;
}

// Copies the chapters that overlap the output's time window, moved to output time and cut to the
// window. It relies on the input's chapters being ordered by start, because the first one beyond
// the window ends the loop.
static int chapters_copy(InputFile *ifile, OutputFile *of, int copy_metadata)
{
    AVFormatContext *is = ifile->ctx;
    AVFormatContext *os = of->fc;

    for (unsigned i = 0; i < is->nb_chapters; i++) {
        AVChapter *in_ch = is->chapters[i];
        int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
        // The shift is counted in the chapter's own time base. With of->start_time at 10 s,
        // ts_offset 0 and a time base of 1/1000, ts_off is 10000, so a chapter from 8000 to 15000
        // becomes 0 to 5000.
        int64_t ts_off = av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
        // INT64_MAX means no limit and must not be rescaled, or it would turn into an ordinary
        // finite time.
        int64_t rt = (of->recording_time == INT64_MAX)
                         ? INT64_MAX
                         : av_rescale_q(of->recording_time, AV_TIME_BASE_Q, in_ch->time_base);

        // A chapter that ends before the window is skipped, as later ones may still overlap. One
        // that ends exactly at ts_off is kept with length zero.
        if (in_ch->end < ts_off)
            continue;
        // without a recording time there is no upper limit
        if (rt != INT64_MAX && in_ch->start > ts_add_saturated(rt, ts_off))
            break;

        AVChapter *out_ch = (AVChapter *)av_mallocz(sizeof(AVChapter));
        if (!out_ch)
            return AVERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        out_ch->start = FFMAX(0, in_ch->start - ts_off);
        out_ch->end = FFMIN(rt, in_ch->end - ts_off);
        if (copy_metadata)
            av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
        // The result goes to a separate pointer because a failed reallocation leaves the old array
        // valid and still owned by os.
        AVChapter **grown = (AVChapter **)av_realloc_array(os->chapters, os->nb_chapters + 1,
                                                           sizeof(*grown));
        if (grown) {
            os->chapters = grown;
            os->chapters[os->nb_chapters++] = out_ch;
        } else {
            // The chapter is not in the array yet, so os would never free it.
            av_dict_free(&out_ch->metadata);
            av_free(out_ch);
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

int output_file_metadata_setup(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;
    MetadataManual mm = {0, 0, 0};
    int ret;

    // The maps run first because they decide, through mm, whether chapter metadata is copied and
    // which defaults below still apply.
    for (int i = 0; i < o->metadata_map.nb_opt; i++) {
        char *p;
        // In a value such as "0:s:1" strtol stops at the colon, and p + 1 passes "s:1" on. A
        // negative number passes the range check and reaches metadata_map_one as a null context.
        int in_file_index = (int)strtol(o->metadata_map.opt[i].value.str, &p, 0);
        if (in_file_index >= nb_input_files) {
            av_log(of, AV_LOG_FATAL,
                   "Invalid input file index %d while processing metadata maps\n", in_file_index);
            return AVERROR(EINVAL);
        }
        ret = metadata_map_one(of, in_file_index >= 0 ? input_files[in_file_index]->ctx : nullptr,
                               o->metadata_map.opt[i].spec_text, *p ? p + 1 : p, &mm);
        if (ret < 0)
            return ret;
    }

    int chapters_input_file = o->chapters_input_file;
    // INT_MAX is the value per_file_options_reset stores, so it means that -map_chapters was not
    // given; the first input that has chapters is then used, or none. Any other index this large
    // is the user's mistake. A negative index skips the copy.
    if (chapters_input_file >= nb_input_files) {
        if (chapters_input_file == INT_MAX) {
            chapters_input_file = -1;
            for (int i = 0; i < nb_input_files; i++)
                if (input_files[i]->ctx && input_files[i]->ctx->nb_chapters) {
                    chapters_input_file = i;
                    break;
                }
        } else {
            av_log(of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n",
                   chapters_input_file);
            return AVERROR(EINVAL);
        }
    }
    if (chapters_input_file >= 0) {
        ret = chapters_copy(input_files[chapters_input_file], of, !mm.chapters);
        if (ret < 0)
            return ret;
    }

    if (!mm.global && nb_input_files && input_files[0]->ctx) {
        av_dict_copy(&oc->metadata, input_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
        // A null value makes av_dict_set delete the key. The input's duration no longer holds when
        // a recording time limits the output; the keys below are dropped in any case, as they
        // describe the input file.
        if (of->recording_time != INT64_MAX)
            av_dict_set(&oc->metadata, "duration", nullptr, 0);
        av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
        av_dict_set(&oc->metadata, "company_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_version", nullptr, 0);
    }
    if (!mm.streams) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            // An output stream without an input stream has no metadata to inherit.
            if (!ost->ist)
                continue;
            av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Stream groups: the installed libraries cannot make them.

int output_file_stream_groups_setup(OutputFile *of, PerFileOptions *o)
{
    // Empty values are passed over; the first one with text ends the setup with ENOSYS.
    for (int i = 0; i < o->stream_groups.nb_opt; i++) {
        const char *v = o->stream_groups.opt[i].value.str;
        if (!v || !*v)
            continue;
        av_log(of, AV_LOG_ERROR, "Stream groups are not supported by the installed media libraries.\n");
        return AVERROR(ENOSYS);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Programs (-program).

static int stream_index_parse(const char *text, int nb_streams, int *out)
{
    char *end = nullptr;
    // strtoll reports overflow through errno and leaves an old value there on success, so it has
    // to be cleared first.
    errno = 0;
    long long v = strtoll(text, &end, 0);
    // Empty text, trailing characters as in "3x", overflow and indices past the last stream are
    // refused. With four streams only 0 to 3 pass, so the cast to int loses nothing.
    if (!*text || *end || errno || v < 0 || v >= nb_streams)
        return AVERROR(EINVAL);
    *out = (int)v;
    return 0;
}

// Handles values such as "title=News:program_num=5:st=0:st=1". They are parsed with
// AV_DICT_MULTIKEY because st may be repeated. The output streams must exist already, since the
// indices are checked against oc->nb_streams. Every way out of an iteration frees dict.
int output_file_programs_setup(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;

    for (int i = 0; i < o->program.nb_opt; i++) {
        AVDictionary *dict = nullptr;
        const AVDictionaryEntry *e;
        AVProgram *program;
        // Without program_num the programs are numbered from 1 in the order of the options.
        int ret, progid = i + 1;

        ret = av_dict_parse_string(&dict, o->program.opt[i].value.str, "=", ":", AV_DICT_MULTIKEY);
        if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error parsing program specification %s\n",
                   o->program.opt[i].value.str);
            av_dict_free(&dict);
            return ret;
        }

        // The entry is removed once read, so the key check below needs to know only st and title.
        e = av_dict_get(dict, "program_num", nullptr, 0);
        if (e) {
            progid = (int)strtol(e->value, nullptr, 0);
            av_dict_set(&dict, e->key, nullptr, 0);
        }

        // every key and every stream index is checked before the program
        // exists, so a wrong -program value leaves nothing half made
        e = nullptr;
        while ((e = av_dict_iterate(dict, e))) {
            if (strcmp(e->key, "st") && strcmp(e->key, "title")) {
                av_log(of, AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
                av_dict_free(&dict);
                return AVERROR(EINVAL);
            }
        }
        std::vector<int> streams;
        e = nullptr;
        // Passing the previous entry back makes av_dict_get go on after it, so each st entry is
        // seen once.
        while ((e = av_dict_get(dict, "st", e, 0))) {
            int st_num;
            if (stream_index_parse(e->value, (int)oc->nb_streams, &st_num) < 0) {
                av_log(of, AV_LOG_FATAL, "Invalid stream index %s for a program\n",
                       e->value);
                av_dict_free(&dict);
                return AVERROR(EINVAL);
            }
            streams.push_back(st_num);
        }

        // av_new_program returns the existing program when the id is already in use, so two values
        // with the same program_num add their streams to one program.
        program = av_new_program(oc, progid);
        if (!program) {
            av_dict_free(&dict);
            return AVERROR(ENOMEM);
        }
        e = av_dict_get(dict, "title", nullptr, 0);
        if (e)
            av_dict_set(&program->metadata, e->key, e->value, 0);
        for (int st_num : streams)
            av_program_add_stream_index(oc, progid, st_num);
        av_dict_free(&dict);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Metadata values given with -metadata.

int output_file_metadata_values_apply(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;

    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const char *text = o->metadata.opt[i].value.str;
        // The first '=' splits the text: "comment=a=b" gives the key "comment" and the value
        // "a=b".
        const char *eq = strchr(text, '=');
        if (!eq) {
            av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", text);
            return AVERROR(EINVAL);
        }
        std::string key(text, eq - text);
        const char *val = eq + 1;
        char type;
        int index = 0;
        const char *stream_spec = nullptr;
        int ret = metadata_spec_parse(of, o->metadata.opt[i].spec_text, &type, &index, &stream_spec);
        if (ret < 0)
            return ret;

        if (type == 's') {
            for (unsigned j = 0; j < oc->nb_streams; j++) {
                ret = stream_spec_check(oc, oc->streams[j], stream_spec);
                // A null value deletes the key, so "title=" removes a title that was copied
                // earlier instead of storing an empty one. The same holds for the other targets
                // below.
                if (ret > 0)
                    av_dict_set(&oc->streams[j]->metadata, key.c_str(), *val ? val : nullptr, 0);
                else if (ret < 0)
                    return ret;
            }
        } else {
            AVDictionary **m;
            switch (type) {
            case 'g':
                m = &oc->metadata;
                break;
            case 'c':
                // The index counts output chapters. If chapters_copy left out the input's first
                // chapter, index 0 is the input's second.
                if (index < 0 || index >= (int)oc->nb_chapters) {
                    av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
                    return AVERROR(EINVAL);
                }
                m = &oc->chapters[index]->metadata;
                break;
            case 'p':
                if (index < 0 || index >= (int)oc->nb_programs) {
                    av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
                    return AVERROR(EINVAL);
                }
                m = &oc->programs[index]->metadata;
                break;
            default:
                av_log(of, AV_LOG_FATAL, "Invalid metadata specifier %s.\n",
                       o->metadata.opt[i].spec_text);
                return AVERROR(EINVAL);
            }
            av_dict_set(m, key.c_str(), *val ? val : nullptr, 0);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Dispositions (-disposition) and the default marks.

int output_file_dispositions_setup(OutputFile *of, PerFileOptions *o)
{
    // Two passes are needed, because the automatic marks depend on how many streams of a type the
    // whole file has. A single -disposition on any stream turns the automatic marks off for all of
    // them.
    int nb_streams[AVMEDIA_TYPE_NB] = {0};
    int have_default[AVMEDIA_TYPE_NB] = {0};
    int have_manual = 0;
    std::vector<const char *> dispositions(of->nb_streams, nullptr);

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        int t = ost->type;
        // AVMEDIA_TYPE_UNKNOWN is -1 and would index in front of the arrays.
        if (t >= 0 && t < AVMEDIA_TYPE_NB)
            nb_streams[t]++;
        per_stream_option_pick_string(ost, &o->disposition, of->fc, ost->st, &dispositions[i]);
        have_manual |= !!dispositions[i];
        ost->st->disposition = 0;
        if (ost->ist) {
            ost->st->disposition = ost->ist->st->disposition;
            if ((ost->st->disposition & AV_DISPOSITION_DEFAULT) && t >= 0 && t < AVMEDIA_TYPE_NB)
                have_default[t] = 1;
        }
    }

    if (have_manual) {
        for (int i = 0; i < of->nb_streams; i++) {
            if (!dispositions[i])
                continue;
            // The inherited flags are the starting value, so "+forced" keeps what came from the
            // input.
            int d = of->streams[i]->st->disposition;
            int ret = disposition_eval(dispositions[i], &d);
            if (ret < 0)
                return ret;
            of->streams[i]->st->disposition = d;
        }
    } else {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            int t = ost->type;
            if (t < 0 || t >= AVMEDIA_TYPE_NB)
                continue;
            // A lone stream of its type gets no mark, nor does a type whose input already had a
            // default. With an attached picture and two films as video streams 0, 1 and 2, stream
            // 0 is passed over, stream 1 is marked, and have_default then stops stream 2.
            if (nb_streams[t] < 2 || have_default[t] ||
                (ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;
            ost->st->disposition |= AV_DISPOSITION_DEFAULT;
            have_default[t] = 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Forced key frames (-force_key_frames).

static const char *const forced_keyframes_const_names[] = {
    "n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr,
};

// Turns a list such as "5,chapters-0.1,1:30" into a sorted array of microsecond times that kf
// owns. The times are gathered in a vector first, so an item that does not parse leaves kf
// untouched.
static int forced_key_frames_parse(OutputStream *ost, KeyframeForcing *kf, AVFormatContext *fc,
                                   const char *spec)
{
    std::vector<int64_t> pts;
    std::string s(spec);
    size_t pos = 0;

    while (true) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // An offset may follow the word directly. In "chapters-0.1" the text from position 8 is
        // "-0.1", which parses to -100000 microseconds and is added to each chapter start.
        if (item.compare(0, 8, "chapters") == 0) {
            int64_t t = 0;
            if (item.size() > 8) {
                int ret = av_parse_time(&t, item.c_str() + 8, 1);
                if (ret < 0) {
                    av_log(ost, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", item.c_str() + 8);
                    return ret;
                }
            }
            // nb_pts is an int, so the total must not pass INT_MAX. Subtracting on the right side
            // keeps the check itself from overflowing.
            if (fc->nb_chapters > (unsigned)INT_MAX - pts.size())
                return AVERROR(ERANGE);
            for (unsigned j = 0; j < fc->nb_chapters; j++) {
                const AVChapter *c = fc->chapters[j];
                int64_t start = av_rescale_q(c->start, c->time_base, AV_TIME_BASE_Q);
                int64_t v = ts_add_saturated(start, t);
                // A saturated sum means that the offset pushed the time out of range, so it is
                // reported and not stored as a time.
                if (v == INT64_MAX || v == INT64_MIN) {
                    av_log(ost, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", item.c_str() + 8);
                    return AVERROR(ERANGE);
                }
                pts.push_back(v);
            }
        } else {
            int64_t t;
            int ret = av_parse_time(&t, item.c_str(), 1);
            if (ret < 0) {
                av_log(ost, AV_LOG_ERROR, "Invalid keyframe time: %s\n", item.c_str());
                return ret;
            }
            if (pts.size() >= (size_t)INT_MAX)
                return AVERROR(ERANGE);
            pts.push_back(t);
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }

    std::sort(pts.begin(), pts.end());
    // At least one element is requested, so a null result means failure even when "chapters" meets
    // a file without chapters.
    kf->pts = (int64_t *)av_malloc_array(pts.size() ? pts.size() : 1, sizeof(int64_t));
    if (!kf->pts)
        return AVERROR(ENOMEM);
    std::copy(pts.begin(), pts.end(), kf->pts);
    kf->nb_pts = (int)pts.size();
    return 0;
}

int output_file_keyframes_setup(OutputFile *of, PerFileOptions *o)
{
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        const char *forced_keyframes = nullptr;
        int ret;

        per_stream_option_pick_string(ost, &o->forced_key_frames, of->fc, ost->st,
                                      &forced_keyframes);
        // Forcing needs an encoder, so a stream that is merely copied is passed over, as are audio
        // and subtitles.
        if (!(ost->type == AVMEDIA_TYPE_VIDEO && ost->enc && forced_keyframes))
            continue;

        if (!strncmp(forced_keyframes, "expr:", 5)) {
            ret = av_expr_parse(&ost->kf.pexpr, forced_keyframes + 5, forced_keyframes_const_names,
                                nullptr, nullptr, nullptr, nullptr, 0, nullptr);
            if (ret < 0) {
                av_log(ost, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n",
                       forced_keyframes + 5);
                av_log(of, AV_LOG_FATAL, "Error processing forced keyframes\n");
                return ret;
            }
            // No frame has been seen yet: the counts start at 0, and the values about the previous
            // forced frame are NAN, which an expression can test with isnan.
            ost->kf.expr_const_values[FKF_N] = 0;
            ost->kf.expr_const_values[FKF_N_FORCED] = 0;
            ost->kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
            ost->kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;
        } else if (!strcmp(forced_keyframes, "source")) {
            ost->kf.mode = KF_FORCE_SOURCE;
        } else if (!strcmp(forced_keyframes, "scd_metadata")) {
            ost->kf.mode = KF_FORCE_SCD_METADATA;
        } else {
            ret = forced_key_frames_parse(ost, &ost->kf, of->fc, forced_keyframes);
            if (ret < 0) {
                av_log(of, AV_LOG_FATAL, "Error processing forced keyframes\n");
                return ret;
            }
        }
    }
    return 0;
}
