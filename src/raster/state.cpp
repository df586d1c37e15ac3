// Lifecycle of the render records and the sticky error.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "raster/raster_state.h"
#include "support/memory.h"

namespace zek {

// ===========================================================================
// Framebuffer
// ===========================================================================

bool framebuffer_create(int32_t n, Framebuffer* out) {
    *out = Framebuffer{0, nullptr};
    // The output is already the empty framebuffer here, so each failing return leaves size 0 and
    // null pixels, not stale values.
    if (n < 1) return false;
    size_t side = static_cast<size_t>(n);
    if (side > std::numeric_limits<size_t>::max() / side / 4) return false;
    auto* pixels = static_cast<double*>(mem_alloc_zeroed(side * side * 4 * sizeof(double)));
    if (pixels == nullptr) return false;
    *out = Framebuffer{n, pixels};
    return true;
}

void framebuffer_release(Framebuffer* fb) {
    // The byte count is worked out again from fb->size, so that field must still hold the n given
    // at creation: for n = 8 both calls arrive at 8 * 8 * 4 * 8 = 2048 bytes.
    const size_t side = static_cast<size_t>(fb->size > 0 ? fb->size : 0);
    mem_release_zeroed(fb->pixels, side * side * 4 * sizeof(double));
    *fb = Framebuffer{0, nullptr};
}

// ===========================================================================
// State and worker
// ===========================================================================

void raster_state_init(RasterState* state, int32_t n) {
    // Pointers and capacities are wiped without being freed, so the state must be fresh or already
    // released; anything it still owned would leak.
    std::memset(state, 0, sizeof(*state));
    state->canvas_size = n;
    state->width = n;
    state->height = n;
    state->stride = n;
    // 0.015625 is exactly 1/64, so n = 256 gives a scale of 4.0.
    state->scale = static_cast<double>(n) * 0.015625;
    state->immediate = 1;
    // NaN never equals anything, so the first round polygon always builds.
    state->stroke.round_radius = std::numeric_limits<double>::quiet_NaN();
    state->stroke.round_tolerance = std::numeric_limits<double>::quiet_NaN();
}

// The new worker overwrites state->worker without freeing it, so that pointer must be null on
// entry. raster_reserve_row fails until this has succeeded.
bool raster_worker_create(RasterState* state, const char* message) {
    if (state->error_code != 0) return false;
    auto* worker = static_cast<RasterWorker*>(mem_calloc(1, sizeof(RasterWorker)));
    if (worker == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, message);
        return false;
    }
    worker->state = state;
    state->worker = worker;
    return true;
}

bool raster_reserve_row(RasterState* state, size_t cells, const char* message) {
    if (state->error_code != 0) return false;
    RasterWorker* worker = state->worker;
    if (worker == nullptr) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "missing raster worker");
        return false;
    }
    if (cells <= worker->row_capacity) return true;
    // Keeps the byte product stored in row_bytes below from wrapping.
    if (cells > std::numeric_limits<size_t>::max() / sizeof(double)) {
        raster_fail(state, RASTER_NO_MEMORY, message);
        return false;
    }
    // Rows are zero between uses, so the new row starts zeroed and the old
    // one (all zero by then) is simply dropped.
    auto* row = static_cast<double*>(mem_calloc(cells, sizeof(double)));
    if (row == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, message);
        return false;
    }
    // The old row goes only once the new one exists, so a failed allocation leaves row and
    // row_capacity still matching.
    mem_free(worker->row);
    worker->row = row;
    worker->row_capacity = cells;
    state->row_bytes = cells * sizeof(double);
    return true;
}

