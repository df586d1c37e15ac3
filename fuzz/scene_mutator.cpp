// A mutator for fuzz_scene that works on tokens rather than bytes.
//
// Byte-level mutations of a ZEK source mostly break a rule of the language
// and stop in the lexer or the first parser that looks; few reach the
// geometry, the effects or the rasteriser.  This mutator splits the source
// into its white-space separated tokens and inserts, replaces, copies,
// deletes or swaps whole tokens, most of them generated from the grammar
// (shapes with plausible data, styles, options, reseeds, scopes with
// suffixes and effects, fragments and their uses), or changes one character
// of a token for another of the same kind.  A quarter of the time it leaves
// the job to libFuzzer's own byte mutations (which use fuzz/zek.dict), so
// malformed text keeps being tried too.
//
// The input layout is fuzz_scene's: one control byte, then the source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
constexpr char kPalette[] = "abcdefghijklmnopqrstuvwxyz";

struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>((state ^ (state >> 22)) >> 22);
    }
    size_t below(size_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(size_t one_in) { return below(one_in) == 0; }
    template <size_t N>
    const char* pick(const char* const (&options)[N]) {
        return options[below(N)];
    }
};

// ---- values ------------------------------------------------------------------

std::string digit(Random& r, size_t from = 0, size_t to = 63) {
    return std::string(1, kDigits[from + r.below(to - from + 1)]);
}

// A coordinate of a coarse token: mostly one digit, sometimes the far edge,
// a fine escape, a negative fine value or a random range.
std::string coordinate(Random& r) {
    switch (r.below(12)) {
    case 0: return "=";
    case 1: return "." + digit(r) + digit(r);
    case 2: return ".." + digit(r, 0, 8) + digit(r);
    case 3: {
        const size_t low = r.below(40);
        return "?" + digit(r, low, low) + digit(r, low, 63);
    }
    default: return digit(r, 2, 61);
    }
}

std::string length(Random& r) {
    return r.chance(10) ? "." + digit(r, 1, 20) + digit(r) : digit(r, 1, 30);
}

std::string count(Random& r, size_t least) {
    return digit(r, least, least + 10);
}

// p/q of a turn with 0 < p <= q.
std::string angle(Random& r) {
    const size_t q = 1 + r.below(12);
    return digit(r, 1, q) + digit(r, q, q);
}

std::string point(Random& r) {
    return coordinate(r) + coordinate(r);
}

std::string decimal(Random& r) {
    static const char* const kValues[] = {"0.5", "1", "2", "0.25", "1.5", "0.8", "3", "?", "?14"};
    return r.pick(kValues);
}

std::string colour(Random& r) {
    switch (r.below(10)) {
    case 0: return "#" + std::string(r.pick({"abc", "1e88e5", "fff8", "00000080"}));
    case 1: return "-";
    default: return std::string(1, kPalette[r.below(26)]);
    }
}

std::string field(Random& r) {
    switch (r.below(9)) {
    case 0: return digit(r);
    case 1: return point(r) + point(r);
    case 2: return point(r) + length(r) + "@";
    case 3: return point(r) + ">" + (r.chance(2) ? angle(r) : "");
    case 4: return std::string(r.chance(2) ? ">" : "<") + angle(r);
    case 5: return "@";
    case 6: return ">";
    case 7: return "?" + digit(r, 0, 20) + (r.chance(2) ? digit(r, 0, 12) : "") +
                   (r.chance(3) ? digit(r, 1, 4) : "");
    default: return "#8,8,56,56";
    }
}

std::string paint(Random& r) {
    std::string p = colour(r);
    const size_t stops = r.chance(2) ? r.below(3) : 0;
    const char* join = r.chance(3) ? "," : "~";
    for (size_t i = 0; i < stops; ++i) p += join + colour(r);
    if (stops > 0 && join[0] == '~' && r.chance(3)) p += r.chance(2) ? "&o" : "&l";
    if (stops > 0 || r.chance(8)) p += "|" + field(r);
    if (r.chance(6)) p = p + "%" + decimal(r);
    return p;
}

