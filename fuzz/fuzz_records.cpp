// The record mapping of every JSON document that comes from outside: the
// measurement records (agent lists, line tasks, phases, status, the
// operator-set statements), the framework's records, the probe's files
// (probe.json, agents.json), the identity directory's node.json and
// trust.json, and the enrollment answers. The first byte picks the record
// type, the rest is the document.
//
// Whatever reads must write, and what is written must read back to a
// record that writes the same text again.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/enrollment/enrollment_messages.hpp"
#include "dravin/enrollment/trust_bundle.hpp"
#include "dravin/hosting/node_file.hpp"
#include "dravin/hosting/trust_file.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "fuzz_input.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/probe/probe_file.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

using namespace varnel::fuzz;
using dravin::json::Nulls;

namespace {

// The wire families leave out members without a value; the files and the
// peer handshake write them as null.
template <class T, Nulls N>
struct Mapped {
  using Type = T;
  static constexpr Nulls Policy = N;
};

template <class Tuple, Nulls N>
struct AllMapped;
template <class... Ts, Nulls N>
struct AllMapped<std::tuple<Ts...>, N> {
  using Type = std::tuple<Mapped<Ts, N>...>;
};

using Others = std::tuple<
    Mapped<varnel::ProbeFile, Nulls::Write>, Mapped<varnel::AgentsCache, Nulls::Write>,
    Mapped<dravin::TrustFile, Nulls::Write>, Mapped<dravin::NodeFile, Nulls::Write>,
    Mapped<dravin::ChallengeParams, Nulls::Omit>, Mapped<dravin::AuthResult, Nulls::Omit>,
    Mapped<dravin::HelloResult, Nulls::Omit>, Mapped<dravin::StateSyncParams, Nulls::Omit>,
    Mapped<dravin::OutboxAckParams, Nulls::Omit>, Mapped<dravin::RevokedParams, Nulls::Omit>,
    Mapped<dravin::PeerChallengeParams, Nulls::Write>, Mapped<dravin::PeerAuthResult, Nulls::Write>,
    Mapped<dravin::TrustBundle, Nulls::Omit>>;

// Read by the node, never written: only the reading is checked.
template <class T>
constexpr bool kReadOnly = std::is_same_v<T, dravin::TrustBundle>;

using AllRecords = decltype(std::tuple_cat(
    std::declval<typename AllMapped<varnel::VarnelJsonRecordTypes, Nulls::Omit>::Type>(), std::declval<Others>()));

// The text a record reads from again, or none for the one asymmetry of the
// mapping: a missing identifier is one without text, which is written as
// null and refused as null on read.
template <class T>
std::optional<T> ReadBack(const std::string& written) {
  try {
    return dravin::json::Read<T>(written);
  } catch (const dravin::json::MappingError& e) {
    if (std::string_view(e.what()).starts_with(dravin::json::kIdMustBeString)) return std::nullopt;
    std::fprintf(stderr, "written: %s\nreads as: %s\n", written.c_str(), e.what());
    Broken();
  }
}

void Same(const std::string& expected, const std::string& actual) {
  if (expected == actual) return;
  std::fprintf(stderr, "written: %s\nthen: %s\n", expected.c_str(), actual.c_str());
  Broken();
}

template <class M>
void RoundTrip(std::span<const std::uint8_t> document) {
  using T = typename M::Type;
  T first;
  try {
    first = dravin::json::Read<T>(document);
  } catch (const dravin::JsonException&) {
    return;
  }
  if constexpr (kReadOnly<T>) return;
  std::string written;
  try {
    written = dravin::json::Write(first, M::Policy);
  } catch (const dravin::JsonException&) {
    // A verbatim value may hold a number beyond a double's range (1e400
    // reads as infinity), which the writer refuses to write.
    return;
  }
  const std::optional<T> second = ReadBack<T>(written);
  if (!second) return;
  const std::string again = dravin::json::Write(*second, M::Policy);
  if constexpr (M::Policy == Nulls::Write) {
    Same(written, again);
  } else {
    // Left out, a member given as null reads back as its default, which
    // may be a value (an optional list that defaults to empty): the text
    // settles after one more turn.
    const std::optional<T> third = ReadBack<T>(again);
    if (third) Same(again, dravin::json::Write(*third, M::Policy));
  }
}

template <std::size_t... I>
void Dispatch(std::size_t which, std::span<const std::uint8_t> document, std::index_sequence<I...>) {
  ((which == I ? RoundTrip<std::tuple_element_t<I, AllRecords>>(document) : void()), ...);
}

// The hash of the fixtures' one-key genesis is not needed: a wrong pin
// still walks the whole answer before the chain is refused.
constexpr std::string_view kGenesis = "00000000000000000000000000000000000000000000000000000000000000ff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  constexpr std::size_t kTypes = std::tuple_size_v<AllRecords> + 1;
  const std::size_t which = input.Byte() % kTypes;
  const auto document = input.Rest();
  if (which == kTypes - 1) {
    // The enrollment answers have readers of their own, with protocol
    // errors for what they refuse.
    (void)dravin::EnrollmentMessages::ReadJoinAnswer(AsText(document));
    (void)dravin::EnrollmentMessages::JoinRefusal(400, AsText(document), "jt_fuzz-join-token");
    static const std::vector<std::string> controllers{"cred-alice"};
    (void)dravin::EnrollmentMessages::CheckTrustAnswer(200, AsText(document), kGenesis, controllers);
    return 0;
  }
  Dispatch(which, document, std::make_index_sequence<kTypes - 1>());
  return 0;
}
