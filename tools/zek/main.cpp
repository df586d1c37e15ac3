// zek: the command-line face of the library.
//
//   zek render   INPUT... [-o OUTPUT] [--size N[,N...]] [--format png|rgba8|pre32] [options]
//   zek describe INPUT... [-o OUTPUT] [options]
//   zek check    INPUT... [options]
//   zek version | --version | help [COMMAND] | --help
//
// One input and one size behave exactly as the single-picture tool always
// has; several make a batch of jobs (input x size) run on every processor,
// each input compiled once.  Messages and standard output keep the order of
// the command line whatever order the jobs finish in.
//
// Exit status: 0 success, 1 input rejected (compile diagnostic or raster
// failure), 2 usage or I/O error, 3 resources exhausted; a batch exits with
// the worst status of its jobs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compiler/frame/frame.h"
#include "render/render.h"
#include "support/memory.h"
#include "tool.h"
#include "zek_full_renderer.h"

namespace zek::tool {

namespace {

// ===========================================================================
// Input and output
// ===========================================================================

// The reason of the last failed system call, for "cannot read X: reason".
std::string reason(int error) { return error != 0 ? std::strerror(error) : "input/output error"; }

bool read_input(const std::string& path, std::vector<char>* bytes, int* error) {
    errno = 0;
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = errno;
        return false;
    }
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    // Reading a directory opens fine and fails at the first read.
    bool ok = !std::ferror(f);
    *error = errno;
    if (f != stdin) std::fclose(f);
    return ok;
}

bool write_output(const std::string& path, const void* data, size_t size, int* error) {
    errno = 0;
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = errno;
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    if (f == stdout) ok = std::fflush(f) == 0 && ok;
    else ok = std::fclose(f) == 0 && ok;
    *error = errno;
    return ok;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p: every missing directory of `path`.
bool make_directories(const std::string& path, int* error) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (is_directory(prefix)) continue;
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = errno;
            return false;
        }
    }
    return true;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// INPUT without its extension: "art/leaf.zek" gives "art/leaf".
std::string stem_path(const std::string& input) {
    size_t slash = input.find_last_of('/');
    size_t dot = input.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return input.substr(0, dot);
    return input;
}

// The name an input gives its outputs in a directory or a pattern.
std::string input_name(const std::string& input) {
    if (input == "-") return "stdin";
    std::string stem = stem_path(input);
    size_t slash = stem.find_last_of('/');
    return slash == std::string::npos ? stem : stem.substr(slash + 1);
}

std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

bool is_pattern(const std::string& output) {
    return output.find("{name}") != std::string::npos || output.find("{size}") != std::string::npos ||
           output.find("{ext}") != std::string::npos;
}

// ===========================================================================
// The batch
// ===========================================================================

// One input: read and compiled once, by whichever job needs it first, and
// released when its last job is done.
struct Input {
    std::string path;
    std::once_flag once;
    CompileContext* context = nullptr;
    const char* description = nullptr;
    int status = EXIT_OK;
    std::string messages; // diagnostic and stats, printed with its first job
    std::atomic<size_t> jobs_left{0};
};

struct Job {
    size_t input;
    long size;           // render only
    bool first_of_input; // prints the input's compile messages
    std::string output;  // path, "-" for standard output, "" for none
    // Filled by the worker:
    int status = EXIT_OK;
    std::string messages; // for standard error
    std::string text;     // for standard output (describe)
    bool done = false;
};

struct Batch {
    const Options* options = nullptr;
    std::vector<Input> inputs;
    std::vector<Job> jobs;
    std::atomic<size_t> next_job{0};
    // Printing: finished jobs are printed in command-line order.
    std::mutex print_lock;
    size_t next_to_print = 0;
    size_t finished = 0;
    bool progress = false;    // a progress line on a terminal
    bool progress_shown = false;
};

ImageFormat image_format(const Options& o) {
    return o.format == "pre32" ? IMAGE_PRE32 : o.format == "rgba8" ? IMAGE_RGBA8 : IMAGE_PNG;
}

const char* extension(const Options& o) {
    if (o.command == "describe") return "json";
    return o.format == "png" ? "png" : o.format == "rgba8" ? "rgba" : "f32";
}

void compile_input(const Options& o, Input& input) {
    std::vector<char> source;
    int error = 0;
    if (!read_input(input.path, &source, &error)) {
        input.messages = "zek: cannot read " + input.path + ": " + reason(error) + "\n";
        input.status = EXIT_USAGE;
        return;
    }
    // The context is large and must outlive the renders; keep it off the stack.
    input.context = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    if (input.context == nullptr) {
        input.messages = "zek: out of memory\n";
        input.status = EXIT_RESOURCES;
        return;
    }
    CompileResult result = compile_source(input.context, source, o.compile,
                                          o.command == "describe" ? &input.description : nullptr);
    if (result != COMPILE_OK) {
        if (o.json_diagnostics) print_json_diagnostic(&input.messages, input.context->diag);
        else print_text_diagnostic(&input.messages, input.path, input.context->diag, source);
        input.status = exit_status(result);
        return;
    }
    if (o.stats) input.messages += stats_json(*input.context) + "\n";
}