// ---- tokens --------------------------------------------------------------------

// An instance suffix, without its leading @ or brace.
std::string suffix(Random& r) {
    std::string s;
    if (r.chance(3)) s += "+" + point(r) + (r.chance(3) ? "/" + point(r) : "");
    switch (r.below(5)) {
    case 0: s += "<>"; break;
    case 1: s += ">" + angle(r); break;
    case 2: s += "<" + angle(r); break;
    default: break;
    }
    if (r.chance(3)) s += "%" + decimal(r);
    if (r.chance(2)) s += (r.chance(3) ? "**" : "*") + count(r, 1);
    if (r.chance(12)) s = "#1,0,0,1,8,0*" + count(r, 1);
    return s.empty() ? "*1" : s;
}

std::string effects(Random& r) {
    std::string e = "::";
    if (r.chance(2)) e += "~" + decimal(r);
    for (size_t i = r.below(3); i > 0; --i)
        e += std::string("+") + (r.chance(4) ? "!" : "") + point(r) +
             (r.chance(2) ? "~" + decimal(r) : "") + colour(r);
    if (r.chance(4)) e += "@X";
    if (r.chance(3)) e += "%" + decimal(r);
    return e == "::" ? "::%0.5" : e;
}

std::string path_body(Random& r, char op) {
    std::string s = point(r);
    for (size_t i = 1 + r.below(5); i > 0; --i) {
        switch (op == 'K' ? 0 : r.below(8)) {
        case 0:
            if (op == 'T') s += length(r);
            else if (op == 'B') s += point(r) + point(r) + point(r);
            else if (op == 'Q') s += point(r) + point(r);
            else s += point(r);
            break;
        case 1: s += "~" + point(r) + point(r) + point(r); break;
        case 2: s += "^" + point(r) + point(r); break;
        case 3: s += std::string(r.chance(2) ? ">" : "<") + angle(r); break;
        case 4: s += std::string(r.chance(2) ? ")" : "(") + length(r) + angle(r); break;
        case 5: s += "~~" + point(r) + point(r); break;
        case 6: s += "+" + point(r); break;
        default: s += "^^" + point(r); break;
        }
    }
    if (r.chance(3)) s += "!";
    return s;
}

std::string shape_body(Random& r, char op) {
    switch (op) {
    case 'C': return point(r) + length(r);
    case 'E': return point(r) + length(r) + length(r);
    case 'R': return point(r) + length(r) + length(r) + digit(r, 0, 3);
    case 'G': return point(r) + digit(r, 10, 30) + digit(r, 4, 10) + count(r, 3);
    case 'N': return point(r) + length(r) + count(r, 3);
    case 'S': return point(r) + length(r) + length(r) + count(r, 2);
    case 'A': return point(r) + length(r) + angle(r) + angle(r) + (r.chance(2) ? "!" : "");
    default: return path_body(r, op);
    }
}

std::string geometry(Random& r) {
    static const char kOps[] = "CERGNSAPTBQK";
    const char op = kOps[r.below(sizeof kOps - 1)];
    const bool path = std::strchr("PTBQK", op) != nullptr;
    std::string t;
    if (r.chance(4)) t += kPalette[r.below(26)];
    if (path && op != 'K' && r.chance(4)) t += r.pick({"+", "++", "+++"});
    t += op;
    t += shape_body(r, op);
    if (!path && r.chance(5)) {
        const char other = "CERN"[r.below(4)];
        t += std::string(",") + other + shape_body(r, other);
    }
    for (size_t i = r.chance(4) ? 1 + r.below(3) : 0; i > 0; --i) t += ";" + shape_body(r, op);
    if (r.chance(8)) t += "|" + field(r);
    if (r.chance(5)) t += "@" + suffix(r);
    return t;
}

