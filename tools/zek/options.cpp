// The command line: commands, inputs and options, help and version.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.h"
#include "zek_full_renderer.h"

namespace zek::tool {

namespace {

// Printed on standard error after every usage error and on standard output at the end of the
// general help. Nothing ties these words to parse_arguments, so an option added or dropped there
// has to be changed here by hand.
const char kUsage[] =
    "usage: zek render   INPUT... [-o OUTPUT] [--size N[,N...]] [--format png|rgba8|pre32]\n"
    "                    [--background COLOUR] [-j N] [options]\n"
    "       zek describe INPUT... [-o OUTPUT] [options]\n"
    "       zek check    INPUT... [options]\n"
    "       zek version\n"
    "       zek help [COMMAND]\n"
    "options: --profile NAME  --revision N  --seed N  --host NAME=VALUE  --theme X=COLOUR\n"
    "         --file-mode  --diagnostics text|json  --stats\n"
    "INPUT and OUTPUT may be - for standard input and output.\n";

// Appended to the help of render, describe and check, the three commands whose compile options
// parse_arguments accepts. The defaults named here repeat the initial values in CompileSettings,
// so a change to one needs the other.
const char kOptionsHelp[] =
    "Compile options:\n"
    "  --profile NAME         art-r45-f1 (default), icon-r45-f1, art-r45, icon-r45, art, icon\n"
    "  --revision N           grammar revision, 4502 or 4503 (default)\n"
    "  --seed N               seed of the document's random stream (default 0)\n"
    "  --host NAME=VALUE      the value of host variable $NAME (repeatable)\n"
    "  --theme X=COLOUR       theme colour X as #RRGGBB, #RRGGBBAA or r,g,b,a (repeatable)\n"
    "  --file-mode            compile as a stand-alone file (the V3 header is required)\n"
    "  --diagnostics text|json  how a rejection is printed on standard error\n"
    "  -h, --help             this help\n";

// The default size is not set while parsing: run() puts in 256 when no --size was given.
const char kRenderHelp[] =
    "usage: zek render INPUT... [-o OUTPUT] [--size N[,N...]] [--format FORMAT]\n"
    "                  [--background COLOUR] [-j N] [compile options]\n"
    "\n"
    "Renders each INPUT (a path, or - for standard input) at each size.\n"
    "\n"
    "  -o OUTPUT              one picture: a file, or - for standard output (default: INPUT\n"
    "                         with .png, .rgba or .f32 in place of its extension);\n"
    "                         several pictures: a directory (OUTPUT/NAME.png, or\n"
    "                         OUTPUT/NAME-SIZE.png for several sizes) or a pattern with\n"
    "                         {name}, {size} and {ext}, e.g. 'icons/{name}@{size}.{ext}'\n"
    "  --size N[,N...]        pixels per side, 1..4096 (default 256); one file per size\n"
    "  --format FORMAT        png (default), rgba8 (raw straight RGBA, size x size x 4\n"
    "                         bytes) or pre32 (raw premultiplied little-endian float32)\n"
    "  --background COLOUR    flatten onto COLOUR (#RGB, #RRGGBB, #RRGGBBAA, white, black)\n"
    "  -j, --jobs N           pictures rendered at once (default: one per processor)\n"
    "\n"
    "When a picture does not fit the renderer's budgets at a size, a note names the\n"
    "largest size at which it does.\n";

const char kDescribeHelp[] =
    "usage: zek describe INPUT... [-o OUTPUT] [--stats] [compile options]\n"
    "\n"
    "Prints the compiled scene of each INPUT as JSON, followed by a newline.\n"
    "\n"
    "  -o OUTPUT              one input: a file, or - for standard output (default);\n"
    "                         several: a directory (OUTPUT/NAME.json) or a pattern with\n"
    "                         {name} and {ext}\n"
    "  --stats                print the budget counters as one JSON line on standard error\n";

const char kCheckHelp[] =
    "usage: zek check INPUT... [--stats] [compile options]\n"
    "\n"
    "Compiles each INPUT and prints nothing when it is accepted; a rejection is\n"
    "printed as a diagnostic on standard error.\n"
    "\n"
    "  --stats                print the budget counters as one JSON line on standard error\n";

const char kGeneralHelp[] =
    "zek compiles ZEK picture sources and renders them to PNG, RGBA8 or float32.\n"
    "\n"
    "Commands:\n"
    "  render     render pictures (zek render --help)\n"
    "  describe   print the compiled scene as JSON\n"
    "  check      compile only; silent on success\n"
    "  version    print the library's version\n"
    "  help       this help, or a command's: zek help render\n"
    "\n"
    "Exit status: 0 success, 1 an input was rejected (a diagnostic or a render that\n"
    "failed), 2 usage or I/O error, 3 resources exhausted.  With several inputs the\n"
    "status is the worst of them.\n"
    "\n"
    "The language is described in docs/guide; the manual page is zek(1).\n";

// A name that matches no branch, the empty string included, gets the general help and still exits
// with 0.
[[noreturn]] void print_help(const std::string& command) {
    std::string text;
    if (command == "render") text = std::string(kRenderHelp) + "\n" + kOptionsHelp;
    else if (command == "describe") text = std::string(kDescribeHelp) + "\n" + kOptionsHelp;
    else if (command == "check") text = std::string(kCheckHelp) + "\n" + kOptionsHelp;
    else if (command == "version") text = "usage: zek version\n\nPrints the library's version.\n";
    else text = std::string(kGeneralHelp) + "\n" + kUsage;
    std::fputs(text.c_str(), stdout);
    // Output to a file or pipe is buffered, so a full disk may show up only at the flush; checking
    // it turns lost help text into status 2.
    std::exit(std::fflush(stdout) == 0 ? EXIT_OK : EXIT_USAGE);
}

[[noreturn]] void print_version() {
    std::printf("%s\n", zek_renderer_version());
    std::exit(std::fflush(stdout) == 0 ? EXIT_OK : EXIT_USAGE);
}

// Accepts what strtoll does, so a leading sign or blank is fine. On failure *out keeps its old
// value.
bool parse_signed32(const std::string& text, int32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Three separate failures: errno catches a number too long for long long, *end catches
    // trailing characters as in "12x", and the range test catches values such as 2147483648 that
    // fit long long but not int32_t.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_unsigned32(const std::string& text, uint32_t* out) {
    // Insisting on a leading digit matters because strtoull accepts a minus sign and wraps:
    // "-18446744073709551615" would come back as 1 and pass the range test below.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// #RGB, #RRGGBB, #RRGGBBAA, white or black, as straight RGBA8.
void parse_background(Options& o, const std::string& value) {
    uint8_t* c = o.background;
    if (value == "white" || value == "black") {
        const uint8_t v = value == "white" ? 255 : 0;
        c[0] = c[1] = c[2] = v;
        c[3] = 255;
    } else {
        // Counts the characters after the '#'. The guard for an empty value keeps the subtraction
        // from wrapping around.
        const size_t digits = value.size() > 0 ? value.size() - 1 : 0;
        if (value.empty() || value[0] != '#' || (digits != 3 && digits != 6 && digits != 8))
            usage_error("--background takes #RGB, #RRGGBB, #RRGGBBAA, white or black", value);
        // Opaque unless told otherwise: only the eight-digit form reaches c[3] in the loop and
        // replaces this.
        c[3] = 255;
        // Runs three times for 3 or 6 digits and four times for 8, the fourth being alpha.
        for (size_t k = 0; k < (digits == 3 ? 3 : digits / 2); ++k) {
            // The short form uses one digit for both halves, so in #f80 the 8 gives 8 * 16 + 8 =
            // 136. The long forms read pairs: k = 1 takes the characters at 3 and 4, just past the
            // '#' and the first pair.
            int hi = hex_value(value[digits == 3 ? 1 + k : 1 + 2 * k]);
            int lo = hex_value(value[digits == 3 ? 1 + k : 2 + 2 * k]);
            if (hi < 0 || lo < 0) usage_error("--background colour is not hexadecimal", value);
            c[k] = static_cast<uint8_t>(hi * 16 + lo);
        }
    }
    // A separate flag is needed because all-zero bytes are also a valid colour, #00000000;
    // render_job passes the background on only when this is set.
    o.has_background = true;
}

// N or N,N,...: each a whole number; the drivers judge the range.
void parse_sizes(Options& o, const std::string& text) {
    size_t from = 0;
    while (true) {
        size_t comma = text.find(',', from);
        // For "64,128" the first pass takes "64" and moves from to 3, and the second takes the
        // rest. An empty item, as in "64,,128" or "64,", is refused by parse_unsigned32.
        std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        uint32_t n = 0;
        if (!parse_unsigned32(item, &n)) usage_error("--size takes a positive whole number", text);
        // Sizes are appended, so a repeated --size adds to the list; run() later drops duplicates
        // and keeps the first of each.
        o.sizes.push_back(static_cast<long>(n));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

} // namespace

// Callers count on this not returning: they go on as if the value were valid. It leaves through
// std::exit, so the destructors of the callers' locals do not run.
void usage_error(const char* what, const std::string& detail) {
    std::fprintf(stderr, "zek: %s%s%s\n%s", what, detail.empty() ? "" : ": ", detail.c_str(),
                 kUsage);
    std::exit(EXIT_USAGE);
}

// Deals with help and version first, since they exit at once, then walks the remaining words in
// one pass, storing options in Options and collecting the rest as inputs. Checks on the inputs as
// a whole come last.
Options parse_arguments(int argc, char** argv) {
    Options o;
    if (argc < 2) usage_error("missing command");
    o.command = argv[1];
    if (is_help(o.command)) print_help("");
    if (o.command == "--version") {
        if (argc != 2) usage_error("--version takes no arguments");
        print_version();
    }
    if (o.command == "help") {
        if (argc > 3) usage_error("help takes at most one command");
        print_help(argc == 3 ? argv[2] : "");
    }
    if (o.command == "version") {
        if (argc == 3 && is_help(argv[2])) print_help("version");
        if (argc != 2) usage_error("version takes no arguments");
        print_version();
    }
    if (o.command != "render" && o.command != "describe" && o.command != "check")
        usage_error("unknown command", o.command);
    // A pass of its own, so that a help request wins over a bad or incomplete option standing
    // before it.
    for (int i = 2; i < argc; ++i)
        if (is_help(argv[i])) print_help(o.command);
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
            // Splits at the first '=' only: "--host=A=B" becomes the option "--host" with the
            // value "A=B", which is split again below.
            size_t eq = arg.find('=');
            if (eq != std::string::npos && arg != "--host" && arg != "--theme") {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        // Gives the inline value or consumes the next word by advancing i, so a branch must call
        // it just once. The next word is taken whatever it looks like, which lets "-o -" and
        // "--revision -1" through to their own checks.
        auto take = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= argc) usage_error("missing value for", arg);
            return argv[++i];
        };
        // Options a command does not take fail their condition here and fall through to the
        // unknown-option error.
        const bool renders = o.command == "render";
        if (arg == "-o" && o.command != "check") {
            o.output = take();
            o.has_output = true;
        } else if (arg == "--size" && renders) {
            parse_sizes(o, take());
        } else if (arg == "--format" && renders) {
            o.format = take();
            if (o.format != "png" && o.format != "rgba8" && o.format != "pre32")
                usage_error("--format takes png, rgba8 or pre32", o.format);
        } else if (arg == "--background" && renders) {
            parse_background(o, take());
        } else if ((arg == "-j" || arg == "--jobs") && renders) {
            std::string v = take();
            uint32_t n = 0;
            // Zero is refused because Options::jobs uses it to mean one per processor.
            if (!parse_unsigned32(v, &n) || n == 0 || n > 1024)
                usage_error("-j takes a number of jobs from 1 to 1024", v);
            o.jobs = n;
        } else if (arg == "--profile") {
            // Stored unchecked; the name is only passed on to compile_source.
            o.compile.profile = take();
        } else if (arg == "--revision") {
            std::string v = take();
            if (!parse_signed32(v, &o.compile.revision)) usage_error("--revision takes a 32-bit integer", v);
        } else if (arg == "--seed") {
            std::string v = take();
            if (!parse_unsigned32(v, &o.compile.seed)) usage_error("--seed takes an unsigned 32-bit integer", v);
        } else if (arg == "--host") {
            std::string v = take();
            size_t eq = v.find('=');
            if (eq == std::string::npos) usage_error("--host takes NAME=VALUE", v);
            // Only the first '=' separates, so "A=b=c" sets A to "b=c". Repeated options are kept
            // in the order given.
            o.compile.hosts.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--theme") {
            std::string error;
            const std::string spec = take();
            if (!parse_theme(&o.compile, spec, &error)) usage_error(error.c_str(), spec);
        } else if (arg == "--file-mode" && !inline_value) {
            o.compile.file_mode = true;
        } else if (arg == "--diagnostics") {
            std::string v = take();
            if (v != "text" && v != "json") usage_error("--diagnostics takes text or json", v);
            o.json_diagnostics = v == "json";
        } else if (arg == "--stats" && !inline_value && o.command != "render") {
            o.stats = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option", arg);
        } else {
            // Inputs may stand between options; their order here sets the order of jobs and of
            // printed messages.
            o.inputs.push_back(arg);
        }
    }
    if (o.inputs.empty()) usage_error("missing INPUT");
    size_t stdin_inputs = 0;
    for (const std::string& input : o.inputs) if (input == "-") ++stdin_inputs;
    // Each input is read to its end, so a second "-" would find nothing left.
    if (stdin_inputs > 1) usage_error("standard input (-) can be read once");
    return o;
}

} // namespace zek::tool
