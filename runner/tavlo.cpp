// tavlo: runs a composition given on the command line to one or more
// consumers, answers queries about the available services, and saves its
// own arguments as an argument file.
#include "tavlo.h"

#include <SDL.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "io.h"
#include "zorv_filter.h"
#include "zorv_log.h"
#include "zorv_repository.h"

// The composition built from the command line. SDL_main creates it, may replace it once after the
// profile is known, and ~RunState closes it and resets it to null.
zorv_producer tavlo = nullptr;
// The type is one a signal handler may write; SDL_main reads it after the run and turns a status
// of 0 into 1 when it is set.
volatile sig_atomic_t stop_signum = 0;

namespace {

const char *base_name(const char *path)
{
    // "/usr/bin/tavlo" gives "tavlo", and without a slash the whole path is the name. The result
    // points into path and must not be freed.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

void show_usage(const char *program)
{
    struct Row {
        const char *form;
        const char *help;
    };
    static const Row rows[] = {
        {"-attach filter[:arg] [name=value]*", "Attach a filter to the output"},
        {"-attach-cut filter[:arg] [name=value]*", "Attach a filter to a cut"},
        {"-attach-track filter[:arg] [name=value]*", "Attach a filter to a track"},
        {"-attach-clip filter[:arg] [name=value]*", "Attach a filter to a producer"},
        {"-audio-track | -hide-video", "Add an audio-only track"},
        {"-blank frames", "Add blank silence to a track"},
        {"-chain id[:arg] [name=value]*", "Add a producer as a chain"},
        {"-consumer id[:arg] [name=value]*", "Set the consumer (sink)"},
        {"-debug", "Set the logging level to debug"},
        {"-filter filter[:arg] [name=value]*", "Add a filter to the current track"},
        {"-getc", "Get keyboard input using getc"},
        {"-group [name=value]*", "Apply properties repeatedly"},
        {"-help", "Show this message"},
        {"-jack", "Enable JACK transport synchronization"},
        {"-join clips", "Join multiple clips into one cut"},
        {"-link id[:arg] [name=value]*", "Add a link to a chain"},
        {"-loglevel quiet|panic|fatal|error|warning|info", "Set the logging level"},
        {"         verbose|debug|timings", ""},
        {"-mix length", "Add a mix between the last two cuts"},
        {"-mixer transition", "Add a transition to the mix"},
        {"-null-track | -hide-track", "Add a hidden track"},
        {"-profile name", "Set the processing settings"},
        {"-progress", "Display progress along with position"},
        {"-progress2", "Display progress along with position on a new line"},
        {"-query", "List all of the registered services"},
        {"-query \"consumers\" | \"consumer\"=id", "List consumers or show info about one"},
        {"-query \"filters\" | \"filter\"=id", "List filters or show info about one"},
        {"-query \"producers\" | \"producer\"=id", "List producers or show info about one"},
        {"-query \"transitions\" | \"transition\"=id", "List transitions or show info about one"},
        {"-query \"profiles\" | \"profile\"=id", "List profiles or show info about one"},
        {"-query \"presets\" | \"preset\"=id", "List presets or show info about one"},
        {"-query \"formats\"", "List audio/video formats"},
        {"-query \"audio_codecs\" | \"video_codecs\"", "List audio or video codecs"},
        {"-quiet", "Set the logging level to quiet"},
        {"-remove", "Remove the most recent cut"},
        {"-repeat times", "Repeat the last cut"},
        {"-repository path", "Set the directory of zorv modules"},
        {"-serialise [filename]", "Write the commands to a text file"},
        {"-setlocale", "Make numeric strings locale-sensitive"},
        {"-silent", "Do not display position/transport"},
        {"-split relative-frame", "Split the last cut into two cuts"},
        {"-swap", "Rearrange the last two cuts"},
        {"-track", "Add a track"},
        {"-transition id[:arg] [name=value]*", "Add a transition"},
        {"-verbose", "Set the logging level to verbose"},
        {"-timings", "Set the logging level to timings"},
        {"-version", "Show the version and copyright"},
        {"-video-track | -hide-audio", "Add a video-only track"},
    };
    printf("Usage: %s [options] [producer [name=value]* ]+\nOptions:\n", program);
    // The form column is padded to 42 characters but not cut: the 46 characters of the first
    // "-loglevel" row push its help text to the right.
    for (const Row &r : rows)
        printf("  %-42s %s\n", r.form, r.help);
    printf("The composition syntax this build understands is described in the README.\n");
}

void show_version(const char *program, const char *repository_path)
{
    printf("%s 7.0.0\n", program);
    printf("zorv composition layer 7.0.0 (built in)\n");
    if (repository_path)
        printf("repository: %s (no modules are loaded from it)\n", repository_path);
    printf("This is free software; see the license for copying conditions. There is NO\n"
           "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n");
}

// List entries are YAML scalars: a name a reader would take for a word of its
// own ("null", "yes") is written in quotes.
void print_list_item(const char *name)
{
    char *scalar = zorv_properties_yaml_scalar(name);
    printf("  - %s\n", scalar);
    free(scalar);
}

bool has_tag(zorv_properties metadata, const char *tag)
{
    auto *tags = static_cast<zorv_properties>(zorv_properties_get_data(metadata, "tags", nullptr));
    for (int i = 0, n = zorv_properties_count(tags); i < n; i++) {
        const char *v = zorv_properties_get_value(tags, i);
        if (v && !strcmp(v, tag))
            return true;
    }
    return false;
}

}  // namespace

void query_services(zorv_repository repository, zorv_service_type type)
{
    const char *list_name = "";
    zorv_properties services = nullptr;
    switch (type) {
    case zorv_service_consumer_type: list_name = "consumers"; services = zorv_repository_consumers(repository); break;
    case zorv_service_filter_type: list_name = "filters"; services = zorv_repository_filters(repository); break;
    case zorv_service_link_type: list_name = "links"; services = zorv_repository_links(repository); break;
    case zorv_service_producer_type: list_name = "producers"; services = zorv_repository_producers(repository); break;
    case zorv_service_transition_type: list_name = "transitions"; services = zorv_repository_transitions(repository); break;
    }
    printf("---\n%s:\n", list_name);
    for (int i = 0, n = zorv_properties_count(services); i < n; i++) {
        const char *name = zorv_properties_get_name(services, i);
        zorv_properties metadata = zorv_repository_metadata(repository, type, name);
        // A service without metadata is still listed; only a Hidden tag leaves it out. A hidden
        // name can still be asked for through query_metadata, which does not look at tags.
        if (!metadata || !has_tag(metadata, "Hidden"))
            print_list_item(name);
    }
    printf("...\n");
}

void query_metadata(zorv_repository repository, zorv_service_type type, const char *typestr, const char *id)
{
    zorv_properties metadata = zorv_repository_metadata(repository, type, id);
    if (metadata) {
        char *yaml = zorv_properties_serialise_yaml(metadata);
        fputs(yaml, stdout);
        free(yaml);
    } else {
        printf("# No metadata for %s \"%s\"\n", typestr, id);
    }
}

namespace {

void query_list(zorv_properties list, const char *title)
{
    printf("---\n%s:\n", title);
    for (int i = 0, n = zorv_properties_count(list); i < n; i++)
        print_list_item(zorv_properties_get_name(list, i));
    printf("...\n");
}

void query_entry(zorv_properties list, const char *word, const char *id)
{
    // The entry is borrowed from the list, so run_query closes a profile list only after this has
    // printed.
    auto *entry = static_cast<zorv_properties>(zorv_properties_get_data(list, id, nullptr));
    if (entry) {
        char *yaml = zorv_properties_serialise_yaml(entry);
        fputs(yaml, stdout);
        free(yaml);
    } else {
        printf("# No metadata for %s \"%s\"\n", word, id);
    }
}

void query_avformat(const char *property, const char *failure)
{
    zorv_consumer consumer = zorv_factory_consumer(nullptr, "avformat", nullptr);
    if (!consumer) {
        printf("%s", failure);
        return;
    }
    // Nothing here prints the names: the property is set to "list", the consumer is started, and
    // the listing is left to it.
    zorv_properties_set(zorv_consumer_properties(consumer), property, "list");
    zorv_consumer_start(consumer);
    zorv_consumer_close(consumer);
}

void run_query(zorv_repository repository, const char *arg)
{
    struct Typed {
        const char *prefix;
        zorv_service_type type;
    };
    static const Typed typed[] = {
        {"consumer=", zorv_service_consumer_type}, {"filter=", zorv_service_filter_type},
        {"link=", zorv_service_link_type},         {"producer=", zorv_service_producer_type},
        {"transition=", zorv_service_transition_type},
    };
    // A missing argument, or one that starts with '-' and so is the next option, skips these
    // tests, and a word that matches none of them falls through; in these cases all five service
    // lists are printed.
    if (arg && arg[0] != '-') {
        if (!strcmp(arg, "consumers") || !strcmp(arg, "consumer"))
            return query_services(repository, zorv_service_consumer_type);
        if (!strcmp(arg, "filters") || !strcmp(arg, "filter"))
            return query_services(repository, zorv_service_filter_type);
        if (!strcmp(arg, "links") || !strcmp(arg, "link"))
            return query_services(repository, zorv_service_link_type);
        if (!strcmp(arg, "producers") || !strcmp(arg, "producer"))
            return query_services(repository, zorv_service_producer_type);
        if (!strcmp(arg, "transitions") || !strcmp(arg, "transition"))
            return query_services(repository, zorv_service_transition_type);
        if (!strcmp(arg, "profiles") || !strcmp(arg, "profile")) {
            zorv_properties list = zorv_profile_list();
            query_list(list, "profiles");
            zorv_properties_close(list);
            return;
        }
        if (!strcmp(arg, "presets") || !strcmp(arg, "preset"))
            return query_list(zorv_repository_presets(repository), "presets");
        if (starts_with(arg, "format"))
            return query_avformat("f", "# No formats - failed to load avformat consumer\n");
        if (starts_with(arg, "acodec") || !strcmp(arg, "audio_codecs"))
            return query_avformat("acodec", "# No audio codecs - failed to load avformat consumer\n");
        if (starts_with(arg, "vcodec") || !strcmp(arg, "video_codecs"))
            return query_avformat("vcodec", "# No video codecs - failed to load avformat consumer\n");
        // The prefix less its '=' becomes the word for the message and the rest becomes the id:
        // "filter=crop" gives "filter" and "crop".
        for (const Typed &t : typed)
            if (starts_with(arg, t.prefix)) {
                std::string word(t.prefix, strlen(t.prefix) - 1);
                return query_metadata(repository, t.type, word.c_str(), arg + strlen(t.prefix));
            }
        if (starts_with(arg, "profile=")) {
            zorv_properties list = zorv_profile_list();
            query_entry(list, "profile", arg + 8);
            zorv_properties_close(list);
            return;
        }
        if (starts_with(arg, "preset="))
            return query_entry(zorv_repository_presets(repository), "preset", arg + 7);
    }
    query_services(repository, zorv_service_consumer_type);
    query_services(repository, zorv_service_filter_type);
    query_services(repository, zorv_service_link_type);
    query_services(repository, zorv_service_producer_type);
    query_services(repository, zorv_service_transition_type);
    printf("# You can query the metadata for a specific service using:\n"
           "# -query <type>=<identifier>\n"
           "# where <type> is one of: consumer, filter, producer, or transition.\n");
}

// What load_consumer reports besides success.
enum { LOAD_OK = 0, LOAD_REFUSED = 1, LOAD_FAILED = 2 };

void set_callback(zorv_consumer consumer)
{
    // Size 0 and a null destructor store the bare function pointer, so there is nothing to free.
    // The setting belongs to one consumer, which is why load_consumer repeats this call for each
    // one it makes.
    zorv_properties_set_data(zorv_consumer_properties(consumer), "transport_callback",
                             (void *)transport_action, 0, nullptr);
}

}  // namespace

// Makes the consumers the arguments ask for. Returns LOAD_REFUSED after the
// SDL1 refusal and LOAD_FAILED (after saying so) when a consumer cannot be
// made, since a render that silently became something else would be worse
// than none.
int load_consumer(zorv_consumer *consumer, zorv_profile profile, int argc, char **argv)
{
    if (argc < 2)
        return LOAD_OK;
    bool opengl = false, xgl = false;
    int multi = 0;
    for (int i = 1; i < argc; i++) {
        // An argument can set these flags whatever option it follows: "glsl." or "movit." at the
        // start of a filter name is enough to ask for the "qglsl" group, unless some argument is
        // exactly "xgl".
        const char *a = argv[i];
        if (starts_with(a, "glsl.") || starts_with(a, "movit."))
            opengl = true;
        // The match is on the whole argument, so "sdl2" passes while "sdl" stops the load. The
        // scan runs before the existing consumer is touched, so a refusal leaves *consumer as it
        // was.
        if (!strcmp(a, "sdl") || !strcmp(a, "sdl_audio") || !strcmp(a, "sdl_preview") || !strcmp(a, "sdl_still")) {
            fprintf(stderr, "Error: This program was linked against SDL2, which is incompatible with\n"
                            "SDL1 consumers. Aborting.\n");
            return LOAD_REFUSED;
        }
        if (!strcmp(a, "-consumer"))
            multi++;
        if (!strcmp(a, "xgl"))
            xgl = true;
    }
    const char *group_id = nullptr;
    if (opengl && !xgl)
        group_id = "qglsl";
    else if (multi > 1)
        group_id = "multi";

    // Here there is at most one -consumer, as two or more have chosen a group above. Without one,
    // the loop changes nothing and *consumer keeps the value it came with.
    if (!group_id) {
        for (int i = 1; i < argc; i++) {
            if (strcmp(argv[i], "-consumer"))
                continue;
            // SDL_main calls this function twice, and the second time the consumer of the first
            // call is still in the slot.
            if (*consumer)
                zorv_consumer_close(*consumer);
            *consumer = nullptr;
            std::string id, arg;
            bool has_arg = false;
            if (i + 1 < argc) {
                std::string spec = argv[++i];
                // Only the first colon splits: "avformat:a:b" gives the id "avformat" and the
                // argument "a:b". Without a colon, substr(0, npos) takes the whole text and the
                // factory gets a null argument, not an empty string.
                size_t colon = spec.find(':');
                id = spec.substr(0, colon);
                if (colon != std::string::npos) {
                    arg = spec.substr(colon + 1);
                    has_arg = true;
                }
            }
            *consumer = zorv_factory_consumer(profile, id.empty() ? nullptr : id.c_str(),
                                              has_arg ? arg.c_str() : nullptr);
            if (!*consumer) {
                fprintf(stderr, "Error: failed to load consumer \"%s\"\n", id.c_str());
                return LOAD_FAILED;
            }
            set_callback(*consumer);
            zorv_properties props = zorv_consumer_properties(*consumer);
            // Following arguments count as properties as long as they contain '='; the first one
            // without it ends the run, and ++i keeps the outer loop from seeing them again.
            while (i + 1 < argc && strchr(argv[i + 1], '='))
                zorv_properties_parse(props, argv[++i]);
        }
        return LOAD_OK;
    }

    // The group consumer is made even when no -consumer was given, which can happen for "qglsl";
    // it then gets no numbered entries.
    if (*consumer)
        zorv_consumer_close(*consumer);
    *consumer = zorv_factory_consumer(profile, group_id, nullptr);
    if (!*consumer) {
        fprintf(stderr, "Error: failed to load consumer \"%s\"\n", group_id);
        return LOAD_FAILED;
    }
    set_callback(*consumer);
    zorv_properties props = zorv_consumer_properties(*consumer);
    int index = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-consumer") || i + 1 >= argc)
            continue;
        zorv_properties sub = zorv_properties_new();
        // Each -consumer becomes a nested property list under "0", "1" and so on, in command-line
        // order. props gets zorv_properties_close as the destructor and so owns sub, which is
        // still filled in below and must not be closed here.
        zorv_properties_set_data(props, std::to_string(index++).c_str(), sub, 0, zorv_properties_close);
        std::string spec = argv[++i];
        size_t colon = spec.find(':');
        zorv_properties_set(sub, "zorv_service", spec.substr(0, colon).c_str());
        if (colon != std::string::npos)
            zorv_properties_set(sub, "target", spec.substr(colon + 1).c_str());
        while (i + 1 < argc && strchr(argv[i + 1], '='))
            zorv_properties_parse(sub, argv[++i]);
    }
    return LOAD_OK;
}