void render_job(const Options& o, Input& input, Job& job) {
    // The drivers take 1..4096; larger requests still reach them, so the
    // refusal names the size asked for.
    const int32_t n = static_cast<int32_t>(job.size > 65536 ? 65536 : job.size);
    const SceneView scene = scene_view(input.context);
    RenderedImage image{};
    char message[kRenderMessageBytes];
    RenderResult result = render_image(scene, n, image_format(o), &image, message,
                                       o.has_background ? o.background : nullptr);
    if (result != RENDER_OK) {
        job.messages += "zek: " + std::string(message) + "\n";
        const std::string name = input.path == "-" ? "<stdin>" : input.path;
        if (result == RENDER_OVER_BUDGET && n >= 1 && n <= kMaxOutputSize) {
            if (std::strcmp(message, kRenderWorkMessage) == 0) {
                const int32_t about = size_within_render_work(scene, n);
                if (about > 0)
                    job.messages += "zek: note: drawing " + name + " at " + std::to_string(n) +
                                    " pixels is more work than the renderer allows; about --size " +
                                    std::to_string(about) + " is within it\n";
            } else if (const int32_t fits = largest_size_within_budgets(scene, n); fits > 0) {
                job.messages += "zek: note: " + name + " is beyond the renderer's budgets at " +
                                std::to_string(n) + " pixels; it fits up to --size " +
                                std::to_string(fits) + "\n";
            }
        }
        job.status = exit_status(result);
        return;
    }
    bool written;
    int error = 0;
    if (image_format(o) == IMAGE_PRE32) {
        // Floats leave as little-endian bytes whatever the host's order.
        const auto* floats = static_cast<const float*>(image.data);
        size_t count = image.size / sizeof(float);
        std::vector<unsigned char> bytes(image.size);
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &floats[i], 4);
            for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        written = write_output(job.output, bytes.data(), bytes.size(), &error);
    } else {
        written = write_output(job.output, image.data, image.size, &error);
    }
    mem_free(image.data);
    if (!written) {
        job.messages += "zek: cannot write " + job.output + ": " + reason(error) + "\n";
        job.status = EXIT_USAGE;
    }
}

void run_job(Batch& batch, Job& job) {
    const Options& o = *batch.options;
    Input& input = batch.inputs[job.input];
    std::call_once(input.once, [&] { compile_input(o, input); });
    if (job.first_of_input) job.messages = input.messages;
    job.status = input.status;
    if (input.status == EXIT_OK) {
        if (o.command == "render") {
            render_job(o, input, job);
        } else if (o.command == "describe") {
            std::string text = std::string(input.description) + "\n";
            int error = 0;
            if (job.output == "-") job.text = std::move(text);
            else if (!write_output(job.output, text.data(), text.size(), &error)) {
                job.messages += "zek: cannot write " + job.output + ": " + reason(error) + "\n";
                job.status = EXIT_USAGE;
            }
        }
    }
    if (input.jobs_left.fetch_sub(1) == 1 && input.context != nullptr) {
        release_context(input.context);
        std::free(input.context);
        input.context = nullptr;
    }
}

void clear_progress(Batch& batch) {
    if (!batch.progress_shown) return;
    std::fputs("\r\033[K", stderr);
    batch.progress_shown = false;
}

// Records a finished job and prints every job that is now next in order.
void finish(Batch& batch, Job& job) {
    std::lock_guard<std::mutex> hold(batch.print_lock);
    job.done = true;
    ++batch.finished;
    while (batch.next_to_print < batch.jobs.size() && batch.jobs[batch.next_to_print].done) {
        Job& next = batch.jobs[batch.next_to_print++];
        if (!next.messages.empty()) {
            clear_progress(batch);
            std::fputs(next.messages.c_str(), stderr);
        }
        if (!next.text.empty()) {
            std::fwrite(next.text.data(), 1, next.text.size(), stdout);
            std::fflush(stdout);
        }
        next.messages.clear();
        next.messages.shrink_to_fit();
        next.text.clear();
        next.text.shrink_to_fit();
    }
    if (batch.progress && batch.finished < batch.jobs.size()) {
        std::fprintf(stderr, "\rzek: %zu/%zu done", batch.finished, batch.jobs.size());
        std::fflush(stderr);
        batch.progress_shown = true;
    } else {
        clear_progress(batch);
    }
}

