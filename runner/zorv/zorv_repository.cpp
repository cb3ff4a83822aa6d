/*
 * Creates producers, consumers and filters by name and describes them as property sets, both from
 * one constant table of services. The factory functions search the table by type and id and call
 * the create function of the row found, so they work without the repository. zorv_factory_init
 * builds the repository once, turning the same table into name lists and metadata and adding the
 * encoder presets; the handle it returns is what the query functions need. Sets obtained from a
 * query stay the property of the repository and are handed out without an extra reference, so a
 * caller must not close them.
 */
#include "zorv_repository.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zorv_consumer.h"
#include "zorv_filter.h"
#include "zorv_log.h"
#include "zorv_producer.h"
#include "zorv_services.h"

namespace {

// A null identifier marks an unused slot and ends the list of a service.
struct Parameter {
    const char *identifier;
    const char *title;
    const char *type;
    const char *description;
};

// A row must fill the make function that belongs to its type, because the factories call it
// without a check. Slots left out of tags and parameters are null, which ends the loops over them;
// a completely filled array is ended by its size.
struct Service {
    zorv_service_type type;
    const char *id;
    const char *title;
    const char *description;
    const char *tags[3];
    Parameter parameters[8];
    zorv_producer (*make_producer)(zorv_profile, void *);
    zorv_consumer (*make_consumer)(zorv_profile, const char *);
    zorv_filter (*make_filter)(zorv_profile, const char *);
};

// These adapters give the producers one signature. What arg points to depends on the id: a single
// text for color and avformat, an array of texts for tavlo, so the caller has to pass the kind
// that the id expects.
zorv_producer make_color(zorv_profile p, void *arg) { return zorv_producer_color_create(p, (const char *)arg); }
zorv_producer make_avformat(zorv_profile p, void *arg) { return zorv_producer_avformat_create(p, (const char *)arg); }
zorv_producer make_tavlo(zorv_profile p, void *arg) { return zorv_producer_tavlo_create(p, (char **)arg); }

// An id has to be unique within its type only: avformat is both a producer and a consumer. The
// order here is also the order of names in the lists.
const Service services[] = {
    {zorv_service_producer_type, "color", "Colour", "A picture of one colour with silent sound.",
     {"Video"},
     {{"resource", "Colour", "string", "A colour name, 0xRRGGBBAA or #RRGGBB"},
      {"length", "Length", "integer", "Frames available (default 15000)"},
      {"in", "In point", "integer", "First frame played"},
      {"out", "Out point", "integer", "Last frame played"}},
     make_color, nullptr, nullptr},
    {zorv_service_producer_type, "avformat", "Media file", "Pictures and sound of a media file.",
     {"Audio", "Video"},
     {{"resource", "File", "string", "The media file"},
      {"in", "In point", "integer", "First frame played"},
      {"out", "Out point", "integer", "Last frame played"}},
     make_avformat, nullptr, nullptr},
    {zorv_service_producer_type, "tavlo", "Composition", "Clips and tracks given as runner arguments.",
     {"Audio", "Video"},
     {{"argument", "Arguments", "string", "Clips as id[:arg] or file paths with name=value, -track, -blank N, -group name=value"}},
     make_tavlo, nullptr, nullptr},
    {zorv_service_consumer_type, "avformat", "File renderer", "Encodes the composition into a media file.",
     {"Audio", "Video"},
     {{"target", "File", "string", "The output file"},
      {"f", "Format", "string", "Container format; list shows them"},
      {"vcodec", "Video encoder", "string", "Video encoder; list shows them"},
      {"acodec", "Audio encoder", "string", "Audio encoder; list shows them"},
      {"vb", "Video bit rate", "string", "Bits per second, k and M allowed"},
      {"ab", "Audio bit rate", "string", "Bits per second, k and M allowed"},
      {"real_time", "Real time", "integer", "1 paces frames at the frame rate"}},
     nullptr, zorv_consumer_avformat_create, nullptr},
    {zorv_service_consumer_type, "multi", "Several outputs", "Feeds several consumers from one pull.",
     {"Audio", "Video"},
     {{"0, 1, ...", "Outputs", "properties", "zorv_service, target and the properties of each output"}},
     nullptr, zorv_consumer_multi_create, nullptr},
    {zorv_service_consumer_type, "null", "Discard", "Takes every frame and keeps nothing.",
     {"Audio", "Video"},
     {{"real_time", "Real time", "integer", "1 paces frames at the frame rate"}},
     nullptr, zorv_consumer_null_create, nullptr},
    {zorv_service_consumer_type, "sdl2", "Preview window", "Plays the composition in a window with sound.",
     {"Audio", "Video"},
     {{"window_width", "Window width", "integer", "Width the pictures are shown at"},
      {"window_height", "Window height", "integer", "Height the pictures are shown at"},
      {"audio_off", "No sound", "integer", "1 plays the pictures only"}},
     nullptr, zorv_consumer_sdl2_create, nullptr},
    {zorv_service_filter_type, "qtcrop", "Crop probe", "Leaves the picture unchanged.",
     {"Video", "Hidden"},
     {},
     nullptr, nullptr, zorv_filter_qtcrop_create},
};

const char *const type_words[] = {"producer", "filter", "transition", "consumer", "link"};

// Maps each type by name, so the words do not depend on the numeric values of the enum. A value
// outside the enum gives an empty word.
const char *type_word(zorv_service_type t)
{
    switch (t) {
    case zorv_service_producer_type: return type_words[0];
    case zorv_service_filter_type: return type_words[1];
    case zorv_service_transition_type: return type_words[2];
    case zorv_service_consumer_type: return type_words[3];
    case zorv_service_link_type: return type_words[4];
    }
    return "";
}

// Both type and id must match, the id exactly and with case. A null id finds nothing, which lets
// the factories pass theirs on unchecked.
const Service *find(zorv_service_type type, const char *id)
{
    if (!id)
        return nullptr;
    for (const Service &s : services)
        if (s.type == type && !strcmp(s.id, id))
            return &s;
    return nullptr;
}

// The parent takes over the child's single reference. The returned pointer is for filling the
// child in and stays valid as long as the parent keeps it.
zorv_properties list_child(zorv_properties parent, const char *name)
{
    zorv_properties child = zorv_properties_new();
    zorv_properties_set_data(parent, name, child, 0, zorv_properties_close);
    return child;
}

// Builds one service's description; the caller owns the result and passes it on to the repository.
zorv_properties build_metadata(const Service &s)
{
    zorv_properties m = zorv_properties_new();
    zorv_properties_set(m, "schema_version", "0.3");
    zorv_properties_set(m, "type", type_word(s.type));
    zorv_properties_set(m, "identifier", s.id);
    zorv_properties_set(m, "title", s.title);
    zorv_properties_set(m, "version", "7.0.0");
    zorv_properties_set(m, "description", s.description);
    zorv_properties tags = list_child(m, "tags");
    // Naming the tags 0, 1, 2 makes the YAML writer put them out as a sequence instead of name and
    // value pairs.
    for (int i = 0; i < 3 && s.tags[i]; i++)
        zorv_properties_set(tags, std::to_string(i).c_str(), s.tags[i]);
    zorv_properties params = list_child(m, "parameters");
    // Numbered like the tags, with a nested set for each parameter. A service without parameters,
    // such as qtcrop, keeps an empty set here, which is serialised as {}.
    for (int i = 0; i < 8 && s.parameters[i].identifier; i++) {
        zorv_properties p = list_child(params, std::to_string(i).c_str());
        zorv_properties_set(p, "identifier", s.parameters[i].identifier);
        zorv_properties_set(p, "title", s.parameters[i].title);
        zorv_properties_set(p, "type", s.parameters[i].type);
        zorv_properties_set(p, "description", s.parameters[i].description);
    }
    return m;
}

// Up to six name and value pairs; unused pairs are null.
struct Preset {
    const char *name;
    const char *values[6][2];
};

const Preset presets[] = {
    {"consumer/avformat/h264-aac", {{"f", "mp4"}, {"vcodec", "libx264"}, {"acodec", "aac"}, {"ab", "160k"}}},
    {"consumer/avformat/ffv1-flac", {{"f", "matroska"}, {"vcodec", "ffv1"}, {"acodec", "flac"}}},
    {"consumer/avformat/mpeg4-mp3", {{"f", "avi"}, {"vcodec", "mpeg4"}, {"acodec", "libmp3lame"}, {"vb", "4M"}}},
};

}  // namespace

