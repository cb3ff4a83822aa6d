/*
 * Stores named values in insertion order and finds them by a linear search, where an entry holds a
 * text or a data pointer with its destructor, but not both. Getters and setters work on the
 * entries under the set's mutex; replaced data is released and the hook is run after the mutex is
 * let go, so these callbacks can use property functions themselves. The reference count decides
 * when owner, events and entries are destroyed. The YAML part copies each set into a list of items
 * under its lock, keeps nested sets alive through extra references, and writes the text from those
 * copies with no lock held.
 */
#include "zorv_properties.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// has_text tells an empty text from no text. Entries are allocated one by one, so growing the
// vector moves pointers and not strings, and text pointers already handed out stay valid.
struct Entry {
    std::string name;
    std::string text;
    bool has_text = false;
    void *data = nullptr;
    int size = 0;
    zorv_destructor destructor = nullptr;
};

}  // namespace

// The mutex covers the entries and refs is atomic; the owner, hook and events fields are read and
// written without the lock. A new set starts with one reference, which belongs to its creator.
struct zorv_properties_s {
    std::mutex lock;
    std::atomic<int> refs{1};
    std::vector<Entry *> entries;
    void *owner = nullptr;
    void (*destroy_owner)(void *) = nullptr;
    void (*hook)(void *, zorv_properties, const char *) = nullptr;
    void *events = nullptr;
    zorv_destructor destroy_events = nullptr;
};

namespace {

// The caller must hold the set's lock.
Entry *find(zorv_properties p, const char *name)
{
    for (Entry *e : p->entries)
        if (e->name == name)
            return e;
    return nullptr;
}

// The caller must hold the set's lock. Names stay unique because an entry is appended just when
// the search fails, and entries are not removed before the set is freed, so an index keeps its
// meaning.
Entry *find_or_add(zorv_properties p, const char *name)
{
    Entry *e = find(p, name);
    if (!e) {
        e = new Entry;
        e->name = name;
        p->entries.push_back(e);
    }
    return e;
}

// Data destructors may close other sets; they run after the lock is released.
struct PendingRelease {
    void *data = nullptr;
    zorv_destructor destructor = nullptr;
    void run()
    {
        if (data && destructor)
            destructor(data);
    }
};

// Must run without the lock. A hook that sets a text in the same set is called again for that
// change, so it needs a condition that ends the recursion.
void run_hook(zorv_properties p, const char *name)
{
    if (p->hook)
        p->hook(p->owner, p, name);
}

}  // namespace

