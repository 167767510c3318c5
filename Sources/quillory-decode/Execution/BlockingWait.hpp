// Waits on the calling thread for work started on a thread of its own, without a limit, and hands
// back its value or rethrows its error. The movie readers use it to give synchronous answers.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>

// Runs `work` on a new thread and blocks until it has delivered its value or thrown; the error
// reaches the caller unchanged. Each wait has its own result cell and semaphore.
template <class Work>
auto awaitBlocking(Work work) -> std::invoke_result_t<Work> {
    using Value = std::invoke_result_t<Work>;
    struct Cell {
        std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value{};
        std::exception_ptr error;
        std::binary_semaphore done{0};
    };
    auto cell = std::make_shared<Cell>();
    std::thread([cell, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Value>) {
                work();
                cell->value = true;
            } else {
                cell->value.emplace(work());
            }
        } catch (...) {
            cell->error = std::current_exception();
        }
        cell->done.release();
    }).detach();
    cell->done.acquire();
    if (cell->error) std::rethrow_exception(cell->error);
    if constexpr (!std::is_void_v<Value>) return std::move(*cell->value);
}