void worker(Batch* batch) {
    for (;;) {
        const size_t k = batch->next_job.fetch_add(1);
        if (k >= batch->jobs.size()) return;
        run_job(*batch, batch->jobs[k]);
        finish(*batch, batch->jobs[k]);
    }
}

// ===========================================================================
// Output names
// ===========================================================================

// Where each job writes.  One job keeps the single-picture rules: OUTPUT is
// the file (or an existing directory to write into), and without -o a render
// goes next to its input and a description to standard output.  Several jobs
// need a directory or a pattern, or (describe) standard output in order.
void plan_outputs(const Options& o, Batch& batch) {
    const bool several = batch.jobs.size() > 1;
    const bool several_sizes = o.sizes.size() > 1;
    const std::string ext = extension(o);
    enum { DEFAULT, FILE_PATH, DIRECTORY, PATTERN, STDOUT } mode = DEFAULT;
    if (o.has_output) {
        if (o.output == "-") mode = STDOUT;
        else if (is_pattern(o.output)) mode = PATTERN;
        else if (several || is_directory(o.output) || o.output.back() == '/') mode = DIRECTORY;
        else mode = FILE_PATH;
    }
    if (o.command == "check") mode = DEFAULT;
    if (mode == STDOUT && several && o.command == "render")
        usage_error("several pictures cannot all go to standard output; give -o a directory or a pattern");
    std::set<std::string> taken;
    for (Job& job : batch.jobs) {
        const std::string& input = batch.inputs[job.input].path;
        const std::string size = std::to_string(job.size);
        const std::string suffix = o.command == "render" && several_sizes ? "-" + size : "";
        switch (mode) {
        case DEFAULT:
            if (o.command == "check") job.output = "";
            else if (o.command == "describe" || input == "-") job.output = "-";
            else job.output = stem_path(input) + suffix + "." + ext;
            break;
        case FILE_PATH: job.output = o.output; break;
        case STDOUT: job.output = "-"; break;
        case DIRECTORY: {
            std::string dir = o.output;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            job.output = dir + "/" + input_name(input) + suffix + "." + ext;
            break;
        }
        case PATTERN:
            job.output = replace_all(replace_all(replace_all(o.output, "{name}", input_name(input)),
                                                 "{size}", size),
                                     "{ext}", ext);
            break;
        }
        if (job.output == "-" && o.command == "render" && several)
            usage_error("several pictures cannot all go to standard output; give -o a directory or a pattern");
        if (job.output.empty() || job.output == "-") continue;
        if (!taken.insert(job.output).second)
            usage_error("two outputs would be written to the same file", job.output);
    }
    // Directories that a directory or a pattern names are made as needed.
    if (mode == DIRECTORY || mode == PATTERN) {
        std::set<std::string> made;
        for (const Job& job : batch.jobs) {
            const std::string dir = directory_of(job.output);
            if (dir.empty() || !made.insert(dir).second) continue;
            int error = 0;
            if (!make_directories(dir, &error)) {
                std::fprintf(stderr, "zek: cannot create %s: %s\n", dir.c_str(), reason(error).c_str());
                std::exit(EXIT_USAGE);
            }
        }
    }
}

int run(const Options& o) {
    Batch batch;
    batch.options = &o;
    std::vector<long> sizes;
    for (long size : o.sizes.empty() ? std::vector<long>{256} : o.sizes)
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    if (o.command != "render") sizes.assign(1, 0);
    batch.inputs = std::vector<Input>(o.inputs.size());
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        batch.inputs[i].path = o.inputs[i];
        batch.inputs[i].jobs_left = sizes.size();
        for (size_t s = 0; s < sizes.size(); ++s) {
            Job job;
            job.input = i;
            job.size = sizes[s];
            job.first_of_input = s == 0;
            batch.jobs.push_back(std::move(job));
        }
    }
    plan_outputs(o, batch);

    unsigned threads = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (threads > batch.jobs.size()) threads = static_cast<unsigned>(batch.jobs.size());
    batch.progress = batch.jobs.size() > 1 && isatty(STDERR_FILENO) == 1;
    if (threads <= 1) {
        worker(&batch);
    } else {
        std::vector<std::thread> pool;
        try {
            for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, &batch);
        } catch (const std::system_error&) {
            // Fewer threads than asked for still finish the batch.
            if (pool.empty()) worker(&batch);
        }
        for (std::thread& t : pool) t.join();
    }
    int status = EXIT_OK;
    for (const Job& job : batch.jobs) status = std::max(status, job.status);
    return status;
}

} // namespace

} // namespace zek::tool

int main(int argc, char** argv) {
    using namespace zek::tool;
    const Options o = parse_arguments(argc, argv);
    try {
        return run(o);
    } catch (const std::bad_alloc&) {
        std::fputs("zek: out of memory\n", stderr);
        return EXIT_RESOURCES;
    }
}