extern "C" {

zorv_properties zorv_properties_new(void)
{
    return new zorv_properties_s;
}

void zorv_properties_close(void *properties)
{
    auto *p = static_cast<zorv_properties>(properties);
    if (!p)
        return;
    // fetch_sub returns the count before the decrement. With two references the first close sees 2
    // and leaves, the second sees 1 and goes on to free the set.
    if (p->refs.fetch_sub(1) != 1)
        return;
    // The owner goes first: it may still read its own properties.
    if (p->destroy_owner)
        p->destroy_owner(p->owner);
    if (p->destroy_events)
        p->destroy_events(p->events);
    // No lock is needed here, as the last reference is gone. For a nested set the destructor is
    // this same function, so a child that someone else still references survives.
    for (Entry *e : p->entries) {
        if (e->data && e->destructor)
            e->destructor(e->data);
        delete e;
    }
    delete p;
}

int zorv_properties_inc_ref(zorv_properties p)
{
    return p ? p->refs.fetch_add(1) + 1 : 0;
}

int zorv_properties_count(zorv_properties p)
{
    if (!p)
        return 0;
    std::lock_guard<std::mutex> g(p->lock);
    // Counts entries without text as well: data values and properties whose text was removed.
    return (int)p->entries.size();
}

const char *zorv_properties_get_name(zorv_properties p, int index)
{
    if (!p)
        return nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    if (index < 0 || index >= (int)p->entries.size())
        return nullptr;
    return p->entries[index]->name.c_str();
}

const char *zorv_properties_get_value(zorv_properties p, int index)
{
    if (!p)
        return nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    // An entry holding data gives null here although its name can be read at the same index.
    if (index < 0 || index >= (int)p->entries.size() || !p->entries[index]->has_text)
        return nullptr;
    return p->entries[index]->text.c_str();
}

const char *zorv_properties_get(zorv_properties p, const char *name)
{
    if (!p || !name)
        return nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    Entry *e = find(p, name);
    return e && e->has_text ? e->text.c_str() : nullptr;
}

int zorv_properties_get_int(zorv_properties p, const char *name)
{
    if (!p || !name)
        return 0;
    std::lock_guard<std::mutex> g(p->lock);
    Entry *e = find(p, name);
    if (!e || !e->has_text)
        return 0;
    const char *s = e->text.c_str();
    // Base 0 would read a leading zero as octal; choosing the base here makes "010" ten and "0x1F"
    // 31. strtol stops at the first character that does not fit, so "25fps" gives 25.
    int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    return (int)strtol(s, nullptr, base);
}

double zorv_properties_get_double(zorv_properties p, const char *name)
{
    if (!p || !name)
        return 0;
    std::lock_guard<std::mutex> g(p->lock);
    Entry *e = find(p, name);
    return e && e->has_text ? strtod(e->text.c_str(), nullptr) : 0;
}

// The pointer still belongs to the set and no reference is added for the caller. An entry with
// text yields null.
void *zorv_properties_get_data(zorv_properties p, const char *name, int *size)
{
    // Cleared first so that the early returns leave a defined size.
    if (size)
        *size = 0;
    if (!p || !name)
        return nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    Entry *e = find(p, name);
    if (!e)
        return nullptr;
    if (size)
        *size = e->size;
    return e->data;
}

int zorv_properties_set(zorv_properties p, const char *name, const char *value)
{
    if (!p || !name)
        return 1;
    // Declared outside the locked block so that the replaced data outlives the lock. Running its
    // destructor inside could deadlock if it came back to this set.
    PendingRelease old;
    {
        std::lock_guard<std::mutex> g(p->lock);
        Entry *e = find_or_add(p, name);
        old.data = e->data;
        old.destructor = e->destructor;
        e->data = nullptr;
        e->destructor = nullptr;
        e->size = 0;
        // A null value keeps the entry and its position but leaves it without text.
        e->has_text = value != nullptr;
        e->text = value ? value : "";
    }
    old.run();
    run_hook(p, name);
    return 0;
}

int zorv_properties_set_int(zorv_properties p, const char *name, int value)
{
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return zorv_properties_set(p, name, text);
}

int zorv_properties_set_double(zorv_properties p, const char *name, double value)
{
    char text[64];
    // 17 significant digits are enough for a double to come back unchanged through strtod.
    snprintf(text, sizeof text, "%.17g", value);
    return zorv_properties_set(p, name, text);
}

int zorv_properties_set_data(zorv_properties p, const char *name, void *data, int size,
                             zorv_destructor destructor)
{
    if (!p || !name)
        return 1;
    PendingRelease old;
    {
        std::lock_guard<std::mutex> g(p->lock);
        Entry *e = find_or_add(p, name);
        // Storing the same pointer again just updates size and destructor; running the old
        // destructor would free the value being stored.
        if (e->data != data) {
            old.data = e->data;
            old.destructor = e->destructor;
        }
        e->data = data;
        e->size = size;
        e->destructor = destructor;
        e->has_text = false;
        e->text.clear();
    }
    old.run();
    // The hook is not run for data values.
    return 0;
}

int zorv_properties_parse(zorv_properties p, const char *namevalue)
{
    if (!p || !namevalue)
        return 1;
    const char *eq = strchr(namevalue, '=');
    // Rejects an empty name too. The first '=' splits the text, so "a=b=c" sets a to "b=c".
    if (!eq || eq == namevalue)
        return 1;
    std::string name(namevalue, eq - namevalue);
    std::string value(eq + 1);
    // A value in double quotes keeps its spaces but loses the quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return zorv_properties_set(p, name.c_str(), value.c_str());
}

int zorv_properties_inherit(zorv_properties p, zorv_properties that)
{
    if (!p || !that)
        return 1;
    // Copying first means the two locks are never held together. Otherwise inheriting from the set
    // itself would lock it twice, and two threads inheriting in opposite directions could block
    // each other.
    std::vector<std::pair<std::string, std::string>> copy;
    {
        std::lock_guard<std::mutex> g(that->lock);
        for (Entry *e : that->entries)
            if (e->has_text)
                copy.emplace_back(e->name, e->text);
    }
    // Goes through the normal setter, so texts of the same name are overwritten, data of that name
    // is released and the hook runs once per property.
    for (auto &nv : copy)
        zorv_properties_set(p, nv.first.c_str(), nv.second.c_str());
    return 0;
}

void zorv_properties_set_owner(zorv_properties p, void *owner, void (*destroy)(void *))
{
    p->owner = owner;
    p->destroy_owner = destroy;
}

void *zorv_properties_owner(zorv_properties p)
{
    return p ? p->owner : nullptr;
}

void zorv_properties_set_hook(zorv_properties p, void (*hook)(void *, zorv_properties, const char *))
{
    p->hook = hook;
}

void *zorv_properties_events(zorv_properties p)
{
    return p ? p->events : nullptr;
}

// Just swaps the pointers; a list stored earlier is not destroyed here.
void zorv_properties_set_events(zorv_properties p, void *events, zorv_destructor destroy)
{
    p->events = events;
    p->destroy_events = destroy;
}

}  // extern "C"

// --- YAML -----------------------------------------------------------------