std::string style(Random& r) {
    switch (r.below(6)) {
    case 0: return ":/" + decimal(r) + paint(r);
    case 1: return ":" + paint(r) + "/" + (r.chance(2) ? decimal(r) : "") + paint(r);
    case 2: return ":-";
    default: return ":" + paint(r);
    }
}

std::string options(Random& r) {
    static const char kLetters[] = "bsrmven";
    std::string t = "&";
    for (size_t i = r.below(3); i > 0; --i) t += kLetters[r.below(sizeof kLetters - 1)];
    return t;
}

std::string reseed(Random& r) {
    std::string t = "?";
    for (size_t i = 1 + r.below(5); i > 0; --i) t += digit(r);
    return t;
}

std::string scope_close(Random& r) {
    std::string t = "}";
    if (r.chance(2)) t += suffix(r);
    if (r.chance(3)) t += effects(r);
    return t;
}

// One statement: a single token most of the time; a scope, or a fragment
// definition with a use, as several.
std::vector<std::string> statement(Random& r) {
    switch (r.below(16)) {
    case 0: return {"{", geometry(r), scope_close(r)};
    case 1: return {"[X", geometry(r), "]", r.chance(2) ? "@X" + suffix(r) : "$X"};
    case 2:
    case 3:
    case 4: return {style(r)};
    case 5: return {options(r)};
    case 6: return {reseed(r)};
    default: return {geometry(r)};
    }
}

// ---- token lists ------------------------------------------------------------------

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The tokens of a source; comments are dropped, since joining the tokens
// with spaces would make a comment swallow the rest of the source.
std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < size) {
        while (i < size && is_space(static_cast<char>(data[i]))) ++i;
        if (i + 1 < size && data[i] == '/' && data[i + 1] == '/') {
            while (i < size && data[i] != '\n') ++i;
            continue;
        }
        const size_t start = i;
        while (i < size && !is_space(static_cast<char>(data[i]))) ++i;
        if (i > start) tokens.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
    }
    return tokens;
}

// Writes the control byte and the tokens, dropping tokens from the end
// until they fit.
size_t join(uint8_t control, std::vector<std::string> tokens, uint8_t* out, size_t max_size) {
    if (max_size == 0) return 0;
    auto total = [&tokens]() {
        size_t n = 1;
        for (const std::string& t : tokens) n += t.size() + 1;
        return n;
    };
    while (!tokens.empty() && total() > max_size) tokens.pop_back();
    out[0] = control;
    size_t at = 1;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out[at++] = ' ';
        std::memcpy(out + at, tokens[i].data(), tokens[i].size());
        at += tokens[i].size();
    }
    return at;
}

// One character of a token changed for another of its kind: a digit for a
// digit, a palette letter for a palette letter, one marker for another.
void retouch(Random& r, std::string* token) {
    if (token->empty()) return;
    char& c = (*token)[r.below(token->size())];
    static const char kMarkers[] = "~^<>()+!,;|@%*";
    if (std::strchr(kMarkers, c) != nullptr)
        c = kMarkers[r.below(sizeof kMarkers - 1)];
    else if (std::strchr(kDigits, c) != nullptr)
        c = kDigits[r.below(64)];
}

// A control byte (see fuzz_scene.cpp) that keeps three inputs in four at
// 70 pixels or less, where runs are fast, and still reaches 256.
uint8_t random_control(Random& r) {
    const size_t size_index = r.chance(4) ? r.below(64) : r.below(17);
    const size_t revision = r.chance(8) ? 2 : 0;
    return static_cast<uint8_t>(size_index << 2 | revision | r.below(2));
}

// Scopes and fragment definitions move, go and are copied whole, so that
// the braces and brackets stay balanced.
bool is_opener(const std::string& t) {
    return t == "{" || (t.size() >= 2 && t[0] == '[');
}
bool is_closer(const std::string& t) {
    return t[0] == '}' || t == "]";
}

