#pragma once
// An IFragmentSink that keeps every fragment it is given, for assertions on
// what a block's flush shipped. Thread-safe, as a real sink must be.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "varnel/measurement/model/fragment_sink.hpp"

namespace varnel::testing {

struct CapturedFragment {
  std::string Kind;
  FragmentScope Scope;
  std::vector<RawStream> Streams;
  boost::json::object Params;
  std::int64_t StartUnixMs = 0;
  std::int32_t DurationMs = 0;
  std::int32_t Port = 0;

  // The stream of that name, or null.
  const RawStream* Stream(const std::string& name) const;
};

// The column of that name; throws std::invalid_argument when the stream has
// none, so that a missing column fails the test instead of passing it empty.
const RawColumn& ColumnOf(const RawStream& stream, std::string_view name);
std::vector<std::string> ColumnNames(const RawStream& stream);

class CaptureSink final : public IFragmentSink {
 public:
  void Ship(std::string_view kindId, const FragmentScope& scope, std::vector<RawStream> streams,
            const boost::json::object& params, std::int64_t startUnixMs, std::int32_t durationMs,
            std::int32_t port) override;

  std::vector<CapturedFragment> Fragments() const;
  std::size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedFragment> fragments_;
};

}  // namespace varnel::testing
