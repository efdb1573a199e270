#include "support/capture_sink.hpp"

#include <stdexcept>

namespace varnel::testing {

const RawStream* CapturedFragment::Stream(const std::string& name) const {
  for (const RawStream& stream : Streams) {
    // Points into this fragment's own Streams, so it must not outlive the fragment: keep the copy
    // that Fragments() returned in a variable before using the result.
    if (stream.Name == name) return &stream;
  }
  return nullptr;
}

const RawColumn& ColumnOf(const RawStream& stream, std::string_view name) {
  const RawColumn* column = stream.Column(name);
  if (column == nullptr) throw std::invalid_argument("no column " + std::string(name));
  return *column;
}

std::vector<std::string> ColumnNames(const RawStream& stream) {
  std::vector<std::string> names;
  for (const RawColumn& column : stream.Columns) names.push_back(column.Name);
  return names;
}

void CaptureSink::Ship(std::string_view kindId, const FragmentScope& scope, std::vector<RawStream> streams,
                       const boost::json::object& params, std::int64_t startUnixMs, std::int32_t durationMs,
                       std::int32_t port) {
  CapturedFragment fragment{std::string(kindId), scope, std::move(streams), params, startUnixMs, durationMs, port};
  std::lock_guard lock(mutex_);
  fragments_.push_back(std::move(fragment));
}

std::vector<CapturedFragment> CaptureSink::Fragments() const {
  std::lock_guard lock(mutex_);
  return fragments_;
}

std::size_t CaptureSink::Count() const {
  std::lock_guard lock(mutex_);
  return fragments_.size();
}

void CaptureSink::Clear() {
  std::lock_guard lock(mutex_);
  fragments_.clear();
}

}  // namespace varnel::testing