// The position in lists is a fixed agreement between make_repository, which fills it, and the
// query functions, which read it by number.
struct zorv_repository_s {
    zorv_properties lists[5] = {};  // consumers, filters, links, producers, transitions
    zorv_properties metadata = nullptr;
    zorv_properties presets = nullptr;
};

namespace {

// Guards the building of the repository: threads that arrive during the first call wait until it
// is complete.
std::once_flag made;
zorv_repository the_repository = nullptr;

// Each property has the service id as its name and the type word as its text. A type without
// services, such as links and transitions here, gets an empty set and not null.
zorv_properties make_list(zorv_service_type type)
{
    zorv_properties list = zorv_properties_new();
    for (const Service &s : services)
        if (s.type == type)
            zorv_properties_set(list, s.id, type_word(type));
    return list;
}

// The services are built in; no directory is ever searched for modules.
void make_repository()
{
    auto *r = new zorv_repository_s;
    // Has to follow the positions the query functions use: 0 consumers, 1 filters, 2 links, 3
    // producers, 4 transitions. Changing the order here alone would return the wrong list.
    const zorv_service_type order[] = {zorv_service_consumer_type, zorv_service_filter_type,
                                       zorv_service_link_type, zorv_service_producer_type,
                                       zorv_service_transition_type};
    for (int i = 0; i < 5; i++)
        r->lists[i] = make_list(order[i]);
    r->metadata = zorv_properties_new();
    for (const Service &s : services) {
        // The type is part of the key because ids repeat across types: "producer.avformat" and
        // "consumer.avformat" are separate entries.
        std::string key = std::string(type_word(s.type)) + "." + s.id;
        zorv_properties_set_data(r->metadata, key.c_str(), build_metadata(s), 0, zorv_properties_close);
    }
    r->presets = zorv_properties_new();
    for (const Preset &p : presets) {
        zorv_properties values = zorv_properties_new();
        // Visits all six slots and passes over the null ones.
        for (auto &nv : p.values)
            if (nv[0])
                zorv_properties_set(values, nv[0], nv[1]);
        zorv_properties_set_data(r->presets, p.name, values, 0, zorv_properties_close);
    }
    // Stored last, so the pointer refers to a repository whose lists, metadata and presets are
    // filled.
    the_repository = r;
}

}  // namespace