// The end of the unit that starts at i: an opener's unit runs to its
// closer, any other token is a unit of its own.
size_t unit_end(const std::vector<std::string>& t, size_t i) {
    if (!is_opener(t[i])) return i + 1;
    size_t depth = 0;
    for (size_t j = i; j < t.size(); ++j) {
        if (is_opener(t[j])) ++depth;
        else if (is_closer(t[j]) && --depth == 0) return j + 1;
    }
    return t.size();
}

// A token at or after `first` that starts a unit (or, with `plain`, is
// neither an opener nor a closer); t.size() when a few tries find none.
size_t pick(Random& r, const std::vector<std::string>& t, size_t first, bool plain) {
    for (int tries = 0; tries < 8 && first < t.size(); ++tries) {
        const size_t i = first + r.below(t.size() - first);
        if (!is_closer(t[i]) && !(plain && is_opener(t[i]))) return i;
    }
    return t.size();
}

std::string single_token(Random& r) {
    switch (r.below(8)) {
    case 0:
    case 1: return style(r);
    case 2: return options(r);
    case 3: return reseed(r);
    default: return geometry(r);
    }
}

void mutate_tokens(Random& r, uint8_t* control, std::vector<std::string>* tokens) {
    std::vector<std::string>& t = *tokens;
    // A leading header stays where it is.
    const size_t first = !t.empty() && t[0] == "V3" ? 1 : 0;
    const size_t n = t.size();
    const auto at = [&t](size_t i) { return t.begin() + static_cast<std::ptrdiff_t>(i); };
    const size_t gap = first + r.below(n - first + 1); // a place between tokens
    const size_t plain = pick(r, t, first, true);
    const size_t unit = pick(r, t, first, false);
    switch (r.below(9)) {
    case 0:
    case 1: {
        const std::vector<std::string> made = statement(r);
        t.insert(at(gap), made.begin(), made.end());
        break;
    }
    case 2:
        if (plain < n) t[plain] = single_token(r);
        break;
    case 3:
        if (unit < n) t.erase(at(unit), at(unit_end(t, unit)));
        break;
    case 4:
        if (unit < n) {
            const std::vector<std::string> copy(at(unit), at(unit_end(t, unit)));
            t.insert(at(gap), copy.begin(), copy.end());
        }
        break;
    case 5: {
        const size_t other = pick(r, t, first, true);
        if (plain < n && other < n) std::swap(t[plain], t[other]);
        break;
    }
    case 6:
        // A run of whole units becomes a scope, repeated or with effects.
        if (unit < n) {
            size_t end = unit_end(t, unit);
            while (end < n && !is_closer(t[end]) && r.chance(2)) end = unit_end(t, end);
            t.insert(at(end), scope_close(r));
            t.insert(at(unit), "{");
        }
        break;
    case 7: *control = random_control(r); break;
    default:
        for (size_t i = 1 + r.below(3); i > 0 && plain < n; --i) retouch(r, &t[plain]);
        break;
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    Random r{seed * 0x9e3779b97f4a7c15ULL + 1};
    if (size > 1 && r.chance(4)) return LLVMFuzzerMutate(data, size, max_size);
    uint8_t control = size > 0 ? data[0] : random_control(r);
    std::vector<std::string> tokens = size > 1 ? split(data + 1, size - 1)
                                               : std::vector<std::string>{"V3"};
    for (size_t i = 1 + r.below(3); i > 0; --i) mutate_tokens(r, &control, &tokens);
    return join(control, std::move(tokens), data, max_size);
}

// The first tokens of one input followed by the last tokens of another.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
    if (size1 < 2 || size2 < 2) return 0;
    Random r{seed * 0x9e3779b97f4a7c15ULL + 7};
    const std::vector<std::string> a = split(data1 + 1, size1 - 1);
    const std::vector<std::string> b = split(data2 + 1, size2 - 1);
    std::vector<std::string> tokens(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(
                                                              r.below(a.size() + 1)));
    tokens.insert(tokens.end(), b.begin() + static_cast<std::ptrdiff_t>(r.below(b.size() + 1)),
                  b.end());
    return join(r.chance(2) ? data1[0] : data2[0], std::move(tokens), out, max_out_size);
}