namespace {

// YAML readers may take these words as booleans or null. The comparison ignores case, so "NO" is
// caught as well.
bool is_reserved_word(const std::string &s)
{
    static const char *const words[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
    std::string lower;
    for (char c : s)
        lower += (char)tolower((unsigned char)c);
    for (const char *w : words)
        if (lower == w)
            return true;
    return false;
}

bool needs_quotes(const std::string &s)
{
    if (s.empty() || is_reserved_word(s))
        return true;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':')
        return true;
    // These characters have a YAML meaning at the start of a value, so "-5" is quoted while "a-b"
    // is not.
    if (strchr("-?:,[]{}#&*!|>'\"%@`", s.front()))
        return true;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        // Control characters can be written just as escapes, which exist in the double-quoted
        // style alone.
        if (c < 0x20 || c == 0x7f)
            return true;
        // ": " would be read as a key and its value: "a: b" is quoted, "a:b" stays plain.
        if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ')
            return true;
        // " #" would begin a comment: "a #1" is quoted, "C#" stays plain.
        if (c == '#' && i > 0 && s[i - 1] == ' ')
            return true;
    }
    return false;
}

void put_scalar(std::string &out, const std::string &s)
{
    if (!needs_quotes(s)) {
        out += s;
        return;
    }
    out += '"';
    // Taken as unsigned so that bytes from 0x80 up do not compare as below 0x20; UTF-8 text passes
    // through unchanged. Byte 0x1b becomes \x1b.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

struct Item {
    std::string name;
    bool has_text = false;
    std::string text;
    zorv_properties child = nullptr;  // referenced while serialising
};

// Whoever calls this must close the child of each item when done with the list.
std::vector<Item> snapshot(zorv_properties p)
{
    std::vector<Item> items;
    std::lock_guard<std::mutex> g(p->lock);
    for (Entry *e : p->entries) {
        // The destructor's address is what marks a data value as a nested set.
        bool nested = !e->has_text && e->data && e->destructor == zorv_properties_close;
        if (!e->has_text && !nested)
            continue;  // plain data cannot be written as text
        items.emplace_back();
        Item &it = items.back();
        it.name = e->name;
        it.has_text = e->has_text;
        it.text = e->text;
        if (nested) {
            it.child = static_cast<zorv_properties>(e->data);
            // Taken while the lock is held; otherwise another thread could replace the property
            // and free the child before it is written.
            zorv_properties_inc_ref(it.child);
        }
    }
    return items;
}

// A set whose names are 0, 1, 2, ... in order is a sequence.
bool is_sequence(const std::vector<Item> &items)
{
    // An empty set has no form to choose, and callers write nested ones as {}.
    if (items.empty())
        return false;
    for (size_t i = 0; i < items.size(); i++)
        if (items[i].name != std::to_string(i))
            return false;
    return true;
}

// Declared ahead because write_child and write_set call each other.
void write_set(std::string &out, const std::vector<Item> &items, int indent, bool first_inline);

// Continues a line that ends in "name:", so the empty form brings its own space and a filled set
// starts on a new line.
void write_child(std::string &out, zorv_properties child, int indent)
{
    std::vector<Item> items = snapshot(child);
    if (items.empty()) {
        out += " {}\n";
    } else {
        out += '\n';
        write_set(out, items, indent, false);
    }
    for (Item &it : items)
        if (it.child)
            zorv_properties_close(it.child);
}

// Writes items at the given indent; first_inline leaves the indent off the first one because "- "
// already stands before it. For a list under a top-level name, the name sits at indent 0, its "- "
// at 2, the first pair of a nested set follows on that line and further pairs line up at 4. Sets
// must not contain themselves, as the recursion would not end.
void write_set(std::string &out, const std::vector<Item> &items, int indent, bool first_inline)
{
    bool seq = is_sequence(items);
    bool first = true;
    for (const Item &it : items) {
        if (!(first && first_inline))
            out.append(indent, ' ');
        first = false;
        if (seq) {
            out += "- ";
            if (it.child) {
                std::vector<Item> sub = snapshot(it.child);
                if (sub.empty()) {
                    out += "{}\n";
                } else if (is_sequence(sub)) {
                    // A sequence inside a sequence starts on its own line, with its dashes two
                    // columns further in.
                    out += '\n';
                    write_set(out, sub, indent + 2, false);
                } else {
                    write_set(out, sub, indent + 2, true);
                }
                for (Item &s : sub)
                    if (s.child)
                        zorv_properties_close(s.child);
            } else {
                put_scalar(out, it.text);
                out += '\n';
            }
        } else {
            put_scalar(out, it.name);
            out += ':';
            if (it.child) {
                write_child(out, it.child, indent + 2);
            } else {
                out += ' ';
                put_scalar(out, it.text);
                out += '\n';
            }
        }
    }
}

}  // namespace

extern "C" char *zorv_properties_yaml_scalar(const char *text)
{
    std::string out;
    // Null is treated as empty text and comes out as a pair of double quotes.
    put_scalar(out, text ? text : "");
    return strdup(out.c_str());
}

extern "C" char *zorv_properties_serialise_yaml(zorv_properties p)
{
    if (!p)
        return nullptr;
    // The two markers frame one YAML document; an empty set yields just these two lines.
    std::string out = "---\n";
    std::vector<Item> items = snapshot(p);
    write_set(out, items, 0, false);
    for (Item &it : items)
        if (it.child)
            zorv_properties_close(it.child);
    out += "...\n";
    return strdup(out.c_str());
}