namespace {

// State of one run, filled by first_pass and then by SDL_main. The destructor releases it on each
// return from SDL_main, so its consumer and profile pointers must be null or owned. That is why
// replaced profiles go to retired and a consumer taken from the composition gets a reference
// first.
struct RunState {
    bool locale_from_env = false;
    FILE *serialise_file = nullptr;
    const char *serialise_name = nullptr;
    int progress_mode = 0;
    bool silent = false;
    bool use_getc = false;
    bool consumer_given = false;
    const char *repository_path = nullptr;
    zorv_repository repository = nullptr;
    zorv_profile profile = nullptr;
    zorv_profile backup_profile = nullptr;
    zorv_consumer consumer = nullptr;
    // Profiles replaced while a producer or consumer may still use them.
    std::vector<zorv_profile> retired;

    // Releases what the run made, the stopped consumer first, so that a
    // leak-checking build sees a clean exit.
    ~RunState()
    {
        zorv_consumer_close(consumer);
        zorv_producer_close(tavlo);
        tavlo = nullptr;
        // The profiles come last because the consumer and the composition were made with them.
        zorv_profile_close(profile);
        zorv_profile_close(backup_profile);
        for (zorv_profile p : retired)
            zorv_profile_close(p);
    }
};

void init_framework(RunState &s)
{
    // Both -profile and -query need the repository during first_pass, so the first caller starts
    // it and later calls return at once. From then on repository_path has no more effect.
    if (s.repository)
        return;
    s.repository = zorv_factory_init(s.repository_path);
    if (s.locale_from_env) {
        const char *lc = getenv("LC_ALL");
        setlocale(LC_ALL, lc ? lc : "");
    }
}

int finish(int status)
{
    // Runs before ~RunState, because the return value is computed while s still exists; output
    // printed while the services close comes after this flush.
    fflush(stdout);
    fflush(stderr);
    return status;
}

bool profiles_differ(zorv_profile a, zorv_profile b)
{
    // The ratios are compared term by term, so 30/1 and 60/2 count as different though the rate is
    // the same.
    return a->width != b->width || a->height != b->height || a->sample_aspect_num != b->sample_aspect_num ||
           a->sample_aspect_den != b->sample_aspect_den || a->frame_rate_den != b->frame_rate_den ||
           a->frame_rate_num != b->frame_rate_num || a->colorspace != b->colorspace;
}

// Writes the arguments one per line, without -serialise and its file.
// An argument with a line end would come back as two, so none is written.
int write_argument_file(RunState &s, int argc, char **argv)
{
    // The whole command line is checked before the first line is written. The file was already
    // emptied when first_pass opened it, so on refusal it is closed and removed, not left behind
    // empty.
    for (int i = 1; i < argc; i++)
        if (strchr(argv[i], '\n') || strchr(argv[i], '\r')) {
            fprintf(stderr, "Error: argument %d contains a line end and cannot be saved\n", i);
            if (s.serialise_file != stdout) {
                fclose(s.serialise_file);
                if (s.serialise_name)
                    unlink(s.serialise_name);
            }
            return 1;
        }
    FILE *f = s.serialise_file;
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        // With a consumer at hand, -jack is carried out now and left out of the output; without
        // one it is written like other options. attach_jack gets a small command line holding just
        // this option, in a writable array because the parameter is not const.
        if (!strcmp(a, "-jack") && s.consumer) {
            char jack[] = "-jack";
            char *one[] = {argv[0], jack, nullptr};
            attach_jack(s.consumer, s.profile, 2, one);
            i++;
        } else if (!strcmp(a, "-serialise")) {
            i++;
            if (f != stdout && i < argc)
                i++;
        } else {
            fprintf(f, "%s\n", a);
            for (i++; i < argc && argv[i][0] != '-'; i++)
                fprintf(f, "%s\n", argv[i]);
        }
    }
    if (f != stdout && s.serialise_name) {
        fprintf(stderr, "Project saved as %s.\n", s.serialise_name);
        if (fclose(f) != 0) {
            fprintf(stderr, "Error: cannot write argument file '%s': %s\n", s.serialise_name, strerror(errno));
            return 1;
        }
    } else {
        fflush(f);
    }
    return 0;
}

