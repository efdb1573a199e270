/*
 * Holds the descriptions of measurement kinds and looks up their streams by name. Lists are moved
 * once into shared constant vectors, so copies of a description share them and cannot change them.
 */
#include "varnel/protocol/kind_specs.hpp"

#include "dravin/core/errors.hpp"
#include "varnel/protocol/record_text.hpp"

namespace varnel {

std::string NameOf(Scope scopes) {
  const bool line = HasScope(scopes, Scope::Line);
  const bool target = HasScope(scopes, Scope::Target);
  if (line && target) return "Line, Target";
  if (line) return "Line";
  if (target) return "Target";
  // Reached when neither flag is set, so the value 0 gives "0".
  return std::to_string(static_cast<int>(scopes));
}

BlockSet::BlockSet(std::string transport, std::string pacer, std::string payload, std::string behavior,
                   std::vector<std::string> samplers)
    : transport_(std::move(transport)),
      pacer_(std::move(pacer)),
      payload_(std::move(payload)),
      behavior_(std::move(behavior)),
      samplers_(std::make_shared<const std::vector<std::string>>(std::move(samplers))) {}

// Prints the four block names but only the type of the sampler list, so sets that differ in
// samplers alone look the same.
std::string BlockSet::ToString() const {
  return RecordText("BlockSet")
      .Add("Transport", transport_)
      .Add("Pacer", pacer_)
      .Add("Payload", payload_)
      .Add("Behavior", behavior_)
      .Add("Samplers", "vector<string>")
      .Finish();
}

KindSpec::KindSpec(std::string id, std::string title, std::string description, Scope scopes, BlockSet blocks,
                   ParamList params, StreamList streams, BudgetFunction budget)
    : id_(std::move(id)),
      title_(std::move(title)),
      description_(std::move(description)),
      scopes_(scopes),
      blocks_(std::move(blocks)),
      params_(std::make_shared<const ParamList>(std::move(params))),
      streams_(std::make_shared<const StreamList>(std::move(streams))),
      budget_(budget) {
  // Uses the member id_, because the parameter id has already been moved from.
  if (!budget_) throw dravin::ArgumentException("kind \"" + id_ + "\" has no budget function");
}

// Searches in order, so the first of two equal names wins. The shared pointer keeps the stream
// alive beyond the KindSpec; null means no match.
std::shared_ptr<const StreamSpec> KindSpec::Stream(std::string_view name) const noexcept {
  for (const auto& stream : *streams_) {
    if (stream->Name() == name) return stream;
  }
  return nullptr;
}

// For callers that cannot go on without the stream: the null from Stream becomes an exception
// naming both kind and stream.
std::shared_ptr<const StreamSpec> KindSpec::RequiredStream(std::string_view name) const {
  auto stream = Stream(name);
  if (!stream) throw dravin::ArgumentException("kind " + id_ + " has no " + std::string(name) + " stream");
  return stream;
}

// Parameters, streams and the budget function appear as type names only, so the text does not tell
// apart kinds that differ just in those.
std::string KindSpec::ToString() const {
  return RecordText("KindSpec")
      .Add("Id", id_)
      .Add("Title", title_)
      .Add("Description", description_)
      .Add("Scopes", NameOf(scopes_))
      .Add("Blocks", blocks_.ToString())
      .Add("Params", "vector<ParamSpec>")
      .Add("Streams", "vector<StreamSpec>")
      .Add("BudgetBitsPerSecond", "BudgetFunction")
      .Finish();
}

}  // namespace varnel