// Pointers are reset along with their capacities, so the state can be filled again. The error
// fields and render_work stay as they are, which lets raster_status_from_state report them
// afterwards. The bound pixels are not freed here.
void raster_state_release(RasterState* state) {
    if (RasterWorker* worker = state->worker) {
        mem_free(worker->row);
        mem_free(worker->crossings);
        mem_free(worker->noise_caches);
        mem_free(worker->centres);
        mem_free(worker->wide_memo);
        mem_free(worker->column_memo);
        mem_free(worker->stop_colours);
        mem_free(worker);
        state->worker = nullptr;
    }
    mem_free(state->contours.points);
    mem_free(state->contours.contours);
    state->contours = ContourStore{};
    // Runs over the capacity, not a count in use, so that each slot gives up its own storage
    // before the array holding the slots is freed.
    for (size_t i = 0; i < state->polyline_capacity; ++i) polyline_release(&state->polylines[i]);
    mem_free(state->polylines);
    state->polylines = nullptr;
    state->polyline_capacity = 0;
    mem_free(state->edges);
    state->edges = nullptr;
    state->edge_count = state->edge_capacity = 0;
    mem_free(state->edge_keys);
    state->edge_keys = nullptr;
    state->edge_key_capacity = 0;
    mem_free(state->edge_spare);
    state->edge_spare = nullptr;
    state->edge_spare_capacity = 0;
    mem_free(state->stroke.points);
    mem_free(state->stroke.segments);
    mem_free(state->stroke.round_offsets);
    state->stroke = StrokeScratch{};
    state->stroke.round_radius = std::numeric_limits<double>::quiet_NaN();
    state->stroke.round_tolerance = std::numeric_limits<double>::quiet_NaN();
    for (PoolSlot& slot : state->pool.slots) {
        mem_release_zeroed(slot.buffer, static_cast<size_t>(slot.bytes));
        slot = PoolSlot{};
    }
    state->pool.bytes = 0;
}

// Stores the pointer without copying, so the buffer must outlive the drawing done through it. The
// dirty rectangle restarts empty, while canvas_size and scale keep their values.
void raster_bind_target(RasterState* state, double* pixels, int32_t width, int32_t height,
                        int64_t stride, int32_t origin_x, int32_t origin_y) {
    state->pixels = pixels;
    state->width = width;
    state->height = height;
    state->stride = stride;
    state->origin_x = origin_x;
    state->origin_y = origin_y;
    state->dirty_x0 = state->dirty_y0 = state->dirty_x1 = state->dirty_y1 = 0;
}

// ===========================================================================
// Errors
// ===========================================================================

namespace {
// Both settings are per thread: a change made on one thread is not seen by another, and a new
// thread starts from these defaults.
thread_local bool fast_paths_on = true;
thread_local uint64_t work_limit = kMaxRenderWork;
} // namespace

void set_fast_paths(bool on) { fast_paths_on = on; }
bool fast_paths() { return fast_paths_on; }

void set_render_work_limit(uint64_t limit) { work_limit = limit; }
uint64_t render_work_limit() { return work_limit; }

// The first error wins: once error_code is nonzero, later failures change neither code nor
// message. The text goes through "%s", so a percent sign in it prints literally, and an overlong
// text is cut to fit.
void raster_fail(RasterState* state, RasterCode code, const char* message) {
    if (state->error_code != 0) return;
    state->error_code = code;
    std::snprintf(state->error_message, sizeof state->error_message, "%s", message);
}

void raster_failf(RasterState* state, RasterCode code, const char* format, ...) {
    if (state->error_code != 0) return;
    state->error_code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(state->error_message, sizeof state->error_message, format, args);
    va_end(args);
}

bool raster_within_budget(RasterState* state, uint64_t used, uint64_t amount, uint64_t limit,
                          const char* message, uint64_t* total) {
    if (budget_fits(used, amount, limit, total)) return true;
    // The message is used as a format here, so it must take two unsigned long long values, the
    // total and then the limit.
    raster_failf(state, RASTER_BUDGET, message, static_cast<unsigned long long>(*total),
                 static_cast<unsigned long long>(limit));
    return false;
}

bool charge_render_work(RasterState* state, uint64_t amount) {
    if (budget_charge(&state->render_work, amount, work_limit)) return true;
    // A refused charge pins the counter to the limit, so the status reports the limit. The limit
    // is the calling thread's own. If an error was already recorded, that one is kept, but the
    // result is still false.
    state->render_work = work_limit;
    raster_fail(state, RASTER_BUDGET, kRenderWorkMessage);
    return false;
}

void raster_status_from_state(RasterStatus* status, const RasterState& state) {
    status->code = state.error_code;
    std::snprintf(status->message, sizeof status->message, "%s", state.error_message);
    status->render_work = state.render_work;
}

void raster_status_clear(RasterStatus* status) {
    status->code = RASTER_OK;
    status->message[0] = '\0';
    status->render_work = 0;
}

} // namespace zek