// The pass over the arguments for the options the runner handles itself.
// Returns -1 to go on, or the exit status.
int first_pass(RunState &s, int argc, char **argv)
{
    // Needs a loop of its own: -profile and -query start the framework in the middle of the main
    // pass, and init_framework reads locale_from_env only at that start.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "-setlocale"))
            s.locale_from_env = true;
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "-serialise")) {
            if (!next) {
                s.serialise_file = stdout;
            } else if (strstr(next, ".tavlo")) {
                // Opened during this pass, so a path that cannot be created stops the run before a
                // composition is built. Mode "w" also means that old contents are gone from here
                // on.
                FILE *f = fopen(next, "w");
                if (!f) {
                    fprintf(stderr, "Error: cannot create argument file '%s': %s\n", next, strerror(errno));
                    return 1;
                }
                if (s.serialise_file && s.serialise_file != stdout)
                    fclose(s.serialise_file);
                s.serialise_file = f;
                s.serialise_name = next;
            } else if (next[0] == '-') {
                s.serialise_file = stdout;
            }
            i += 2;
        } else if (!strcmp(a, "-profile")) {
            init_framework(s);
            if (next && next[0] != '-') {
                // With several -profile options the last one with a name wins. Nothing has used
                // the earlier profile yet, so it can be closed at once instead of going to
                // retired.
                zorv_profile_close(s.profile);
                s.profile = zorv_profile_init(next);
            }
            i += 2;
        } else if (!strcmp(a, "-progress")) {
            s.progress_mode = 1;
            i++;
        } else if (!strcmp(a, "-progress2")) {
            s.progress_mode = 2;
            i++;
        } else if (!strcmp(a, "-query")) {
            // The query ends the pass: arguments after it are not looked at, and a -repository
            // counts only if it stood before.
            init_framework(s);
            run_query(s.repository, next);
            return 0;
        } else if (!strcmp(a, "-silent")) {
            s.silent = true;
            i++;
        } else if (!strcmp(a, "-quiet")) {
            zorv_log_set_level(ZORV_LOG_QUIET);
            s.silent = true;
            i++;
        } else if (!strcmp(a, "-verbose")) {
            zorv_log_set_level(ZORV_LOG_VERBOSE);
            i++;
        } else if (!strcmp(a, "-timings")) {
            zorv_log_set_level(ZORV_LOG_TIMINGS);
            i++;
        } else if (starts_with(a, "-h") || !strcmp(a, "--help")) {
            show_usage(base_name(argv[0]));
            return 0;
        } else if (!strcmp(a, "-version") || !strcmp(a, "--version")) {
            show_version(base_name(argv[0]), s.repository_path);
            return 0;
        } else if (!strcmp(a, "-debug")) {
            zorv_log_set_level(ZORV_LOG_DEBUG);
            i++;
        } else if (!strcmp(a, "-loglevel") && next) {
            static const struct { char c; int level; } levels[] = {
                {'q', ZORV_LOG_QUIET}, {'p', ZORV_LOG_PANIC},   {'f', ZORV_LOG_FATAL},
                {'e', ZORV_LOG_ERROR}, {'w', ZORV_LOG_WARNING}, {'i', ZORV_LOG_INFO},
                {'v', ZORV_LOG_VERBOSE}, {'t', ZORV_LOG_TIMINGS}, {'d', ZORV_LOG_DEBUG},
            };
            // Only the first letter is compared, and no two levels share one, so "warn" works as
            // well as "warning". Other letters leave the level as it is.
            for (auto &l : levels)
                if (next[0] == l.c)
                    zorv_log_set_level(l.level);
            i += 2;
        } else if (!strcmp(a, "-getc")) {
            s.use_getc = true;
            i++;
        } else if (!strcmp(a, "-repository") && !s.repository) {
            // Reached only before the framework has started. After a -profile, for example, the
            // option falls to the last branch and has no effect, since the repository is already
            // chosen.
            if (!next)
                break;
            if (next[0] == '-') {
                i++;
            } else {
                s.repository_path = next;
                i += 2;
            }
        } else {
            // Arguments not handled in this pass are stepped over one at a time; load_consumer and
            // the composition get the same argv again later.
            if (!strcmp(a, "-consumer"))
                s.consumer_given = true;
            i++;
        }
    }
    return -1;
}

}  // namespace

