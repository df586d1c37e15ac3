// A seeded generator of random ZEK sources: shapes, paths, strokes with every
// cap and join, every paint kind and space with every field term, and groups
// that repeat, clip, mask, fade, blur and cast shadows.  Most sources compile;
// the rest exercise the same rejections on both sides of a comparison.
#pragma once

#include <cstdint>
#include <string>

namespace zek::test {

// Turns a seed into random source text by recursive descent: source() writes two definitions and
// then a run of statements, statement() picks a style, a shape or a nested group, and the smaller
// builders return fragments that their callers join. The text is not checked here, so a caller has
// to allow for a source that fails to compile. Random choices all advance the one state_, so
// adding, dropping or reordering a draw changes what follows it for that seed. source() also sets
// effects_, which effects() reads for each group, and a second call goes on from the state the
// first one left.
class SceneGenerator {
  public:
    // Xorshift can never leave a zero state; the added 1 gives seed 0 the state 1. The product
    // wraps modulo 2^64.
    explicit SceneGenerator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15u + 1) {}

    // Sources of this generator never use blur or shadows when `effects` is
    // false.
    std::string source(bool effects = true) {
        effects_ = effects;
        std::string s = "V3\n";
        // effects() refers to these two definitions as @O and @@M, so both are written whatever
        // statements follow.
        s += "[O " + shape() + " ]\n";
        s += "[M :" + paint(false) + " " + shape() + " ]\n";
        const int statements = 2 + below(9);
        for (int i = 0; i < statements; ++i) s += statement(0) + "\n";
        return s;
    }

  private:
    uint64_t state_;
    bool effects_ = true;

    uint32_t next() {
        // xorshift64*: the same sequence on every machine.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    // Gives 0 to n - 1. n has to be positive, since zero would be a division by zero.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    // A coarse coordinate digit, mostly on the canvas and sometimes past it.
    char digit(int lo = 0, int hi = 63) {
        static const char kDigits[] =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
        // Both ends are included: digit(28, 36) runs from 'S' to 'a', because 'A' has index 10 and
        // 'a' index 36. hi may be at most 63, the last of the 64 characters.
        return kDigits[lo + below(hi - lo + 1)];
    }
    std::string colour() {
        static const char kHex[] = "0123456789abcdef";
        std::string c;
        if (chance(75)) {
            c = std::string(1, static_cast<char>('a' + below(26)));
        } else {
            c = "#";
            const int digits = chance(50) ? 6 : 8;
            for (int i = 0; i < digits; ++i) c += kHex[below(16)];
        }
        if (chance(25)) c += chance(50) ? "%0.5" : "%0.25";
        return c;
    }

    std::string field() {
        std::string f = "|";
        switch (below(8)) {
        case 0: f += ">"; break;
        case 1: f += "<18"; break;
        // Wrapping the first digit in a string makes + concatenate; two bare chars would add up to
        // an int.
        case 2: f += std::string(1, digit(8, 56)) + digit(8, 56) + digit(4, 30) + "@"; break;
        case 3: f += std::string(1, digit()) + digit() + digit() + digit(); break;
        case 4: f += std::string(1, digit(16, 48)) + digit(16, 48) + ">"; break;
        case 5: f += "@"; break;
        case 6: f += std::string(1, digit(0, 40)); break;
        default: break;
        }
        const int terms = below(3);
        for (int i = 0; i < terms; ++i) {
            switch (below(5)) {
            case 0: f += "?"; break;
            case 1: f += std::string("?") + digit(1, 20); break;
            case 2: f += std::string("?") + digit(1, 30) + digit(1, 9); break;
            case 3: f += std::string("?") + digit(1, 30) + "0"; break;
            default: f += std::string("?") + digit(1, 30) + digit(1, 6) + digit(1, 5); break;
            }
        }
        // The default case above with no terms leaves only the bar, and then the paint gets no
        // field at all.
        return f.size() > 1 ? f : "";
    }

    std::string paint(bool erase_allowed = true) {
        if (erase_allowed && chance(5)) return "-";
        const int kind = below(10);
        if (kind < 5) return colour();
        std::string p = colour();
        // Kinds 0 to 4 have returned a plain colour; 5 to 7 join colours with ~, 8 and 9 with
        // commas. The first colour and 1 to 3 more make 2 to 4.
        const char separator = kind < 8 ? '~' : ',';
        const int stops = 1 + below(3);
        for (int i = 0; i < stops; ++i) p += separator + colour();
        if (chance(40)) p += chance(50) ? "&o" : "&l";
        if (separator == ',' || chance(70)) p += field();
        return p;
    }

    std::string style() {
        if (chance(20)) {
            static const char* const kOptions[] = {"&b", "&s", "&r", "&m", "&v", "&e", "&n",
                                                   "&rn", "&sm", "&bv"};
            // The bound has to match the number of options listed above.
            return kOptions[below(10)];
        }
        std::string s = ":" + paint();
        if (chance(40)) {
            s += "/";
            s += chance(50) ? std::string(1, digit(1, 4)) : "0.5";
            s += paint(false);
        }
        return s;
    }

    std::string shape() {
        switch (below(7)) {
        case 0: return std::string("C") + digit() + digit() + digit(1, 30);
        case 1: return std::string("E") + digit() + digit() + digit(1, 20) + digit(1, 20);
        case 2: return std::string("R") + digit(0, 50) + digit(0, 50) + digit(2, 30) + digit(2, 30) + "0";
        case 3: return std::string("N") + digit() + digit() + digit(2, 30) + digit(3, 9);
        case 4: return std::string("S") + digit() + digit() + digit(2, 30) + digit(2, 20) + digit(2, 9);
        case 5: return std::string("A") + digit(8, 56) + digit(8, 56) + digit(2, 24) + "14" + "34";
        default: {
            std::string p = std::string("P") + digit() + digit();
            const int legs = 1 + below(6);
            for (int i = 0; i < legs; ++i) p += std::string(1, digit()) + digit();
            if (chance(60)) p += "!";
            return p;
        }
        }
    }

    std::string effects() {
        std::string e = "::";
        // With effects_ false the draw itself is skipped too, so the same seed goes on to
        // different text, not to the same text without blur.
        if (effects_ && chance(25)) e += std::string("~") + digit(0, 4);
        if (effects_ && chance(25)) {
            e += "+";
            if (chance(30)) e += "!";
            e += std::string(1, digit(28, 36)) + digit(28, 36);
            if (chance(50)) e += std::string("~") + digit(0, 3);
            e += static_cast<char>('a' + below(26));
        }
        if (chance(30)) e += "@O";
        if (chance(25)) e += "@@M";
        if (chance(40)) e += chance(50) ? "%0.5" : "%0.8";
        return e.size() > 2 ? e : "";
    }

    std::string suffix() {
        switch (below(6)) {
        case 0: return std::string("+") + digit(28, 40) + digit(28, 40) + "*" + digit(1, 4);
        case 1: return std::string(">*") + digit(2, 6);
        case 2: return "%0.5";
        case 3: return "<>";
        default: return "";
        }
    }

    std::string statement(int depth) {
        const int pick = below(10);
        if (pick < 3) return style();
        // Groups open only at depths 0 to 2, which ends the recursion: with 4 statements in each,
        // one top-level statement holds at most 64 leaves before any repeat.
        if (pick < 8 || depth >= 3) return shape();
        std::string g = "{ ";
        const int inner = 1 + below(4);
        for (int i = 0; i < inner; ++i) g += statement(depth + 1) + " ";
        return g + "}" + suffix() + effects();
    }
};

} // namespace zek::test
