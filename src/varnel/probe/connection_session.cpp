#include "varnel/probe/connection_session.hpp"

#include <algorithm>
#include <exception>

#include "dravin/core/errors.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/record_text.hpp"

namespace varnel {

namespace {

namespace texts = connection_session_texts;

// 2^63: the first double past the signed 64-bit range.
constexpr double kInt64Bound = 9223372036854775808.0;

const boost::json::object* ParamsOf(const std::optional<boost::json::object>& params) {
  return params ? &*params : nullptr;
}

const boost::json::value* Member(const boost::json::object* params, std::string_view name) {
  // Absent parameters and an absent member both give null, so the readers below need a single test
  // for either.
  return params ? params->if_contains(name) : nullptr;
}

// The phase's "direction" as sent: none when absent or null.
std::optional<std::string> ReadDirection(const boost::json::object* params) {
  const boost::json::value* value = Member(params, param_names::Direction);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw dravin::InvalidDataException("the phase's \"direction\" must be text");
  return std::string(value->as_string());
}

// Boost.JSON stores 100 as an integer and 100.5 as a double, so all three number forms are
// accepted. An absent member throws like one of the wrong type.
double ReadNumber(const boost::json::object* params, std::string_view name) {
  const boost::json::value* value = Member(params, name);
  if (value != nullptr) {
    if (value->is_double()) return value->as_double();
    if (value->is_int64()) return static_cast<double>(value->as_int64());
    if (value->is_uint64()) return static_cast<double>(value->as_uint64());
  }
  throw dravin::InvalidDataException("the train phase's \"" + std::string(name) + "\" must be a number");
}

std::int64_t ReadInteger(const boost::json::object* params, std::string_view name) {
  const boost::json::value* value = Member(params, name);
  // No conversion is made: 1200.0 is stored as a double and refused, and so is an unsigned value,
  // which the parser uses only above the signed 64-bit range.
  if (value != nullptr && value->is_int64()) return value->as_int64();
  throw dravin::InvalidDataException("the train phase's \"" + std::string(name) + "\" must be an integer");
}

// Truncated toward zero; held at the range's ends, since converting a
// double outside it is undefined. Not a number counts as too many.
std::int64_t TruncateToInt64(double value) noexcept {
  // Written as a negated comparison because every comparison with NaN is false: NaN and values
  // from 2^63 up both leave here, before the cast.
  if (!(value < kInt64Bound)) return INT64_MAX;
  // Exactly -2^63 is representable, so only values below it are clamped.
  if (value < -kInt64Bound) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// The train's rate and packet rate against the probe's limits, read from
// the parameters as sent, before defaults.
bool WithinTrainLimits(const boost::json::object* params, const ProbeLimits& limits) {
  // Both values are read before either limit is tested, so a missing size throws even when the
  // rate alone would refuse the phase.
  const double mbps = ReadNumber(params, param_names::Mbps);
  const std::int64_t size = ReadInteger(params, param_names::Size);
  if (mbps > limits.MaxTestMbps) return false;
  // Megabits per second become bytes per second, then packets: 100 Mbps at size 1250 is 12,500,000
  // / 1250 = 10,000 packets per second. The lower bound of 1 keeps a zero or negative size from
  // dividing by zero or turning the rate negative.
  const double pps = mbps * 1'000'000.0 * 0.125 / static_cast<double>(std::max<std::int64_t>(size, 1));
  // The fraction is dropped before the comparison, so 10,000.8 packets per second still passes a
  // limit of 10,000.
  return TruncateToInt64(pps) <= limits.MaxTotalPps;
}

// A BlockSpec whose peer port is the given one, or, when that is 0 (the
// records' default, so also an absent "port"), the kind's own "port"
// parameter: port 0 would send to nowhere and read as total loss.
std::optional<BlockSpec> MakeSpec(std::string_view kind, const boost::json::object* params, std::uint32_t key,
                                  std::int32_t port, const FragmentScope& scope) {
  // A port no socket can have would be cut to 16 bits and measure the
  // wrong peer: the task or phase is invalid instead.
  if (port < 0 || port > 65535) return std::nullopt;
  std::optional<BlockSpec> spec = BlockSpec::TryCreate(kind, params, key, port, scope);
  // A refused spec and a spec with an explicit port are both final; only port 0 goes on to the
  // kind's own parameter.
  if (!spec || port != 0) return spec;
  // Looked up in the created spec's parameters rather than in the request, which is why a first
  // spec has to exist before the port is known.
  const boost::json::value* kindPort = spec->Params().Map().if_contains(param_names::Port);
  if (kindPort == nullptr || !kindPort->is_int64()) return spec;
  return BlockSpec::TryCreate(kind, params, key, static_cast<std::int32_t>(kindPort->as_int64()), scope);
}

// The connections a block opens beside its control traffic: a bulk block
// one per stream.
std::int64_t BulkStreamsOf(const BlockSpec& spec) {
  return spec.Kind().Id() == kind_ids::TcpBulk ? spec.Params().GetInt(param_names::Streams) : 0;
}

// Asks the block's run to stop without waiting for it.
void RequestStop(const RunningBlock& running) noexcept {
  // A run without a token source is left as it is.
  if (std::optional<dravin::StopSource> source = running.TokenSource()) source->RequestStop();
}

}  // namespace

std::string ConnectionSession::PhaseState::ToString() const {
  return RecordText("PhaseState")
      .Add("Test", Test.ToString())
      .Add("Kind", Kind)
      .Add("Running", Running ? "RunningBlock" : "")
      .Finish();
}

// Takes shared ownership of the environment and outbox but keeps only a reference to env.
ConnectionSession::ConnectionSession(std::shared_ptr<const varnel::BlockEnv> blockEnv,
                                     std::shared_ptr<dravin::Outbox> outbox, const ConnectionEnv& env,
                                     boost::asio::any_io_executor executor, BlockLookup lookup)
    : blockEnv_(std::move(blockEnv)),
      outbox_(std::move(outbox)),
      env_(env),
      executor_(std::move(executor)),
      lookup_(std::move(lookup)) {
  // The members are tested, not the arguments, because the arguments were already emptied by the
  // moves above.
  if (!blockEnv_) throw dravin::ArgumentException("a connection session needs a block environment");
  if (!outbox_) throw dravin::ArgumentException("a connection session needs an outbox");
  if (!lookup_) throw dravin::ArgumentException("a connection session needs a block lookup");
}

ConnectionSession::~ConnectionSession() {
  // A handle released without a stop leaves its run going for ever (the TCP
  // dialers reconnect by themselves); after StopAllAsync nothing is left.
  for (const auto& [id, line] : lines_) RequestStop(*line.Block.Running);
  for (const auto& [key, phase] : phases_) RequestStop(*phase.State.Running);
}

// An unknown kind and a kind lacking either side look the same to callers: TryStartPhase refuses
// the phase and ApplyAsync reports the task as unsupported.
const BlockPair* ConnectionSession::RunnablePair(std::string_view kindId) const {
  const BlockPair* pair = lookup_(kindId);
  if (pair == nullptr || pair->Listener == nullptr || pair->Dialer == nullptr) return nullptr;
  return pair;
}

std::unique_ptr<RunningBlock> ConnectionSession::Start(const BlockPair& pair, const BlockSpec& spec) {
  std::shared_ptr<IBlock> block = pair.Dialer(blockEnv_, spec);
  // The fingerprint stored with the run is what ApplyAsync later compares to decide whether a line
  // task has changed.
  return RunningBlock::Start(std::move(block), spec.Fingerprint(), executor_, blockEnv_->Clock.Time());
}

bool ConnectionSession::TryStartPhase(const TestPhaseStartParams& request) {
  const boost::json::object* params = ParamsOf(request.Params);
  const std::optional<std::string> direction = ReadDirection(params);
  {
    std::lock_guard lock(phasesMutex_);
    if (phases_.contains(request.StreamId) || phases_.size() >= MaxPhases) return false;
  }
  if (LineHoldsStream(request.StreamId)) return false;
  const std::string kind = request.Kind.value_or(std::string());
  const BlockPair* pair = RunnablePair(kind);
  if (pair == nullptr) return false;
  if (!pair->SupportsDirection(direction)) return false;
  if (kind == kind_ids::UdpTrain && !WithinTrainLimits(params, env_.Limits)) return false;
  const std::optional<BlockSpec> spec = MakeSpec(kind, params, request.StreamId, request.Port,
                                                 FragmentScope::ForPhase(request.TestId, request.Phase));
  if (!spec) return false;
  const std::int64_t bulkStreams = BulkStreamsOf(*spec);
  if (bulkStreams > 0 && BulkStreamsHeld() + bulkStreams > MaxBulkStreams) return false;
  std::optional<LoadBudget::Lease> lease = env_.Budget->TryReserve(LoadBudget::LoadOf(*spec));
  if (!lease) return false;

  // Started inside the lock, so that a tear-down either finds the phase or
  // has already closed the session to it. A refusal or a failed start
  // gives the lease back on the way out.
  std::lock_guard lock(phasesMutex_);
  if (closed_.load()) return false;
  std::shared_ptr<RunningBlock> running = Start(*pair, *spec);
  phases_.insert_or_assign(request.StreamId,
                           Phase{PhaseState{request.TestId, kind, std::move(running)}, std::move(*lease), bulkStreams});
  return true;
}

std::optional<ConnectionSession::Phase> ConnectionSession::TakePhase(std::uint32_t key, const PhaseState* expected) {
  std::lock_guard lock(phasesMutex_);
  const auto it = phases_.find(key);
  if (it == phases_.end() || (expected != nullptr && !(it->second.State == *expected))) return std::nullopt;
  Phase phase = std::move(it->second);
  phases_.erase(it);
  return phase;
}

std::int64_t ConnectionSession::BulkStreamsHeld() const {
  std::int64_t streams = 0;
  {
    std::lock_guard lock(linesMutex_);
    for (const auto& [id, line] : lines_) streams += line.BulkStreams;
  }
  std::lock_guard lock(phasesMutex_);
  for (const auto& [key, phase] : phases_) streams += phase.BulkStreams;
  return streams;
}

bool ConnectionSession::LineHoldsStream(std::uint32_t streamId) const {
  std::lock_guard lock(linesMutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [streamId](const auto& entry) { return entry.second.Block.Key == streamId; });
}

boost::asio::awaitable<std::int32_t> ConnectionSession::EndPhaseAsync(TestPhaseEndParams request,
                                                                      dravin::StopToken stop) {
  std::optional<Phase> phase = TakePhase(request.StreamId);
  if (!phase) co_return 0;
  const Held block{phase->State.Running, phase->State.Kind, request.StreamId};
  const auto grace = phase->State.Kind == kind_ids::UdpTrain ? TrainGrace : PhaseGrace;
  std::exception_ptr interrupted;
  try {
    co_await blockEnv_->Clock.Time().DelayAsync(grace, stop);
  } catch (...) {
    interrupted = std::current_exception();
  }
  // The phase has left the map: a wait cut short must still stop its block,
  // or nothing would.
  co_await StopGuardedAsync(block);
  phase->Load.Release();
  if (interrupted) std::rethrow_exception(interrupted);
  co_return block.Running->Block()->Flush(IBlock::FlushFinal, request.SentCount);
}

boost::asio::awaitable<void> ConnectionSession::AbortAsync(varnel::TestId test) {
  const std::vector<std::pair<std::uint32_t, PhaseState>> snapshot = Phases();
  for (const auto& entry : snapshot) {
    if (entry.second.Test != test) continue;
    std::optional<Phase> taken = TakePhase(entry.first, &entry.second);
    if (!taken) continue;
    const Held block{taken->State.Running, taken->State.Kind, entry.first};
    co_await StopGuardedAsync(block);
    taken->Load.Release();
  }
}

boost::asio::awaitable<std::vector<dravin::RejectedItem>> ConnectionSession::ApplyAsync(LineTaskSet set) {
  struct Desired {
    varnel::TaskId Id;
    const BlockPair* Pair;
    BlockSpec Spec;
    std::string Fingerprint;
    // Held, and counted, only for a task that is not running unchanged.
    LoadBudget::Lease Load;
    std::int64_t BulkStreams = 0;
  };
  std::vector<Desired> desired;
  std::vector<dravin::RejectedItem> rejected;
  const auto reject = [&](const varnel::TaskId& id, std::string_view reason) {
    rejected.push_back(dravin::RejectedItem{id.ToString(), std::string(reason)});
  };
  const auto findDesired = [&](const varnel::TaskId& id) {
    return std::find_if(desired.begin(), desired.end(), [&](const Desired& d) { return d.Id == id; });
  };

  // Handlers never overlap, so what runs now is what step two will find,
  // unless a tear-down closes the session first (and then nothing starts).
  std::map<varnel::TaskId, std::string> runningPrints;
  {
    std::lock_guard lock(linesMutex_);
    for (const auto& [id, line] : lines_) runningPrints.emplace(id, line.Block.Running->Fingerprint());
  }
  std::vector<std::uint32_t> phaseKeys;
  {
    std::lock_guard lock(phasesMutex_);
    for (const auto& [key, phase] : phases_) phaseKeys.push_back(key);
  }
  // Every bulk stream that runs now still runs while the new blocks start.
  const std::int64_t bulkHeld = BulkStreamsHeld();
  std::int64_t bulkDesired = 0;
  const auto takenByPhase = [&](std::uint32_t stream) {
    return std::find(phaseKeys.begin(), phaseKeys.end(), stream) != phaseKeys.end();
  };

  const std::vector<LineTask> tasks = set.Tasks.value_or(std::vector<LineTask>());
  for (const LineTask& task : tasks) {
    const std::string kind = task.Kind.value_or(std::string());
    const BlockPair* pair = RunnablePair(kind);
    std::optional<BlockSpec> spec;
    if (pair != nullptr) {
      spec = MakeSpec(kind, ParamsOf(task.Params), task.StreamId, task.Port, FragmentScope::ForTask(task.Id));
    }
    if (!spec || takenByPhase(task.StreamId)) {
      reject(task.Id, pair != nullptr ? line_task_reasons::InvalidParams : line_task_reasons::Unsupported);
      continue;
    }
    if (desired.size() >= MaxLines) {
      reject(task.Id, line_task_reasons::BudgetExceeded);
      continue;
    }
    std::string fingerprint = spec->Fingerprint();
    auto it = findDesired(task.Id);
    // The earlier form of a repeated id gives its place back.
    if (it != desired.end()) {
      it->Load.Release();
      bulkDesired -= std::exchange(it->BulkStreams, 0);
    }
    LoadBudget::Lease lease;
    std::int64_t bulkStreams = 0;
    const auto running = runningPrints.find(task.Id);
    if (running == runningPrints.end() || running->second != fingerprint) {
      bulkStreams = BulkStreamsOf(*spec);
      std::optional<LoadBudget::Lease> reserved;
      if (bulkStreams == 0 || bulkHeld + bulkDesired + bulkStreams <= MaxBulkStreams) {
        reserved = env_.Budget->TryReserve(LoadBudget::LoadOf(*spec));
      }
      if (!reserved) {
        reject(task.Id, line_task_reasons::BudgetExceeded);
        if (it != desired.end()) desired.erase(it);
        continue;
      }
      lease = std::move(*reserved);
      bulkDesired += bulkStreams;
    }
    if (it != desired.end()) {
      it->Pair = pair;
      it->Fingerprint = std::move(fingerprint);
      it->Spec = std::move(*spec);
      it->Load = std::move(lease);
      it->BulkStreams = bulkStreams;
    } else {
      desired.push_back(
          Desired{task.Id, pair, std::move(*spec), std::move(fingerprint), std::move(lease), bulkStreams});
    }
  }

  std::vector<Line> stopList;
  std::exception_ptr startFailure;
  {
    std::lock_guard lock(linesMutex_);
    for (auto it = lines_.begin(); it != lines_.end();) {
      const auto wanted = findDesired(it->first);
      if (wanted != desired.end() && wanted->Fingerprint == it->second.Block.Running->Fingerprint()) {
        ++it;
        continue;
      }
      stopList.push_back(std::move(it->second));
      it = lines_.erase(it);
    }
    if (!closed_.load()) {
      for (Desired& d : desired) {
        if (lines_.contains(d.Id)) continue;
        // A factory that fails ends the set here, but what was taken off
        // above is still stopped below.
        try {
          Held held{Start(*d.Pair, d.Spec), d.Spec.Kind().Id(), d.Spec.Key()};
          lines_.emplace(d.Id, Line{std::move(held), std::move(d.Load), BulkStreamsOf(d.Spec)});
        } catch (...) {
          startFailure = std::current_exception();
          break;
        }
      }
    }
  }

  for (Line& line : stopList) {
    co_await StopGuardedAsync(line.Block);
    line.Load.Release();
    FlushGuarded(line.Block, IBlock::FlushPeriodic, 0);
  }
  if (startFailure) std::rethrow_exception(startFailure);
  co_return rejected;
}

void ConnectionSession::FlushLines() {
  std::vector<std::shared_ptr<IBlock>> blocks;
  {
    std::lock_guard lock(linesMutex_);
    blocks.reserve(lines_.size());
    for (const auto& [id, line] : lines_) blocks.push_back(line.Block.Running->Block());
  }
  for (const auto& block : blocks) block->Flush(IBlock::FlushPeriodic, 0);
}

boost::asio::awaitable<void> ConnectionSession::StopAllAsync() {
  closed_.store(true);
  std::vector<Line> blocks;
  {
    std::lock_guard lock(linesMutex_);
    for (auto& [id, line] : lines_) blocks.push_back(std::move(line));
    lines_.clear();
  }
  {
    std::lock_guard lock(phasesMutex_);
    for (auto& [key, phase] : phases_) {
      blocks.push_back(
          Line{Held{std::move(phase.State.Running), phase.State.Kind, key}, std::move(phase.Load), phase.BulkStreams});
    }
    phases_.clear();
  }
  for (Line& line : blocks) {
    co_await StopGuardedAsync(line.Block);
    line.Load.Release();
  }
}

std::vector<std::pair<varnel::TaskId, std::shared_ptr<RunningBlock>>> ConnectionSession::Lines() const {
  std::lock_guard lock(linesMutex_);
  std::vector<std::pair<varnel::TaskId, std::shared_ptr<RunningBlock>>> lines;
  lines.reserve(lines_.size());
  for (const auto& [id, line] : lines_) lines.emplace_back(id, line.Block.Running);
  return lines;
}

std::vector<std::pair<std::uint32_t, ConnectionSession::PhaseState>> ConnectionSession::Phases() const {
  std::lock_guard lock(phasesMutex_);
  std::vector<std::pair<std::uint32_t, PhaseState>> phases;
  phases.reserve(phases_.size());
  for (const auto& [key, phase] : phases_) phases.emplace_back(key, phase.State);
  return phases;
}

// The block is taken by value so that the coroutine frame keeps the run alive until its stop has
// finished, whatever the caller does with its copy.
boost::asio::awaitable<void> ConnectionSession::StopGuardedAsync(Held block) {
  std::exception_ptr failure;
  try {
    co_await block.Running->StopAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Warn(texts::StopFailed, block, failure);
}

void ConnectionSession::FlushGuarded(const Held& block, std::int32_t mode, std::int64_t sentCount) {
  try {
    block.Running->Block()->Flush(mode, sentCount);
  } catch (...) {
    Warn(texts::FlushFailed, block, std::current_exception());
  }
}

void ConnectionSession::Warn(std::string_view message, const Held& block, std::exception_ptr failure) const {
  blockEnv_->Log->Warn(message, {{std::string(texts::KindField), block.Kind},
                                 {std::string(texts::StreamField), block.Key},
                                 {std::string(texts::ErrField), dravin::FailureText(failure)}});
}

}  // namespace varnel
