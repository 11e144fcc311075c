#pragma once

#include "engines/core/Result.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent>

#include <exception>
#include <new>
#include <string>
#include <type_traits>

namespace vantaro::services {

namespace detail {

template <typename T>
struct EngineResult {
    using type = engines::core::Result<T>;
};
template <typename T>
struct EngineResult<engines::core::Result<T>> {
    using type = engines::core::Result<T>;
};

} // namespace detail

// The error a service reports for an engine job that ended with an exception (running out of memory while a
// model loads, say) instead of an error value.
inline engines::core::Error engineJobError(const char* domain, int code, std::exception_ptr failure) {
    std::string why = "an unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        why = "not enough memory";
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    return engines::core::Error{domain, code, "The on-device model stopped: " + why};
}

// Runs `job` on `pool` as QtConcurrent::run does, but the future never carries an exception: whatever the job
// throws becomes the error (domain, code) of its Result, so no coroutine awaiting it can be left with an
// exception to pass on. A job returning T yields Result<T>; one returning Result<T> keeps it.
template <typename Job>
auto runEngineJob(QThreadPool* pool, const char* domain, int code, Job job) {
    using Returned = std::invoke_result_t<Job&>;
    using Outcome = typename detail::EngineResult<Returned>::type;
    return QtConcurrent::run(pool, [domain, code, job = std::move(job)]() mutable -> Outcome {
        try {
            if constexpr (std::is_void_v<Returned>) {
                job();
                return {};
            } else {
                return job();
            }
        } catch (...) {
            return engineJobError(domain, code, std::current_exception());
        }
    });
}

} // namespace vantaro::services
