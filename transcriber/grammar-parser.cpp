/*
 * Parses grammar text by recursive descent and prints the result back. Control runs from parse
 * through parse_rule, parse_alternates and parse_sequence, which returns to parse_alternates for
 * each bracketed group. The parsing helpers take a position in NUL-terminated text and return the
 * position after what they consumed, while the shared parse_state collects names and finished
 * rules. Syntax errors travel as exceptions up to parse, and printing errors up to print_grammar.
 */
#include "grammar-parser.h"

#include <stdexcept>
#include <utility>

namespace grammar_parser {

namespace {

// Groups nest through recursion; a cap keeps hostile input from exhausting
// the stack.
constexpr int max_nesting = 1000;

// Returns the existing id when the name is known, since emplace leaves an old entry alone. Nothing
// is ever erased from the map, so its size is the next free id and ids stay dense.
uint32_t get_symbol_id(parse_state &state, const char *src, size_t len) {
    uint32_t next_id = (uint32_t)state.symbol_ids.size();
    auto result = state.symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Names a rule made for a group or a repetition: base root with three symbols known gives root_3.
// An underscore is not a word character, so a name written in the grammar can't clash with it.
uint32_t generate_symbol_id(parse_state &state, const std::string &base_name) {
    uint32_t next_id = (uint32_t)state.symbol_ids.size();
    state.symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Rules can arrive out of id order, as a group's rule is stored before the rule that contains it.
// The resize leaves empty entries for ids not yet stored, and a second definition of a name
// replaces the first.
void add_rule(parse_state &state, uint32_t rule_id, const std::vector<whisper_grammar_element> &rule) {
    if (state.rules.size() <= rule_id) state.rules.resize(rule_id + 1);
    state.rules[rule_id] = rule;
}

// The top four bits of the first byte give the sequence length, and the mask drops its length
// marker. For bytes C3 A9: length 2, C3 & 3F = 3, then 3 * 64 + 29 hex = E9, which is U+00E9.
std::pair<uint32_t, const char *> decode_utf8(const char *src) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    uint8_t first_byte = (uint8_t)*src;
    uint8_t highbits = first_byte >> 4;
    int len = lookup[highbits];
    uint8_t mask = (uint8_t)((1 << (8 - len)) - 1);
    uint32_t value = first_byte & mask;
    // A truncated sequence stops at the terminating NUL instead of reading past it.
    const char *end = src + len;
    const char *pos = src + 1;
    for (; pos < end && *pos; pos++) value = (value << 6) + ((uint8_t)*pos & 0x3F);
    return std::make_pair(value, pos);
}

bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

// Reads exactly size digits, four bits each: "41" gives 4 * 16 + 1 = 65.
std::pair<uint32_t, const char *> parse_hex(const char *src, int size) {
    const char *pos = src;
    const char *end = src + size;
    uint32_t value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        char c = *pos;
        if ('a' <= c && c <= 'f') value += c - 'a' + 10;
        else if ('A' <= c && c <= 'F') value += c - 'A' + 10;
        else if ('0' <= c && c <= '9') value += c - '0';
        else break;
    }
    // Stopping early, at a non-hex character or at the terminating NUL, leaves pos short of end.
    if (pos != end)
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    return std::make_pair(value, pos);
}

// With newline_ok false a line end is left in place, because it ends a top-level rule. A comment
// is skipped only up to its line end, so a rule followed by a comment still ends there.
const char *parse_space(const char *src, bool newline_ok) {
    const char *pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' ||
           (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') pos++;
        } else {
            pos++;
        }
    }
    return pos;
}

const char *parse_name(const char *src) {
    const char *pos = src;
    while (is_word_char(*pos)) pos++;
    if (pos == src) throw std::runtime_error(std::string("expecting name at ") + src);
    return pos;
}

// Reads one character, escaped or plain, for both literals and character classes. The end of the
// text throws here, which is what stops the caller's loops on an unclosed quote or bracket.
std::pair<uint32_t, const char *> parse_char(const char *src) {
    if (*src == '\\') {
        switch (src[1]) {
        case 'x': return parse_hex(src + 2, 2);
        case 'u': return parse_hex(src + 2, 4);
        case 'U': return parse_hex(src + 2, 8);
        case 't': return std::make_pair('\t', src + 2);
        case 'r': return std::make_pair('\r', src + 2);
        case 'n': return std::make_pair('\n', src + 2);
        case '\\':
        case '"':
        case '[':
        case ']': return std::make_pair((uint32_t)(uint8_t)src[1], src + 2);
        case '\0': throw std::runtime_error("unexpected end of input");
        default: throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// Declared ahead because it and parse_sequence call each other.
const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name,
                             uint32_t rule_id, bool is_nested, int depth);

// Appends the items of one alternative to out_elements and stops at the first character that can't
// start an item, such as '|', ')' or a line end. The caller decides whether that character is
// acceptable.
const char *parse_sequence(parse_state &state, const char *src, const std::string &rule_name,
                           std::vector<whisper_grammar_element> &out_elements, bool is_nested, int depth) {
    // Start of the latest item, which is what a following *, + or ? repeats. When it equals the
    // size there is nothing to repeat, so an operator right at the start or straight after '|' is
    // rejected.
    size_t last_sym_start = out_elements.size();
    const char *pos = src;
    while (*pos) {
        if (*pos == '"') {
            pos++;
            // Set once before the whole literal, so "ab"* repeats both characters, not just b.
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                auto char_pair = parse_char(pos);
                pos = char_pair.second;
                out_elements.push_back({WHISPER_GRETYPE_CHAR, char_pair.first});
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            enum whisper_gretype start_type = WHISPER_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = WHISPER_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                auto char_pair = parse_char(pos);
                pos = char_pair.second;
                // The first element carries the class type and later ones are alternatives to it:
                // [a-z0] becomes CHAR a, CHAR_RNG_UPPER z, CHAR_ALT 0.
                enum whisper_gretype type =
                    last_sym_start < out_elements.size() ? WHISPER_GRETYPE_CHAR_ALT : start_type;
                out_elements.push_back({type, char_pair.first});
                // A '-' right before the closing bracket is an ordinary character: [a-] matches a
                // or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    auto endchar_pair = parse_char(pos + 1);
                    pos = endchar_pair.second;
                    out_elements.push_back({WHISPER_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {
            const char *name_end = parse_name(pos);
            // A name gets its id on first use, so rules may refer to others defined further down.
            uint32_t ref_rule_id = get_symbol_id(state, pos, (size_t)(name_end - pos));
            pos = parse_space(name_end, is_nested);
            last_sym_start = out_elements.size();
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') {
            // Depth is 0 at the top level, so 1000 nested groups pass and the next one throws.
            if (depth >= max_nesting)
                throw std::runtime_error(std::string("groups nested too deeply at ") + pos);
            // Inside parentheses line ends count as space, so a group may span lines.
            pos = parse_space(pos + 1, true);
            uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            pos = parse_alternates(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start = out_elements.size();
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') throw std::runtime_error(std::string("expecting ')' at ") + pos);
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last_sym_start == out_elements.size())
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            // The repeated item S moves into a rule of its own:
            // S* is S' ::= S S' | (empty), S+ is S' ::= S S' | S, S? is S' ::= S | (empty)
            uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            std::vector<whisper_grammar_element> sub_rule;
            // For "ab"+ the new rule reads CHAR a, CHAR b, RULE_REF to itself, ALT, CHAR a, CHAR
            // b, END.
            sub_rule.insert(sub_rule.end(), out_elements.begin() + (long)last_sym_start, out_elements.end());
            if (*pos == '*' || *pos == '+') sub_rule.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            sub_rule.push_back({WHISPER_GRETYPE_ALT, 0});
            if (*pos == '+')
                sub_rule.insert(sub_rule.end(), out_elements.begin() + (long)last_sym_start, out_elements.end());
            sub_rule.push_back({WHISPER_GRETYPE_END, 0});
            add_rule(state, sub_rule_id, sub_rule);
            // The item shrinks to a single reference at last_sym_start, so a second operator after
            // this one applies to the repetition as a whole.
            out_elements.resize(last_sym_start);
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            pos = parse_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

// Gathers all alternatives in one flat list and stores it under rule_id once complete: "a" | "b"
// becomes CHAR a, ALT, CHAR b, END. An alternative may be empty.
const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name,
                             uint32_t rule_id, bool is_nested, int depth) {
    std::vector<whisper_grammar_element> rule;
    const char *pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({WHISPER_GRETYPE_ALT, 0});
        // Line ends are skipped after '|' even outside a group, so a long rule can go on after a
        // trailing bar.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({WHISPER_GRETYPE_END, 0});
    add_rule(state, rule_id, rule);
    return pos;
}

// Reads one definition and returns the start of the next, or the end of the text. The name and ::=
// must share a line, but the body may begin on a later one.
const char *parse_rule(parse_state &state, const char *src) {
    const char *name_end = parse_name(src);
    const char *pos = parse_space(name_end, false);
    size_t name_len = (size_t)(name_end - src);
    uint32_t rule_id = get_symbol_id(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '='))
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    pos = parse_space(pos + 3, true);

    pos = parse_alternates(state, pos, name, rule_id, false, 0);

    // The body must be followed by a line end or the end of the text; anything else, such as a
    // stray ')', is an error. CR LF counts as one line end.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

// Values outside 20 to 7F hex print as code points, so a line feed shows as <U+000A>.
void print_grammar_char(FILE *file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", (char)c);
    } else {
        fprintf(file, "<U+%04X>", c);
    }
}

bool is_char_element(whisper_grammar_element elem) {
    switch (elem.type) {
    case WHISPER_GRETYPE_CHAR:
    case WHISPER_GRETYPE_CHAR_NOT:
    case WHISPER_GRETYPE_CHAR_ALT:
    case WHISPER_GRETYPE_CHAR_RNG_UPPER: return true;
    default: return false;
    }
}

// Throws on an element list that breaks the encoding, including an empty rule, and at() throws for
// an id without a name. Text already written to file stays there.
void print_rule(FILE *file, uint32_t rule_id, const std::vector<whisper_grammar_element> &rule,
                const std::map<uint32_t, std::string> &symbol_id_names) {
    if (rule.empty() || rule.back().type != WHISPER_GRETYPE_END)
        throw std::runtime_error("malformed rule, does not end with WHISPER_GRETYPE_END: " +
                                 std::to_string(rule_id));
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    // The final END is left out of the loop, which also keeps the look-ahead to rule[i + 1] in
    // bounds.
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        whisper_grammar_element elem = rule[i];
        switch (elem.type) {
        case WHISPER_GRETYPE_END:
            throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," +
                                     std::to_string(i));
        case WHISPER_GRETYPE_ALT: fprintf(file, "| "); break;
        case WHISPER_GRETYPE_RULE_REF:
            fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str());
            break;
        case WHISPER_GRETYPE_CHAR:
            fprintf(file, "[");
            print_grammar_char(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_NOT:
            fprintf(file, "[^");
            print_grammar_char(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_RNG_UPPER:
            if (i == 0 || !is_char_element(rule[i - 1]))
                throw std::runtime_error("WHISPER_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                         std::to_string(rule_id) + "," + std::to_string(i));
            fprintf(file, "-");
            print_grammar_char(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_ALT:
            if (i == 0 || !is_char_element(rule[i - 1]))
                throw std::runtime_error("WHISPER_GRETYPE_CHAR_ALT without preceding char: " +
                                         std::to_string(rule_id) + "," + std::to_string(i));
            print_grammar_char(file, elem.value);
            break;
        }
        // The bracket closes only when the next element doesn't continue the class: a, upper z,
        // alternative 0 prints as [a-z0], while the literal "ab" comes out as [a] [b].
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
            case WHISPER_GRETYPE_CHAR_ALT:
            case WHISPER_GRETYPE_CHAR_RNG_UPPER: break;
            default: fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

}  // namespace

// Each pass either consumes at least a name or throws, so the loop ends. On an error the rules
// read so far are dropped with the local state.
parse_state parse(const char *src) {
    try {
        parse_state state;
        const char *pos = parse_space(src, true);
        while (*pos) pos = parse_rule(state, pos);
        return state;
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", __func__, err.what());
        return parse_state();
    }
}

void print_grammar(FILE *file, const parse_state &state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        // Inverts the name map; ids are unique, so no name is lost.
        for (const auto &kv : state.symbol_ids) symbol_id_names[kv.second] = kv.first;
        for (size_t i = 0, end = state.rules.size(); i < end; i++)
            print_rule(file, (uint32_t)i, state.rules[i], symbol_id_names);
    } catch (const std::exception &err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

std::vector<const whisper_grammar_element *> parse_state::c_rules() const {
    std::vector<const whisper_grammar_element *> ret;
    ret.reserve(rules.size());
    // Empty rules keep their place as null, because references and the start rule address this
    // array by id.
    for (const auto &rule : rules) ret.push_back(rule.empty() ? nullptr : rule.data());
    return ret;
}

}  // namespace grammar_parser
