// "tavlo": the composition the runner's arguments describe. Clips are
// `id[:arg]` (a producer of the repository) or a media file path, each
// followed by its name=value properties; -track starts another track,
// -blank N leaves a gap of N frames, -group name=value... collects
// properties for the consumer, and a clip ending in ".tavlo" is an argument
// file (one argument per line) played as a nested composition. The runner's
// own options are skipped; any other option is refused so that nothing the
// user asked for is silently dropped.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorv_log.h"
#include "zorv_multitrack.h"
#include "zorv_producer.h"
#include "zorv_repository.h"
#include "zorv_services.h"

namespace {

// Argument files being read, innermost last: one that is already open is
// including itself.
std::vector<std::string> open_files;
// Stops long chains of different files, which the check for a file including itself can't catch.
const size_t max_nesting = 16;

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

// Options of the runner and how many arguments after them they take:
// -1 means "the next one unless it starts with '-'".
int runner_option_arguments(const char *a)
{
    static const char *const alone[] = {"-progress", "-progress2", "-silent", "-quiet", "-verbose",
                                        "-timings", "-debug", "-getc", "-setlocale", "-jack"};
    for (const char *o : alone)
        if (!strcmp(a, o))
            return 0;
    if (!strcmp(a, "-profile") || !strcmp(a, "-loglevel"))
        return 1;
    if (!strcmp(a, "-serialise") || !strcmp(a, "-repository"))
        return -1;
    // Tells parse that this isn't a runner option, so it goes on to test the composition's own.
    return INT_MIN;
}

// Collects the composition while the arguments are read. It owns the multitrack and the group
// until they are handed to the finished producer, so leaving early on an error closes every clip
// added so far.
struct Builder {
    zorv_profile profile;
    zorv_multitrack mt = new zorv_multitrack_s;
    zorv_properties group = nullptr;
    zorv_producer last_clip = nullptr;
    zorv_producer first_clip = nullptr;
    bool failed = false;

    ~Builder()
    {
        zorv_multitrack_close(mt);
        zorv_properties_close(group);
    }

    zorv_multitrack_track &track()
    {
        // The first track is made on demand: clips need no -track before them, and a leading
        // -track doesn't leave an empty track behind.
        if (mt->tracks.empty())
            mt->tracks.emplace_back();
        return mt->tracks.back();
    }