int SDL_main(int argc, char **argv)
{
    struct sigaction abnormal = {};
    abnormal.sa_handler = abnormal_exit_handler;
    sigaction(SIGSEGV, &abnormal, nullptr);
    sigaction(SIGILL, &abnormal, nullptr);
    sigaction(SIGABRT, &abnormal, nullptr);

    RunState s;
    if (argc < 2) {
        if (!isatty(STDIN_FILENO))
            s.progress_mode = 1;
        init_framework(s);
        s.profile = zorv_profile_init(nullptr);
        s.profile->is_explicit = getenv("ZORV_PROFILE") != nullptr;
    } else {
        int status = first_pass(s, argc, argv);
        if (status >= 0)
            return finish(status);
        // -silent and an explicit -progress or -progress2 take precedence; otherwise, standard
        // input that is no terminal turns progress on.
        if (!s.silent && !isatty(STDIN_FILENO) && s.progress_mode == 0)
            s.progress_mode = 1;
        init_framework(s);
        // The environment variable beats -profile: a profile named there is set aside and a new
        // one made, and either way the result counts as explicit. Only without both is is_explicit
        // 0, which lets the profile be derived from the first producer further down.
        if (getenv("ZORV_PROFILE")) {
            s.retired.push_back(s.profile);
            s.profile = zorv_profile_init(nullptr);
        }
        if (s.profile) {
            s.profile->is_explicit = 1;
        } else {
            s.profile = zorv_profile_init(nullptr);
            s.profile->is_explicit = 0;
        }
    }

    // The load below gets the profile by pointer and can change it, so a separate copy of the
    // earlier state is kept for the comparison that follows.
    s.backup_profile = zorv_profile_clone(s.profile);
    int loaded = load_consumer(&s.consumer, s.profile, argc, argv);
    if (loaded != LOAD_OK)
        return finish(1);

    const char *service = s.consumer ? zorv_properties_get(zorv_consumer_properties(s.consumer), "zorv_service") : nullptr;
    // Without a consumer, or with one whose service is not "xml", the filter is created and closed
    // at once, so all that can remain is what its creation sets up.
    if (!service || strcmp(service, "xml")) {
        zorv_filter filter = zorv_factory_filter(s.profile, "qtcrop", nullptr);
        zorv_filter_close(filter);
    }

    if (s.backup_profile && !s.profile->is_explicit && profiles_differ(s.profile, s.backup_profile))
        s.profile->is_explicit = 1;

    if (argc < 2) {
        show_usage(base_name(argv[0]));
        return finish(0);
    }
    // argv ends with a null pointer, so &argv[1] passes the arguments after the program name as a
    // null-terminated list and no count is needed.
    tavlo = zorv_factory_producer(s.profile, "tavlo", &argv[1]);
    if (!tavlo)
        return finish(1);

    // When no profile was chosen the composition is built twice: the first build supplies the
    // producer from which the profile is filled, the second is made with that profile. With a
    // consumer the decision rests on the copy from before loading, because s.profile may have been
    // marked explicit since.
    if ((!s.consumer && !s.profile->is_explicit) ||
        (s.consumer && s.backup_profile && !s.backup_profile->is_explicit)) {
        auto *first = static_cast<zorv_producer>(
            zorv_properties_get_data(zorv_producer_properties(tavlo), "first_producer", nullptr));
        zorv_profile_from_producer(s.profile, first);
        // A consumer connected to the first composition must let go of it before that composition
        // is closed and replaced.
        if (zorv_consumer connected = zorv_service_consumer(tavlo))
            zorv_consumer_connect(connected, nullptr);
        zorv_producer_close(tavlo);
        tavlo = zorv_factory_producer(s.profile, "tavlo", &argv[1]);
        if (!tavlo)
            return finish(1);
    }

    double scale = s.consumer ? zorv_properties_get_double(zorv_consumer_properties(s.consumer), "scale") : 0;
    if (scale > 0) {
        zorv_profile_close(s.backup_profile);
        s.backup_profile = nullptr;
        // The producer keeps working with the profile it was made with; the
        // consumer asks for frames at the scaled size.
        zorv_profile scaled = zorv_profile_clone(s.profile);
        scaled->width = (int)(scaled->width * scale);
        scaled->height = (int)(scaled->height * scale);
        // Rounds down to even numbers: at scale 0.5 a 1366x768 profile gives 683x384 and then
        // 682x384.
        scaled->width -= scaled->width % 2;
        scaled->height -= scaled->height % 2;
        s.retired.push_back(s.profile);
        s.profile = scaled;
    }

    // The consumer is made a second time because the profile may since have been filled from the
    // first producer or replaced by a scaled one.
    if (load_consumer(&s.consumer, s.profile, argc, argv) != LOAD_OK)
        return finish(1);

    if (!s.serialise_file) {
        if (!s.consumer) {
            s.consumer = zorv_service_consumer(tavlo);
            // This consumer came with the composition, so the extra reference balances the
            // zorv_consumer_close in ~RunState. One made by the factory is already owned and needs
            // none.
            if (s.consumer)
                zorv_properties_inc_ref(zorv_consumer_properties(s.consumer));
            else
                s.consumer = zorv_factory_consumer(s.profile, nullptr, nullptr);
            if (s.consumer)
                set_callback(s.consumer);
        }
        if (!s.consumer) {
            fprintf(stderr, "Error: no consumer could be made\n");
            return finish(1);
        }
    }

    if (s.consumer) {
        zorv_properties cp = zorv_consumer_properties(s.consumer);
        // Each end can reach the other through these properties. Size 0 and no destructor mean
        // that neither owns the other, which leaves the closing to ~RunState.
        zorv_properties_set_data(cp, "transport_producer", tavlo, 0, nullptr);
        zorv_properties_set_data(zorv_producer_properties(tavlo), "transport_consumer", s.consumer, 0, nullptr);
        if (s.progress_mode)
            zorv_properties_set_int(cp, "progress", s.progress_mode);
        if (s.silent)
            zorv_properties_set_int(cp, "silent", 1);
        if (s.use_getc)
            zorv_properties_set_int(cp, "tavlo_getc", 1);
    }

    // A composition shorter than one frame is neither run nor saved, and the exit status is 1.
    if (zorv_producer_get_length(tavlo) < 1)
        return finish(1);

    int status = 0;
    if (s.serialise_file) {
        status = write_argument_file(s, argc, argv);
    } else {
        attach_jack(s.consumer, s.profile, argc, argv);
        status = transport_run(s.consumer, s.consumer_given, argc, argv);
    }
    // A failure can be reported through the property even when transport_run returned 0; a status
    // that is already non-zero is kept.
    if (s.consumer && status == 0)
        status = zorv_properties_get_int(zorv_consumer_properties(s.consumer), "tavlo_error");
    if (stop_signum && status == 0)
        status = 1;
    // Cuts the link to the composition before ~RunState closes the consumer and then the producer.
    if (s.consumer)
        zorv_consumer_connect(s.consumer, nullptr);
    return finish(status);
}

// ~RunState has run by the time SDL_main returns, so an exit handler such as term_exit comes after
// the services are closed.
int main(int argc, char **argv)
{
    return SDL_main(argc, argv);
}