// Searches the static table, so it can be called before zorv_factory_init.
int zorv_repository_has_producer(const char *id)
{
    return find(zorv_service_producer_type, id) != nullptr;
}

extern "C" {

zorv_repository zorv_factory_init(const char *directory)
{
    zorv_log_set_level(zorv_log_get_level());
    // Later calls skip the building and return the same pointer; no reference is counted, so
    // callers share one repository.
    std::call_once(made, make_repository);
    return the_repository;
}

zorv_producer zorv_factory_producer(zorv_profile profile, const char *id, void *arg)
{
    const Service *s = find(zorv_service_producer_type, id);
    if (!s) {
        // A null id is replaced by a word because printing null with %s is undefined. Consumer and
        // filter lookups return null without a message.
        zorv_log(ZORV_LOG_ERROR, "no producer named %s\n", id ? id : "(none)");
        return nullptr;
    }
    return s->make_producer(profile, arg);
}

zorv_consumer zorv_factory_consumer(zorv_profile profile, const char *id, const char *arg)
{
    // A missing or empty id asks for the default consumer, whereas an unknown id gives null and
    // does not fall back to it.
    if (!id || !*id)
        return zorv_consumer_default(profile, arg);
    const Service *s = find(zorv_service_consumer_type, id);
    if (!s)
        return nullptr;
    return s->make_consumer(profile, arg);
}

zorv_filter zorv_factory_filter(zorv_profile profile, const char *id, const char *arg)
{
    // A missing id is treated like an unknown one and gives null.
    const Service *s = find(zorv_service_filter_type, id);
    return s ? s->make_filter(profile, arg) : nullptr;
}

// Each of these reads the position that make_repository filled for its type and gives null without
// a repository.
zorv_properties zorv_repository_consumers(zorv_repository r) { return r ? r->lists[0] : nullptr; }
zorv_properties zorv_repository_filters(zorv_repository r) { return r ? r->lists[1] : nullptr; }
zorv_properties zorv_repository_links(zorv_repository r) { return r ? r->lists[2] : nullptr; }
zorv_properties zorv_repository_producers(zorv_repository r) { return r ? r->lists[3] : nullptr; }
zorv_properties zorv_repository_transitions(zorv_repository r) { return r ? r->lists[4] : nullptr; }

zorv_properties zorv_repository_metadata(zorv_repository r, zorv_service_type type, const char *id)
{
    if (!r || !id)
        return nullptr;
    // Must be put together the same way as in make_repository: the color producer is found under
    // "producer.color". A pair that is not in the table gives null.
    std::string key = std::string(type_word(type)) + "." + id;
    return static_cast<zorv_properties>(zorv_properties_get_data(r->metadata, key.c_str(), nullptr));
}

zorv_properties zorv_repository_presets(zorv_repository r)
{
    // Each preset is a nested set under its full name, so it is read with
    // zorv_properties_get_data; the text getter gives null for it.
    return r ? r->presets : nullptr;
}

}  // extern "C"