    void fail(const char *format, const char *what)
    {
        zorv_log(ZORV_LOG_ERROR, format, what);
        failed = true;
    }
};

zorv_producer make_clip(zorv_profile profile, const char *arg);

zorv_producer read_argument_file(zorv_profile profile, const char *path)
{
    // The resolved path is compared rather than the given one, so a file reached through a link or
    // another relative path is still recognised.
    char *real = realpath(path, nullptr);
    if (!real) {
        zorv_log(ZORV_LOG_ERROR, "tavlo: cannot open argument file %s\n", path);
        return nullptr;
    }
    std::string key = real;
    free(real);
    // Only files still being read are in the list, so the same file may be used twice side by
    // side.
    for (const std::string &f : open_files)
        if (f == key) {
            zorv_log(ZORV_LOG_ERROR, "tavlo: argument file %s includes itself\n", path);
            return nullptr;
        }
    if (open_files.size() >= max_nesting) {
        zorv_log(ZORV_LOG_ERROR, "tavlo: argument files nested too deeply at %s\n", path);
        return nullptr;
    }
    FILE *f = fopen(path, "r");
    if (!f) {
        zorv_log(ZORV_LOG_ERROR, "tavlo: cannot open argument file %s\n", path);
        return nullptr;
    }
    std::vector<std::string> lines;
    std::string line;
    int c;
    // Line ends with or without a carriage return are accepted and empty lines are skipped; a last
    // line without a line end is added after the loop.
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += (char)c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    fclose(f);
    // The pointers lead into the strings of lines, which must stay unchanged until the nested
    // composition has been built.
    std::vector<char *> argv;
    for (std::string &l : lines)
        argv.push_back(l.data());
    argv.push_back(nullptr);
    // The entry has to be there during the call, because nested argument files come back to this
    // function through make_clip.
    open_files.push_back(key);
    zorv_producer p = zorv_producer_tavlo_create(profile, argv.data());
    open_files.pop_back();
    return p;
}

zorv_producer make_clip(zorv_profile profile, const char *arg)
{
    if (ends_with(arg, ".tavlo"))
        return read_argument_file(profile, arg);
    const char *colon = strchr(arg, ':');
    // "color:red" becomes id color with argument red. If the part before the colon isn't a known
    // producer, the whole text is taken as a media file, so paths may contain colons. The id tavlo
    // is left out because its creator expects an argument list, not a string.
    std::string id = colon ? std::string(arg, colon - arg) : std::string(arg);
    if (zorv_repository_has_producer(id.c_str()) && id != "tavlo")
        return zorv_factory_producer(profile, id.c_str(), (void *)(colon ? colon + 1 : nullptr));
    return zorv_factory_producer(profile, "avformat", (void *)arg);
}

void add_clip(Builder &b, zorv_producer clip)
{
    // In and length stay 0 for now, since properties that follow the clip can still change its
    // points.
    zorv_multitrack_entry e;
    e.clip = clip;
    b.track().entries.push_back(e);
    b.last_clip = clip;
    if (!b.first_clip)
        b.first_clip = clip;
}

void set_clip_property(Builder &b, const char *namevalue)
{
    zorv_properties props = zorv_producer_properties(b.last_clip);
    zorv_properties_parse(props, namevalue);
    // A colour has no length of its own: an out point beyond it lengthens it.
    const char *service = zorv_properties_get(props, "zorv_service");
    // With the default length of 15000, out=19999 raises the length to 20000; otherwise the out
    // point would be cut to 14999 when the entries are measured.
    if (service && !strcmp(service, "color") && starts_with(namevalue, "out=")) {
        int out = zorv_properties_get_int(props, "out");
        if (out >= zorv_producer_get_length(b.last_clip))
            zorv_properties_set_int(props, "length", out + 1);
    }
}

void parse(Builder &b, char **argv)
{
    for (int i = 0; argv[i] && !b.failed; i++) {
        const char *a = argv[i];
        // A single dash isn't treated as an option.
        if (a[0] == '-' && a[1]) {
            int skip = runner_option_arguments(a);
            if (!strcmp(a, "-consumer")) {
                if (argv[i + 1])
                    i++;
                // The consumer's name=value arguments are skipped with it; otherwise they would be
                // set on the last clip.
                while (argv[i + 1] && strchr(argv[i + 1], '='))
                    i++;
            } else if (skip >= 0) {
                // The test for a next argument keeps a missing value at the end from moving past
                // the closing null.
                for (int k = 0; k < skip && argv[i + 1]; k++)
                    i++;
            } else if (skip == -1) {
                if (argv[i + 1] && argv[i + 1][0] != '-')
                    i++;
            } else if (!strcmp(a, "-track")) {
                b.mt->tracks.emplace_back();
                // A property right after -track or -blank is refused instead of reaching a clip
                // that came before it.
                b.last_clip = nullptr;
            } else if (!strcmp(a, "-blank")) {
                char *end = nullptr;
                long n = argv[i + 1] ? strtol(argv[i + 1], &end, 10) : -1;
                // Trailing characters, as in "10x", are refused too, and the upper limit keeps the
                // value within an int.
                if (!argv[i + 1] || *end || n < 0 || n > INT_MAX / 2) {
                    b.fail("tavlo: %s needs a number of frames\n", a);
                    break;
                }
                i++;
                zorv_multitrack_entry gap;
                gap.length = (int)n;
                b.track().entries.push_back(gap);
                b.last_clip = nullptr;
            } else if (!strcmp(a, "-group")) {
                if (!b.group)
                    b.group = zorv_properties_new();
                // Repeated -group options add to the same set.
                while (argv[i + 1] && strchr(argv[i + 1], '='))
                    zorv_properties_parse(b.group, argv[++i]);
            } else {
                b.fail("unsupported composition option %s\n", a);
            }
        } else if (strchr(a, '=') && !ends_with(a, ".tavlo")) {
            // An argument with an equals sign is taken as a property unless it ends in .tavlo,
            // even if it was meant as a media path.
            if (!b.last_clip) {
                b.fail("tavlo: property %s comes before any clip\n", a);
                break;
            }
            set_clip_property(b, a);
        } else {
            zorv_producer clip = make_clip(b.profile, a);
            if (!clip) {
                b.fail("tavlo: cannot load clip %s\n", a);
                break;
            }
            add_clip(b, clip);
        }
    }
}

int tavlo_get_frame(zorv_producer self, int frame, int width, int height, int samples, zorv_frame *out)
{
    return zorv_multitrack_render(static_cast<zorv_multitrack>(self->state), frame, width, height,
                                  samples, out);
}

// The multitrack is owned by the "multitrack" property and freed with it.
void tavlo_destroy(zorv_producer self) {}

const zorv_producer_kind tavlo_kind = {"tavlo", tavlo_get_frame, tavlo_destroy};

}  // namespace

zorv_producer zorv_producer_tavlo_create(zorv_profile profile, char **argv)
{
    // A null argument list builds an empty composition of length 0.
    static char *none[] = {nullptr};
    Builder b;
    b.profile = profile;
    parse(b, argv ? argv : none);
    // The builder's destructor closes the clips and the group on this way out.
    if (b.failed)
        return nullptr;
    for (zorv_multitrack_track &t : b.mt->tracks)
        for (zorv_multitrack_entry &e : t.entries) {
            if (!e.clip)
                continue;
            // The points are limited again because properties can set them without any check: with
            // length 100, in 20 and out 200 become 20 and 99, which makes 80 frames. An out point
            // before in gives length 0.
            int length = zorv_producer_get_length(e.clip);
            int in = zorv_producer_get_in(e.clip), out = zorv_producer_get_out(e.clip);
            in = std::max(0, std::min(in, length - 1));
            out = std::min(out, length - 1);
            e.in = in;
            e.length = std::max(0, out - in + 1);
        }
    // Needs the entry lengths from the loop above and must come before the producer is made, which
    // takes its length from the result.
    zorv_multitrack_refresh(b.mt);
    zorv_multitrack mt = b.mt;
    // From here the builder no longer closes the multitrack; the property set below takes it over
    // along with its close function.
    b.mt = nullptr;
    zorv_producer p = zorv_producer_new(profile, &tavlo_kind, mt, mt->length);
    // A plain back pointer that lets clip lookup read the composition's position; it isn't closed
    // with the multitrack.
    mt->owner = p;
    zorv_properties props = zorv_producer_properties(p);
    zorv_properties_set_data(props, "multitrack", mt, 0, zorv_multitrack_close);
    if (b.first_clip) {
        // A nested composition hands on its own first clip.
        void *inner = zorv_properties_get_data(zorv_producer_properties(b.first_clip), "first_producer", nullptr);
        // Stored without a close function because the clip already belongs to a multitrack.
        zorv_properties_set_data(props, "first_producer", inner ? inner : b.first_clip, 0, nullptr);
    }
    if (b.group) {
        zorv_properties_set_data(props, "group", b.group, 0, zorv_properties_close);
        // Cleared so that the group isn't closed a second time by the builder.
        b.group = nullptr;
    }
    return p;
}
