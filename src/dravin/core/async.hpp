#pragma once
// The async core in one include: C++20 coroutines on Boost.Asio
// (boost::asio::awaitable<T>) run by a WorkerPool, cancelled through
// StopSource/StopToken.
//
// A cancellable loop:
//
//   boost::asio::awaitable<void> Pump::RunAsync(StopToken stop) {
//     PeriodicTimer heartbeat(time_, std::chrono::seconds(10));
//     try {
//       for (;;) {
//         co_await heartbeat.WaitForNextTickAsync(stop);
//         auto lease = co_await sendGate_.EnterAsync(stop);
//         co_await boost::asio::async_write(socket_, buffer, StopAware(stop));
//       }
//     } catch (const OperationCanceledException&) {
//       if (!stop.StopRequested()) throw;   // someone else's cancellation
//     }                                      // ours: the normal end
//   }
//
// Rules that keep it sound:
// - A stop surfaces as OperationCanceledException; tell who stopped by
//   asking the tokens (StopToken::StopRequested), never by the message.
// - Locks only around small state, never across a co_await; "one at a
//   time" across waits is an AsyncGate.
// - Run a coroutine that does I/O on the strand of its I/O object.
// - Await an awaitable in the full expression that creates it
//   (`co_await conn.RunAsync(stop)`), or hand it to Spawn there; never
//   keep one in a variable, member or container to await later. A
//   coroutine does not start when it is called: a member coroutine reads
//   `this`, and any coroutine its reference parameters, only when first
//   resumed, by which time a stored awaitable's object may have moved or
//   gone. A function that takes an awaitable passes it straight on.
// - Whoever starts a task keeps its TaskHandle (or StoppableTask) and stops
//   and waits for it; a task left running after a time limit holds shared
//   ownership of what it touches.
// - g++ 12: inside a coroutine, never build an aggregate or a capturing
//   lambda as a temporary of a co_await expression (`co_await f([x] {...})`,
//   `co_await f(Params{a, b})`, `co_await f({a, b})`, a defaulted
//   `Params params = {}` left out): the compiler copies it bitwise and then
//   destroys both copies, whether or not anything throws (an SSO string
//   inside is freed from the wrong address). Name it first:
//   `auto check = [x] {...}; co_await f(check);`. Types that callers pass
//   to coroutines braced get a constructor, so that they are no aggregates.

#include "dravin/core/async_event.hpp"
#include "dravin/core/async_gate.hpp"
#include "dravin/core/async_queue.hpp"
#include "dravin/core/async_semaphore.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/core/worker_pool.hpp"
