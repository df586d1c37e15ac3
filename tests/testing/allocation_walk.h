// The allocation walk: run a job with its k-th allocation request failing,
// for k = 1, 2, ..., until a run makes fewer than k requests, i.e. runs
// whole.  Every earlier run must fail cleanly (the sanitizer pass checks that
// nothing leaks), or recover (a pooled buffer dropped and the request
// retried).
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "support/memory.h"

namespace zek::test {

// `run()` does the job and returns its outcome; only it runs while a failure
// is armed, so the test's own containers never take the injected failure.
// `check(outcome, injected, k)` judges it: `injected` says whether the k-th
// request came (and failed).  Returns the number of runs that had a failure
// injected.
template <typename Run, typename Check>
uint64_t walk_allocation_failures(Run run, Check check, uint64_t limit = 100000) {
    for (uint64_t k = 1; k <= limit; ++k) {
        set_allocation_failure(k);
        auto outcome = run();
        const uint64_t requests = allocation_requests();
        set_allocation_failure(0);
        const bool injected = requests >= k;
        check(outcome, injected, k);
        if (!injected) return k - 1;
    }
    ADD_FAILURE() << "no run within " << limit << " went without a failure";
    return limit;
}

} // namespace zek::test
